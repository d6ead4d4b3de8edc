// NetmapTool: netmap as the tools' drivers take it (utils::ToolAdaptor), for ratecheck5, echotimer3 and
// msgconsole3. A set of constants and types; the drivers call createRecvTransportEngine on their main
// thread.
#pragma once

#include <cstdint>
#include <limits>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/netmap/DefaultConfig.hpp"
#include "korvu/app/netmap/NetContext.hpp"
#include "korvu/app/netmap/RecvTransportEngine.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

namespace korvu::example {

struct NetmapTool {
    using NetContext = app::netmap::NetContext;
    static constexpr char const* kDefaultConfig = app::netmap::kDefaultConfig;
    /// A record's topic length byte and its message head, no topic and no payload.
    static constexpr std::uint64_t kRecordOverhead = app::engine::TopicRecord::size(0, 0);
    static_assert(kRecordOverhead == 9);
    // The keys the engines read as narrower numbers than their defaults tell: a value beyond these would
    // not convert, or would be cut to the narrower type.
    static constexpr app::utils::KeyRange kKeyRanges[] = {
        {"schedPriority", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"nmResetWaitSec", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"pollWaitTimeMillisec", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
        {"nmTxRings", 0, std::numeric_limits<std::uint16_t>::max()},
        {"nmRxRings", 0, std::numeric_limits<std::uint16_t>::max()},
        {"nmTxSlots", 0, std::numeric_limits<std::uint32_t>::max()},
        {"nmRxSlots", 0, std::numeric_limits<std::uint32_t>::max()},
        {"nmOpenFlags", 0, std::numeric_limits<std::uint32_t>::max()},
        {"mtu", 0, std::numeric_limits<std::uint16_t>::max()},
        {"ttl", 0, std::numeric_limits<std::uint16_t>::max()},
        {"srcPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"dstPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"outBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
        {"cmdBufferSizePower2", 0, std::numeric_limits<std::uint16_t>::max()},
    };
    using InterfaceOption = app::utils::NetmapPortOption;
    /// Frames carry an attachment record as the sender's bytes: never followed, never released.
    using Attachments = app::utils::NoAttachments;

    /// The throughput receiver's engine holds the no-op arbitrator by reference; it never changes.
    template <typename Buffer>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           app::utils::ForThroughput) {
        static app::netmap::RecvTransport::NoOpArb arb;
        return net.createRecvTransportEngine(cfg, ring, arb);
    }

    /// The round-trip tool's and the console's engines hold their own.
    template <typename Buffer, typename Driver>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           Driver) {
        return net.createRecvTransportEngine(cfg, ring, app::netmap::RecvTransport::NoOpArb{});
    }
};

static_assert(app::utils::ToolAdaptor<NetmapTool>);

} // namespace korvu::example
