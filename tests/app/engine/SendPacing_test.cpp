/*
 * Checks SendPacing, a byte-rate limiter with a burst bucket that beginPass brings up to date once
 * per pass and that admit and spend then consult and charge at that pass's time, and LogLimiter,
 * which lets a log line through once per interval. Every time is built from the fixed t0, so
 * refills are exact to the millisecond. A zero rate or zero burst turns pacing off: nothing is
 * refused or charged, and no clock is read.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/engine/SendPacing.hpp"

using korvu::app::engine::LogLimiter;
using korvu::app::engine::SendPacing;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {
// A fixed origin for every pass time; the tests never depend on the real clock except through
// beginPass without an argument.
SysTime const t0 = SysTime::fromNanosecondsSinceEpoch(1'700'000'000'000'000'000);
}

TEST(SendPacing, wholeRecordsAreAdmittedOnThePassClock) {
    // 1000 bytes/s, a burst of 100: 50-byte records, two at once, then one per 50 ms.
    SendPacing p(1000, 100);
    ASSERT_TRUE(p.enabled());
    p.beginPass(t0);
    EXPECT_TRUE(p.admit(50));
    EXPECT_TRUE(p.admit(50));
    // Two 50-byte records use the whole burst of 100, so the third is refused.
    EXPECT_FALSE(p.admit(50));
    EXPECT_FALSE(p.admit(1)) << "a refused record charges nothing, but the bucket is empty";
    p.beginPass(t0 + Duration::fromMilliseconds(49));
    // 49 ms at 1000 bytes/s refills 49 bytes, one short of a 50-byte record.
    EXPECT_FALSE(p.admit(50));
    p.beginPass(t0 + Duration::fromMilliseconds(50));
    EXPECT_TRUE(p.admit(50));
    p.beginPass(t0 + Duration::fromSeconds(10));
    // Ten seconds would refill 10000 bytes, but the bucket holds at most the burst of 100.
    EXPECT_TRUE(p.admit(100));
    EXPECT_FALSE(p.admit(1)) << "what is saved never exceeds the burst";
}

TEST(SendPacing, spendingChargesAtThePassTimeWhatTheBucketDoesNotCover) {
    // 1000 bytes/s, a burst of 100: a 150-byte spend leaves the bucket 50 bytes short, made good in 50 ms.
    SendPacing p(1000, 100);
    p.beginPass(t0);
    // The bucket covers 100 of the 150 bytes; the 50 short are owed from t0 and paid off after 50
    // ms of refill.
    p.spend(150);
    EXPECT_EQ(p.rater().lastRefill(), t0) << "charged at the pass's time";
    EXPECT_FALSE(p.admit(1));
    p.beginPass(t0 + Duration::fromMilliseconds(50));
    // At 50 ms the debt is just paid, the bucket is at zero and even one byte is refused.
    EXPECT_FALSE(p.admit(1));
    p.beginPass(t0 + Duration::fromMilliseconds(100));
    // At 100 ms the bucket holds 50 bytes: a 51-byte record is refused, a 50-byte one is admitted.
    EXPECT_FALSE(p.admit(51));
    EXPECT_TRUE(p.admit(50));

    // A burst of 0 turns pacing off, so spend records no debt.
    SendPacing off(1000, 0);
    off.beginPass(t0);
    off.spend(1u << 30);
    EXPECT_TRUE(off.admit(1u << 30)) << "without pacing nothing is charged";
}

TEST(SendPacing, recordsLongerThanTheBurstAreRefusedWhenQueued) {
    struct Case {
        std::uint64_t rate, burst, record;
        bool refused;
    } const cases[] = {{1000, 100, 100, false},
                       {1000, 100, 101, true},
                       {0, 100, 1000000, false},
                       {1000, 0, 1000000, false},
                       {1, 1, 2, true}};
    for (auto const& k : cases) {
        SendPacing const p(k.rate, k.burst);
        if (k.refused) {
            try {
                p.checkRecord(k.record);
                ADD_FAILURE() << k.record << " under a burst of " << k.burst;
            } catch (std::out_of_range const& e) {
                // rfind with position 0 checks that the message starts with this text.
                EXPECT_EQ(std::string(e.what()).rfind("a record of " + std::to_string(k.record) +
                                                          " bytes exceeds sendBytesBurst=" + std::to_string(k.burst),
                                                      0),
                          0u)
                    << e.what();
            }
        } else {
            EXPECT_NO_THROW(p.checkRecord(k.record)) << k.rate << "/" << k.burst << "/" << k.record;
        }
    }
}

TEST(SendPacing, offWhenRateOrBurstIsZeroAndThenReadsNoClock) {
    for (auto [rate, burst] : {std::pair<std::uint64_t, std::uint64_t>{0, 100}, {100, 0}}) {
        SendPacing p(rate, burst);
        EXPECT_FALSE(p.enabled());
        // Without an argument beginPass would read the clock; with pacing off it leaves now() at
        // the default SysTime.
        p.beginPass();
        EXPECT_EQ(p.now(), SysTime()) << "no clock read for a pass without pacing";
        EXPECT_TRUE(p.admit(~std::uint64_t(0)));
    }
}

TEST(LogLimiter, oneLinePerIntervalAndOneAfterTheClockSteppedBack) {
    LogLimiter limit;
    EXPECT_TRUE(limit.allow(t0));
    // 999 ms after the last allowed line is still within the one-second interval.
    EXPECT_FALSE(limit.allow(t0 + Duration::fromMilliseconds(999)));
    EXPECT_TRUE(limit.allow(t0 + Duration::fromSeconds(1)));
    // A time before the last allowed line lets one line through and restarts the interval from
    // there.
    EXPECT_TRUE(limit.allow(t0)) << "the clock stepped back";
    EXPECT_FALSE(limit.allow(t0));
}
