// reliable::SendRefusals: what the reliable send transports refuse, in the texts their callers rely on: a
// maxMessageSize above the engine's most, a replay history the out buffer cannot hold apart from the sender, a
// setting the send core refused, a message too long for a slot and a train that cannot go. Each throws with the
// caller's own trailer (its KORVU_TRAILER), so the text names the transport's source and line. Any thread.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "korvu/app/Config.hpp"
#include "korvu/app/reliable/SendCore.hpp"

namespace korvu::app::reliable {

namespace sendrefusals_detail {
template <typename E>
[[noreturn]] void raise(std::ostringstream const& text, char const* trailer) {
    throw E(text.str() + trailer);
}
} // namespace sendrefusals_detail

/// maxMessageSize, or std::out_of_range "maxMessageSize_ needs to <=" most.
inline std::uint64_t checkedMaxMessageSize(std::uint64_t maxMessageSize, std::uint64_t most, char const* trailer) {
    if (maxMessageSize > most) {
        std::ostringstream t;
        t << "maxMessageSize_ needs to <=" << most;
        sendrefusals_detail::raise<std::out_of_range>(t, trailer);
    }
    return maxMessageSize;
}

/// cfg, or std::out_of_range when replayHistoryForNewRecv is not below the out buffer's capacity: reader 1
/// would stay a whole buffer behind reader 0, and no writer could claim a slot again.
inline config_detail::Config const& checkedReplayHistory(config_detail::Config const& cfg, std::uint64_t capacity,
                                                         char const* trailer) {
    std::uint64_t const history = cfg.getExt<std::uint64_t>("replayHistoryForNewRecv");
    if (history >= capacity) {
        std::ostringstream t;
        t << "replayHistoryForNewRecv=" << history << " needs to be below the out buffer capacity " << capacity;
        sendrefusals_detail::raise<std::out_of_range>(t, trailer);
    }
    return cfg;
}

/// What the send core refused, as std::out_of_range.
[[noreturn]] inline void refuseSetting(SendCoreRefusal const& r, char const* trailer) {
    std::ostringstream t;
    if (r.kind == SendCoreRefusal::Kind::kSendBytesBurst) {
        t << "sendBytesBurst needs to >= " << r.least;
    } else {
        t << r.why;
    }
    sendrefusals_detail::raise<std::out_of_range>(t, trailer);
}

/// A message longer than maxMessageSize, or one no train can carry.
[[noreturn]] inline void refuseTooLong(char const* trailer) {
    std::ostringstream t;
    t << "maxMessageSize too small to hold a message when constructing SendTransportEngine";
    sendrefusals_detail::raise<std::out_of_range>(t, trailer);
}

/// A train refused: more slots than the out buffer's capacity (std::out_of_range), an attachment of some bytes
/// at no address (std::invalid_argument), or too long.
[[noreturn]] inline void refuseTrain(QueueResult const& r, std::uint64_t capacity, std::uint64_t attachmentLength,
                                     char const* trailer) {
    std::ostringstream t;
    if (r.status == QueueStatus::kBufferTooSmall) {
        t << "send engine buffer too small capacity=" << capacity << "<" << r.slots;
        sendrefusals_detail::raise<std::out_of_range>(t, trailer);
    }
    if (r.status == QueueStatus::kNoAttachmentMemory) {
        t << "an attachment of " << attachmentLength << " bytes has no address, nothing queued";
        sendrefusals_detail::raise<std::invalid_argument>(t, trailer);
    }
    refuseTooLong(trailer);
}

} // namespace korvu::app::reliable
