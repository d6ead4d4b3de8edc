// engine::RingDelivery<Buffer>: how a receive engine puts received messages, head first, into its destination
// (a Context's ring, or a single-reader queue). The messages of one datagram or frame are held as a run and
// claimed at once, in runs capped so that one never holds a small ring's readers back for long; each is cut to
// the slot's value size (counted) and the rest of its slot is zeroed, so no earlier message's bytes read as
// this one's. flush() never waits for room: the engine may run on a thread that is itself one of the ring's
// readers, which a wait would never serve. What does not fit stays held, in order, for the next flush;
// flushWaiting() is the blocking form for engines that are sure to be none of the readers.
// The engine's thread only; the counters it bumps are single-writer statistics any thread may read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "korvu/app/engine/Counter.hpp"

namespace korvu::app::engine {

/// What a delivery counts; the receive engine's counters hold it.
struct DeliveryCounters {
    Counter delivered;
    Counter cut; // longer than a slot's value, delivered cut to it
};

template <typename Buffer>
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
    bool hold(std::uint8_t const* message, std::size_t length) noexcept {
        if (end_ == maxHeld_) {
            return false;
        }
        held_[end_++] = Held{message, length};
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

private:
    struct Held {
        std::uint8_t const* message;
        std::size_t length;
    };

    void write(typename Buffer::iterator first, std::uint64_t run) {
        auto it = first;
        for (std::size_t k = next_; k != next_ + run; ++k, ++it) {
            copy(*it, held_[k]);
        }
        destination_.commitBatch(first, run);
        next_ += run;
        counters_.delivered.bump(run);
    }

    void copy(void* slot, Held const& m) noexcept {
        std::size_t n = m.length;
        if (n > valueSize_) {
            n = valueSize_;
            counters_.cut.bump();
        }
        std::memcpy(slot, m.message, n);
        if (n < valueSize_) {
            std::memset(static_cast<std::uint8_t*>(slot) + n, 0, valueSize_ - n);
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
};

} // namespace korvu::app::engine
