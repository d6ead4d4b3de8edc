// time::Rater: the token bucket of the send paths (bytes per second with a burst) and of the pinger
// (messages per second). The budget is kept in nanoseconds: a unit costs 1e9 / rate of them, held with 32
// fraction bits so that a rate near a nanosecond per unit is paced as set, not rounded to 1e9 / k. One
// thread owns a Rater; check() takes the time so that tests can drive it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "korvu/time/Time.hpp"

namespace korvu::time {

class Rater {
public:
    /// `rate` units per second with `burst` units saved up at most; a disabled rater never holds back.
    Rater(std::uint64_t rate, std::uint64_t burst, bool enabled) noexcept : cost_(costOf(rate)), enabled_(enabled) {
        capacity_ = tokens_ = std::min(charge(burst), kMaxBudget);
    }

    /// Whether `units` may go now; remembers them for commit().
    bool check(std::uint64_t units, SysTime now) noexcept {
        if (!enabled_) {
            return true;
        }
        pendingUnits_ = units;
        Fixed const elapsed = static_cast<Fixed>((now - last_).nanoseconds()) * kOne;
        last_ = now;
        if (__builtin_add_overflow(tokens_, elapsed, &tokens_)) {
            tokens_ = elapsed > 0 ? capacity_ : -kMaxBudget;
        }
        tokens_ = std::clamp(tokens_, -kMaxBudget, capacity_);
        return tokens_ >= charge(units);
    }

    bool check(std::uint64_t units) noexcept { return !enabled_ || check(units, SysTime::now()); }

    /// Charges the units of the last check, whatever it answered.
    void commit() noexcept {
        if (!enabled_) {
            return;
        }
        if (__builtin_sub_overflow(tokens_, charge(pendingUnits_), &tokens_) || tokens_ < -kMaxBudget) {
            tokens_ = -kMaxBudget;
        }
    }

    bool enabled() const noexcept { return enabled_; }
    /// In whole nanoseconds, rounded down, as are capacity() and tokens().
    std::int64_t costPerUnit() const noexcept { return static_cast<std::int64_t>(cost_ >> kFractionBits); }
    std::int64_t capacity() const noexcept { return wholeNanoseconds(capacity_); }
    std::int64_t tokens() const noexcept { return wholeNanoseconds(tokens_); }
    /// The time of the last check, to which the budget was refilled.
    SysTime lastRefill() const noexcept { return last_; }

private:
    // Budget in 2^-32 ns. A cost is at most 1e9 ns (under 2^62 here), so a cost times any 64-bit count fits.
    using Fixed = __int128;
    static constexpr int kFractionBits = 32;
    static constexpr Fixed kOne = Fixed(1) << kFractionBits;
    static constexpr std::uint64_t kSecond = 1000000000;
    static_assert((kSecond << kFractionBits) < (std::uint64_t(1) << 62));
    // Far beyond any real burst, and far enough from the limits that refills and charges cannot wrap.
    static constexpr Fixed kMaxBudget = Fixed(std::numeric_limits<std::int64_t>::max() / 4) * kOne;

    // Rounded up, so the paced rate never exceeds the setting; above a unit per nanosecond a unit is free.
    static std::uint64_t costOf(std::uint64_t rate) noexcept {
        if (rate == 0) {
            return kSecond << kFractionBits;
        }
        if (rate > kSecond) {
            return 0;
        }
        return ((kSecond << kFractionBits) + rate - 1) / rate;
    }

    // A charge no budget can reach when the product does not fit.
    Fixed charge(std::uint64_t units) const noexcept {
        Fixed c;
        if (__builtin_mul_overflow(static_cast<Fixed>(cost_), units, &c)) {
            return std::numeric_limits<Fixed>::max();
        }
        return c;
    }

    static std::int64_t wholeNanoseconds(Fixed f) noexcept { return static_cast<std::int64_t>(f >> kFractionBits); }

    std::uint64_t cost_; // per unit, in 2^-32 ns
    Fixed capacity_ = 0;
    Fixed tokens_ = 0;
    SysTime last_;
    bool enabled_;
    std::uint64_t pendingUnits_ = 0;
};

} // namespace korvu::time
