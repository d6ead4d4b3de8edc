// reliable::TrainAssembler: puts a memory-attachment train back together for a backup receive session: the start
// record opens it (for an accepted tag on a subscribed topic), the segments go to the attachment writer, the message
// after them, of the start's own tag, reaches the Context with the writer's attachment record in place of the
// sender's. A train that breaks (a blank, a missing or extra piece, a new start, a last message of another tag) is
// given up into one all-zero message, counted, its attachment released. The Context slot is claimed only at the
// end, so readers never wait for a train still arriving, and nothing ever waits for room: an answer of 0 means no
// room now, nothing changed. tryPutMessage is that non-waiting put. The receive engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "korvu/app/Message.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/reliable/MemorySegTrain.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::reliable {

/// Copies a message into a free slot of the ring and publishes it; false, putting nothing, when no slot is free now
/// (the caller may be one of the ring's readers, which no wait could serve). `cut`: whether it was cut to the slot.
template <typename Buffer>
[[nodiscard]] bool tryPutMessage(Buffer& ring, void const* message, std::size_t length, bool& cut) {
    typename Buffer::iterator it;
    if (!ring.tryClaimBatch(1, it)) {
        return false;
    }
    cut = engine::fillSlot(*it, ring.valueSize(), message, length);
    ring.commit(it);
    return true;
}

/// tryPutMessage for a notice of the library's own, which no delivery counter counts.
template <typename Buffer>
[[nodiscard]] bool tryPutMessage(Buffer& ring, void const* message, std::size_t length) {
    bool cut = false;
    return tryPutMessage(ring, message, length, cut);
}

/// tryPutMessage for an application's message: counted as delivered, and as cut when it was.
template <typename Buffer>
[[nodiscard]] bool tryDeliver(Buffer& ring, void const* message, std::size_t length,
                              engine::DeliveryCounters& counters) {
    bool cut = false;
    if (!tryPutMessage(ring, message, length, cut)) {
        return false;
    }
    counters.delivered.bump();
    if (cut) {
        counters.cut.bump();
    }
    return true;
}

/// What became of the trains that did not arrive whole; written by the engine's thread, readable from any thread.
struct TrainCounters {
    engine::Counter broken;  // open trains given up for a record that breaks them (not for a session's end)
    engine::Counter refused; // starts no sender could send (MemorySegTrain::possible), nothing allocated
};

template <typename TransportMessageHeader, typename Buffer, typename AttachmentWriter>
class TrainAssembler {
public:
    using Record = TransportMessageHeader;
    using View = typename Record::View;

    /// A train's last message, delivered with its attachment, counts in `delivery` (the engine's).
    TrainAssembler(Buffer& ring, AttachmentWriter& writer, text::StringTrieSet const& subscriptions,
                   std::unordered_set<std::uint16_t> const& acceptedTags, engine::DeliveryCounters& delivery) noexcept
        : ring_(ring), writer_(writer), subscriptions_(subscriptions), acceptedTags_(acceptedTags),
          delivery_(delivery) {}

    TrainAssembler(TrainAssembler const&) = delete;
    TrainAssembler& operator=(TrainAssembler const&) = delete;

    /// One in-order record (null: a blank): 1 deliver it as usual (through the delivery path's forgesWrittenMark,
    /// as every record not assembled here), -1 taken into the train or to be skipped, 0 no room in the ring now and
    /// nothing changed.
    int handle(View const* r) {
        if (!r || r->len == 0) {
            return !open_ || breakTrain() ? -1 : 0;
        }
        switch (r->tag()) {
        case Record::kTrainStartTag:
            return start(*r);
        case Record::kSegmentTag:
            if (!open_) {
                return -1;
            }
            if (segmentsLeft_ != 0 && writer_.append(attachment_, announced_, r->body(), r->bodyLength())) {
                --segmentsLeft_;
                return -1;
            }
            return breakTrain() ? -1 : 0; // more pieces than announced, or more bytes
        default:
            if (!open_) {
                return acceptedTags_.count(r->tag()) ? -1 : 1; // an attachment message without its train
            }
            return end(*r);
        }
    }

