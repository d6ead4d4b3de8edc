// msgconsole2: the console over udpcast.
#include "korvu/app/utils/ConsoleRunner.hpp"

#include "example/UdpcastTool.hpp"

namespace {

// Shown first in the usage text.
char const kWarning[] = "Warning: korvu-udpcast uses udp multicast functions and it is imperative "
                        "that multicast is enabled (turn off firewall?) for this to work.\n"
                        "It can run as a console that send and receive messages using korvu-udpcast lib. "
                        "ctrl-d terminate.";

// ttl 1 and udpcastListenPort 4321 lie within the int and 0..65535 ranges UdpcastTool's kKeyRanges
// gives those keys; beyond them a value falls through to the default. udpcastDests names the very
// address and port the transport listens on.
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
    using korvu::example::UdpcastTool;
    namespace console = korvu::app::utils::consolerunner_detail;
    // The usage joins the warning, this example and UdpcastTool's default configuration;
    // runConsole reads the command line with it and returns the exit status.
    return console::runConsole<UdpcastTool>(console::usage(kWarning, kExample, UdpcastTool::kDefaultConfig), argc,
                                            argv);
}
