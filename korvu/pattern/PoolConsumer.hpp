// pattern::PoolConsumer: a unit of work that the thread pool runs, with or without messages of the ring.
// A consumer may sit in the queues of several pool threads; its state word, taken by compare-and-swap,
// makes sure exactly one thread handles each message for it, in order, and never two threads at once.
//
// Memory ordering: a thread runs the consumer only after an acq_rel compare-and-swap of the state to
// "running"; it publishes the consumer's next sequence with a release store, which the next runner's
// compare-and-swap acquires, so everything one run wrote is visible to the next. The part of a run that is
// still being read (heldFrom) is written and read by the running thread only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

#include "korvu/Exception.hpp"
#include "korvu/os/CacheLine.hpp"
#include "korvu/pattern/HeldRun.hpp"
#include "korvu/pattern/KeptSends.hpp"
#include "korvu/pattern/LockFreeBufferMisc.hpp"
#include "korvu/pattern/ReportSink.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::pattern {

class PoolConsumer {
public:
    using iterator = lf_misc::iterator<unsigned long>;

    static constexpr std::uint64_t kNotStarted = ~std::uint64_t(0);
    static constexpr std::uint64_t kDropped = ~std::uint64_t(0) - 1;
    static constexpr std::uint64_t kRunning = ~std::uint64_t(0) - 2;

    PoolConsumer(bool hasBuffer, time::TimerManager* tm) noexcept : tm_(tm), hasBuffer_(hasBuffer) {}
    virtual ~PoolConsumer() = default;
    PoolConsumer(PoolConsumer const&) = delete;
    PoolConsumer& operator=(PoolConsumer const&) = delete;

    /// Once, before the first run.
    virtual void dispatchStarted(std::uint16_t /*threadIndex*/) {}
    /// Handles the messages [begin, end) of the ring.
    virtual void consumeRange(iterator /*begin*/, iterator /*end*/, std::uint16_t /*threadIndex*/) {}
    /// After every run.
    virtual void invoked(std::uint16_t /*threadIndex*/) {}
    /// The consumer threw.
    virtual void stopped(std::exception const&) {}
    /// Every thread has let the consumer go: true forgets it, false puts it back into the pool.
    virtual bool dropped() { return true; }
    /// The pool lets the consumer go for good without dropped() having been asked: it could not be put back,
    /// or it asked to come back while the pool was stopping.
    virtual void abandoned() {}
    /// The pool goes away with the consumer still in it unrun (the pool never started, or the consumer came
    /// after the threads were joined); the consumer's owner may be gone already.
    virtual void abandonedUnrun() { abandoned(); }

    /// Back to "not started", all threads allowed, before the consumer is added again.
    void resetState() noexcept {
        threadMask_ = ~std::uint64_t(0);
        dropCount_.store(0, std::memory_order_relaxed);       // published by the queue hand-over
        state_.store(kNotStarted, std::memory_order_release); // pairs with the acquire in invoke()
    }

    /// Runs the consumer on one peeked range if this thread is the one to; false: the consumer is dropped.
    bool invoke(iterator begin, iterator end, std::uint16_t t) noexcept {
        std::uint64_t s = state_.load(std::memory_order_acquire); // pairs with the release after a run
        if (s == kNotStarted) {
            // A consumer put back after a failure never goes back over messages it has had: a thread still
            // behind that point leaves it to one that is not.
            // Relaxed: the acquire load of the state above orders it after the failure that set it; a thread
            // that then loses the compare-and-swap below may read it while the winner changes it.
            std::uint64_t const floor = resumeFloor_.load(std::memory_order_relaxed);
            if (hasBuffer_ && end.seq() <= floor && !(begin.seq() == end.seq() && end.seq() == floor)) {
                return true;
            }
            // Start straight into "running", so that no other thread runs it while dispatchStarted does.
            if (state_.compare_exchange_strong(s, kRunning, std::memory_order_acq_rel, // pairs with runs
                                               std::memory_order_acquire)) {
                return run(std::max(begin.seq(), floor), begin, end, t, true);
            }
        }
        if (s == kDropped) {
            return false;
        }
        if (s == kRunning) {
            return true;
        }
        if (hasBuffer_ && (s < begin.seq() || (s >= end.seq() && !(s == begin.seq() && s == end.seq())))) {
            return true; // another thread's range holds s
        }
        if (!state_.compare_exchange_strong(s, kRunning, std::memory_order_acq_rel, // pairs with other runs
                                            std::memory_order_relaxed)) {           // someone else took it
            return true;
        }
        return run(s, begin, end, t, false);
    }

    /// Fires due timers, then invoked().
    void afterInvoke(std::uint16_t t) {
        if (tm_) {
            tm_->checkTimersNow();
        }
        invoked(t);
    }

