// msgconsole2: the console over udpcast.
#include <string>

#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/app/utils/ConsoleRunner.hpp"

namespace {

using namespace korvu::app;

/// udpcast's receive engines take the no-op arbitrator; udpcast carries no attachments either way.
struct UdpcastConsole {
    template <typename Buffer>
    static auto* createRecvTransportEngine(udpcast::NetContext& net, config_detail::Config const& cfg, Buffer& ring) {
        return net.createRecvTransportEngine(cfg, ring, udpcast::RecvTransport::NoOpArb{});
    }
};

char const kWarning[] = "Warning: korvu-udpcast uses udp multicast functions and it is imperative "
                        "that multicast is enabled (turn off firewall?) for this to work.\n"
                        "It can run as a console that send and receive messages using korvu-udpcast lib. "
                        "ctrl-d terminate.";

char const kExample[] = R"({
    "transports" : {
        "request" : {
            "ifaceAddr"         : "127.0.0.1",
            "loopback"          : true,
            "topicRegex"        : "req",
            "tx"                : true,
            "rx"                : true,
            "udpcastDests"      : "232.43.211.234:4321",
            "udpcastListenPort" : 4321,
            "udpcastListenAddr" : "232.43.211.234",
            "sendBytesPerSec"   : 1000000,
            "sendBytesBurst"    : 2048
        }
    },
    "maxMessageSize"      : "1024",
    "ttl"                 : 1,
    "inBufferSizePower2"  : "16",
    "outBufferSizePower2" : "15",
    "coreBitMask"         : "0f",
    "initCmd"             : "listen req\nostr\ntopic req\n"
})";

} // namespace

int main(int argc, char** argv) {
    return utils::consolerunner_detail::runConsole<udpcast::NetContext, UdpcastConsole>(
        utils::consolerunner_detail::usage(kWarning, kExample, udpcast::kDefaultConfig), argc, argv);
}
