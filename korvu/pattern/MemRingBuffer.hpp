// pattern::MemRingBuffer<N>: the header of a broadcast ring and its slot chunk, with the claim, publish,
// peek and reader-slot algorithms. LockFreeBufferT<N> owns one; any thread may write, and each of the N
// reader slots is read by one thread at a time.
//
// Memory ordering: writers claim with a seq_cst fetch-and-add on next-to-claim and read the reader
// sequences with seq_cst loads; reset() stores a reader sequence and re-reads next-to-claim, both seq_cst,
// so a writer either sees the revived reader or reset() sees the writer's claim. A slot is published by a
// release store of its sequence, read after an acquire load of it; readers advance with a release add that
// the writers' loads of the reader sequences acquire. A writer also acquires the previous lap's sequence
// in its slot before writing, so two writers never share a slot. Each writer thread remembers the slowest
// reader it saw, valid while the reset generation (bumped seq_cst by reset() after its store) is unchanged;
// a writer that read the old generation claimed before reset() re-read next-to-claim, which the lap check
// of reset() covers. tryClaimBatch reads the readers before its compare-and-swap on next-to-claim, so it
// re-reads the generation after it: a reset() in between sends it to the full check.
//
// The previous lap's writer of a slot is done once a reader has read the slot: a claim whose previous lap
// every live reader has read skips the lap check (a load of a line the readers hold, which costs more than the
// rest of a claim). Readers that jump instead of reading (reset, advanceReaderTo) first raise skippedBelow_ to
// where they jump, seq_cst and before their own store; a writer reads it after the reader sequences, so a
// position it saw comes with every jump below it, and slots under skippedBelow_ keep the lap check.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvu/Exception.hpp"
#include "korvu/os/CacheLine.hpp"
#include "korvu/pattern/BackOff.hpp"
#include "korvu/pattern/LockFreeBufferMisc.hpp"

namespace korvu::pattern {

template <std::uint16_t N>
class MemRingBuffer {
public:
    using iterator = lf_misc::iterator<unsigned long>;

    /// Call checkShape(shift, power) first: the header does not validate again.
    MemRingBuffer(std::uint32_t shift, std::uint32_t power, os::DefaultAllocator& allocator)
        : capacity_(std::uint64_t(1) << power), valueSize_((std::uint64_t(1) << shift) - 8),
          deadMarker_(0 - capacity_ - 1001), mask_(capacity_ - 1), chunk_(allocator, shift, power) {
        for (auto& r : readSeqs_) {
            r.store(0, std::memory_order_relaxed); // published by the constructing thread's hand-over
        }
    }
    MemRingBuffer(MemRingBuffer const&) = delete;
    MemRingBuffer& operator=(MemRingBuffer const&) = delete;

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t valueSize() const noexcept { return valueSize_; }
    std::uint64_t deadMarker() const noexcept { return deadMarker_; }

    iterator claim() noexcept {
        return claimAt(toBeClaimed_.fetch_add(1, std::memory_order_seq_cst), 1); // pairs with the loads in reset()
    }

    /// Throws std::out_of_range when n exceeds the capacity: such a claim could never find room.
    iterator claimBatch(std::uint64_t n) {
        checkBatch(n);
        return claimAt(toBeClaimed_.fetch_add(n, std::memory_order_seq_cst), n); // pairs with the loads in reset()
    }

    /// claimBatch without waiting for readers: false when the n slots are not all free of live readers now.
    /// For a caller that is itself one of the readers, which no wait could ever serve.
    [[nodiscard]] bool tryClaimBatch(std::uint64_t n, iterator& first) {
        checkBatch(n);
        std::uint64_t s = toBeClaimed_.load(std::memory_order_seq_cst);  // pairs with the loads in reset()
        std::uint64_t const gen = resets_.load(std::memory_order_seq_cst); // pairs with the increment in reset()
        lf_misc::WriterView& seen = lf_misc::writerView();
        for (;;) {
            if (seen.ring != id_ || seen.generation != gen || s + n > capacity_ + seen.slowest) {
                std::uint64_t const m = minReadSeq();
                seen = {id_, gen, m, skippedBelow_.load(std::memory_order_seq_cst)}; // pairs with skip()
                if (s + n > capacity_ + seen.slowest) {
                    return false;
                }
            }
            if (toBeClaimed_.compare_exchange_weak(s, s + n, std::memory_order_seq_cst, // pairs with reset()
                                                   std::memory_order_seq_cst)) {        // s reloaded: try again
                break;
            }
        }
        // The readers were read before the claim: a reset() since then may have put a reader below them, and
        // its lap check did not see this claim. The generation says whether that happened.
        if (resets_.load(std::memory_order_seq_cst) != gen) { // pairs with the increment in reset()
            BackOff backOff;
            while (s + n > capacity_ + minReadSeq()) { // only a reset reader, another thread, can be short
                backOff.pause();
            }
            waitPreviousLap(s, n);
        } else if (!previousLapRead(seen, s)) {
            waitPreviousLap(s, n);
        }
        first = iterator(&chunk_, s);
        return true;
    }