    void notifyStopped(std::exception const& e) noexcept {
        try {
            stopped(e);
        } catch (...) {
            KORVU_REPORT("a pool consumer's stopped hook threw, ignored: " << currentExceptionText());
        }
    }

    bool notifyDropped() noexcept {
        try {
            return dropped();
        } catch (...) {
            KORVU_REPORT("a pool consumer's dropped hook threw, taken as dropped: " << currentExceptionText());
            return true;
        }
    }

    /// For a thread that holds the slots [from, end) while this consumer is not running on it: the first of
    /// them that the consumer may still need from that thread, or end. A consumer not started starts wherever
    /// it is next offered a range; one running on another thread will stand where that thread's range ends,
    /// which that thread holds; one dropped needs nothing. All three states lie above every sequence.
    std::uint64_t firstNeeded(std::uint64_t from, std::uint64_t end) const noexcept {
        std::uint64_t const s = state_.load(std::memory_order_acquire); // pairs with the release after a run
        return hasBuffer_ && s >= from && s < end ? s : end;
    }

    /// The consumer this thread runs now, or null.
    static PoolConsumer* runningHere() noexcept { return runningHere_; }
    /// What the consumer's sends could not put into the ring yet (see HeldRun); only its runner touches it.
    KeptSends& kept() noexcept { return kept_; }

    /// While this thread runs the consumer: the first sequence of its range that it may still read. Its
    /// messages are all dispatched once consumeRange has returned.
    std::uint64_t heldFrom() const noexcept { return heldFrom_; }

protected:
    /// From consumeRange: the message of sequence seq is being handled, those before it are done with.
    void dispatching(std::uint64_t seq) noexcept { heldFrom_ = seq; }

public:
    /// Runs f; whatever it throws reaches stopped(), an int as ExitCode and anything else as UnknownException.
    /// Returns whether f completed.
    template <typename F>
    bool guarded(F&& f) noexcept {
        RunningHere const here(this);
        try {
            f();
            // Before the run ends, and another thread may run the consumer: what it could not send goes
            // first, as far as there is room.
            if (!kept_.empty()) {
                if (HeldRunBase* const held = HeldRunBase::current()) {
                    (void)held->flush(kept_);
                }
            }
            return true;
        } catch (std::exception const& e) {
            notifyStopped(e);
        } catch (int code) {
            notifyStopped(ExitCode(code));
        } catch (...) {
            notifyStopped(UnknownException());
        }
        return false;
    }

    /// dispatchStarted, the first time only (a consumer added again is not started again).
    void startOnce(std::uint16_t t) {
        if (!started_) {
            started_ = true;
            dispatchStarted(t);
        }
    }

    bool hasBuffer() const noexcept { return hasBuffer_; }
    std::uint64_t threadMask() const noexcept { return threadMask_; }
    void setThreadMask(std::uint64_t m) noexcept { threadMask_ = m; }
    /// One more thread has let the consumer go; returns how many have.
    std::uint16_t addDrop() noexcept {
        return static_cast<std::uint16_t>(dropCount_.fetch_add(1, std::memory_order_acq_rel) + 1); // other droppers
    }
    std::uint64_t state() const noexcept { return state_.load(std::memory_order_acquire); } // pairs with runs

private:
    bool run(std::uint64_t s, iterator begin, iterator end, std::uint16_t t, bool starting) noexcept {
        heldFrom_ = s;
        bool const ok = guarded([&] {
            if (starting) {
                startOnce(t);
            }
            if (hasBuffer_ && s < end.seq()) {
                consumeRange(iterator(begin) += (s - begin.seq()), end, t);
            }
            heldFrom_ = end.seq();
            afterInvoke(t);
        });
        if (!ok) {
            resumeFloor_.store(end.seq(), std::memory_order_relaxed); // published by the release of the state below
        }
        state_.store(ok ? end.seq() : kDropped, std::memory_order_release); // pairs with the next CAS
        return ok;
    }

    time::TimerManager* tm_;
    std::uint64_t threadMask_ = ~std::uint64_t(0);
    std::atomic<std::uint16_t> dropCount_{0};
    alignas(os::kCacheLineSize) std::atomic<std::uint64_t> state_{kNotStarted};
    bool hasBuffer_;
    bool started_ = false;
    // Where a consumer put back after a failure resumes at the earliest: just past the failed batch.
    std::atomic<std::uint64_t> resumeFloor_{0};
    std::uint64_t heldFrom_ = 0;
    KeptSends kept_;

    struct RunningHere {
        explicit RunningHere(PoolConsumer* c) noexcept : outer(runningHere_) { runningHere_ = c; }
        ~RunningHere() { runningHere_ = outer; }
        PoolConsumer* outer;
    };
    static inline thread_local PoolConsumer* runningHere_ = nullptr;
};

} // namespace korvu::pattern
