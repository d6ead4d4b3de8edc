// pattern::PoolT<Buffer>: runs many consumers of one broadcast ring on a few pinned threads. Each pool
// thread owns a reader slot and a queue of consumers; every pass it peeks its slot's new messages and
// offers the run to each of its consumers, then gives one buffer-less consumer a turn. add() and stop()
// may be called from any thread (stop() from a signal handler too); startAt() and join() from the owner.
//
// A pass holds at most an eighth of the ring, and lets go of what its consumers have done with when one of
// them sends and finds the ring full; what still waits for this thread's own reader is kept and sent once
// the thread has read on (HeldRun): a pass never waits for room that only it can free.
//
// Memory ordering: consumers reach a thread's queue through a MonoLockFreeBuffer (release publication,
// acquire take); a consumer's own state word decides which thread runs it (see PoolConsumer). The stop flags
// are seq_cst stores polled with acquire loads.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvu/Exception.hpp"
#include "korvu/os/Thread.hpp"
#include "korvu/pattern/BackOff.hpp"
#include "korvu/pattern/HeldRun.hpp"
#include "korvu/pattern/KeptSends.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/pattern/PoolConsumer.hpp"
#include "korvu/pattern/PoolMinus.hpp"
#include "korvu/pattern/ReportSink.hpp"

namespace korvu::pattern {

namespace pool_detail {

/// The core of pool thread i: the (i mod popcount)-th lowest set bit of mask (0: every core the calling thread
/// may use, read on the pool thread before it pins itself, so the mask of the thread that started the pool).
inline std::uint64_t coreOfThread(std::uint16_t i, std::uint64_t mask) noexcept {
    return os::thread_detail::nthCore(mask != 0 ? mask : os::allowedCores(), i);
}

/// The most one pass takes of a ring of `capacity` slots. A thread a whole ring behind would otherwise hold
/// every slot while its consumers, which are further on, send: their claims could then only wait on it.
constexpr std::uint64_t maxPassRun(std::uint64_t capacity) noexcept {
    return capacity / 8 > 0 ? capacity / 8 : 1;
}

} // namespace pool_detail

template <typename Buffer>
class PoolTImpl {
    static constexpr std::uint16_t N = Buffer::max_parallel_consumer;
    using iterator = typename Buffer::iterator;

public:
    PoolTImpl(Buffer& buffer, std::uint16_t capacity)
        : buffer_(buffer), maxPeek_(pool_detail::maxPassRun(buffer.capacity())), minus_(capacity) {
        for (std::uint16_t k = 0; k < N; ++k) {
            queues_.push_back(
                std::make_unique<MonoLockFreeBuffer>(sizeof(PoolConsumer*), pool_detail::queuePower(capacity)));
        }
        queueSlots_ = queues_[0]->capacity();
    }

    /// Whatever is left (a pool that never ran, or consumers added after the last join) goes, once, without
    /// a hook of its owner's being asked: owners need only outlive the threads, which have ended.
    ~PoolTImpl() {
        stop();
        joinThreads();
        for (PoolConsumer* c : takeEveryQueued(true)) {
            c->abandonedUnrun();
        }
        minus_.abandonAll();
    }

    void add(PoolConsumer* c, std::uint64_t mask) {
        if (!c->hasBuffer()) {
            minus_.add(c, mask);
            return;
        }
        std::uint32_t const n = count_.fetch_add(1, std::memory_order_acq_rel) + 1; // pairs with other adds/drops
        if (n > queueSlots_ / 2) {
            std::uint32_t const restored = count_.fetch_sub(1, std::memory_order_acq_rel) - 1; // as above
            KORVU_THROW(std::runtime_error, "too many consumers, poolsize = " << restored);
        }
        c->resetState();
        c->setThreadMask(mask);
        std::uint64_t const running = threadsMask_.load(std::memory_order_acquire); // pairs with startAt()
        if (running != 0 && (mask & running) == 0) {
            std::lock_guard<std::mutex> lock(unservedMutex_); // no thread will ever run it; let it go at the end
            unserved_.push_back(c);
            return;
        }
        for (std::uint16_t k = 0; k < N; ++k) {
            if ((mask >> k & 1) && (running == 0 || (running >> k & 1))) {
                queues_[k]->put(&c, sizeof c);
            }
        }
    }

