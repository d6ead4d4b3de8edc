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
        {1000, 100, 1000000, 100000000},
        {1, 1, 1000000000, 1000000000},
        {0, 5, 1000000000, 5000000000},
        {3, 2, 333333333, 666666666},
        {2000000000, 100, 0, 0}, // faster than a nanosecond per unit: free
        // Fractions of a nanosecond per unit add up in the capacity (the cost shows in whole nanoseconds).
        {150000000, 1000, 6, 6666},
        {360000000, 1000, 2, 2777},
        {600000000, 1000, 1, 1666},
        {999999999, 1000000000, 1, 1000000001},
        {1000000000, 1000, 1, 1000},
        {120000000, 1000000, 8, 8333333},
    };
    for (auto const& c : cases) {
        Rater const r(c.rate, c.burst, true);
        EXPECT_EQ(r.costPerUnit(), c.cost) << c.rate << "/" << c.burst;
        EXPECT_EQ(r.capacity(), c.capacity) << c.rate << "/" << c.burst;
        EXPECT_EQ(r.tokens(), c.capacity) << c.rate << "/" << c.burst;
    }
}

TEST(Rater, burstCapsWhatIdleTimeSaves) {
    // After the burst is spent, one unit waits its cost, rounded up to the nanosecond.
    struct Case {
        std::uint64_t rate, burst;
        std::int64_t unitNs;
    } const cases[] = {
        {1000, 100, 1000000},
        {3, 1, 333333334}, // 333333333 1/3 ns a unit, and a bucket of one unit still lets one through
    };
    for (auto const& c : cases) {
        Rater r(c.rate, c.burst, true);
        EXPECT_FALSE(r.check(c.burst + 1, at(kIdle))) << c.rate << "/" << c.burst;
        EXPECT_TRUE(r.check(c.burst, at(kIdle))) << c.rate << "/" << c.burst;
        r.commit();
        EXPECT_EQ(r.tokens(), 0) << c.rate << "/" << c.burst;
        EXPECT_FALSE(r.check(1, at(kIdle + c.unitNs - 1))) << c.rate << "/" << c.burst;
        EXPECT_TRUE(r.check(1, at(kIdle + c.unitNs))) << c.rate << "/" << c.burst;
    }
}

TEST(Rater, pacedRateEqualsTheSetting) {
    // A sender's loop over simulated time: take records while the bucket allows, then let a step pass. After
    // the burst, what passes in the window is the rate times the window, less at most the record left waiting.
    struct Case {
        std::uint64_t rate;
        std::int64_t windowSeconds;
    } const cases[] = {{150000000, 1}, {360000000, 1}, {600000000, 1}, {999999999, 1}, {1000000000, 1},
                       {123456789, 1}, {1000, 1000},   {3, 100000},    {7, 100000}};
    constexpr std::int64_t kSteps = 100000;
    for (auto const& c : cases) {
        for (std::uint64_t const record : {18u, 1011u}) {
            std::int64_t const window = c.windowSeconds * 1000000000;
            std::int64_t const step = window / kSteps;
            // Room for a record and a step's refill, so that no refill is cut off at the capacity.
            std::uint64_t const burst = 2 * (record + c.rate * static_cast<std::uint64_t>(step) / 1000000000);
            Rater r(c.rate, burst, true);
            std::uint64_t passed = 0;
            for (std::int64_t t = 0; t <= window; t += step) {
                for (std::uint64_t n = 0; n <= burst && r.check(record, at(kIdle + t)); ++n) {
                    r.commit();
                    passed += record;
                }
            }
            double const want = static_cast<double>(c.rate) * static_cast<double>(c.windowSeconds);
            EXPECT_NEAR(static_cast<double>(passed) - static_cast<double>(burst), want, static_cast<double>(record))
                << c.rate << " units/s, records of " << record << ": " << passed << " units in " << c.windowSeconds
                << " s, burst " << burst;
        }
    }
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
