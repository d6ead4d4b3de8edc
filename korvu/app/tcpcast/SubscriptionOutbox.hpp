// tcpcast::SubscriptionOutbox: what a receive session tells its sender (the opening text of key item,
// subscriptions and ready mark, later changes, heartbeats), in order, over the session's non-blocking socket.
// What the socket does not take at once waits here and goes at the socket's next writable edge, and whatever is
// said meanwhile queues behind it, so no item is ever cut by another. A sender that reads slowly costs its own
// session at most kMostWaitingText bytes, never the engine's pass. The receive engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/regex.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/app/tcpcast/SubscriptionText.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/StreamOutbox.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::tcpcast {

class SubscriptionOutbox {
public:
    /// What a text told the sender, for the line a failed socket logs.
    enum class Said : std::uint8_t { kSubscriptions, kSubscribe, kUnsubscribe, kHeartbeat };

    /// The most text that may wait: four times the opening text of every subscription a sender keeps
    /// (32,768 items of 67 bytes, 2.1 MiB), so that a burst of changes behind it fits too.
    static constexpr std::size_t kMostWaitingText = 8 * 1024 * 1024;

    /// `id` names the sender in log lines; it lives as long as this outbox.
    explicit SubscriptionOutbox(std::string const& id) noexcept : id_(id) {}

    /// The key item, every subscription the rule sends to a sender of `pattern`, the ready mark, queued; false
    /// (logged) when that passes kMostWaitingText.
    [[nodiscard]] bool queueOpening(std::uint64_t key, text::StringTrieSet const& subscriptions,
                                    boost::regex const& pattern) {
        if (!queue(SubscriptionText::keyItem(key))) {
            return false;
        }
        for (auto const& [topic, prefix] : subscriptions) {
            if (engine::sendsTo(pattern, topic, prefix) &&
                !queue(SubscriptionText::item(SubscriptionText::kSubscribe, prefix ? topic + "*" : topic))) {
                return false;
            }
        }
        return queue(SubscriptionText::readyMark());
    }

    /// Queues `text` behind what waits and sends as far as the socket takes it; false (logged) when the
    /// session must end.
    [[nodiscard]] bool say(std::string_view text, utils::EpollFd& writeFd, Said what) {
        return queue(text) && flush(writeFd, what);
    }

    /// Queues `text`; false (logged) when that would pass kMostWaitingText.
    [[nodiscard]] bool queue(std::string_view text) {
        if (outbox_.push(text)) {
            return true;
        }
        KORVU_LOG_C("subscription text for ", id_, " waiting to go out would pass ", outbox_.bound(),
                    " bytes, dropping the session");
        return false;
    }

    /// As much of what waits as the socket takes now, if it may be written; on EAGAIN the rest waits for the
    /// next writable edge. False (logged as `what`) when the socket failed.
    [[nodiscard]] bool flush(utils::EpollFd& writeFd, Said what) {
        if (outbox_.empty() || !writeFd.takeReady()) {
            return true;
        }
        switch (outbox_.flush(writeFd.fd)) {
        case comm::inet::StreamOutbox::Status::kDrained:
            return true;
        case comm::inet::StreamOutbox::Status::kWaiting:
            writeFd.markBlocked();
            return true;
        case comm::inet::StreamOutbox::Status::kError:
            break;
        }
        failed(what, outbox_.error());
        return false;
    }

    /// Bytes queued that the socket has not taken yet.
    std::size_t waiting() const noexcept { return outbox_.waiting(); }

private:
    void failed(Said what, int err) const {
        switch (what) {
        case Said::kSubscriptions:
            KORVU_LOG_C("error when sending subscriptions to ", id_);
            return;
        case Said::kSubscribe:
            KORVU_LOG_C("error when sending subscribe to ", id_);
            return;
        case Said::kUnsubscribe:
            KORVU_LOG_C("error when sending unsubscribe to ", id_, " errno=", err);
            return;
        case Said::kHeartbeat:
            KORVU_LOG_C("error when sending heartbeat to ", id_, " errno=", err);
            return;
        }
    }

    std::string const& id_;
    comm::inet::StreamOutbox outbox_{kMostWaitingText};
};

} // namespace korvu::app::tcpcast
