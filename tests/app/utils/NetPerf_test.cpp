#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/utils/NetPerf.hpp"

using korvu::app::netperf_detail::autoBufferPower;
using korvu::app::netperf_detail::perSecond;
using korvu::app::netperf_detail::ReceiverCounts;
using korvu::time::Duration;

TEST(ReceiverCounts, sequencesCountAsGoodMissedOutOfOrderAndDuplicate) {
    struct Case {
        char const* name;
        std::vector<std::uint64_t> seqs;
        std::uint64_t good, missed, outOfOrder, duplicate, last;
    } const cases[] = {
        {"first message meets last 0", {0}, 0, 0, 0, 1, 0},
        {"a late joiner counts no misses", {1000, 1001}, 2, 0, 0, 0, 1001},
        {"5 7 6 8", {5, 7, 6, 8}, 3, 2, 1, 0, 8},
        {"repeat", {3, 3, 3}, 1, 0, 0, 2, 3},
        {"u32 wrap is one out of order", {4294967295u, 0}, 1, 0, 1, 0, 0},
    };
    for (auto const& c : cases) {
        ReceiverCounts r;
        for (auto s : c.seqs) {
            r.count(s, 8, 10);
        }
        EXPECT_EQ(r.goodCount, c.good) << c.name;
        EXPECT_EQ(r.missed, c.missed) << c.name;
        EXPECT_EQ(r.outOfOrder, c.outOfOrder) << c.name;
        EXPECT_EQ(r.duplicate, c.duplicate) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
        EXPECT_EQ(r.allCount, c.seqs.size()) << c.name;
        EXPECT_EQ(r.allBytes, 18 * c.seqs.size()) << c.name;
    }
}

TEST(ReceiverCounts, missedPercentAndPeriodReset) {
    ReceiverCounts r;
    r.missed = 1;
    r.allCount = 99;
    EXPECT_EQ(r.missedPercent(), 1u);
    r.missed = 0;
    EXPECT_EQ(r.missedPercent(), 0u);
    r.count(7, 100, 9);
    r.resetPeriod();
    EXPECT_EQ(r.allCount + r.goodCount + r.goodBytes + r.allBytes + r.missed + r.outOfOrder + r.duplicate, 0u);
    EXPECT_EQ(r.last, 7u); // kept across periods
    EXPECT_EQ(r.msgSize, 100u);
}

TEST(ReceiverReport, lineHoldsEveryCounterAndBandwidthInMbps) {
    std::ostringstream out;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(out);
    ReceiverCounts r;
    r.goodBytes = 131072;
    r.allBytes = 131071;
    r.missed = 1;
    r.allCount = 99;
    r.outOfOrder = 3;
    r.duplicate = 4;
    r.msgSize = 8;
    korvu::time::SysTime start = korvu::time::SysTime::now();
    korvu::app::netperf_detail::reportReceiver(r, 10, start);
    EXPECT_TRUE(std::regex_match(out.str(), std::regex("[0-9]{14}\\.[0-9]{9} NOTICE:    msgSize=8 msgOverhead=10 "
                                                       "mps\\(good\\)=0 Mbps\\(good\\)=1 missed=1\\(1%\\) "
                                                       "outOfOrder=3 duplicate=4 Mbps\\(all\\)=0\n")))
        << out.str();
}

TEST(NetPerf, rateIsZeroWhenNoTimeHasPassed) {
    EXPECT_EQ(perSecond(100, Duration()), 0u);
    EXPECT_EQ(perSecond(100, Duration::fromMilliseconds(500)), 200u);
    EXPECT_EQ(perSecond(7, Duration::fromNanoseconds(-5)), 0u);
}

TEST(NetPerf, automaticBufferPowerFrom32MiB) {
    struct Case {
        std::uint64_t msgSize;
        std::uint16_t power;
    } const cases[] = {{8, 21}, {1000, 16}, {40000000, 1}, {24, 20}, {33554424, 0}};
    for (auto const& c : cases) {
        EXPECT_EQ(autoBufferPower(c.msgSize), c.power) << c.msgSize;
    }
}
