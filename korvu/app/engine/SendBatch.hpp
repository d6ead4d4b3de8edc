// engine::sendBatchRefusal: the one rule for a send engine's maxSendBatch. An engine takes at most its output
// queue's records at once and sizes its batch arrays by the batch, so a batch beyond the queue buys nothing and a
// huge one allocates without bound. The transport's shipped default stays good for every queue, since an
// auto-sized queue may hold fewer records (udpcast's holds 8 of 1000 bytes). Each engine refuses in its own
// words, with its own trailer. Read by the thread that builds an engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "korvu/app/Config.hpp"

namespace korvu::app::engine {

/// Why `maxSendBatch` cannot be taken for an output queue of `slots` records, or empty when it can;
/// `shipped` is the transport's default.
inline std::string sendBatchRefusal(std::uint64_t maxSendBatch, std::uint64_t slots, std::uint64_t shipped) {
    if (maxSendBatch == 0) {
        return "maxSendBatch=0 would never send, it needs >= 1";
    }
    if (maxSendBatch > std::max(slots, shipped)) {
        return "maxSendBatch=" + std::to_string(maxSendBatch) + " exceeds the " + std::to_string(slots) +
               " slots of the output queue (see outBufferSizePower2)";
    }
    return {};
}

/// The batch an accepted maxSendBatch gives: no more than the queue can hold.
inline std::uint64_t usableSendBatch(std::uint64_t maxSendBatch, std::uint64_t slots) noexcept {
    return std::min(maxSendBatch, slots);
}

/// maxSendBatch from `cfg`, within what a queue of `slots` records can use; `defaults` is the transport's
/// default document, and `refuse(text)` throws the refusal with the calling engine's trailer.
template <typename Refuse>
std::uint64_t checkedMaxSendBatch(config_detail::Config const& cfg, std::uint64_t slots, char const* defaults,
                                  Refuse&& refuse) {
    std::uint64_t const shipped = config_detail::Config(defaults, "tx").getExt<std::uint64_t>("maxSendBatch");
    std::uint64_t const n = cfg.getExt<std::uint64_t>("maxSendBatch");
    if (std::string const why = sendBatchRefusal(n, slots, shipped); !why.empty()) {
        refuse(why);
    }
    return usableSendBatch(n, slots);
}

} // namespace korvu::app::engine