    void startAt(std::uint16_t count, std::uint64_t cpuMask, std::vector<std::uint16_t> const& slots) {
        if (threadsMask_.load(std::memory_order_acquire) != 0) { // pairs with the store below
            KORVU_THROW(std::runtime_error, "cannot restart a pool.");
        }
        if (count > slots.size() || count > N) {
            KORVU_THROW(std::runtime_error, "Buffer instance support Client count = " << slots.size());
        }
        std::uint64_t const running = count >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1;
        keepOnlyServed(count, running);
        for (std::uint16_t i = 0; i < count; ++i) {
            readerSlots_[i] = slots[i];
            buffer_.reset(slots[i]);
        }
        threadsMask_.store(running, std::memory_order_release); // pairs with add() and the destructor
        for (std::uint16_t i = 0; i < count; ++i) {
            threads_.emplace_back([this, i, cpuMask] { threadBody(i, cpuMask); });
        }
    }

    void stop() noexcept {
        // The buffer-less part first: a thread that sees the pool stop must also see that one, or it would
        // skip the drain and leave the consumers only it may let go of to spin in the others' drains.
        minus_.stop();
        stop_.store(true, std::memory_order_seq_cst); // full fence: every pool thread sees it after its pass
    }

    /// Joins the threads, then lets go of every consumer still queued: one put back while the threads were
    /// stopping may sit in a queue that its thread had already emptied.
    void join() {
        joinThreads();
        if (threadsMask_.load(std::memory_order_acquire) == 0) { // pairs with startAt(); never ran: see ~PoolTImpl
            return;
        }
        for (PoolConsumer* c : takeEveryQueued(false)) {
            count_.fetch_sub(1, std::memory_order_acq_rel); // pairs with add()
            if (!c->notifyDropped()) {
                c->abandoned(); // no pool to stay in any more
            }
        }
    }

    std::uint64_t threadsMask() const noexcept { return threadsMask_.load(std::memory_order_acquire); }

private:
    void joinThreads() {
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads_.clear();
    }

