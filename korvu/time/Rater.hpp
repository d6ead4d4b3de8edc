// time::Rater: the token bucket of the send paths (bytes per second with a burst) and of the pinger
// (messages per second). The budget is kept in nanoseconds: a unit costs 1e9 / rate of them. One
// thread owns a Rater; check() takes the time so that tests can drive it.
#pragma once

#include <cstdint>
#include <limits>

#include "korvu/time/Time.hpp"

namespace korvu::time {

class Rater {
public:
    /// `rate` units per second with `burst` units saved up at most; a disabled rater never holds back.
    Rater(std::uint64_t rate, std::uint64_t burst, bool enabled) noexcept
        : costPerUnit_(rate != 0 ? static_cast<std::int64_t>(kSecond / rate) : kSecond), enabled_(enabled) {
        std::int64_t cap;
        if (__builtin_mul_overflow(costPerUnit_, burst, &cap) || cap > kMaxBudget) {
            cap = kMaxBudget;
        }
        capacity_ = tokens_ = cap;
    }

    /// Whether `units` may go now; remembers them for commit().
    bool check(std::uint64_t units, SysTime now) noexcept {
        if (!enabled_) {
            return true;
        }
        pendingUnits_ = units;
        std::int64_t const elapsed = (now - last_).nanoseconds();
        last_ = now;
        if (__builtin_add_overflow(tokens_, elapsed, &tokens_) || tokens_ > capacity_) {
            tokens_ = elapsed > 0 ? capacity_ : -kMaxBudget;
        }
        return tokens_ >= cost(units);
    }

    bool check(std::uint64_t units) noexcept { return !enabled_ || check(units, SysTime::now()); }

    /// Charges the units of the last check, whatever it answered.
    void commit() noexcept {
        if (!enabled_) {
            return;
        }
        std::int64_t const c = cost(pendingUnits_);
        if (__builtin_sub_overflow(tokens_, c, &tokens_) || tokens_ < -kMaxBudget) {
            tokens_ = -kMaxBudget;
        }
    }

    bool enabled() const noexcept { return enabled_; }
    std::int64_t costPerUnit() const noexcept { return costPerUnit_; }
    std::int64_t capacity() const noexcept { return capacity_; }
    std::int64_t tokens() const noexcept { return tokens_; }
    /// The time of the last check, to which the budget was refilled.
    SysTime lastRefill() const noexcept { return last_; }

private:
    static constexpr std::int64_t kSecond = 1000000000;
    // Far beyond any real burst, and far enough from the int64 limits that refills and charges cannot wrap.
    static constexpr std::int64_t kMaxBudget = std::numeric_limits<std::int64_t>::max() / 4;

    // A cost no budget can reach when the product does not fit.
    std::int64_t cost(std::uint64_t units) const noexcept {
        std::int64_t c;
        if (__builtin_mul_overflow(costPerUnit_, units, &c)) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return c;
    }

    std::int64_t costPerUnit_;
    std::int64_t capacity_ = 0;
    std::int64_t tokens_ = 0;
    SysTime last_;
    bool enabled_;
    std::uint64_t pendingUnits_ = 0;
};

} // namespace korvu::time
