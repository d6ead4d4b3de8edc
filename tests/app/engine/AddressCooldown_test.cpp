// engine::AddressCooldown: how long an address is refused after each strike, when its strikes are forgotten, and
// that its table stays bounded whatever the number of addresses.
#include <cstdint>

#include <gtest/gtest.h>

#include "korvu/app/engine/AddressCooldown.hpp"

using korvu::app::engine::AddressCooldown;

TEST(AddressCooldown, eachStrikeDoublesTheRefusalUpToTheMost) {
    struct Case {
        std::uint64_t strikes;
        std::uint64_t periods;
    };
    for (Case const k : {Case{1, 3}, Case{2, 6}, Case{3, 12}, Case{4, 24}, Case{5, 48}, Case{6, 64}, Case{60, 64}}) {
        EXPECT_EQ(AddressCooldown::refusalPeriods(k.strikes), k.periods) << k.strikes;
    }
}

TEST(AddressCooldown, anAddressIsRefusedForItsPeriodsAndWatchedUntilForgotten) {
    AddressCooldown c;
    std::uint32_t const a = 0x0100007f;
    std::uint32_t const other = 0x0200007f;
    EXPECT_FALSE(c.refuses(a, 10));
    EXPECT_FALSE(c.struck(a, 10));
    c.strike(a, 10);
    c.strike(a, 10); // sessions dropped in one period are one strike
    EXPECT_TRUE(c.refuses(a, 10));
    EXPECT_TRUE(c.refuses(a, 12));
    EXPECT_FALSE(c.refuses(a, 13));
    EXPECT_FALSE(c.refuses(other, 11));
    EXPECT_TRUE(c.struck(a, 13));
    c.strike(a, 14); // the second: twice as long
    EXPECT_TRUE(c.refuses(a, 19));
    EXPECT_FALSE(c.refuses(a, 20));
    EXPECT_TRUE(c.struck(a, 20 + AddressCooldown::kForgetPeriods - 1));
    EXPECT_FALSE(c.struck(a, 20 + AddressCooldown::kForgetPeriods));
    c.strike(a, 20 + AddressCooldown::kForgetPeriods); // forgotten: a first strike again
    EXPECT_FALSE(c.refuses(a, 20 + AddressCooldown::kForgetPeriods + 3));
}

TEST(AddressCooldown, theTableStaysBounded) {
    AddressCooldown c;
    for (std::uint32_t i = 0; i < 5 * AddressCooldown::kMostAddresses; ++i) {
        c.strike(i, i / 100);
        ASSERT_LE(c.size(), AddressCooldown::kMostAddresses);
    }
    std::uint32_t const newest = 5 * AddressCooldown::kMostAddresses - 1;
    EXPECT_TRUE(c.refuses(newest, newest / 100)) << "the newest strike is kept";
}
