// ratecheck3: the throughput tool over rmcast.
#include "korvu/app/utils/NetPerf.hpp"

#include "example/RmcastTool.hpp"

namespace {

// The same --sender and --receiver layout as the other throughput tools, with --ifaceAddr naming
// each host's NIC.
char const kUsage[] =
    "Warning: korvu-rmcast uses tcp AND multicast functions and it is imperative that multicast is enabled (stop the "
    "firewall?) on your network for this to work.Example:\n"
    "running \n"
    "$sender-host: ./ratecheck3 --sender --ifaceAddr 192.168.1.101 \n"
    "$receiver-host1: ./ratecheck3 --receiver --ifaceAddr 192.168.1.102\n"
    "$receiver-host2: ./ratecheck3 --receiver --ifaceAddr 192.168.1.103\n"
    "would start the sender using NIC with 192.168.1.101 ip address and two receivers using their 192.168.1.102, "
    "192.168.1.103 NICs.";

} // namespace

int main(int argc, char** argv) {
    // RmcastTool picks the transport; startNetPerf reads the command line with kUsage and its
    // result is the exit status.
    return korvu::app::netperf_detail::startNetPerf<korvu::example::RmcastTool>(kUsage, argc, argv);
}
