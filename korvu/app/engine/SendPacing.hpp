// engine::SendPacing: the token bucket of a send engine, from sendBytesPerSec and sendBytesBurst, on only when
// both are set. Whole records are charged when they are taken; the clock is read once per pass (beginPass),
// never per record; the bucket lives on a cache line of its own, apart from what producers read.
// engine::LogLimiter (time::LogLimiter) keeps a repeated log line to one per interval. Both belong to the
// engine's thread; a reliable engine shares its pacing with its backup server on that thread.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/os/CacheLine.hpp"
#include "korvu/time/LogLimiter.hpp"
#include "korvu/time/Rater.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::engine {

class SendPacing {
public:
    SendPacing(std::uint64_t bytesPerSec, std::uint64_t burstBytes)
        : burst_(burstBytes), enabled_(bytesPerSec != 0 && burstBytes != 0), rater_(bytesPerSec, burstBytes, enabled_) {
    }

    /// sendBytesPerSec, then sendBytesBurst.
    static SendPacing fromConfig(config_detail::Config const& cfg) {
        std::uint64_t const rate = cfg.getExt<std::uint64_t>("sendBytesPerSec");
        return SendPacing(rate, cfg.getExt<std::uint64_t>("sendBytesBurst"));
    }

    bool enabled() const noexcept { return enabled_; }
    std::uint64_t burst() const noexcept { return burst_; }

    /// Any thread, before a record is queued: the bucket never holds more than the burst, so a longer record
    /// could never leave, nor anything queued behind it. Throws std::out_of_range naming sendBytesBurst.
    void checkRecord(std::uint64_t bytes) const {
        if (enabled() && bytes > burst_) {
            KORVU_THROW(std::out_of_range, "a record of " << bytes << " bytes exceeds sendBytesBurst=" << burst_);
        }
    }

    /// The pass's time: read once, and only when pacing is on.
    void beginPass() { beginPass(enabled() ? time::SysTime::now() : time::SysTime()); }
    void beginPass(time::SysTime now) noexcept { now_ = now; }
    time::SysTime now() const noexcept { return now_; }

    /// Charges `units` at the pass's time whether the bucket covers them or not: a reliable engine's backup replays
    /// never wait for budget, and its own sender waits for what they spent. Charged at the pass's time, never at a
    /// fresh reading, so that the bucket, shared by both sides, never sees its clock go back.
    void spend(std::uint64_t units) noexcept {
        if (!enabled_) {
            return;
        }
        (void)rater_.check(units, now_);
        rater_.commit();
    }

    /// Charges a record of `bytes` if the bucket covers it now; false (nothing charged) otherwise.
    bool admit(std::uint64_t bytes) noexcept {
        if (!enabled_) {
            return true;
        }
        if (!rater_.check(bytes, now_)) {
            return false;
        }
        rater_.commit();
        return true;
    }

    time::Rater& rater() noexcept { return rater_; }

private:
    // Producers read these for checkRecord on every record they queue; the engine writes the bucket on every
    // record it takes. Apart on lines of their own, neither pays for the other's traffic.
    std::uint64_t burst_;
    bool enabled_;
    alignas(os::kCacheLineSize) time::Rater rater_;
    time::SysTime now_;
};

/// Lines a send engine repeats (drops, refusals) go out once an interval.
using LogLimiter = time::LogLimiter;

} // namespace korvu::app::engine