    void commit(iterator it) noexcept {
        chunk_.slotSeq(it.seq()).store(it.seq(), std::memory_order_release); // pairs with the acquire in peek()
    }

    void commitBatch(iterator first, std::uint64_t n) noexcept {
        for (std::uint64_t s = first.seq(); s != first.seq() + n; ++s) {
            chunk_.slotSeq(s).store(s, std::memory_order_release); // pairs with the acquire in peek()
        }
    }

    /// Throws std::out_of_range when len exceeds the value size.
    void put(void const* src, std::uint64_t len) {
        if (len > valueSize_) {
            KORVU_THROW(std::out_of_range, "put of " << len << " bytes into slots of " << valueSize_);
        }
        iterator const it = claim();
        std::memcpy(*it, src, len ? len : valueSize_);
        commit(it);
    }

    bool isFull() const noexcept {
        return toBeClaimed_.load(std::memory_order_acquire) >= capacity_ + minReadSeq(); // pairs with claims
    }

    /// The run of committed slots at reader i's position, at most maxCount long.
    std::uint64_t peek(std::uint16_t i, iterator& begin, iterator& end, std::uint64_t maxCount) const {
        std::uint64_t const r = readSeqs_[i].load(std::memory_order_acquire); // pairs with reset()/retire
        if (r >= deadMarker_) {
            KORVU_THROW(lf_misc::DeadConsumer, i);
        }
        std::uint64_t t = r;
        while (t - r < maxCount &&
               chunk_.slotSeq(t).load(std::memory_order_acquire) == t) { // pairs with the release in commit()
            ++t;
        }
        begin = iterator(&chunk_, r);
        end = iterator(&chunk_, t);
        return t - r;
    }

    void wasteAfterPeek(std::uint16_t i, std::uint64_t n) noexcept {
        if (n) {
            // An add, not a store: a slot retired meanwhile stays above the marker and so stays retired.
            readSeqs_[i].fetch_add(n, std::memory_order_release); // pairs with the loads in minReadSeq()
        }
    }

    std::uint64_t pendingCount(std::uint16_t i) const noexcept {
        std::uint64_t const t = toBeClaimed_.load(std::memory_order_acquire); // pairs with claims
        std::uint64_t const r = readSeqs_[i].load(std::memory_order_relaxed); // the reader's own slot
        return t > r ? t - r : 0;
    }

    std::uint64_t readSeq(std::uint16_t i) const noexcept {
        return readSeqs_[i].load(std::memory_order_acquire); // pairs with the reader's advance
    }

    std::uint64_t nextToClaim() const noexcept {
        return toBeClaimed_.load(std::memory_order_acquire); // pairs with claims
    }

    void retireReader(std::uint16_t i) noexcept {
        if (i < N) {
            readSeqs_[i].store(deadMarker_, std::memory_order_seq_cst); // full fence: writers stop waiting now
        }
    }

    /// Makes reader i live at the head: it sees exactly what is claimed from its new position on.
    void reset(std::uint16_t i) noexcept {
        for (;;) {
            std::uint64_t const s = toBeClaimed_.load(std::memory_order_seq_cst); // pairs with claimBatch()
            skip(s);
            readSeqs_[i].store(s, std::memory_order_seq_cst); // full fence: later claims wait for us
            resets_.fetch_add(1, std::memory_order_seq_cst);  // writers' remembered slowest reader is stale
            // Writers that claimed before the store could not see it; if they got a whole ring past s,
            // one of them may overwrite slot s, so take a newer position.
            std::uint64_t const t = toBeClaimed_.load(std::memory_order_seq_cst); // pairs with claimBatch()
            if (t - s <= capacity_) {
                return;
            }
        }
    }

    void advanceReaderTo(std::uint16_t i, std::uint64_t seq) noexcept {
        if (seq >= readSeqs_[i].load(std::memory_order_relaxed)) { // the reader's own slot
            skip(seq);
            readSeqs_[i].store(seq, std::memory_order_seq_cst); // full fence, as retire and reset
        }
    }

