// engine::OutputRun<Reader>: the run of records a send engine has taken from its output queue (start, cursor,
// end). The engine sends from the cursor; the run's slots go back to writers only once every record of it has
// left (sent, or given back unsent with skipRest), and only then is the next run taken, so a record is never
// overwritten while a datagram still points at it, and none is taken twice. Reader adapts the queue: MonoReader (a
// MonoLockFreeBuffer, udpcast, tcpcast, netmap) or RingReader0 (reader 0 of a two-reader ring, whose reader 1 is a
// backup server: rmcast, rnetmap). The engine's thread only; writers meet it in the queue's claim and commit.
#pragma once

#include <bit>
#include <cstdint>

#include "korvu/pattern/MonoLockFreeBuffer.hpp"

namespace korvu::app::engine {

/// The least p with 2^p >= lowBoundBytes / (maxMessageSize + headBytes), integer division; 1 when the quotient
/// is 0 (a zero divisor included), so a queue sized so holds at least about lowBoundBytes of messages.
constexpr std::uint16_t autoQueuePower(std::uint64_t lowBoundBytes, std::uint64_t maxMessageSize,
                                       std::uint64_t headBytes) noexcept {
    std::uint64_t const perRecord =
        maxMessageSize > ~std::uint64_t(0) - headBytes ? ~std::uint64_t(0) : maxMessageSize + headBytes;
    std::uint64_t const q = perRecord == 0 ? 0 : lowBoundBytes / perRecord;
    return q == 0 ? 1 : static_cast<std::uint16_t>(std::bit_width(q - 1));
}

/// An output queue whose values each go to one taker.
class MonoReader {
public:
    using iterator = pattern::MonoLockFreeBuffer::iterator;

    explicit MonoReader(pattern::MonoLockFreeBuffer& queue) noexcept : queue_(queue) {}

    std::uint64_t peek(iterator& begin, iterator& end, std::uint64_t maxCount) noexcept {
        return queue_.peek(begin, end, maxCount);
    }
    void release(iterator begin, std::uint64_t count) noexcept { queue_.wasteAfterPeek(begin, count); }
    iterator head() const noexcept { return queue_.at(queue_.readSeq()); }

private:
    pattern::MonoLockFreeBuffer& queue_;
};

/// Reader 0 of a broadcast ring.
template <typename Ring>
class RingReader0 {
public:
    using iterator = typename Ring::iterator;

    explicit RingReader0(Ring& ring) noexcept : ring_(ring) {}

    std::uint64_t peek(iterator& begin, iterator& end, std::uint64_t maxCount) {
        return ring_.peek(0, begin, end, maxCount);
    }
    void release(iterator, std::uint64_t count) noexcept { ring_.wasteAfterPeek(0, count); }
    iterator head() const {
        iterator begin, end;
        ring_.peek(0, begin, end, 0);
        return begin;
    }

private:
    Ring& ring_;
};

template <typename Reader>
class OutputRun {
public:
    using iterator = typename Reader::iterator;

    /// Records of the run given back unsent: [begin, end), count of them.
    struct Skipped {
        iterator begin;
        iterator end;
        std::uint64_t count;
    };

    /// Touches nothing of the queue, which may be built after the run: the first takeNext starts the run.
    explicit OutputRun(Reader reader) noexcept : reader_(reader) {}

    /// Whether every record of the run has been taken into a datagram, frame or write.
    bool exhausted() const noexcept { return cursor_ == end_; }

    /// Hands the run's slots back to writers and takes the next run of at most maxCount records; returns
    /// its length. Call only once every record of the run has left.
    std::uint64_t takeNext(std::uint64_t maxCount) {
        reader_.release(start_, static_cast<std::uint64_t>(cursor_ - start_));
        std::uint64_t const n = reader_.peek(cursor_, end_, maxCount);
        start_ = cursor_;
        return n;
    }

    /// Gives the rest of the run back unsent (an engine that has nobody to send to consumes it): the run counts as
    /// left, so the next takeNext hands all of it back to writers and takes what follows. Returns the records
    /// skipped, for whoever must still see each one once (a release queue noting the trains among them).
    Skipped skipRest() noexcept {
        Skipped const s{cursor_, end_, static_cast<std::uint64_t>(end_ - cursor_)};
        cursor_ = end_;
        return s;
    }

    /// The next record to send, in its slot.
    void* record() const noexcept { return *cursor_; }
    void advance() noexcept { ++cursor_; }
    iterator cursor() const noexcept { return cursor_; }
    iterator end() const noexcept { return end_; }

    /// After the queue was emptied under the engine: the run is no longer the engine's, nothing of it is
    /// handed back.
    void forget() { start_ = cursor_ = end_ = reader_.head(); }

private:
    Reader reader_;
    iterator start_;
    iterator cursor_;
    iterator end_;
};

} // namespace korvu::app::engine
