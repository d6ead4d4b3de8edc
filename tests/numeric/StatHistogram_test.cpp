/*
 * Tests StatHistogram through tables of cases. Samples fall into equal-width buckets between a
 * lower and an upper threshold; values below the lower one count in bucket 0, and values from the
 * upper one on count in the extra bucket at index bucketCount(). The tests cover the new-extreme
 * result of sample, percentiles printed in seconds with nine decimals, and valuesAt reading bucket
 * upper edges capped by the minimum and maximum. They also cover merge, and the constructor's and
 * merge's refusals.
 */
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/numeric/StatHistogram.hpp"

using korvu::numeric::StatHistogram;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The width is (1000000 - 0) / 10000 = 100, so an in-range v lands in bucket v / 100, and the
// extra bucket's upper edge is 1000100.
StatHistogram demoHistogram() {
    return StatHistogram(0, 1000000, 10000);
}

std::string text(StatHistogram const& h) {
    std::ostringstream os;
    os << h;
    return os.str();
}

// The stream form with every percentile at the same value.
std::string flat(std::string const& value, std::uint64_t count) {
    // This is the printed form when every percentile shows one value, as for an empty histogram or
    // samples all in one bucket capped by min and max.
    std::string s;
    for (char const* p : {"0", "1", "10", "50", "90", "99", "100"}) {
        s += std::string(p) + "%=" + value + ",";
    }
    return s + "sample=" + std::to_string(count);
}

template <typename F>
std::string whatOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace

TEST(StatHistogram, samplesLandInTheirBuckets) {
    struct Case {
        char const* name;
        std::int64_t lower, upper;
        std::uint64_t buckets;
        std::int64_t value;
        std::size_t bucket;
    };
    // With upper 105 and 10 buckets the width is 10, so 104 / 10 = 10 reaches index 10, the extra
    // bucket, though it lies below upper; 99 lands in bucket 9.
    Case const cases[] = {
        {"lower edge", 0, 1000000, 10000, 0, 0},
        {"just below the first edge", 0, 1000000, 10000, 99, 0},
        {"first edge", 0, 1000000, 10000, 100, 1},
        {"inside bucket 2", 0, 1000000, 10000, 250, 2},
        {"below the lower threshold", 0, 1000000, 10000, -5, 0},
        {"smallest int64", 0, 1000000, 10000, kMin, 0},
        {"just below the upper threshold", 0, 1000000, 10000, 999999, 9999},
        {"upper threshold", 0, 1000000, 10000, 1000000, 10000},
        {"far above", 0, 1000000, 10000, 5000000, 10000},
        {"largest int64", 0, 1000000, 10000, kMax, 10000},
        {"negative lower threshold", -1000, 1000, 20, -901, 0},
        {"negative lower threshold, next bucket", -1000, 1000, 20, -900, 1},
        // the range is no multiple of the bucket count: its top lies past the last full bucket
        {"width 1 with 99 left over", 0, 199, 100, 198, 100},
        {"width 10 with 5 left over", 0, 105, 10, 104, 10},
        {"width 10, last full bucket", 0, 105, 10, 99, 9},
    };
    for (auto const& c : cases) {
        StatHistogram h(c.lower, c.upper, c.buckets);
        h.sample(c.value);
        // The loop runs to bucketCount() inclusive, so the extra bucket is checked too.
        for (std::size_t i = 0; i <= h.bucketCount(); ++i) {
            EXPECT_EQ(h.bucket(i), i == c.bucket ? 1u : 0u) << c.name << ", bucket " << i;
        }
        EXPECT_EQ(h.count(), 1u) << c.name;
    }
}

TEST(StatHistogram, sampleTellsNewMaximumAndMinimum) {
    struct Step {
        std::int64_t value;
        int expected;
    };
    // sample returns 1 for a new maximum, -1 for a new minimum and 0 otherwise. The first sample,
    // 500, reports 1, and values equal to an extreme (300 and 900 again) are not new.
    Step const steps[] = {{500, 1}, {300, -1}, {400, 0}, {900, 1}, {300, 0}, {-7, -1}, {900, 0}, {2000000, 1}};
    auto h = demoHistogram();
    for (auto const& s : steps) {
        EXPECT_EQ(h.sample(s.value), s.expected) << "sample " << s.value;
    }
    EXPECT_EQ(h.min(), -7);
    EXPECT_EQ(h.max(), 2000000);
    EXPECT_EQ(h.count(), 8u);
}