    /// Every consumer that a queue (and, when asked, the list of those no thread serves) still holds: once
    /// each.
    std::vector<PoolConsumer*> takeEveryQueued(bool unserved) {
        std::vector<PoolConsumer*> all;
        for (auto& q : queues_) {
            takeAll(*q, all);
        }
        if (unserved) {
            std::lock_guard<std::mutex> lock(unservedMutex_);
            all.insert(all.end(), unserved_.begin(), unserved_.end());
            unserved_.clear();
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }

    // Entries in queues of threads that will not run are dropped; consumers only those queues held are
    // kept aside, to be let go when the pool goes.
    void keepOnlyServed(std::uint16_t count, std::uint64_t running) {
        std::vector<PoolConsumer*> idle;
        for (std::uint16_t k = count; k < N; ++k) {
            takeAll(*queues_[k], idle);
        }
        std::sort(idle.begin(), idle.end());
        idle.erase(std::unique(idle.begin(), idle.end()), idle.end());
        std::lock_guard<std::mutex> lock(unservedMutex_);
        for (PoolConsumer* c : idle) {
            if ((c->threadMask() & running) == 0) {
                unserved_.push_back(c);
            }
        }
    }

    static void takeAll(MonoLockFreeBuffer& q, std::vector<PoolConsumer*>& out) {
        MonoLockFreeBuffer::iterator b, e;
        std::uint64_t const n = q.peek(b, e);
        for (auto it = b; it != e; ++it) {
            out.push_back(pool_detail::consumerAt(it));
        }
        q.wasteAfterPeek(b, n);
    }

    void threadBody(std::uint16_t i, std::uint64_t cpuMask) {
        try {
            os::configureThread("korvup" + std::to_string(i), pool_detail::coreOfThread(i, cpuMask), "SCHED_OTHER", 0);
        } catch (std::exception const& e) {
            KORVU_REPORT("pool thread " << i << " runs unpinned: " << e.what());
        }
        shuffle(*queues_[i], i);
        {
            ThreadHold hold(buffer_, readerSlots_[i]);
            while (!stop_.load(std::memory_order_acquire)) { // pairs with stop()
                pass(i, hold);
            }
        }
        std::vector<PoolConsumer*> left;
        takeAll(*queues_[i], left);
        for (PoolConsumer* c : left) {
            letGo(c, false);
        }
        buffer_.retireReader(readerSlots_[i]);
        if (minus_.stopping()) {
            minus_.drain(i, threadsMask());
        }
    }

    // Threads start serving their consumers in different orders.
    static void shuffle(MonoLockFreeBuffer& q, std::uint16_t i) {
        std::vector<PoolConsumer*> all;
        takeAll(q, all);
        std::minstd_rand rng(static_cast<unsigned>(std::random_device{}()) + i);
        for (std::size_t j = 1; j < all.size(); ++j) {
            std::swap(all[j], all[rng() % (j + 1)]);
        }
        for (PoolConsumer* c : all) {
            q.put(&c, sizeof c);
        }
    }

    // The slots one pass holds: [begin, end), begin moving up as the pass lets go of a prefix; and the
    // consumers taken for it, [next, last) of the thread's queue still to be offered the run.
    class PassRun {
    public:
        PassRun(Buffer& buffer, std::uint16_t slot, iterator begin, iterator end, MonoLockFreeBuffer& q,
                std::uint64_t first, std::uint64_t last) noexcept
            : buffer_(buffer), slot_(slot), begin_(begin), end_(end), q_(q), next_(first), last_(last) {}
        PassRun(PassRun const&) = delete;
        PassRun& operator=(PassRun const&) = delete;

        /// Only the thread's own writers call it, from inside the hooks of the consumer running now.
        bool letGoOfDispatched() noexcept {
            std::uint64_t floor = end_.seq();
            if (running_) {
                floor = std::min(floor, running_->heldFrom());
            }
            for (std::uint64_t s = next_; s != last_ && floor > begin_.seq(); ++s) {
                floor = std::min(floor, pool_detail::consumerAt(q_.at(s))->firstNeeded(begin_.seq(), end_.seq()));
            }
            if (floor <= begin_.seq()) {
                return false;
            }
            buffer_.wasteAfterPeek(slot_, floor - begin_.seq());
            begin_ += floor - begin_.seq();
            return true;
        }

        /// Takes the next consumer of the pass, which runs until the next call; null after the last.
        PoolConsumer* take() noexcept {
            running_ = nullptr;
            if (next_ == last_) {
                return nullptr;
            }
            running_ = pool_detail::consumerAt(q_.at(next_));
            q_.wasteAfterPeek(q_.at(next_++), 1); // freed before it goes back, so the queue never waits on itself
            return running_;
        }

        iterator begin() const noexcept { return begin_; }
        iterator end() const noexcept { return end_; }
        /// At the pass's end: releases what is still held.
        void letGoOfAll() noexcept { buffer_.wasteAfterPeek(slot_, end_.seq() - begin_.seq()); }

    private:
        Buffer& buffer_;
        std::uint16_t slot_;
        iterator begin_, end_;
        MonoLockFreeBuffer& q_;
        std::uint64_t next_, last_;
        PoolConsumer* running_ = nullptr;
    };

    // What a pool thread holds of the ring for its writers: the pass under way, if any.
    class ThreadHold final : public HeldRun<Buffer> {
    public:
        ThreadHold(Buffer& buffer, std::uint16_t slot) noexcept : HeldRun<Buffer>(buffer, slot) {}
        ~ThreadHold() {
            if (!unowned_.empty()) {
                KORVU_REPORT(unowned_.messages() << " messages sent outside any pool consumer were never put "
                                                    "into the ring: the pool thread ended first");
            }
        }
        bool letGoOfDispatched() noexcept override { return pass_ && pass_->letGoOfDispatched(); }
        KeptSends& kept() noexcept override {
            PoolConsumer* const c = PoolConsumer::runningHere();
            return c ? c->kept() : unowned_;
        }
        void runs(PassRun* pass) noexcept { pass_ = pass; }
        void flushUnowned() { (void)this->flush(unowned_); }

    private:
        PassRun* pass_ = nullptr;
        KeptSends unowned_; // sends made on this thread outside any consumer's run
    };

    void pass(std::uint16_t i, ThreadHold& hold) {
        std::uint16_t const slot = readerSlots_[i];
        iterator begin, end;
        buffer_.peek(slot, begin, end, maxPeek_);
        if (stop_.load(std::memory_order_acquire)) { // pairs with stop()
            return;
        }
        MonoLockFreeBuffer& q = *queues_[i];
        std::uint64_t const r = q.readSeq();
        std::uint64_t const e = q.nextToClaim();
        for (std::uint64_t s = r; s != e; ++s) {
            BackOff backOff;
            while (!q.isCommitted(s)) { // a put still in flight
                backOff.pause();
            }
        }
        std::uint64_t expected = r;
        q.casReadSeq(expected, e); // this thread is the queue's only reader
        {
            PassRun run(buffer_, slot, begin, end, q, r, e);
            hold.runs(&run);
            while (PoolConsumer* c = run.take()) {
                if (c->invoke(run.begin(), run.end(), i)) {
                    q.put(&c, sizeof c);
                } else {
                    letGo(c, true);
                }
            }
            run.letGoOfAll();
            hold.runs(nullptr);
        }
        hold.flushUnowned();
        if (!minus_.stopping()) {
            minus_.runOne(i, [&] { return buffer_.pendingCount(slot) == 0 && q.readSeq() == q.nextToClaim(); });
        }
    }

    // One more thread lets go of c; the last one tells it, and (while running) puts it back when asked to.
    void letGo(PoolConsumer* c, bool mayReAdd) noexcept {
        std::uint64_t const mask = c->threadMask() & threadsMask();
        if (c->addDrop() != std::popcount(mask)) {
            return;
        }
        count_.fetch_sub(1, std::memory_order_acq_rel); // pairs with add()
        if (c->notifyDropped()) {
            return;
        }
        // Shutting down: it asked to stay, but there is no pool to stay in; put back now, it could land in a
        // queue that its thread has already emptied.
        if (!mayReAdd || stop_.load(std::memory_order_acquire)) { // pairs with stop()
            c->abandoned();
            return;
        }
        try {
            add(c, mask);
        } catch (std::exception const& e) {
            KORVU_REPORT("a pool consumer that asked to come back is let go: " << e.what());
            c->abandoned(); // the pool filled up meanwhile: a final drop
        }
    }

    Buffer& buffer_;
    std::uint64_t const maxPeek_;
    std::vector<std::unique_ptr<MonoLockFreeBuffer>> queues_;
    std::uint64_t queueSlots_ = 0;
    PoolMinusImpl minus_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> threadsMask_{0};
    std::atomic<std::uint32_t> count_{0};
    std::uint16_t readerSlots_[N] = {};
    std::mutex unservedMutex_; // only for consumers no thread serves; never on a pass
    std::vector<PoolConsumer*> unserved_;
};

/// The pool handle.
template <typename Buffer>
class PoolT {
public:
    /// A pool over buffer for up to `capacity` consumers (of each kind); no thread runs yet.
    PoolT(Buffer& buffer, std::uint16_t capacity)
        : impl_(os::DefaultAllocator::instance().make<PoolTImpl<Buffer>>(buffer, capacity)) {}
    ~PoolT() { os::DefaultAllocator::instance().destroy(impl_); }
    PoolT(PoolT const&) = delete;
    PoolT& operator=(PoolT const&) = delete;

    /// Enters a consumer for the pool threads whose bits are set in mask; throws when the pool is full.
    void add(PoolConsumer* c, std::uint64_t mask = ~std::uint64_t(0)) { impl_->add(c, mask); }
    /// Starts `count` threads reading the given reader slots, once.
    void startAt(std::uint16_t count, std::uint64_t cpuMask, std::vector<std::uint16_t> const& slots) {
        impl_->startAt(count, cpuMask, slots);
    }
    void stop() noexcept { impl_->stop(); }
    void join() { impl_->join(); }
    std::uint64_t threadsMask() const noexcept { return impl_->threadsMask(); }

private:
    PoolTImpl<Buffer>* impl_;
};

} // namespace korvu::pattern
