// ratecheck5: the throughput tool over netmap.
#include "korvu/app/utils/NetPerf.hpp"

#include "example/NetmapTool.hpp"

namespace {

// Each example host names only a netmap port, such as netmap:eno1, with no IP address.
char const kUsage[] =
    "Warning: korvu-netmap uses netmap driver functions and it is imperative that netmap driver is installed and "
    "functioning on your network for this to work.Example:\n"
    "running \n"
    "$sender-host: ./ratecheck5 --sender --netmapPort netmap:p3p2-0 \n"
    "$receiver-host1: ./ratecheck5 --receiver --netmapPort netmap:eno1\n"
    "$receiver-host2: ./ratecheck5 --receiver --netmapPort netmap:eno2\n"
    "would start the sender using NIC p3p2 and two receivers using their eno1 and eno2 NICs.";

} // namespace

int main(int argc, char** argv) {
    // NetmapTool picks the transport; startNetPerf reads the command line with kUsage and its
    // result is the exit status.
    return korvu::app::netperf_detail::startNetPerf<korvu::example::NetmapTool>(kUsage, argc, argv);
}