    /// Gives up an open train: its attachment is released, and one all-zero message takes its place if the ring
    /// has room now.
    void abort() noexcept {
        if (open_ && !abortInto()) {
            close(true);
        }
    }

    bool open() const noexcept { return open_; }
    TrainCounters const& counters() const noexcept { return counters_; }

private:
    /// A start while a train is open gives that one up first; a start for a tag not accepted, a topic not
    /// subscribed, or an attachment the writer cannot hold opens nothing, and its pieces are skipped. A length
    /// and count no sender could send are refused, counted, before the writer is asked for memory.
    int start(View const& r) {
        if (open_ && !breakTrain()) {
            return 0;
        }
        if (r.len != Record::kTrainStartLen) {
            return -1; // no start body to read
        }
        TrainStart const s = Record::trainStart(r);
        if (!MemorySegTrain::possible(s.attachment.len, s.segmentCount)) {
            counters_.refused.bump();
            return -1;
        }
        if (acceptedTags_.count(s.realTag) && subscriptions_.check(r.topic, r.topicLength) &&
            writer_.start(attachment_, s.attachment.len)) {
            open_ = true;
            realTag_ = s.realTag;
            segmentsLeft_ = s.segmentCount;
            announced_ = s.attachment.len;
        }
        return -1;
    }

    /// The message after the segments: delivered with the gathered attachment, or the train given up when it is
    /// not of the start's tag (a library tag, or one whose consumer would never release the memory), pieces are
    /// missing or the message (or the slot) cannot carry the attachment record.
    int end(View const& r) {
        constexpr std::size_t kRecordBytes = sizeof(hasMemoryAttachment);
        if (r.tag() != realTag_ || segmentsLeft_ != 0 || r.bodyLength() < kRecordBytes ||
            ring_.valueSize() < Record::kHeadSize + kRecordBytes) {
            return breakTrain() ? -1 : 0;
        }
        typename Buffer::iterator it;
        if (!ring_.tryClaimBatch(1, it)) {
            return 0;
        }
        bool const cut = engine::fillSlot(*it, ring_.valueSize(), r.message, r.len);
        std::memcpy(static_cast<std::uint8_t*>(*it) + Record::kHeadSize, &attachment_, kRecordBytes);
        ring_.commit(it);
        delivery_.delivered.bump();
        if (cut) {
            delivery_.cut.bump();
        }
        close(false); // the attachment is the consumer's now
        return -1;
    }

    /// An open train broken by the record at hand: given up as abortInto does, and counted.
    bool breakTrain() noexcept {
        if (!abortInto()) {
            return false;
        }
        counters_.broken.bump();
        return true;
    }

    /// Gives up the open train into one all-zero message (tag 0); false, with nothing changed, when there is no
    /// room now.
    bool abortInto() noexcept {
        typename Buffer::iterator it;
        if (!ring_.tryClaimBatch(1, it)) {
            return false;
        }
        std::memset(*it, 0, ring_.valueSize());
        ring_.commit(it);
        close(true);
        return true;
    }

    void close(bool release) noexcept {
        if (release) {
            writer_.release(attachment_);
        }
        attachment_ = hasMemoryAttachment{};
        open_ = false;
        realTag_ = 0;
        segmentsLeft_ = 0;
        announced_ = 0;
    }

    Buffer& ring_;
    AttachmentWriter& writer_;
    text::StringTrieSet const& subscriptions_;
    std::unordered_set<std::uint16_t> const& acceptedTags_;
    engine::DeliveryCounters& delivery_;
    bool open_ = false;
    std::uint16_t realTag_ = 0; // of the open train
    std::uint64_t segmentsLeft_ = 0;
    hasMemoryAttachment attachment_;
    std::uint64_t announced_ = 0;
    TrainCounters counters_;
};

} // namespace korvu::app::reliable
