// msgconsole1: the console over tcpcast.
#include "korvu/app/utils/ConsoleRunner.hpp"

#include "example/TcpcastTool.hpp"

namespace {

// Warns that tcpcast needs multicast unless mcastEmu is configured.
char const kWarning[] = "Warning: By default (unless configuring mcastEmu) korvu-tcpcast "
                        "uses tcp AND udp multicast functions and it is imperative that multicast is "
                        "enabled (turn off firewall?) for this to work.\n"
                        "It can run as a console that send and receive messages using korvu-tcpcast lib. "
                        "ctrl-d terminate.";

// Sample configuration passed to usage(); its numbers are quoted strings, which Config's typed
// lookups convert from node text, so "1024" reads like 1024.
char const kExample[] = R"({
    "transports" : {
        "request" : {
            "ifaceAddr"   : "127.0.0.1",
            "loopback"    : true,
            "coreBitMask" : "1",
            "topicRegex"  : "req",
            "tx"          : true,
            "rx"          : true
        }
    },
    "maxMessageSize"     : "1024",
    "ifaceAddr"          : "192.168.0.101",
    "inBufferSizePower2" : "16",
    "coreBitMask"        : "0f",
    "initCmd"            : "listen req\nostr\ntopic req\n"
})";

} // namespace

int main(int argc, char** argv) {
    using korvu::example::TcpcastTool;
    namespace console = korvu::app::utils::consolerunner_detail;
    // The usage text joins the warning, the example and TcpcastTool's default configuration;
    // runConsole takes it with the command line, and its result becomes the exit status.
    return console::runConsole<TcpcastTool>(console::usage(kWarning, kExample, TcpcastTool::kDefaultConfig), argc,
                                            argv);
}
