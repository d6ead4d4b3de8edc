// ReliableTool: what the tool adaptors of the reliable transports (rmcast, rnetmap) share: their attachment
// policy and how they build receive engines for each driver. A set of types and static functions; the drivers
// call createRecvTransportEngine on their main thread. The arbitrator is a static that every engine holds by
// reference; each engine keeps a copy of its attachment writer, whose release functions are static, so an
// attachment it assembled can be released after the engine is gone.
#pragma once

#include "korvu/app/Config.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/WrittenAttachment.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

namespace korvu::example {

/// Net is the transport's NetContext, Arb the arbitrator type its tools build receive engines with.
template <typename Net, typename Arb>
struct ReliableTool {
    /// Only this process's backup receive sessions mark a record with a writer's release function (and drop a
    /// received one that carries the mark), so a record that has it points at memory the receiver must release.
    using Attachments = app::utils::RebuiltAttachments<app::reliable::OwnsWrittenAttachment>;

    /// The throughput receiver counts attachment messages, not their bytes: the dump writer drops the pieces.
    template <typename Buffer>
    static auto* createRecvTransportEngine(Net& net, app::config_detail::Config const& cfg, Buffer& ring,
                                           app::utils::ForThroughput) {
        return net.createRecvTransportEngine(cfg, ring, arb(), app::reliable::DumpMemoryAttachmentWriter{});
    }

    /// The round-trip tool and the console keep what arrives: the heap writer, whose memory the consumer frees.
    template <typename Buffer, typename Driver>
    static auto* createRecvTransportEngine(Net& net, app::config_detail::Config const& cfg, Buffer& ring, Driver) {
        return net.createRecvTransportEngine(cfg, ring, arb(), app::reliable::HeapMemoryAttachmentWriter{});
    }

private:
    /// Held by reference by the engines; it never changes and lives until the process ends.
    static Arb& arb() {
        static Arb instance;
        return instance;
    }
};

} // namespace korvu::example
