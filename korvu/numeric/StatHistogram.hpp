// numeric::StatHistogram: fixed-width buckets over a stream of 64-bit samples (latencies in nanoseconds),
// reported as values at percentiles. The context demo keeps one per client and merges them for its report.
// One thread records into a histogram at a time; sample() is a few arithmetic operations and one increment,
// and never allocates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "korvu/Exception.hpp"

namespace korvu::numeric {

class StatHistogram {
public:
    /// Buckets of width (upper - lower) / bucketCount from lower on, plus one for samples at or above upper.
    StatHistogram(std::int64_t lower, std::int64_t upper, std::uint64_t bucketCount)
        : lower_(lower), upper_(upper), width_(widthOf(lower, upper, bucketCount)), buckets_(bucketCount + 1, 0) {}

    /// Records v: 1 when it is a new maximum (so for the first sample), else -1 for a new minimum, else 0.
    int sample(std::int64_t v) noexcept {
        ++count_;
        ++buckets_[bucketOf(v)];
        bool const newMinimum = v < min_;
        if (newMinimum) {
            min_ = v;
        }
        if (v > max_) {
            max_ = v;
            return 1;
        }
        return newMinimum ? -1 : 0;
    }

    /// Adds another histogram of the same thresholds and bucket count into this one.
    void merge(StatHistogram const& other) {
        if (lower_ != other.lower_ || upper_ != other.upper_ || buckets_.size() != other.buckets_.size()) {
            KORVU_THROW(std::runtime_error, "thresholds or bucketCount mismatch - failed");
        }
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            buckets_[i] += other.buckets_[i];
        }
        count_ += other.count_;
        min_ = std::min(min_, other.min_);
        max_ = std::max(max_, other.max_);
    }

    /// The values at the given ascending percents: the minimum first, the maximum last, and in between the
    /// upper edge of the bucket where the percent is reached, capped at the maximum. All 0 while empty.
    std::vector<std::int64_t> valuesAt(float const* percents, std::size_t n) const {
        std::vector<std::int64_t> values(n, 0);
        if (count_ == 0 || n == 0) {
            return values;
        }
        values[0] = min_;
        values[n - 1] = max_;
        float const count = static_cast<float>(count_);
        std::size_t j = 1;
        std::int64_t edge = lower_;
        std::uint64_t sum = 0;
        for (std::uint64_t c : buckets_) {
            edge = saturatedAdd(edge, width_);
            sum += c;
            while (j + 1 < n && count * percents[j] <= static_cast<float>(sum) * 100.0f) {
                values[j++] = std::min(edge, max_);
            }
        }
        return values;
    }

    std::vector<std::int64_t> valuesAt(std::vector<float> const& percents) const {
        return valuesAt(percents.data(), percents.size());
    }

    std::uint64_t count() const noexcept { return count_; }
    std::int64_t min() const noexcept { return min_; }
    std::int64_t max() const noexcept { return max_; }
    std::int64_t lower() const noexcept { return lower_; }
    std::int64_t upper() const noexcept { return upper_; }
    std::int64_t width() const noexcept { return width_; }
    /// Bucket i; the last one (bucketCount()) holds the samples at or above upper.
    std::uint64_t bucket(std::size_t i) const { return buckets_.at(i); }
    std::uint64_t bucketCount() const noexcept { return buckets_.size() - 1; }

    /// Writes "<p>%=<seconds>," for p in 0 1 10 50 90 99 100, then "sample=<count>"; no line end.
    friend std::ostream& operator<<(std::ostream& os, StatHistogram const& h) {
        static constexpr float kPercents[] = {0, 1, 10, 50, 90, 99, 100};
        constexpr std::size_t n = sizeof(kPercents) / sizeof(kPercents[0]);
        std::vector<std::int64_t> const values = h.valuesAt(kPercents, n);
        char text[64];
        for (std::size_t k = 0; k < n; ++k) {
            // %g is a stream's default float format; snprintf keeps the caller's stream flags out of it
            std::snprintf(text, sizeof text, "%g%%=", static_cast<double>(kPercents[k]));
            os << text;
            writeSeconds(os, values[k]);
            os << ',';
        }
        std::snprintf(text, sizeof text, "sample=%llu", static_cast<unsigned long long>(h.count_));
        return os << text;
    }

private:
    static std::int64_t widthOf(std::int64_t lower, std::int64_t upper, std::uint64_t bucketCount) {
        // A zero width would leave no bucket to count in; a range wider than int64 cannot be walked.
        std::int64_t range = 0;
        if (upper <= lower || __builtin_sub_overflow(upper, lower, &range) || bucketCount == 0 ||
            bucketCount > static_cast<std::uint64_t>(range)) {
            KORVU_THROW(std::out_of_range,
                        "StatHistogram needs lower < upper and 0 < bucketCount <= upper - lower, got "
                            << lower << ", " << upper << ", " << bucketCount);
        }
        return range / static_cast<std::int64_t>(bucketCount);
    }

    std::size_t bucketOf(std::int64_t v) const noexcept {
        std::size_t const last = buckets_.size() - 1;
        if (v < lower_) {
            return 0;
        }
        if (v >= upper_) {
            return last;
        }
        // When the range is no multiple of the width, the top of it lies past the last full bucket.
        auto const i = static_cast<std::size_t>(static_cast<double>(v - lower_) / static_cast<double>(width_));
        return std::min(i, last);
    }

    static std::int64_t saturatedAdd(std::int64_t a, std::int64_t b) noexcept {
        std::int64_t r = 0;
        return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
    }

    /// Whole seconds, ".", nine digits of nanoseconds; a "-" first for a negative value.
    static void writeSeconds(std::ostream& os, std::int64_t v) {
        // negated as unsigned, so that the smallest int64 prints too
        std::uint64_t const magnitude = v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : v;
        char text[48];
        std::snprintf(text, sizeof text, "%s%llu.%09llu", v < 0 ? "-" : "",
                      static_cast<unsigned long long>(magnitude / 1000000000),
                      static_cast<unsigned long long>(magnitude % 1000000000));
        os << text;
    }

    std::int64_t lower_;
    std::int64_t upper_;
    std::int64_t min_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_ = std::numeric_limits<std::int64_t>::min();
    std::uint64_t count_ = 0;
    std::int64_t width_;
    std::vector<std::uint64_t> buckets_;
};

} // namespace korvu::numeric
