// RnetmapTool: rnetmap as the tools' drivers take it (utils::ToolAdaptor), for ratecheck2: its constants, and the
// attachment policy and receive engines of the reliable transports (ReliableTool). Read by the drivers on
// their main thread.
#pragma once

#include <cstdint>
#include <limits>

#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rnetmap/DefaultConfig.hpp"
#include "korvu/app/rnetmap/NetContext.hpp"
#include "korvu/app/rnetmap/RecvTransport.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

#include "example/ReliableTool.hpp"

namespace korvu::example {

struct RnetmapTool : ReliableTool<app::rnetmap::NetContext, app::rnetmap::RecvTransport::NoOpArb> {
    using NetContext = app::rnetmap::NetContext;
    static constexpr char const* kDefaultConfig = app::rnetmap::kDefaultConfig;
    /// A record's prefix and its message head, no topic and no body.
    static constexpr std::uint64_t kRecordOverhead =
        app::reliable::TransportMessageHeader::size(0, app::reliable::TransportMessageHeader::kHeadSize);
    static_assert(kRecordOverhead == 11);
    // The keys the engines read as narrower numbers than their defaults tell: a value beyond these would
    // fall through to the default. nmOpenFlags is unsigned for the sender and an int for the receiver; one
    // range serves both options, so it is the narrower of the two.
    static constexpr app::utils::KeyRange kKeyRanges[] = {
        {"schedPriority", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"nmResetWaitSec", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"nmOpenFlags", 0, std::numeric_limits<int>::max()},
        {"pollWaitTimeMillisec", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"tcpSendBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"tcpRecvBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"nmRxRings", 0, std::numeric_limits<std::uint16_t>::max()},
        {"nmTxRings", 0, std::numeric_limits<std::uint16_t>::max()},
        {"nmRxSlots", 0, std::numeric_limits<std::uint32_t>::max()},
        {"nmTxSlots", 0, std::numeric_limits<std::uint32_t>::max()},
        {"tcpPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"srcPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"dstPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"ttl", 0, std::numeric_limits<std::uint16_t>::max()},
        {"outBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
        {"cmdBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
        {"maxSendBatch", 0, std::numeric_limits<std::uint32_t>::max()},
        {"topicAdvertisePeriodSeconds", 0, std::numeric_limits<std::uint32_t>::max()},
        {"netRoundtripLatencyMicrosec", 0, std::numeric_limits<std::uint32_t>::max()},
        {"recvReportDelayMicrosec", 0, std::numeric_limits<std::uint32_t>::max()},
    };
    using InterfaceOption = app::utils::NetmapPortOption;
};

static_assert(app::utils::ToolAdaptor<RnetmapTool>);

} // namespace korvu::example
