// echotimer1: the round-trip latency tool over rmcast.
#include "korvu/app/utils/PingPong.hpp"

#include "example/RmcastTool.hpp"

namespace {

char const kUsage[] =
    "Warning: korvu rmcast network messaging uses multicast functions and it is imperative that multicast is enabled "
    "(stop the firewall?) on your network for this to work.This program can be used to test round trip korvu "
    "rmcast message latency among a group of hosts.The source code is in example dir: echotimer1\n"
    "Usage example: \n"
    "ponger$ sudo ./echotimer1 -I 192.168.2.101\n"
    "pinger$ sudo ./echotimer1 -r ping -I 192.168.2.100\n"
    "would start the test using two host ponger and pinger with default settings.";

// Each side sends before the other's backup session is up; Balls sent before it are not delivered.
char const kOverlay[] = R"({"minRecvToStart": 0, "ping": {"topicRegex": "ping"}, "pong": {"topicRegex": "pong"}})";

} // namespace

int main(int argc, char** argv) {
    return korvu::app::pingpong_detail::startPingPong<korvu::example::RmcastTool>(kUsage, kOverlay, argc, argv);
}
