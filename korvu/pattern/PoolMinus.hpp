// pattern::PoolMinusImpl: the buffer-less part of the thread pool, a shared queue of consumers that read no
// messages and only need their timers and per-pass callback run. Every pool thread takes one of them per
// pass and keeps running it while the thread has nothing else to do. pattern::PoolMinus is the same part
// on its own, without a ring. add() and stop() may be called from any thread.
//
// Memory ordering: consumers travel through a MonoLockFreeBuffer, whose release publication and acquire
// peek hand each one from thread to thread; counts are acq_rel read-modify-writes; stop is a seq_cst store.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korvu/Exception.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/pattern/PoolConsumer.hpp"

namespace korvu::pattern {

namespace pool_detail {

/// The power of two of a consumer queue: the smallest 2^q not below 2 x capacity (2 for capacity 0).
constexpr std::uint32_t queuePower(std::uint16_t capacity) noexcept {
    std::uint32_t q = 1;
    while ((std::uint64_t(1) << q) < 2 * std::uint64_t(capacity)) {
        ++q;
    }
    return q;
}

inline PoolConsumer* consumerAt(MonoLockFreeBuffer::iterator it) noexcept {
    return *static_cast<PoolConsumer**>(*it);
}

} // namespace pool_detail

class PoolMinusImpl {
public:
    explicit PoolMinusImpl(std::uint16_t capacity)
        : queue_(sizeof(PoolConsumer*), pool_detail::queuePower(capacity)), slots_(queue_.capacity()) {}
    PoolMinusImpl(PoolMinusImpl const&) = delete;
    PoolMinusImpl& operator=(PoolMinusImpl const&) = delete;

    /// Enters a buffer-less consumer; throws std::runtime_error "too many consumers, poolsize = " when full.
    void add(PoolConsumer* c, std::uint64_t mask) {
        std::uint32_t const n = count_.fetch_add(1, std::memory_order_acq_rel) + 1; // pairs with other adds/drops
        if (n > slots_) {
            std::uint32_t const restored = count_.fetch_sub(1, std::memory_order_acq_rel) - 1; // as above
            KORVU_THROW(std::runtime_error, "too many consumers, poolsize = " << restored);
        }
        c->resetState();
        c->setThreadMask(mask);
        queue_.put(&c, sizeof c);
    }

    void stop() noexcept { stop_.store(true, std::memory_order_seq_cst); }           // full fence: every thread sees it
    bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); } // pairs with stop()
    bool hasWaiting() const noexcept { return queue_.nextToClaim() != queue_.readSeq(); }
    std::uint32_t count() const noexcept { return count_.load(std::memory_order_acquire); } // pairs with add

    /// One turn of pool thread t: takes one consumer and runs it while idle() holds; returns false when the
    /// queue was empty.
    template <typename Idle>
    bool runOne(std::uint16_t t, Idle&& idle) {
        PoolConsumer* c = take();
        if (!c) {
            return false;
        }
        if (c->threadMask() & (std::uint64_t(1) << t)) {
            bool const ok = c->guarded([&] {
                c->startOnce(t);
                do {
                    c->afterInvoke(t);
                } while (idle() && !hasWaiting() && !stopping());
            });
            if (!ok) {
                count_.fetch_sub(1, std::memory_order_acq_rel); // pairs with add()
                if (!c->notifyDropped()) {
                    if (stopping()) {
                        c->abandoned(); // the drains may be over: a consumer put back now would stay for ever
                    } else {
                        reAdd(c, c->threadMask());
                    }
                }
                return true;
            }
        }
        queue_.put(&c, sizeof c);
        return true;
    }

    /// At thread t's exit: lets go of every consumer that thread t may run, and of those that no running
    /// thread (runningMask) may, until none is left.
    void drain(std::uint16_t t, std::uint64_t runningMask) {
        while (count_.load(std::memory_order_acquire) != 0) { // pairs with add() and other drains
            PoolConsumer* c = take();
            if (!c) {
                std::this_thread::yield(); // another draining thread holds one for the moment
                continue;
            }
            std::uint64_t const m = c->threadMask();
            if ((m & (std::uint64_t(1) << t)) || (m & runningMask) == 0) {
                count_.fetch_sub(1, std::memory_order_acq_rel); // pairs with add()
                if (!c->notifyDropped()) {
                    c->abandoned(); // shutting down: there is no pool to stay in
                }
            } else {
                queue_.put(&c, sizeof c);
            }
        }
    }

    /// For a pool that never ran: lets go of every consumer without running it or asking its owner.
    void abandonAll() noexcept {
        while (PoolConsumer* c = take()) {
            count_.fetch_sub(1, std::memory_order_acq_rel); // pairs with add()
            c->abandonedUnrun();
        }
    }

private:
    PoolConsumer* take() noexcept {
        MonoLockFreeBuffer::iterator b, e;
        if (queue_.peek(b, e, 1) == 0) {
            return nullptr;
        }
        PoolConsumer* c = pool_detail::consumerAt(b);
        queue_.wasteAfterPeek(b, 1); // freed before it goes back, so a full queue never waits on itself
        return c;
    }

    void reAdd(PoolConsumer* c, std::uint64_t mask) noexcept {
        try {
            add(c, mask);
        } catch (std::exception const& e) {
            KORVU_REPORT("a buffer-less consumer that asked to come back is let go: " << e.what());
            c->abandoned(); // the pool filled up meanwhile: a final drop
        }
    }

    MonoLockFreeBuffer queue_;
    std::uint64_t const slots_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> count_{0};
};

/// The buffer-less part on its own: consumers whose owner runs their turns (runOne) on its own threads.
class PoolMinus {
public:
    explicit PoolMinus(std::uint16_t capacity) : impl_(capacity) {}
    void add(PoolConsumer* c, std::uint64_t mask = ~std::uint64_t(0)) { impl_.add(c, mask); }
    void stop() noexcept { impl_.stop(); }
    PoolMinusImpl& impl() noexcept { return impl_; }

private:
    PoolMinusImpl impl_;
};

} // namespace korvu::pattern
