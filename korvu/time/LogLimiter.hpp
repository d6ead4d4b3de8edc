// time::LogLimiter: keeps a repeated log line to one per interval (a line per second about datagrams given up,
// adverts passed over, accepts that fail). The caller gives the time, so tests drive it. The thread that logs the
// line; one limiter per line.
#pragma once

#include "korvu/time/Time.hpp"

namespace korvu::time {

class LogLimiter {
public:
    explicit LogLimiter(Duration interval = Duration::fromSeconds(1)) noexcept : interval_(interval) {}

    /// Whether a line may go out at `now`: the first always may, and one after the clock stepped back.
    bool allow(SysTime now) noexcept {
        if (!logged_ || now - last_ >= interval_ || now < last_) {
            logged_ = true;
            last_ = now;
            return true;
        }
        return false;
    }

private:
    Duration interval_;
    SysTime last_;
    bool logged_ = false;
};

} // namespace korvu::time
