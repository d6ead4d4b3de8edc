/*
 * Checks the retry, yield or sleep step backOffStep picks for each failure count, with and without
 * a shift of one, and that BackOff::pause counts each call as a failure.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "korvu/pattern/BackOff.hpp"

using korvu::pattern::backOffStep;
using korvu::pattern::BackOffStep;

// Unshifted schedule, for example: failures 1 to 3 retry, 4 to 31 yield, and from 32 on even
// counts sleep while odd ones yield, so 32 sleeps and 33 yields.
TEST(BackOff, ringSchemeRetriesThreeTimesThenYieldsAndSleepsOnEvenFailuresFrom32) {
    for (std::uint64_t f = 1; f <= 200; ++f) {
        BackOffStep expected = BackOffStep::kYield;
        if (f <= 3) {
            expected = BackOffStep::kRetry;
        } else if (f >= 32 && f % 2 == 0) {
            expected = BackOffStep::kSleep;
        }
        EXPECT_EQ(backOffStep(f), expected) << "failed test " << f;
    }
}

// With a shift of 1, each boundary moves by one: 4 still retries, and sleeps fall on odd counts
// from 33. 1001 is odd, so it sleeps.
TEST(BackOff, shiftedSchemeRetriesFourTimesAndSleepsOnOddFailuresFrom33) {
    struct Case {
        std::uint64_t failed;
        BackOffStep step;
    } const cases[] = {
        {1, BackOffStep::kRetry},  {4, BackOffStep::kRetry},  {5, BackOffStep::kYield},
        {31, BackOffStep::kYield}, {32, BackOffStep::kYield}, {33, BackOffStep::kSleep},
        {34, BackOffStep::kYield}, {35, BackOffStep::kSleep}, {1001, BackOffStep::kSleep},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(backOffStep(c.failed, 1), c.step) << "failed test " << c.failed;
    }
}

// Forty pause calls should leave failed() at 40.
TEST(BackOff, pauseCountsFailedTests) {
    korvu::pattern::BackOff b;
    for (int i = 0; i < 40; ++i) {
        b.pause();
    }
    EXPECT_EQ(b.failed(), 40u);
}
