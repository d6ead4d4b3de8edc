// ratecheck1: the throughput tool over tcpcast.
#include "korvu/app/utils/NetPerf.hpp"

#include "example/TcpcastTool.hpp"

namespace {

// Help text naming mcastEmu and tryTopicSource for runs without multicast; each host passes
// --sender or --receiver with the address of the NIC it uses.
char const kUsage[] =
    "Warning: By default, korvu-tcpcast uses tcp AND multicast functions and it is imperative that multicast is "
    "enabled (stop the firewall?) on your network for this to work.for the usage of korvu-tcpcast WITHOUT "
    "multicast, see tryTopicSource method in RecvTransportEngine.hpp and mcastEmu* config param\n"
    "Example:\n"
    "running \n"
    "$sender-host: ./ratecheck1 --sender --ifaceAddr 192.168.1.101 \n"
    "$receiver-host1: ./ratecheck1 --receiver --ifaceAddr 192.168.1.102\n"
    "$receiver-host2: ./ratecheck1 --receiver --ifaceAddr 192.168.1.103 \n"
    "would start the sender using NIC with 192.168.1.101 ip address and two receivers using their 192.168.1.102, "
    "192.168.1.103 NICs.";

} // namespace

int main(int argc, char** argv) {
    // TcpcastTool picks the transport; startNetPerf reads argc and argv, with kUsage as its help,
    // and its result is the exit status.
    return korvu::app::netperf_detail::startNetPerf<korvu::example::TcpcastTool>(kUsage, argc, argv);
}
