// TcpcastTool: tcpcast as the tools' drivers take it (utils::ToolAdaptor), for ratecheck1 and msgconsole1. A set
// of constants and types; the drivers call createRecvTransportEngine on their main thread.
#pragma once

#include <cstdint>
#include <limits>

#include "korvu/app/Config.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/NetContext.hpp"
#include "korvu/app/tcpcast/RebuiltAttachment.hpp"
#include "korvu/app/tcpcast/RecvTransportEngine.hpp"
#include "korvu/app/tcpcast/StreamRecord.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

namespace korvu::example {

struct TcpcastTool {
    using NetContext = app::tcpcast::NetContext;
    static constexpr char const* kDefaultConfig = app::tcpcast::kDefaultConfig;
    /// A record's four head bytes and its message head, no topic and no body.
    static constexpr std::uint64_t kRecordOverhead = app::tcpcast::StreamRecord::size(0, 0);
    static_assert(kRecordOverhead == 12);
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
        {"udpcastListenPort", 0, std::numeric_limits<std::uint16_t>::max()},
        {"tcpPort", 0, std::numeric_limits<std::uint16_t>::max()},
    };
    using InterfaceOption = app::utils::IfaceAddrOption;
    /// Only this process's receive engine marks a record with releaseRebuilt (and refuses a received one that
    /// carries the mark), so a record that has it points at memory the receiver must release.
    using Attachments = app::utils::RebuiltAttachments<app::tcpcast::OwnsRebuiltAttachment>;

    /// Records whose attachment the receive engine passed over: a tag not in allowRecvMemoryAttachment, or no
    /// room for the record. Read after the engine's thread has ended.
    template <typename Engine>
    static std::uint64_t skippedAttachments(Engine const& engine) noexcept {
        return engine.counters().sessions.attachmentsSkipped.get();
    }

    /// The throughput receiver's engine holds the no-op arbitrator by reference; it never changes.
    template <typename Buffer>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           app::utils::ForThroughput) {
        static app::tcpcast::RecvTransport::NoOpArb arb;
        return net.createRecvTransportEngine(cfg, ring, arb);
    }

    /// The console's engines hold their own.
    template <typename Buffer, typename Driver>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           Driver) {
        return net.createRecvTransportEngine(cfg, ring, app::tcpcast::RecvTransport::NoOpArb{});
    }
};

static_assert(app::utils::ToolAdaptor<TcpcastTool>);

} // namespace korvu::example
