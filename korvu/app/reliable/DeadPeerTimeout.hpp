// reliable::DeadPeerTimeout: how long the system keeps an accepted backup connection whose peer acknowledges
// nothing (its host died without a FIN, the path to it is gone) or takes nothing (its window stayed shut),
// derived from the advert period: keepalive probes from one period of silence on, TCP_USER_TIMEOUT at kPeriods
// periods. A receiver whose host answers and that reads, however slowly, is never dropped by it. Built with
// the backup server; apply() runs on the send engine's thread for each accepted connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/comm/inet/Socket.hpp"

namespace korvu::app::reliable {

class DeadPeerTimeout {
public:
    /// A peer that acknowledges nothing for this many advert periods is given up.
    static constexpr std::uint32_t kPeriods = 3;
    /// The largest idle time and probe interval the system takes.
    static constexpr std::uint32_t kMaxKeepAliveSeconds = 32767;

    /// Throws std::out_of_range naming topicAdvertisePeriodSeconds when it is 0: no bound would follow.
    explicit DeadPeerTimeout(std::uint32_t advertPeriodSeconds)
        : keepAliveSeconds_(static_cast<int>(std::min(advertPeriodSeconds, kMaxKeepAliveSeconds))),
          userTimeoutMs_(static_cast<unsigned>(std::min<std::uint64_t>(
              std::uint64_t(advertPeriodSeconds) * kPeriods * 1000, std::numeric_limits<int>::max()))) {
        if (advertPeriodSeconds == 0) {
            KORVU_THROW(std::out_of_range, "topicAdvertisePeriodSeconds=0 needs to be at least 1");
        }
    }

    /// Sets keepalive and TCP_USER_TIMEOUT on an accepted connection; a failure is logged CRITICAL and the
    /// connection is kept, as with its other options.
    void apply(int fd) const {
        if (int const err = comm::inet::setKeepAlive(fd, keepAliveSeconds_, keepAliveSeconds_, kPeriods); err != 0) {
            KORVU_LOG_C("failed to set keepalive, errno=", err);
        }
        if (int const err = comm::inet::setUserTimeout(fd, userTimeoutMs_); err != 0) {
            KORVU_LOG_C("failed to set TCP_USER_TIMEOUT, errno=", err);
        }
    }

    /// Idle time before the first probe, and between probes.
    int keepAliveSeconds() const noexcept { return keepAliveSeconds_; }
    unsigned userTimeoutMs() const noexcept { return userTimeoutMs_; }

private:
    int keepAliveSeconds_;
    unsigned userTimeoutMs_;
};

} // namespace korvu::app::reliable
