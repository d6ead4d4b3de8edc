// time::SysTime (a wall-clock instant) and time::Duration (an interval): signed 64-bit nanosecond
// counts with their text forms. Plain values; any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>

namespace korvu::time {

class Duration {
public:
    constexpr Duration() noexcept = default;

    static constexpr Duration fromNanoseconds(std::int64_t ns) noexcept { return Duration(ns); }
    static constexpr Duration fromMicroseconds(std::int64_t us) noexcept { return Duration(us * 1000); }
    static constexpr Duration fromMilliseconds(std::int64_t ms) noexcept { return Duration(ms * 1000000); }
    static constexpr Duration fromSeconds(std::int64_t s) noexcept { return Duration(s * 1000000000); }

    constexpr std::int64_t nanoseconds() const noexcept { return ns_; }
    constexpr double seconds() const noexcept { return static_cast<double>(ns_) / 1e9; }

    constexpr Duration operator+(Duration d) const noexcept { return Duration(ns_ + d.ns_); }
    constexpr Duration operator-(Duration d) const noexcept { return Duration(ns_ - d.ns_); }
    constexpr Duration operator-() const noexcept { return Duration(-ns_); }
    constexpr Duration operator*(std::int64_t k) const noexcept { return Duration(ns_ * k); }
    constexpr Duration operator/(std::int64_t k) const noexcept { return Duration(ns_ / k); }
    constexpr Duration& operator+=(Duration d) noexcept {
        ns_ += d.ns_;
        return *this;
    }
    constexpr Duration& operator-=(Duration d) noexcept {
        ns_ -= d.ns_;
        return *this;
    }
    constexpr auto operator<=>(Duration const&) const noexcept = default;

private:
    explicit constexpr Duration(std::int64_t ns) noexcept : ns_(ns) {}
    std::int64_t ns_ = 0;
};

class SysTime {
public:
    constexpr SysTime() noexcept = default;

    static constexpr SysTime fromNanosecondsSinceEpoch(std::int64_t ns) noexcept { return SysTime(ns); }

    /// The current CLOCK_REALTIME instant.
    static SysTime now() noexcept {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return SysTime(static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    }

    /// CLOCK_REALTIME as of the kernel's last tick: never ahead of now(), behind it by about a tick at
    /// most, and several times cheaper to read.
    static SysTime coarseNow() noexcept {
        timespec ts;
        clock_gettime(CLOCK_REALTIME_COARSE, &ts);
        return SysTime(static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    }

    constexpr std::int64_t nanosecondsSinceEpoch() const noexcept { return ns_; }

    constexpr SysTime operator+(Duration d) const noexcept { return SysTime(ns_ + d.nanoseconds()); }
    constexpr SysTime operator-(Duration d) const noexcept { return SysTime(ns_ - d.nanoseconds()); }
    constexpr Duration operator-(SysTime t) const noexcept { return Duration::fromNanoseconds(ns_ - t.ns_); }
    constexpr SysTime& operator+=(Duration d) noexcept {
        ns_ += d.nanoseconds();
        return *this;
    }
    constexpr auto operator<=>(SysTime const&) const noexcept = default;

private:
    explicit constexpr SysTime(std::int64_t ns) noexcept : ns_(ns) {}
    std::int64_t ns_ = 0;
};

/// Local time as "%Y%m%d%H%M%S." followed by the nine digits of nanoseconds within the second.
inline std::ostream& operator<<(std::ostream& os, SysTime const& t) {
    std::int64_t const ns = t.nanosecondsSinceEpoch();
    std::int64_t sec = ns / 1000000000;
    std::int64_t frac = ns % 1000000000;
    if (frac < 0) { // instants before the epoch still print a fraction in 0..999999999
        frac += 1000000000;
        --sec;
    }
    time_t const secs = static_cast<time_t>(sec);
    tm local;
    char buf[48];
    std::size_t n = 0;
    if (localtime_r(&secs, &local)) {
        n = std::strftime(buf, 32, "%Y%m%d%H%M%S.", &local);
    }
    std::snprintf(buf + n, sizeof(buf) - n, "%09lld", static_cast<long long>(frac));
    return os << buf;
}

/// Seconds, ".", nine digits of nanoseconds; a negative duration is "-" and its absolute value.
inline std::ostream& operator<<(std::ostream& os, Duration const& d) {
    std::int64_t const ns = d.nanoseconds();
    // Work in unsigned so that the most negative count still has an absolute value.
    std::uint64_t const mag = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%s%llu.%09llu", ns < 0 ? "-" : "",
                  static_cast<unsigned long long>(mag / 1000000000), static_cast<unsigned long long>(mag % 1000000000));
    return os << buf;
}

} // namespace korvu::time
