// What a datagram sender does with each send error, and the policy's state: datagrams given up, counted, with a
// line at most once a second; the socket closed for good.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "korvu/comm/inet/DatagramSendPolicy.hpp"
#include "korvu/time/Time.hpp"

using korvu::comm::inet::DatagramSendPolicy;
using korvu::comm::inet::SendErrorVerdict;
using korvu::comm::inet::sendErrorVerdict;
using korvu::time::Duration;
using korvu::time::SysTime;

// Errors fall into four groups: the socket has no room now, the call was interrupted, the failure
// concerns this datagram or its route, or the socket itself or the call is unusable.
TEST(DatagramSendPolicy, eachErrorHasItsVerdict) {
    struct Case {
        int err;
        SendErrorVerdict verdict;
    };
    for (Case const c : {
             Case{EAGAIN, SendErrorVerdict::kWouldBlock},
             Case{EWOULDBLOCK, SendErrorVerdict::kWouldBlock},
             Case{EINTR, SendErrorVerdict::kInterrupted},
             Case{EPERM, SendErrorVerdict::kDropDatagram},
             Case{EACCES, SendErrorVerdict::kDropDatagram},
             Case{EMSGSIZE, SendErrorVerdict::kDropDatagram},
             Case{ENOBUFS, SendErrorVerdict::kDropDatagram},
             Case{ENETUNREACH, SendErrorVerdict::kDropDatagram},
             Case{EHOSTUNREACH, SendErrorVerdict::kDropDatagram},
             Case{ENETDOWN, SendErrorVerdict::kDropDatagram},
             Case{EHOSTDOWN, SendErrorVerdict::kDropDatagram},
             Case{ECONNREFUSED, SendErrorVerdict::kDropDatagram},
             Case{ENOTSOCK, SendErrorVerdict::kCloseSocket},
             Case{EBADF, SendErrorVerdict::kCloseSocket},
             Case{EINVAL, SendErrorVerdict::kCloseSocket},
             Case{EFAULT, SendErrorVerdict::kCloseSocket},
             Case{EDESTADDRREQ, SendErrorVerdict::kCloseSocket},
         }) {
        // strerror names a failing case in the output instead of a bare number.
        EXPECT_EQ(sendErrorVerdict(c.err), c.verdict) << std::strerror(c.err);
    }
}

TEST(DatagramSendPolicy, givenUpDatagramsAreCountedAndSaidAtMostOnceASecond) {
    DatagramSendPolicy policy;
    // A fixed start time keeps the steps apart from the real clock, and only offsets from t0
    // matter.
    SysTime const t0 = SysTime::fromNanosecondsSinceEpoch(1'700'000'000'000'000'000);
    struct Step {
        Duration at;
        bool said;
    };
    // The line is said at 0 ms and not again within a second of that: 1 ms and 999 ms stay silent,
    // 1000 ms speaks, 1500 ms is within a second of 1000 ms and stays silent, and 2000 ms speaks
    // again.
    for (Step const s : {Step{Duration::fromMilliseconds(0), true}, Step{Duration::fromMilliseconds(1), false},
                         Step{Duration::fromMilliseconds(999), false}, Step{Duration::fromMilliseconds(1000), true},
                         Step{Duration::fromMilliseconds(1500), false}, Step{Duration::fromMilliseconds(2000), true}}) {
        EXPECT_EQ(policy.gaveUp(t0 + s.at), s.said) << s.at.nanoseconds();
    }
    // Every call counts, whether or not it was said: six steps, six drops.
    EXPECT_EQ(policy.droppedDatagrams(), 6u);
    EXPECT_FALSE(policy.sendsNoMore()) << "a given-up datagram leaves the socket as it is";
}

TEST(DatagramSendPolicy, aClosedSocketSendsNoMore) {
    DatagramSendPolicy policy;
    EXPECT_FALSE(policy.sendsNoMore());
    policy.closed();
    EXPECT_TRUE(policy.sendsNoMore());
    // Closing only sets the final state and counts no dropped datagram.
    EXPECT_EQ(policy.droppedDatagrams(), 0u);
}
