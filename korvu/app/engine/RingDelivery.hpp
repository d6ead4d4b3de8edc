// engine::RingDelivery<Buffer>: how a receive engine puts received messages, head first, into its destination
// (a Context's ring, or a single-reader queue). The messages of one datagram or frame are held as a run and
// claimed at once, in runs capped so that one never holds a small ring's readers back for long; each is cut to
// the slot's value size (counted) and the rest of its slot is zeroed, so no earlier message's bytes read as
// this one's. flush() never waits for room: the engine may run on a thread that is itself one of the ring's
// readers, which a wait would never serve. What does not fit stays held, in order, for the next flush;
// flushWaiting() is the blocking form for engines that are sure to be none of the readers. A caller that must
// know more of the oldest message left held (where it lay, its number) holds each with a Mark. fillSlot is the
// one copy into a slot, for the single puts beside a run as well. The engine's thread only; the counters it bumps
// are single-writer statistics any thread may read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "korvu/app/engine/Counter.hpp"

namespace korvu::app::engine {

/// What a delivery counts; the receive engine's counters hold it.
struct DeliveryCounters {
    Counter delivered; // the application's messages put into the destination; the library's notices are not
    Counter cut;       // longer than a slot's value, delivered cut to it
};

/// Copies a message into a slot of valueSize bytes, cut to it, the rest of the slot zeroed; true when cut.
inline bool fillSlot(void* slot, std::size_t valueSize, void const* message, std::size_t length) noexcept {
    bool const cut = length > valueSize;
    std::size_t const n = cut ? valueSize : length;
    std::memcpy(slot, message, n);
    if (n < valueSize) {
        std::memset(static_cast<std::uint8_t*>(slot) + n, 0, valueSize - n);
    }
    return cut;
}

/// A run's messages carry no mark.
struct NoMark {};

template <typename Buffer, typename Mark = NoMark>
class RingDelivery {
public:
    /// Slots claimed at once at most.
    static constexpr std::uint64_t kMaxClaim = 256;

    /// At most maxHeld messages are held at a time (the most one datagram or frame can carry).
    RingDelivery(Buffer& destination, std::size_t maxHeld, DeliveryCounters& counters)
        : counters_(counters), destination_(destination), valueSize_(destination.valueSize()),
          claimLimit_(std::max<std::uint64_t>(1, std::min<std::uint64_t>(kMaxClaim, destination.capacity() / 2))),
          held_(std::make_unique<Held[]>(maxHeld)), maxHeld_(maxHeld) {}

    /// Adds a message (head and payload) to the run; its bytes must stay valid until it is delivered. False,
    /// and nothing held, when the run is full.
    bool hold(std::uint8_t const* message, std::size_t length, Mark const& mark = {}) noexcept {
        if (end_ == maxHeld_) {
            return false;
        }
        held_[end_++] = Held{message, length, mark};
        return true;
    }

    /// Holds a library notice (a session's start or end) at the head of an empty run: it goes into the destination
    /// as the messages do, and delivered does not count it. False, and nothing held, when the run is not empty.
    bool holdNotice(std::uint8_t const* notice, std::size_t length) noexcept {
        if (end_ != 0 || !hold(notice, length)) {
            return false;
        }
        uncounted_ = 1;
        return true;
    }

    /// Puts as much of the run as the destination has room for now; true when nothing is left held.
    bool flush() {
        while (next_ != end_) {
            std::uint64_t run = std::min<std::uint64_t>(end_ - next_, claimLimit_);
            typename Buffer::iterator it;
            while (!destination_.tryClaimBatch(run, it)) {
                if (run == 1) {
                    return false;
                }
                run /= 2; // what room there is goes to the oldest messages
            }
            write(it, run);
        }
        next_ = end_ = 0;
        return true;
    }

    /// flush() that waits for room; only for an engine that reads none of the destination's slots.
    void flushWaiting() {
        while (next_ != end_) {
            std::uint64_t const run = std::min<std::uint64_t>(end_ - next_, claimLimit_);
            write(destination_.claimBatch(run), run);
        }
        next_ = end_ = 0;
    }

    /// Messages held and not yet delivered.
    std::size_t held() const noexcept { return end_ - next_; }

    /// The mark of the oldest message not delivered yet; only while held() is above 0.
    Mark const& oldestMark() const noexcept { return held_[next_].mark; }

    /// Forgets the run: what was held and not delivered is not delivered.
    void clear() noexcept { next_ = end_ = uncounted_ = 0; }

private:
    struct Held {
        std::uint8_t const* message;
        std::size_t length;
        [[no_unique_address]] Mark mark;
    };
    static_assert(!std::is_same_v<Mark, NoMark> || sizeof(Held) == sizeof(void*) + sizeof(std::size_t),
                  "an unmarked run holds a pointer and a length a message");

    void write(typename Buffer::iterator first, std::uint64_t run) {
        auto it = first;
        for (std::size_t k = next_; k != next_ + run; ++k, ++it) {
            copy(*it, held_[k]);
        }
        destination_.commitBatch(first, run);
        next_ += run;
        std::size_t const notices = uncounted_ < run ? uncounted_ : run;
        uncounted_ -= notices;
        counters_.delivered.bump(run - notices);
    }

    void copy(void* slot, Held const& m) noexcept {
        if (fillSlot(slot, valueSize_, m.message, m.length)) {
            counters_.cut.bump();
        }
    }

    DeliveryCounters& counters_;
    Buffer& destination_;
    std::uint64_t valueSize_;
    std::uint64_t claimLimit_;
    std::unique_ptr<Held[]> held_;
    std::size_t maxHeld_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    std::size_t uncounted_ = 0; // notices at the run's head, not counted as delivered
};

} // namespace korvu::app::engine
