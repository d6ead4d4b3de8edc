#include <cstdint>

#include <gtest/gtest.h>

#include "korvu/time/Rater.hpp"

using korvu::time::Duration;
using korvu::time::Rater;
using korvu::time::SysTime;

namespace {

constexpr std::int64_t kIdle = 1767323045000000000; // a time long after the epoch: the bucket is full
SysTime at(std::int64_t ns) {
    return SysTime::fromNanosecondsSinceEpoch(ns);
}

} // namespace

TEST(Rater, costAndCapacityFromRateAndBurst) {
    struct Case {
        std::uint64_t rate, burst;
        std::int64_t cost, capacity;
    } const cases[] = {
        {1000, 100, 1000000, 100000000}, {1, 1, 1000000000, 1000000000}, {0, 5, 1000000000, 5000000000},
        {3, 2, 333333333, 666666666},    {2000000000, 100, 0, 0}, // faster than a nanosecond per unit: free
    };
    for (auto const& c : cases) {
        Rater const r(c.rate, c.burst, true);
        EXPECT_EQ(r.costPerUnit(), c.cost) << c.rate << "/" << c.burst;
        EXPECT_EQ(r.capacity(), c.capacity) << c.rate << "/" << c.burst;
        EXPECT_EQ(r.tokens(), c.capacity) << c.rate << "/" << c.burst;
    }
}

TEST(Rater, burstCapsWhatIdleTimeSaves) {
    Rater r(1000, 100, true);
    EXPECT_FALSE(r.check(101, at(kIdle)));
    EXPECT_TRUE(r.check(100, at(kIdle)));
    r.commit();
    EXPECT_EQ(r.tokens(), 0);
    EXPECT_FALSE(r.check(1, at(kIdle + 999999)));
    EXPECT_TRUE(r.check(1, at(kIdle + 1000000)));
}

TEST(Rater, pacesUnitsOverTime) {
    // 10 units a second with a burst of 1: one unit every 100 ms, never two at once.
    struct Case {
        std::int64_t offsetMs;
        bool passes;
    } const steps[] = {{0, true}, {50, false}, {100, true}, {150, false}, {199, false}, {200, true}, {1000, true}};
    Rater r(10, 1, true);
    for (auto const& s : steps) {
        bool const ok = r.check(1, at(kIdle + s.offsetMs * 1000000));
        EXPECT_EQ(ok, s.passes) << "at +" << s.offsetMs << " ms";
        if (ok) {
            r.commit();
        }
    }
}

TEST(Rater, commitAfterFailedCheckRunsADeficit) {
    Rater r(1000, 10, true);
    EXPECT_FALSE(r.check(20, at(kIdle)));
    r.commit();
    EXPECT_EQ(r.tokens(), 10000000 - 20000000);
    EXPECT_FALSE(r.check(1, at(kIdle + 10000000)));
    EXPECT_TRUE(r.check(1, at(kIdle + 11000000)));
}

TEST(Rater, disabledNeverHoldsBack) {
    Rater r(1, 1, false);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(r.check(1u << 30, at(kIdle)));
        r.commit();
    }
    EXPECT_TRUE(r.check(1u << 30));
}

TEST(Rater, backwardClockStepReducesTokensByTheStep) {
    Rater r(1000, 100, true);
    EXPECT_TRUE(r.check(50, at(kIdle)));
    r.commit();
    EXPECT_EQ(r.tokens(), 50000000);
    EXPECT_FALSE(r.check(50, at(kIdle - 20000000)));
    EXPECT_EQ(r.tokens(), 30000000);
}

TEST(Rater, hugeCountsNeitherWrapNorPass) {
    Rater r(1, ~std::uint64_t(0), true); // the burst saturates instead of wrapping
    EXPECT_GT(r.capacity(), 0);
    EXPECT_FALSE(r.check(~std::uint64_t(0), at(kIdle)));
    r.commit();
    EXPECT_LT(r.tokens(), 0);
    EXPECT_FALSE(r.check(1, at(kIdle + Duration::fromSeconds(1).nanoseconds())));
}