TEST(StatHistogram, printsPercentilesInSeconds) {
    struct Case {
        char const* name;
        std::vector<std::int64_t> samples;
        std::string expected;
    };
    std::vector<std::int64_t> spread; // one sample in the middle of each of buckets 0..99
    for (std::int64_t i = 0; i < 100; ++i) {
        spread.push_back(50 + 100 * i);
    }
    // In the one-per-bucket case, 1% is reached in bucket 0, printed as its edge 100 ns; 10% in
    // bucket 9 (1000); 99% in bucket 98 (9900); 100% is the maximum 9950. With three samples, 50%
    // reaches 600's bucket edge 700, and 90% reaches the extra bucket, whose edge 1000100 lies
    // below the maximum.
    Case const cases[] = {
        {"empty", {}, flat("0.000000000", 0)},
        {"100 samples of 150: edge 200 capped at the maximum", std::vector<std::int64_t>(100, 150),
         flat("0.000000150", 100)},
        {"one per bucket", spread,
         "0%=0.000000050,1%=0.000000100,10%=0.000001000,50%=0.000005000,90%=0.000009000,99%=0.000009900,"
         "100%=0.000009950,sample=100"},
        {"seconds and a negative minimum",
         {-1500000000, 600, 2500000000},
         "0%=-1.500000000,1%=0.000000100,10%=0.000000100,50%=0.000000700,90%=0.001000100,99%=0.001000100,"
         "100%=2.500000000,sample=3"},
        {"smallest int64 prints", {kMin}, flat("-9223372036.854775808", 1)},
        {"above range: the bucket edge past the upper threshold, below the maximum",
         {kMax},
         "0%=9223372036.854775807,1%=0.001000100,10%=0.001000100,50%=0.001000100,90%=0.001000100,"
         "99%=0.001000100,100%=9223372036.854775807,sample=1"},
    };
    for (auto const& c : cases) {
        auto h = demoHistogram();
        for (auto v : c.samples) {
            h.sample(v);
        }
        EXPECT_EQ(text(h), c.expected) << c.name;
    }
}

TEST(StatHistogram, printingIgnoresTheStreamsFlags) {
    auto h = demoHistogram();
    for (int i = 0; i < 20; ++i) {
        h.sample(600);
    }
    std::ostringstream os;
    // The output matches the default-flag form, so the printed text does not depend on hex,
    // showpoint or fixed.
    os << std::hex << std::showpoint << std::fixed;
    os << h;
    EXPECT_EQ(os.str(), flat("0.000000600", 20));
}

TEST(StatHistogram, percentilesWalkTheBucketEdges) {
    struct Case {
        char const* name;
        std::vector<float> percents;
        std::vector<std::int64_t> samples;
        std::vector<std::int64_t> expected;
    };
    // For {10, 20, 30, 15050, 15060}, 50% is reached within the three samples of bucket 0, giving
    // its edge 100. In the above-range case, 60% reaches the extra bucket's edge 1000100.
    Case const cases[] = {
        {"median in the first bucket", {0, 50, 100}, {10, 20, 30, 15050, 15060}, {10, 100, 15060}},
        {"median at the end of a bucket", {0, 50, 100}, {10, 20, 150, 160}, {10, 100, 160}},
        {"below-range samples count in bucket 0", {0, 25, 75, 100}, {-50, -40, 5000, 5010}, {-50, 100, 5010, 5010}},
        {"above-range samples meet the maximum", {0, 60, 100}, {10, 2000000, 3000000}, {10, 1000100, 3000000}},
        {"only minimum and maximum", {0, 100}, {42, 4242}, {42, 4242}},
        {"nothing sampled", {0, 50, 100}, {}, {0, 0, 0}},
    };
    for (auto const& c : cases) {
        auto h = demoHistogram();
        for (auto v : c.samples) {
            h.sample(v);
        }
        EXPECT_EQ(h.valuesAt(c.percents), c.expected) << c.name;
    }
}

