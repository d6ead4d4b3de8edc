// ratecheck2: the throughput tool over rnetmap.
#include "korvu/app/utils/NetPerf.hpp"

#include "example/RnetmapTool.hpp"

namespace {

// Each example line gives two interfaces, a TCP address with --tcpIfaceAddr and a netmap port with
// --netmapPort, as the two-NIC warning requires.
char const kUsage[] =
    "Warning: korvu-rnetmap uses tcp AND netmap functions and it is imperative that netmap driver is installed on "
    "your hosts for this to work.Warning: korvu-rnetmap requires TWO different NICs per host (primary for netmap and "
    "backup for TCP).Warning: one netmap device only works with one process on its host.Example:\n"
    "running \n"
    "$sender-host: ./ratecheck2 --sender --tcpIfaceAddr 192.168.1.101 --netmapPort netmap:p3p2-0\n"
    "$receiver-host1: ./ratecheck2 --receiver --tcpIfaceAddr 192.168.1.103 --netmapPort netmap:eno1 \n"
    "$receiver-host2: ./ratecheck2 --receiver --tcpIfaceAddr 192.168.1.102 --netmapPort netmap:eno1 \n"
    "would start the sender using NIC p3p2 and NIC 192.168.1.101 and two receivers using their eno1+192.168.1.103 "
    "and eno2+192.168.1.102 NICs.";

} // namespace

int main(int argc, char** argv) {
    // RnetmapTool picks the transport; startNetPerf reads the command line with kUsage, and its
    // result becomes the process exit status.
    return korvu::app::netperf_detail::startNetPerf<korvu::example::RnetmapTool>(kUsage, argc, argv);
}
