// RmcastTool: rmcast as the tools' drivers take it (utils::ToolAdaptor), for ratecheck3 and echotimer1. A set
// of constants and types; the drivers call createRecvTransportEngine on their main thread. The arbitrator is a
// static that every engine holds by reference; each engine keeps a copy of its attachment writer, whose release
// functions are static, so an attachment it assembled can be released after the engine is gone.
#pragma once

#include <cstdint>
#include <limits>

#include "korvu/app/Config.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/reliable/WrittenAttachment.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"
#include "korvu/app/rmcast/NetContext.hpp"
#include "korvu/app/rmcast/RecvTransport.hpp"
#include "korvu/app/rmcast/RecvTransportEngine.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

namespace korvu::example {

struct RmcastTool {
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
    /// Only this process's backup receive sessions mark a record with a writer's release function (and drop a
    /// received one that carries the mark), so a record that has it points at memory the receiver must release.
    using Attachments = app::utils::RebuiltAttachments<app::reliable::OwnsWrittenAttachment>;

    /// The throughput receiver counts attachment messages, not their bytes: the dump writer drops the pieces.
    template <typename Buffer>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           app::utils::ForThroughput) {
        return net.createRecvTransportEngine(cfg, ring, arb(), app::reliable::DumpMemoryAttachmentWriter{});
    }

    /// The round-trip tool and the console keep what arrives: the heap writer, whose memory the consumer frees.
    template <typename Buffer, typename Driver>
    static auto* createRecvTransportEngine(NetContext& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           Driver) {
        return net.createRecvTransportEngine(cfg, ring, arb(), app::reliable::HeapMemoryAttachmentWriter{});
    }

private:
    /// Held by reference by the engines; it never changes and lives until the process ends.
    static app::rmcast::RecvTransport::NoOpArb& arb() {
        static app::rmcast::RecvTransport::NoOpArb instance;
        return instance;
    }
};

static_assert(app::utils::ToolAdaptor<RmcastTool>);

} // namespace korvu::example
