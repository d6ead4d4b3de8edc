// Small helpers the test suites share: bounded waiting, and workload sizes scaled down under
// ThreadSanitizer (whose runs are tens of times slower, more so on a 2-core machine).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace korvu::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderTsan = true;
#else
inline constexpr bool kUnderTsan = false;
#endif

/// n, or a tenth of it under ThreadSanitizer.
constexpr std::uint64_t scaled(std::uint64_t n) noexcept {
    return kUnderTsan ? n / 10 : n;
}

/// A point in time after which a stress loop gives up and reports.
class Deadline {
public:
    explicit Deadline(int seconds = 120) : end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
    bool passed() const { return std::chrono::steady_clock::now() > end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

/// Yields until done() holds or the time is up; returns done().
template <typename Done>
bool waitFor(Done&& done, int seconds = 60) {
    Deadline const d(seconds);
    while (!done()) {
        if (d.passed()) {
            return done();
        }
        std::this_thread::yield();
    }
    return true;
}

} // namespace korvu::test
