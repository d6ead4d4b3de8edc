// echotimer2: the round-trip latency tool over udpcast.
#include "korvu/app/utils/PingPong.hpp"

#include "example/UdpcastTool.hpp"

namespace {

char const kUsage[] =
    "Warning: korvu udpcast messaging uses multicast functions and it is imperative that multicast is enabled "
    "(stop the firewall?) on your network for this to work.This program can be used to test round trip korvu "
    "udpcast message latency among a group of hosts.The source code is in example dir: echotimer2\n"
    "Usage example: \n"
    "ponger$ sudo ./echotimer2 -I 192.168.2.101\n"
    "pinger$ sudo ./echotimer2 -r ping -I 192.168.2.100\n"
    "would start the test using two host ponger and pinger with default settings.";

// Handed to startPingPong with the usage text; it gives the ping and pong sections each a
// topicRegex of its own topic.
char const kOverlay[] = R"({"ping": {"topicRegex": "ping"}, "pong": {"topicRegex": "pong"}})";

} // namespace

int main(int argc, char** argv) {
    // With UdpcastTool, each receive engine gets a NoOpArb of its own, since this driver is not
    // ForThroughput; startPingPong's result is the exit status.
    return korvu::app::pingpong_detail::startPingPong<korvu::example::UdpcastTool>(kUsage, kOverlay, argc, argv);
}
