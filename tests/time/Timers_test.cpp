/*
 * Exercises TimerManager and ReoccuringTimer. A manager holds scheduled timers, and checkTimers
 * fires each timer whose time has come, passing the manager and the check time to the callback.
 * The timer then fires again one interval after that check. The tests cover firing order,
 * callbacks that schedule or unschedule timers during a pass, exceptions thrown from callbacks,
 * destroying a timer or its manager first, and checkTimersNow against the real clock. Recorder
 * adds a shared log so the order of firings can be compared directly.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/time/Timers.hpp"

using korvu::time::Duration;
using korvu::time::ReoccuringTimer;
using korvu::time::SysTime;
using korvu::time::TimerManager;

namespace {

// Converts seconds to a SysTime, so at(1.5) is 1500000000 ns after the epoch.
SysTime at(double seconds) {
    return SysTime::fromNanosecondsSinceEpoch(static_cast<std::int64_t>(seconds * 1e9));
}

// A manager whose timers record their firings in one log.
struct Recorder : TimerManager {
    std::vector<std::string> log;

    ReoccuringTimer::Callback note(std::string name) {
        // Captures the name by value so each callback logs its own label; the manager and time
        // arguments are ignored.
        return [this, name](TimerManager&, SysTime const&) { log.push_back(name); };
    }
};

} // namespace

TEST(TimerManager, emptyManagerReturnsAtOnce) {
    TimerManager tm;
    tm.checkTimers(at(1));
    EXPECT_EQ(tm.timerCount(), 0u);
}

TEST(TimerManager, dueTimersFireEarliestFirstAndEqualTimesInScheduleOrder) {
    Recorder r;
    ReoccuringTimer a(Duration::fromSeconds(10), r.note("a"));
    ReoccuringTimer b(Duration::fromSeconds(10), r.note("b"));
    ReoccuringTimer c(Duration::fromSeconds(10), r.note("c"));
    ReoccuringTimer late(Duration::fromSeconds(10), r.note("late"));
    r.schedule(at(2), c);
    r.schedule(at(1), b);
    r.schedule(at(1), a);
    r.schedule(at(3), late);
    // Only a, b and c are due at 2. b precedes a because it was scheduled first at the same time,
    // and late at 3 stays armed. The count of 4 shows that fired timers remain held.
    r.checkTimers(at(2));
    EXPECT_EQ(r.log, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(late.armed());
    EXPECT_EQ(r.timerCount(), 4u);
}

TEST(ReoccuringTimer, nextFiringCountsFromTheCheckThatFiredIt) {
    Recorder r;
    std::vector<SysTime> fired;
    ReoccuringTimer t(Duration::fromSeconds(1), [&](TimerManager&, SysTime const& now) { fired.push_back(now); });
    r.schedule(at(0), t);
    // Trace: 0 fires and sets the next time to 1; 0.4 is early; 1.5 fires and sets the next time
    // to 2.5; 1.6 is early, so fireAt ends at 2.5.
    for (double check : {0.0, 0.4, 1.5, 1.6}) {
        r.checkTimers(at(check));
    }
    EXPECT_EQ(fired, (std::vector<SysTime>{at(0), at(1.5)}));
    EXPECT_EQ(t.fireAt(), at(2.5));
    EXPECT_TRUE(t.armed());
}

TEST(ReoccuringTimer, zeroIntervalFiresOncePerCheck) {
    Recorder r;
    ReoccuringTimer t(Duration(), r.note("t"));
    // With a zero interval the timer is due again at the very check that fired it, yet each check
    // fires it only once.
    r.schedule(at(5), t);
    for (int i = 0; i < 3; ++i) {
        r.checkTimers(at(5));
    }
    EXPECT_EQ(r.log.size(), 3u);
    EXPECT_EQ(r.timerCount(), 1u);
}

TEST(TimerManager, callbackSchedulingADueTimerFiresItInTheSamePass) {
    Recorder r;
    ReoccuringTimer second(Duration::fromSeconds(1), r.note("second"));
    ReoccuringTimer first(Duration::fromSeconds(1), [&](TimerManager& tm, SysTime const& now) {
        r.log.push_back("first");
        // second is due at the current check time, so the same checkTimers call fires it after
        // first.
        tm.schedule(now, second);
    });
    r.schedule(at(1), first);
    r.checkTimers(at(1));
    EXPECT_EQ(r.log, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(r.timerCount(), 2u);
}

TEST(TimerManager, callbackReschedulingItsOwnLinkedTimerMovesIt) {
    // The timer is still linked while its callback runs; scheduling it again must move it, not link it twice.
    Recorder r;
    ReoccuringTimer self(Duration::fromSeconds(1), r.note("unused"));
    self.setCallback([&](TimerManager& tm, SysTime const& now) {
        r.log.push_back("self");
        tm.schedule(now + Duration::fromSeconds(10), self);
    });
    r.schedule(at(1), self);
    r.checkTimers(at(1));
    EXPECT_EQ(r.timerCount(), 1u);
    EXPECT_EQ(self.fireAt(), at(11)); // armed again by the callback, so pass 2 leaves it there
    r.checkTimers(at(5));
    // Only the check at 11 reaches the new time, so the log holds exactly two entries.
    r.checkTimers(at(11));
    EXPECT_EQ(r.log, (std::vector<std::string>{"self", "self"}));
}

TEST(TimerManager, scheduleOfALinkedTimerMovesIt) {
    Recorder r;
    ReoccuringTimer t(Duration::fromSeconds(1), r.note("t"));
    r.schedule(at(1), t);
    r.schedule(at(3), t);
    EXPECT_EQ(r.timerCount(), 1u);
    r.checkTimers(at(2));
    EXPECT_TRUE(r.log.empty());
    r.checkTimers(at(3));
    EXPECT_EQ(r.log.size(), 1u);
}

TEST(TimerManager, throwingCallbackLeavesTheTimerRecurring) {
    TimerManager tm;
    int calls = 0;
    ReoccuringTimer t(Duration::fromSeconds(1), [&](TimerManager&, SysTime const&) {
        if (++calls == 1) {
            throw std::runtime_error("boom");
        }
    });
    tm.schedule(at(0), t);
    // The exception leaves checkTimers, and the manager still holds the timer.
    EXPECT_THROW(tm.checkTimers(at(0)), std::runtime_error);
    tm.checkTimers(at(0.5)); // the fired, disarmed timer is re-armed here
    // The timer was re-armed for 0.5 + 1 = 1.5, so this check fires it a second time.
    tm.checkTimers(at(1.5));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(tm.timerCount(), 1u);
}

TEST(TimerManager, timerAndManagerMayBeDestroyedInEitherOrder) {
    auto tm = std::make_unique<TimerManager>();
    {
        ReoccuringTimer gone(Duration::fromSeconds(1));
        tm->schedule(at(1), gone);
    }
    // Destroying a linked timer removes it from its manager.
    EXPECT_EQ(tm->timerCount(), 0u);
    ReoccuringTimer stays(Duration::fromSeconds(1));
    tm->schedule(at(1), stays);
    // The manager dies while stays is still linked to it, and stays can afterwards be scheduled
    // with another manager.
    tm.reset();
    TimerManager other;
    other.schedule(at(2), stays);
    EXPECT_EQ(other.timerCount(), 1u);
}

TEST(TimerManager, unscheduledTimerFiresNoMoreWhileItsOwnerLives) {
    Recorder r;
    ReoccuringTimer kept(Duration::fromSeconds(1), r.note("kept"));
    ReoccuringTimer gone(Duration::fromSeconds(1), r.note("gone"));
    r.schedule(at(0), kept);
    r.schedule(at(0), gone);
    r.checkTimers(at(0));
    EXPECT_TRUE(r.unschedule(gone));
    EXPECT_FALSE(gone.armed());
    EXPECT_EQ(r.timerCount(), 1u);
    // gone fired at 0 before being unscheduled, so checks at 1 and 2 log only kept.
    r.checkTimers(at(1));
    r.checkTimers(at(2));
    EXPECT_EQ(r.log, (std::vector<std::string>{"kept", "gone", "kept", "kept"}));
    EXPECT_FALSE(r.unschedule(gone)); // not held any more
    r.schedule(at(3), gone);          // and may come back
    r.checkTimers(at(3));
    EXPECT_EQ(r.log.back(), "gone");
}

TEST(TimerManager, unscheduleLeavesATimerOfAnotherManagerAlone) {
    TimerManager mine;
    TimerManager theirs;
    ReoccuringTimer t(Duration::fromSeconds(1));
    theirs.schedule(at(1), t);
    // unschedule returns false for a timer held by a different manager and leaves that timer in
    // place.
    EXPECT_FALSE(mine.unschedule(t));
    EXPECT_EQ(theirs.timerCount(), 1u);
    EXPECT_TRUE(t.armed());
}

TEST(TimerManager, callbackMayUnscheduleItsOwnTimerAndADueOne) {
    Recorder r;
    ReoccuringTimer other(Duration::fromSeconds(1), r.note("other"));
    ReoccuringTimer self(Duration::fromSeconds(1), r.note("unused"));
    self.setCallback([&](TimerManager& tm, SysTime const&) {
        r.log.push_back("self");
        tm.unschedule(self);
        tm.unschedule(other); // due in this same check, and not yet fired
    });
    r.schedule(at(1), self);
    r.schedule(at(1), other);
    r.checkTimers(at(1));
    // other never fires, not even at 5, because the callback removed it before its turn in the
    // first pass.
    r.checkTimers(at(5));
    EXPECT_EQ(r.log, (std::vector<std::string>{"self"}));
    EXPECT_EQ(r.timerCount(), 0u);
}

TEST(TimerManager, passLoopCheckFiresNeitherEarlyNorNeverAndZeroIntervalEveryCall) {
    // The loop's check reads the precise clock only near a deadline: a timer must still fire, never before
    // its time, and one that is always due must fire on every call.
    struct Case {
        char const* name;
        Duration in;
    };
    for (Case const& k : {Case{"inside the coarse margin", Duration::fromMilliseconds(3)},
                          Case{"beyond the coarse margin", TimerManager::kCoarseMargin + Duration::fromMilliseconds(30)}}) {
        TimerManager tm;
        SysTime firedWith;
        int fired = 0;
        ReoccuringTimer t(Duration::fromSeconds(3600), [&](TimerManager&, SysTime const& now) {
            firedWith = now;
            ++fired;
        });
        // The deadline is taken from the real clock because checkTimersNow reads that clock
        // itself.
        SysTime const due = SysTime::now() + k.in;
        tm.schedule(due, t);
        SysTime const giveUp = due + Duration::fromSeconds(30);
        // The thirty-second limit ends the loop if the timer never fires, and the ASSERT then
        // stops that case.
        while (fired == 0 && SysTime::now() < giveUp) {
            tm.checkTimersNow();
        }
        ASSERT_EQ(fired, 1) << k.name;
        // The time passed to the callback and the clock afterwards must both be at or past the
        // deadline, proving the timer did not fire early.
        EXPECT_GE(firedWith, due) << k.name;
        EXPECT_GE(SysTime::now(), due) << k.name;
    }
    TimerManager tm;
    int fired = 0;
    ReoccuringTimer always(Duration::fromNanoseconds(0), [&](TimerManager&, SysTime const&) { ++fired; });
    tm.schedule(SysTime::now(), always);
    for (int i = 0; i < 3000; ++i) {
        tm.checkTimersNow();
    }
    // A zero interval keeps the timer due, so each of the 3000 calls fires it exactly once.
    EXPECT_EQ(fired, 3000);
}
