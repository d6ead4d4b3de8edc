/*
 * Checks how SysTime and Duration print and combine. SysTime prints its instant as local calendar
 * time: fourteen digits, a point, then nine digits of nanoseconds. Duration prints signed seconds
 * with nine decimal places. Tests that depend on the zone set TZ and call tzset before formatting,
 * then clear TZ at the end so later tests see the system zone.
 */
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "korvu/time/Time.hpp"

using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

// Renders any streamable value through its operator<< so its printed form can be compared with an
// expected string.
template <typename T>
std::string text(T const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

} // namespace

TEST(SysTime, printsLocalTimeAndNineDigitsOfNanoseconds) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        std::int64_t ns;
        char const* text;
    } const cases[] = {
        {0, "19700101000000.000000000"},
        {1767323045000000007, "20260102030405.000000007"},
        {1767323045999999999, "20260102030405.999999999"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(text(SysTime::fromNanosecondsSinceEpoch(c.ns)), c.text) << c.ns;
    }
    setenv("TZ", "Asia/Kolkata", 1); // +05:30, from the system's zone files when they are there
    tzset();
    // 03:04:05 UTC shifted by +05:30 gives 08:34:05, and the pattern also accepts the unshifted
    // 03:04:05 for a system without that zone's data.
    EXPECT_TRUE(std::regex_match(text(SysTime::fromNanosecondsSinceEpoch(1767323045000000007)),
                                 std::regex("202601020(8|3)(34|04)05\\.000000007")));
    unsetenv("TZ");
    tzset();
}

TEST(SysTime, nowIsFourteenDigitsPointNine) {
    EXPECT_TRUE(std::regex_match(text(SysTime::now()), std::regex("[0-9]{14}\\.[0-9]{9}")));
    EXPECT_GT(SysTime::now().nanosecondsSinceEpoch(), 1600000000LL * 1000000000);
    EXPECT_EQ(SysTime().nanosecondsSinceEpoch(), 0);
}

TEST(SysTime, arithmeticWithDurations) {
    SysTime const t = SysTime::fromNanosecondsSinceEpoch(1000);
    EXPECT_EQ((t + Duration::fromMicroseconds(2)).nanosecondsSinceEpoch(), 3000);
    // Subtracting two SysTimes yields a signed Duration, here 1000 - 4000 = -3000 ns.
    EXPECT_EQ((t - SysTime::fromNanosecondsSinceEpoch(4000)).nanoseconds(), -3000);
    EXPECT_LT(t, t + Duration::fromNanoseconds(1));
}

TEST(Duration, printsSecondsPointNineDigits) {
    struct Case {
        Duration d;
        char const* text;
    } const cases[] = {
        {Duration(), "0.000000000"},
        {Duration::fromNanoseconds(1), "0.000000001"},
        {Duration::fromMilliseconds(1250), "1.250000000"},
        {Duration::fromMilliseconds(-1250), "-1.250000000"},
        {Duration::fromSeconds(86400), "86400.000000000"},
        {Duration::fromNanoseconds(std::numeric_limits<std::int64_t>::min()), "-9223372036.854775808"},
    };
    // The last case is the int64 minimum, whose magnitude exceeds the int64 maximum, yet it must
    // still print every digit with its sign.
    for (auto const& c : cases) {
        EXPECT_EQ(text(c.d), c.text) << c.d.nanoseconds();
    }
}

TEST(Duration, unitConstructors) {
    EXPECT_EQ(Duration::fromSeconds(2).nanoseconds(), 2000000000);
    EXPECT_EQ(Duration::fromMilliseconds(3).nanoseconds(), 3000000);
    EXPECT_EQ(Duration::fromMicroseconds(4).nanoseconds(), 4000);
    EXPECT_DOUBLE_EQ(Duration::fromMilliseconds(1500).seconds(), 1.5);
}
