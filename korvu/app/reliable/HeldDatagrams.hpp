// reliable::HeldDatagrams: what a reliable receive engine keeps of one sender's datagrams (rmcast) or frames
// (rnetmap) while that sender's records cannot be taken, its gap being filled over the backup stream, so that the
// socket or the RX ring goes on for every other sender. A pool of chunks of one datagram each, allocated once with
// the engine; each sender's Queue links its chunks in arrival order and gives them back as they are walked, or
// when its session goes. One queue holds at most a share of the pool (the most the engine's socket or ring would
// have held for it), so a sender whose gap never fills leaves the rest to the others. A datagram that finds no
// chunk is dropped and counted: its records show as a gap once the sender's stream has caught up, and are asked
// for then. The receive engine's thread only; the counters are readable from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/app/engine/Counter.hpp"

namespace korvu::app::reliable {

struct HeldCounters {
    engine::Counter held;    // datagrams (their rests) kept behind a sender's open gap
    engine::Counter dropped; // found no chunk, or their sender's share full
};

/// Chunks of `chunkBytes` that `bytes` fill: at least one.
constexpr std::size_t chunksFor(std::size_t bytes, std::size_t chunkBytes) noexcept {
    return std::max<std::size_t>(1, chunkBytes == 0 ? bytes : bytes / chunkBytes);
}

class HeldDatagrams {
    static constexpr std::uint32_t kNone = ~std::uint32_t(0);

    struct Chunk {
        std::uint32_t next = kNone;
        std::uint32_t begin = 0; // walked up to here
        std::uint32_t end = 0;
    };

public:
    /// A sender's held datagrams; empty and holding nothing until attached to a pool. Gives its chunks back when
    /// it goes.
    class Queue {
    public:
        Queue() = default;
        ~Queue() { clear(); }
        Queue(Queue const&) = delete;
        Queue& operator=(Queue const&) = delete;

        /// Holds into `pool` from now on (the pool outlives the queue).
        void attach(HeldDatagrams& pool) noexcept { pool_ = &pool; }

        bool empty() const noexcept { return head_ == kNone; }
        std::size_t chunks() const noexcept { return count_; }

        /// Keeps a copy of `length` bytes behind what is held. False, keeping nothing (counted), when there is no
        /// pool, the bytes exceed a chunk, the pool has no free chunk or this queue its whole share.
        bool push(std::uint8_t const* bytes, std::size_t length) noexcept {
            if (!pool_ || !pool_->take(*this, length)) {
                if (pool_) {
                    pool_->counters_.dropped.bump();
                }
                return false;
            }
            std::uint32_t const c = pool_->free_;
            pool_->free_ = pool_->chunks_[c].next;
            Chunk& k = pool_->chunks_[c];
            k = Chunk{kNone, 0, static_cast<std::uint32_t>(length)};
            std::memcpy(pool_->bytesOf(c), bytes, length);
            (tail_ == kNone ? head_ : pool_->chunks_[tail_].next) = c;
            tail_ = c;
            ++count_;
            pool_->counters_.held.bump();
            return true;
        }

        /// What is left of the oldest datagram held; empty when none.
        std::span<std::uint8_t const> front() const noexcept {
            if (empty()) {
                return {};
            }
            Chunk const& k = pool_->chunks_[head_];
            return {pool_->bytesOf(head_) + k.begin, k.end - k.begin};
        }

        /// The front's first `n` bytes are done with; a datagram done with whole gives its chunk back.
        void consume(std::size_t n) noexcept {
            if (empty()) {
                return;
            }
            Chunk& k = pool_->chunks_[head_];
            k.begin += static_cast<std::uint32_t>(std::min<std::size_t>(n, k.end - k.begin));
            if (k.begin == k.end) {
                pop();
            }
        }

        /// Gives every chunk back.
        void clear() noexcept {
            while (!empty()) {
                pop();
            }
        }

    private:
        void pop() noexcept {
            std::uint32_t const c = head_;
            head_ = pool_->chunks_[c].next;
            if (head_ == kNone) {
                tail_ = kNone;
            }
            pool_->chunks_[c].next = pool_->free_;
            pool_->free_ = c;
            --count_;
            --pool_->inUse_;
        }

        HeldDatagrams* pool_ = nullptr;
        std::uint32_t head_ = kNone;
        std::uint32_t tail_ = kNone;
        std::size_t count_ = 0;
    };

    /// `chunks` chunks of `chunkBytes` each, of which one queue may hold `share` (0: half the pool, at least one).
    /// Throws std::out_of_range when a chunk or the count does not fit the bookkeeping's 32 bits.
    HeldDatagrams(std::size_t chunkBytes, std::size_t chunks, std::size_t share = 0)
        : chunkBytes_(chunkBytes), count_(chunks), share_(share != 0 ? share : std::max<std::size_t>(1, chunks / 2)) {
        if (chunkBytes > kNone || chunks >= kNone || (chunks != 0 && chunkBytes > SIZE_MAX / chunks)) {
            KORVU_THROW(std::out_of_range, "held datagrams: " << chunks << " chunks of " << chunkBytes << " bytes");
        }
        chunks_ = std::make_unique<Chunk[]>(count_);
        bytes_.reset(new std::uint8_t[count_ * chunkBytes_]); // not cleared: pages are touched only as they hold
        for (std::size_t c = 0; c != count_; ++c) {
            chunks_[c].next = c + 1 == count_ ? kNone : static_cast<std::uint32_t>(c + 1);
        }
        free_ = count_ == 0 ? kNone : 0;
    }

    HeldDatagrams(HeldDatagrams const&) = delete;
    HeldDatagrams& operator=(HeldDatagrams const&) = delete;

    /// Chunks held by all queues now.
    std::size_t inUse() const noexcept { return inUse_; }
    std::size_t capacity() const noexcept { return count_; }
    std::size_t share() const noexcept { return share_; }
    std::size_t chunkBytes() const noexcept { return chunkBytes_; }
    HeldCounters const& counters() const noexcept { return counters_; }

private:
    bool take(Queue const& q, std::size_t length) noexcept {
        if (length > chunkBytes_ || free_ == kNone || q.chunks() >= share_) {
            return false;
        }
        ++inUse_;
        return true;
    }

    std::uint8_t* bytesOf(std::uint32_t c) const noexcept { return bytes_.get() + std::size_t(c) * chunkBytes_; }

    std::size_t chunkBytes_;
    std::size_t count_;
    std::size_t share_;
    std::unique_ptr<Chunk[]> chunks_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint32_t free_ = kNone;
    std::size_t inUse_ = 0;
    HeldCounters counters_;
};

} // namespace korvu::app::reliable
