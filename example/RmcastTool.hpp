// RmcastTool: rmcast as the tools' drivers take it (utils::ToolAdaptor), for ratecheck3 and echotimer1: its constants,
// and the attachment policy and receive engines of the reliable transports (ReliableTool). Read by the drivers on their
// main thread.
#pragma once

#include <cstdint>
#include <limits>

#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"
#include "korvu/app/rmcast/NetContext.hpp"
#include "korvu/app/rmcast/RecvTransport.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

#include "example/ReliableTool.hpp"

namespace korvu::example {

struct RmcastTool : ReliableTool<app::rmcast::NetContext, app::rmcast::RecvTransport::NoOpArb> {
    using NetContext = app::rmcast::NetContext;
    static constexpr char const* kDefaultConfig = app::rmcast::kDefaultConfig;
    /// A record's prefix and its message head, no topic and no body.
    static constexpr std::uint64_t kRecordOverhead =
        app::reliable::TransportMessageHeader::size(0, app::reliable::TransportMessageHeader::kHeadSize);
    static_assert(kRecordOverhead == 11);
    // The keys the engines read as narrower numbers than their defaults tell: a value beyond these would
    // fall through to the default.
    static constexpr app::utils::KeyRange kKeyRanges[] = {
        {"schedPriority", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"ttl", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"tcpSendBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"tcpRecvBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"udpSendBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"udpRecvBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"outBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
        {"cmdBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
        {"mcastPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"tcpPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"maxSendBatch", 0, std::numeric_limits<std::uint32_t>::max()},
        {"topicAdvertisePeriodSeconds", 0, std::numeric_limits<std::uint32_t>::max()},
        {"netRoundtripLatencyMicrosec", 0, std::numeric_limits<std::uint32_t>::max()},
        {"recvReportDelayMicrosec", 0, std::numeric_limits<std::uint32_t>::max()},
    };
    using InterfaceOption = app::utils::IfaceAddrOption;
};

static_assert(app::utils::ToolAdaptor<RmcastTool>);

} // namespace korvu::example
