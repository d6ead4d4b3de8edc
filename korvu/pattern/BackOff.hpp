// The one back-off of every blocking wait on a ring: a few immediate retries, then sched_yield, and from
// the 32nd failed test a 1 µs sleep on every other one. The shifted form (single-reader queue waiting for
// a slot to be freed) starts everything one failed test later. One BackOff per wait, on the waiting thread.
#pragma once

#include <cstdint>
#include <ctime>

#include <sched.h>

namespace korvu::pattern {

enum class BackOffStep : std::uint8_t { kRetry, kYield, kSleep };

/// What to do before retrying after the `failed`-th failed test (1-based). `shift` 0 is the ring's scheme:
/// failures 1-3 retry at once, later ones yield, and from the 32nd on the even ones sleep 1 µs.
/// `shift` 1 is the single-reader queue's scheme: four retries, sleeps on the odd failures from the 33rd.
constexpr BackOffStep backOffStep(std::uint64_t failed, unsigned shift = 0) noexcept {
    if (failed <= shift) {
        return BackOffStep::kRetry;
    }
    std::uint64_t const f = failed - shift;
    if (f <= 3) {
        return BackOffStep::kRetry;
    }
    if (f >= 32 && f % 2 == 0) {
        return BackOffStep::kSleep;
    }
    return BackOffStep::kYield;
}

class BackOff {
public:
    explicit constexpr BackOff(unsigned shift = 0) noexcept : shift_(shift) {}

    /// Call after each failed test, before the retry.
    void pause() noexcept {
        switch (backOffStep(++failed_, shift_)) {
        case BackOffStep::kRetry:
            break;
        case BackOffStep::kYield:
            sched_yield();
            break;
        case BackOffStep::kSleep: {
            timespec const ts{0, 1000};
            nanosleep(&ts, nullptr);
            break;
        }
        }
    }

    std::uint64_t failed() const noexcept { return failed_; }

private:
    std::uint64_t failed_ = 0;
    unsigned shift_;
};

} // namespace korvu::pattern
