// UdpcastTool: udpcast as the tools' drivers take it (utils::ToolAdaptor), for ratecheck4, echotimer2 and
// msgconsole2. A set of constants and types; the drivers call createRecvTransportEngine on their main
// thread.
#pragma once

#include <cstdint>
#include <limits>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"
#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/app/udpcast/RecvTransportEngine.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

namespace korvu::example {

struct UdpcastTool {
    using NetContext = app::udpcast::NetContext;
    static constexpr char const* kDefaultConfig = app::udpcast::kDefaultConfig;
    /// A record's length byte, its message head and no payload.
    static constexpr std::uint64_t kRecordOverhead = app::engine::TopicRecord::size(0, 0);
    // The keys the engines read as narrower numbers than their defaults tell: a value beyond these would
    // fall through to the default.
    static constexpr app::utils::KeyRange kKeyRanges[] = {
        {"schedPriority", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"ttl", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"udpSendBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"udpRecvBufferBytes", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"outBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
        {"cmdBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
        {"udpcastListenPort", 0, std::numeric_limits<std::uint16_t>::max()},
    };
    using InterfaceOption = app::utils::IfaceAddrOption;
    using Attachments = app::utils::NoAttachments;

    /// The throughput receiver's engine holds the no-op arbitrator by reference; it never changes.
    template <typename Buffer>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           app::utils::ForThroughput) {
        static app::udpcast::RecvTransport::NoOpArb arb;
        return net.createRecvTransportEngine(cfg, ring, arb);
    }

    /// The round-trip tool's and the console's engines hold their own.
    template <typename Buffer, typename Driver>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           Driver) {
        return net.createRecvTransportEngine(cfg, ring, app::udpcast::RecvTransport::NoOpArb{});
    }
};

static_assert(app::utils::ToolAdaptor<UdpcastTool>);

} // namespace korvu::example