TEST(StatHistogram, mergeAddsCountsAndExtremes) {
    auto a = demoHistogram();
    auto b = demoHistogram();
    for (std::int64_t v : {150, 250, 350}) {
        a.sample(v);
    }
    for (std::int64_t v : {-20, 250, 7000000}) {
        b.sample(v);
    }
    // a holds buckets 1, 2 and 3, and b holds 0, 2 and the extra bucket for 7000000. The counts
    // add, so bucket 2 ends at 2, and the extremes become -20 and 7000000.
    a.merge(b);
    EXPECT_EQ(a.count(), 6u);
    EXPECT_EQ(a.min(), -20);
    EXPECT_EQ(a.max(), 7000000);
    EXPECT_EQ(a.bucket(0), 1u);
    EXPECT_EQ(a.bucket(1), 1u);
    EXPECT_EQ(a.bucket(2), 2u);
    EXPECT_EQ(a.bucket(3), 1u);
    EXPECT_EQ(a.bucket(10000), 1u);
    EXPECT_EQ(b.count(), 3u) << "the merged-in histogram stays as it was";

    auto empty = demoHistogram();
    empty.merge(demoHistogram());
    EXPECT_EQ(text(empty), flat("0.000000000", 0)) << "two empty histograms merge into an empty one";
    empty.merge(a);
    EXPECT_EQ(text(empty), text(a)) << "an empty histogram takes the other's extremes";
}

TEST(StatHistogram, mergeOfMismatchedHistogramsThrows) {
    struct Case {
        char const* name;
        std::int64_t lower, upper;
        std::uint64_t buckets;
    };
    // The last case keeps width 100 but changes range and count, so merge compares thresholds and
    // count, not width alone.
    Case const cases[] = {
        {"other upper threshold", 0, 2000000, 10000},
        {"other lower threshold", 100, 1000000, 10000},
        {"other bucket count", 0, 1000000, 1000},
        {"same width, other range and count", 0, 2000000, 20000},
    };
    // Only the prefix is compared, because a line number follows it.
    std::string const prefix = "thresholds or bucketCount mismatch - failed at ./korvu/numeric/StatHistogram.hpp:";
    for (auto const& c : cases) {
        auto h = demoHistogram();
        h.sample(5);
        StatHistogram other(c.lower, c.upper, c.buckets);
        other.sample(7);
        std::string const what = whatOf([&] { h.merge(other); });
        EXPECT_EQ(what.substr(0, prefix.size()), prefix) << c.name << ": " << what;
        EXPECT_EQ(h.count(), 1u) << c.name << ": a refused merge changes nothing";
        EXPECT_THROW(h.merge(other), std::runtime_error) << c.name;
    }
}

TEST(StatHistogram, constructorRefusesRangesWithoutBuckets) {
    struct Case {
        char const* name;
        std::int64_t lower, upper;
        std::uint64_t buckets;
    };
    // Each refused case has zero buckets, more buckets than values in the range, an empty or
    // reversed range, or a span kMax - kMin that does not fit int64.
    Case const cases[] = {
        {"no bucket", 0, 1000000, 0},    {"more buckets than range", 0, 10, 100},    {"empty range", 10, 10, 1},
        {"upper below lower", 10, 0, 1}, {"range wider than int64", kMin, kMax, 10},
    };
    for (auto const& c : cases) {
        EXPECT_THROW(StatHistogram(c.lower, c.upper, c.buckets), std::out_of_range) << c.name;
    }
    // The span is (2^62 - 1) - (-2^62) = 2^63 - 1, exactly the largest int64, and it is accepted.
    StatHistogram const widest(kMin / 2, kMax / 2, 1);
    EXPECT_EQ(widest.bucketCount(), 1u);
}
