// echotimer3: the round-trip latency tool over netmap.
#include "korvu/app/utils/PingPong.hpp"

#include "example/NetmapTool.hpp"

namespace {

char const kUsage[] =
    "Warning: korvu netmap network messaging uses multicast functions and it is imperative that multicast is "
    "enabled (stop the firewall?) on your network for this to work.This program can be used to test round trip "
    "korvu netmap message latency among a group of hosts.The source code is in example dir: echotimer3\n"
    "Usage example: \n"
    "ponger$ sudo ./echotimer3 -r pong -I netmap:p3p2\n"
    "pinger$ sudo ./echotimer3 -r ping -I netmap:eno1\n"
    "would start the test using two host ponger and pinger with default settings.";

} // namespace

// A test build names a header of its own overlay, one that puts its hosts' addresses into the frames.
#ifdef KORVU_ECHOTIMER3_OVERLAY_HEADER
#include KORVU_ECHOTIMER3_OVERLAY_HEADER
#else
namespace {
char const kOverlay[] = R"({"nmResetWaitSec": 5, "ping": {"topicRegex": "ping"}, "pong": {"topicRegex": "pong"}})";
} // namespace
#endif

int main(int argc, char** argv) {
    return korvu::app::pingpong_detail::startPingPong<korvu::example::NetmapTool>(kUsage, kOverlay, argc, argv);
}
