// reliable::PollCadence: when a reliable engine's pass polls the process's poller. A pass polls while something
// waits for a socket's edge (a session setting up, a replay under way or awaited, a datagram waiting for room);
// otherwise at most once per kQuietPeriod, so the backup connections' commands and streams are still read within
// a fraction of the heartbeat's interval while an idle pass costs no system call. The engine's thread only.
#pragma once

#include <cstdint>

#include "korvu/time/Time.hpp"

namespace korvu::app::reliable {

class PollCadence {
public:
    /// Longest a quiet engine goes without a poll; well within the 40 µs heartbeat and the 1 ms acknowledgement.
    static constexpr time::Duration kQuietPeriod = time::Duration::fromMicroseconds(10);

    /// Whether the pass at `now` polls; `waiting`: something waits for an edge. Counts the polls it allows.
    bool due(time::SysTime now, bool waiting) noexcept {
        if (!waiting && polls_ != 0 && now - last_ < kQuietPeriod && now >= last_) {
            return false;
        }
        last_ = now;
        ++polls_;
        return true;
    }

    /// Polls allowed so far.
    std::uint64_t polls() const noexcept { return polls_; }

private:
    time::SysTime last_;
    std::uint64_t polls_ = 0;
};

} // namespace korvu::app::reliable
