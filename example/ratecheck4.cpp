// ratecheck4: the throughput tool over udpcast.
#include <tuple>

#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/app/utils/NetPerf.hpp"

namespace {

struct UdpcastTraits {
    static constexpr std::uint64_t kRecordOverhead = korvu::app::engine::TopicRecord::size(0, 0);
};

char const kUsage[] =
    "Warning: korvu-udpcast uses multicast functions and it is imperative that multicast is enabled (stop the "
    "firewall?) on your network for this to work.Example:\n"
    "running \n"
    "$sender-host: ./ratecheck4 --sender --ifaceAddr 192.168.1.101 \n"
    "$receiver-host1: ./ratecheck4 --receiver --ifaceAddr 192.168.1.102\n"
    "$receiver-host2: ./ratecheck4 --receiver --ifaceAddr 192.168.1.103\n"
    "would start the sender using NIC with 192.168.1.101 ip address and two receivers using their 192.168.1.102, "
    "192.168.1.103 NICs.";

} // namespace

int main(int argc, char** argv) {
    using namespace korvu::app;
    return netperf_detail::startNetPerf<udpcast::NetContext, UdpcastTraits>(
        udpcast::kDefaultConfig, kUsage, argc, argv, std::make_tuple(udpcast::RecvTransport::NoOpArb{}), false);
}
