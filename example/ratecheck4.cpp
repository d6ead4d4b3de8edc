// ratecheck4: the throughput tool over udpcast.
#include <cstdint>
#include <limits>
#include <tuple>

#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/app/utils/NetPerf.hpp"
#include "korvu/app/utils/OptionValues.hpp"

namespace {

using korvu::app::utils::KeyRange;

// kIntMin is signed 64-bit so -2147483648 is held exactly; kIntMax (2147483647) and kU16Max
// (65535) are unsigned 64-bit bounds.
constexpr std::int64_t kIntMin = std::numeric_limits<int>::min();
constexpr std::uint64_t kIntMax = std::numeric_limits<int>::max();
constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();

// Gives startNetPerf the record overhead and key ranges directly, with the same values UdpcastTool
// declares.
struct UdpcastTraits {
    // TopicRecord::size(0, 0): what a record costs with no payload, its length byte and message
    // head.
    static constexpr std::uint64_t kRecordOverhead = korvu::app::engine::TopicRecord::size(0, 0);
    // The keys the engines read as narrower numbers than their defaults tell: a value beyond these would
    // fall through to the default.
    static constexpr KeyRange kKeyRanges[] = {
        {"schedPriority", kIntMin, kIntMax},      {"ttl", kIntMin, kIntMax},
        {"udpSendBufferBytes", kIntMin, kIntMax}, {"udpRecvBufferBytes", kIntMin, kIntMax},
        {"outBufferSizePower2", 0, kU16Max},      {"cmdBufferSizePower2", 0, kU16Max},
        {"udpcastListenPort", 0, kU16Max},
    };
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
    // Instead of a tool type, startNetPerf takes udpcast's NetContext, these traits and udpcast's
    // default configuration; the tuple holds one NoOpArb, the arbitrator type UdpcastTool builds
    // its receive engines with.
    return netperf_detail::startNetPerf<udpcast::NetContext, UdpcastTraits>(
        udpcast::kDefaultConfig, kUsage, argc, argv, std::make_tuple(udpcast::RecvTransport::NoOpArb{}), false);
}
