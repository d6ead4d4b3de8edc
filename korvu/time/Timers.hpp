// time::TimerManager and its timers: an intrusive multiset ordered by firing time. The owning client's
// thread calls checkTimers between passes, so every callback runs on that thread; nothing here is
// thread-safe and nothing allocates after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/intrusive/set.hpp>

#include "korvu/time/Time.hpp"

namespace korvu::time {

class TimerManager;

namespace timers_detail {
inline void noop(TimerManager&, SysTime const&) {}
} // namespace timers_detail

class Timer : public boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
public:
    using Callback = std::function<void(TimerManager&, SysTime const&)>;

    Timer() = default;
    Timer(Timer const&) = delete;
    Timer& operator=(Timer const&) = delete;
    virtual ~Timer();

    /// Links the timer into tm again after it fired.
    virtual void reschedule(TimerManager& tm, SysTime const& now) = 0;

    void setCallback(Callback cb) { callback_ = std::move(cb); }
    bool armed() const noexcept { return armed_; }
    SysTime fireAt() const noexcept { return fireAt_; }

private:
    friend class TimerManager;
    struct ByFireAt {
        bool operator()(Timer const& a, Timer const& b) const noexcept { return a.fireAt_ < b.fireAt_; }
    };

    bool armed_ = false;
    SysTime fireAt_;
    Callback callback_ = timers_detail::noop;
    // Normal-link hooks cannot tell whether they are linked; the manager that holds the timer, or null.
    TimerManager* manager_ = nullptr;
};

class TimerManager {
public:
    TimerManager() = default;
    TimerManager(TimerManager const&) = delete;
    TimerManager& operator=(TimerManager const&) = delete;
    ~TimerManager() {
        // Timers may outlive the manager; leave none pointing back at it.
        for (auto& t : timers_) {
            t.manager_ = nullptr;
        }
        timers_.clear();
    }

    /// Arms the timer to fire at `at`; a timer linked already (here or elsewhere) moves.
    void schedule(SysTime at, Timer& timer) {
        timer.fireAt_ = at;
        link(timer);
    }

    /// Takes the timer out: it fires no more until it is scheduled again, whoever still holds it. False, and
    /// nothing changes, when this manager does not hold it. A timer callback may take out any timer, its own
    /// included (it is then not re-armed after it fired).
    bool unschedule(Timer& timer) noexcept {
        if (timer.manager_ != this) {
            return false;
        }
        unlink(timer);
        timer.armed_ = false;
        return true;
    }

    /// Fires every armed timer due at `now`, earliest first, then re-arms the fired ones.
    void checkTimers(SysTime now);

    /// checkTimers at the wall clock, for a thread's loop of passes. The precise clock costs more than the
    /// rest of a short pass, so it is read only when a timer may be due: the coarse clock lags it by a tick
    /// at most, which rules out every pass while the earliest timer is further away than kCoarseMargin.
    /// Every kPreciseEvery-th call reads the precise clock anyway, so that a stalled coarse clock cannot
    /// hold a timer back by more than that many passes.
    void checkTimersNow() {
        if (timers_.empty()) {
            return;
        }
        if (--untilPrecise_ != 0 && SysTime::coarseNow() + kCoarseMargin < timers_.begin()->fireAt_) {
            return;
        }
        untilPrecise_ = kPreciseEvery;
        checkTimers(SysTime::now());
    }

    /// Two ticks of the slowest kernel tick rate (100 Hz).
    static constexpr Duration kCoarseMargin = Duration::fromMilliseconds(20);
    static constexpr std::uint32_t kPreciseEvery = 1024;

    std::size_t timerCount() const noexcept { return timers_.size(); }

private:
    friend class Timer;
    using Set = boost::intrusive::multiset<Timer, boost::intrusive::compare<Timer::ByFireAt>,
                                           boost::intrusive::constant_time_size<true>>;

    void link(Timer& timer) {
        if (timer.manager_) {
            timer.manager_->unlink(timer);
        }
        timers_.insert(timer); // equal fireAt goes after the timers already there
        timer.manager_ = this;
        timer.armed_ = true;
    }

    void unlink(Timer& timer) noexcept {
        timers_.erase(timers_.iterator_to(timer));
        timer.manager_ = nullptr;
    }

    Set timers_;
    std::uint32_t untilPrecise_ = kPreciseEvery;
};

/// A timer that fires every `interval`, counted from the check that fired it.
class ReoccuringTimer : public Timer {
public:
    explicit ReoccuringTimer(Duration interval, Callback cb = timers_detail::noop) : interval_(interval) {
        setCallback(std::move(cb));
    }

    void reschedule(TimerManager& tm, SysTime const& now) override { tm.schedule(now + interval_, *this); }

    Duration interval() const noexcept { return interval_; }

private:
    Duration interval_;
};

inline Timer::~Timer() {
    if (manager_) {
        manager_->unlink(*this);
    }
}

inline void TimerManager::checkTimers(SysTime now) {
    if (timers_.empty() || timers_.begin()->fireAt_ > now) {
        return;
    }
    // Pass 1: fire. A callback may schedule or move timers, so the walk restarts after each firing.
    for (auto it = timers_.begin(); it != timers_.end() && it->fireAt_ <= now;) {
        if (!it->armed_) {
            ++it;
            continue;
        }
        Timer& t = *it;
        t.armed_ = false;
        t.callback_(*this, now);
        it = timers_.begin();
    }
    // Pass 2: re-arm what fired; a timer armed again by a callback is left where it is.
    for (auto it = timers_.begin(); it != timers_.end() && it->fireAt_ <= now;) {
        Timer& t = *it;
        ++it;
        if (t.armed_) {
            continue;
        }
        unlink(t);
        t.reschedule(*this, now);
    }
}

} // namespace korvu::time
