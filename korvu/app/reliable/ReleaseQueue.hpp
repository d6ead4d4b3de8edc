// reliable::ReleaseQueue: the memory attachments of the trains in a reliable send engine's output ring, each
// released exactly once: when the backup reader (reader 1) has passed the train's last record, or when the
// engine stops. Reader 0 (the multicast or netmap sender) notes every record it takes, sent or discarded
// unsent, so that no train escapes the queue; at stop the trains reader 0 never took are released as well.
// The send engine's thread only: reader 0, the backup server and stop all run there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/circular_buffer.hpp>

#include "korvu/app/Message.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"

namespace korvu::app::reliable {

/// One train whose attachment is still alive: the seq of its last record (the message), where that record's
/// attachment record lies in its ring slot, and the release function the start record carries. The record in the
/// slot follows the topic, so it is not aligned: the release function is handed an aligned copy.
struct ReleaseEntry {
    std::uint64_t seq;
    void const* attachment;
    hasMemoryAttachment::ReleaseFunc release;
};

class ReleaseQueue {
public:
    using Record = TransportMessageHeader;

    /// Sized for every train one ring can hold: the ring's capacity + 10.
    explicit ReleaseQueue(std::size_t capacity) : entries_(capacity ? capacity : 1) {}

    /// Reader 0 has taken the record at `at`, whether it sent it or not: a train start enters the queue.
    template <typename Ring>
    void noteTaken(Ring&, typename Ring::iterator at) {
        notedEnd_ = at.seq() + 1;
        Record::View const r = Record::viewOfWritten(*at);
        if (r.tag() != Record::kTrainStartTag) {
            return;
        }
        TrainStart const start = Record::trainStart(r);
        typename Ring::iterator const last = at + (start.segmentCount + 1);
        auto* const message = static_cast<std::uint8_t*>(*last) + Record::headOffset(r.topicLength) + Record::kHeadSize;
        if (entries_.full()) {
            // A ring holds fewer trains than the queue has room for; never drop one if that ever fails.
            entries_.set_capacity(entries_.capacity() * 2);
        }
        entries_.push_back(ReleaseEntry{last.seq(), message, start.attachment.releaseFunc});
    }

    /// noteTaken for each record of [begin, end).
    template <typename Ring>
    void noteRun(Ring& ring, typename Ring::iterator begin, typename Ring::iterator end) {
        for (auto it = begin; it != end; ++it) {
            noteTaken(ring, it);
        }
    }

    /// Releases the trains whose last record lies below `seq`, oldest first.
    void releaseBelow(std::uint64_t seq) noexcept {
        while (!entries_.empty() && entries_.front().seq < seq) {
            release(entries_.front());
            entries_.pop_front();
        }
    }

    /// At stop: every train in the queue, then every train committed at reader 0's position that reader 0 has not
    /// taken yet (its start record's own attachment record is released). Call before the readers are reset.
    template <typename Ring>
    void releaseAll(Ring& ring) {
        while (!entries_.empty()) {
            release(entries_.front());
            entries_.pop_front();
        }
        typename Ring::iterator begin, end;
        ring.peek(0, begin, end);
        for (auto it = begin; it != end; ++it) {
            if (it.seq() < notedEnd_) { // taken: queued, and released above
                continue;
            }
            Record::View const r = Record::viewOfWritten(*it);
            if (r.tag() == Record::kTrainStartTag) {
                hasMemoryAttachment copy = Record::trainStart(r).attachment;
                copy.release();
            }
        }
        notedEnd_ = end.seq();
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    ReleaseEntry const& front() const noexcept { return entries_.front(); }

private:
    static void release(ReleaseEntry const& e) noexcept {
        if (e.release) {
            hasMemoryAttachment record;
            std::memcpy(&record, e.attachment, sizeof(record));
            e.release(&record);
        }
    }

    boost::circular_buffer<ReleaseEntry> entries_;
    std::uint64_t notedEnd_ = 0; // one past the last record reader 0 took
};

} // namespace korvu::app::reliable