    std::vector<std::uint16_t> freeReaderSlots() const {
        std::vector<std::uint16_t> free;
        for (std::uint16_t i = 0; i < N; ++i) {
            // At or above the marker: a retired slot that its last reader advanced is still retired.
            if (readSeqs_[i].load(std::memory_order_acquire) >= deadMarker_) { // pairs with retireReader()
                free.push_back(i);
            }
        }
        return free;
    }

private:
    void checkBatch(std::uint64_t n) const {
        if (n > capacity_) {
            KORVU_THROW(std::out_of_range, "batch of " << n << " slots exceeds capacity " << capacity_);
        }
    }

    /// Waits until the claimed run [s, s + n) is free of live readers and of the previous lap's writers.
    iterator claimAt(std::uint64_t s, std::uint64_t n) noexcept {
        // Readers only move forward but for reset(), which bumps the generation; so while the generation
        // holds, the slowest reader this thread last saw is a safe lower bound and the readers' lines, which
        // every release dirties, need not be read again.
        std::uint64_t const gen = resets_.load(std::memory_order_seq_cst); // pairs with the increment in reset()
        lf_misc::WriterView& seen = lf_misc::writerView();
        if (seen.ring != id_ || seen.generation != gen || s + n > capacity_ + seen.slowest) {
            BackOff backOff;
            std::uint64_t m;
            while (s + n > capacity_ + (m = minReadSeq())) {
                backOff.pause();
            }
            seen = {id_, gen, m, skippedBelow_.load(std::memory_order_seq_cst)}; // pairs with skip()
        }
        if (!previousLapRead(seen, s)) {
            waitPreviousLap(s, n);
        }
        return iterator(&chunk_, s);
    }

    /// Whether a live reader in `seen` read every slot of the previous lap of a run from s on that fits
    /// under seen.slowest: no reader is live, or a reader jumped past one of them, says no.
    bool previousLapRead(lf_misc::WriterView const& seen, std::uint64_t s) const noexcept {
        return seen.slowest != noLiveReader_ && s >= capacity_ && s - capacity_ >= seen.skipped;
    }

    /// Raises skippedBelow_ to seq before a reader jumps there.
    void skip(std::uint64_t seq) noexcept {
        std::uint64_t cur = skippedBelow_.load(std::memory_order_seq_cst); // pairs with the writers' loads
        while (cur < seq && !skippedBelow_.compare_exchange_weak(cur, seq, std::memory_order_seq_cst)) {
        }
    }

    // A reader reset ahead of writers still in flight no longer holds them apart: a slot is reused only once
    // the previous lap's message is in it, so a slow writer never overwrites a newer message.
    void waitPreviousLap(std::uint64_t s, std::uint64_t n) noexcept {
        BackOff backOff;
        for (std::uint64_t t = s; t != s + n; ++t) {
            std::uint64_t const previous = t >= capacity_ ? t - capacity_ : lf_misc::kNeverWritten;
            while (chunk_.slotSeq(t).load(std::memory_order_acquire) != previous) { // pairs with commit()
                backOff.pause();
            }
        }
    }

    /// The slowest live reader's sequence, noLiveReader_ when every slot is retired. A retired slot stays at
    /// or above the marker even when its last reader adds a long run to it, and is never taken for a reader.
    std::uint64_t minReadSeq() const noexcept {
        std::uint64_t m = noLiveReader_;
        for (auto const& r : readSeqs_) {
            std::uint64_t const v = r.load(std::memory_order_seq_cst); // pairs with wasteAfterPeek() and reset()
            if (v < deadMarker_) {
                m = std::min(m, v);
            }
        }
        return m;
    }

    std::uint64_t const capacity_;
    std::uint64_t const valueSize_;
    std::uint64_t const deadMarker_;
    std::uint64_t const noLiveReader_ = ~std::uint64_t(0) - capacity_; // the slowest reader when none is live
    std::uint64_t const mask_;
    lf_misc::chunk_base_ptr<unsigned long> chunk_;
    std::uint64_t const id_ = lf_misc::newRingId();
    alignas(os::kCacheLineSize) std::atomic<std::uint64_t> toBeClaimed_{0};
    std::atomic<std::uint64_t> resets_{0}; // beside next-to-claim: writers read both, reset() alone writes it
    std::atomic<std::uint64_t> skippedBelow_{0}; // as rarely written: only reset() and advanceReaderTo()
    alignas(os::kCacheLineSize) std::atomic<std::uint64_t> readSeqs_[N];
};

} // namespace korvu::pattern
