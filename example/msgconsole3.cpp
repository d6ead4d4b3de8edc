// msgconsole3: the console over netmap.
#include "korvu/app/utils/ConsoleRunner.hpp"

#include "example/NetmapTool.hpp"

namespace {

// Heads the usage text, before the example and NetmapTool's default configuration.
char const kWarning[] = "Warning: korvu-netmap uses netmap functions and it is imperative "
                        "that netmap driver is installed on your hosts for this to work.\n"
                        "Warning: one netmap device only works with one process on its host.\n"
                        "It can run as a console that send and receive messages using korvu-netmap lib. "
                        "ctrl-d terminate.";

// Two ports of one software switch inside the process: what the sender puts out, the receiver hears.
char const kExample[] = R"({
    "transports" : {
        "sender" : {
            "netmapPort" : "vale1:a",
            "tx"         : true
        },
        "receiver" : {
            "netmapPort" : "vale1:b",
            "rx"         : true
        }
    },
    "maxMessageSize"      : 1024,
    "ttl"                 : 1,
    "inBufferSizePower2"  : 16,
    "outBufferSizePower2" : 16,
    "coreBitMask"         : "0f"
})";

} // namespace

int main(int argc, char** argv) {
    using korvu::example::NetmapTool;
    namespace console = korvu::app::utils::consolerunner_detail;
    // In the example the sender sets only tx and the receiver only rx, on ports a and b of vale1;
    // its numbers are bare JSON numbers, which Config converts from node text just like quoted
    // ones. runConsole's result is the exit status.
    return console::runConsole<NetmapTool>(console::usage(kWarning, kExample, NetmapTool::kDefaultConfig), argc, argv);
}
