// comm::inet::DatagramSendPolicy: what a datagram sender (udpcast's engines, rmcast's multicast sender) does with a
// send that failed. EAGAIN waits for the socket's next writable edge; EINTR tries again on a later pass; an error
// that concerns one datagram or its route gives that datagram up, counted, the sender's line about it at most once
// a second; any other error is the socket's own, so the sender closes it and sends no more. It words nothing: each
// sender logs its own text with its own trailer. The sender's thread; the counts may be read from any thread.
// Memory ordering: sendsNoMore is stored with release once the socket is closed and loaded with acquire; the drop
// count is a relaxed statistic with one writer.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "korvu/time/LogLimiter.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::comm::inet {

/// What a failed datagram send means for the sender.
enum class SendErrorVerdict : std::uint8_t {
    kWouldBlock,   // no room now: the datagram waits for the next writable edge
    kInterrupted,  // try again on a later pass
    kDropDatagram, // this datagram, or its route, is refused: give it up and go on
    kCloseSocket,  // the socket itself failed: close it, nothing more is sent
};

/// The verdict on a sendmsg, sendmmsg or sendto of a datagram socket that failed with `err`.
inline SendErrorVerdict sendErrorVerdict(int err) noexcept {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return SendErrorVerdict::kWouldBlock;
    case EINTR:
        return SendErrorVerdict::kInterrupted;
    case EPERM:        // a firewall rule
    case EACCES:       // e.g. a broadcast address without SO_BROADCAST
    case EMSGSIZE:     // too long for the route
    case ENOBUFS:      // the interface queue overflowed
    case ENETUNREACH:  // no route now
    case EHOSTUNREACH: // no route now
    case ENETDOWN:     // the interface went down
    case EHOSTDOWN:
    case ECONNREFUSED: // an ICMP error reported for an earlier datagram
        return SendErrorVerdict::kDropDatagram;
    default:
        return SendErrorVerdict::kCloseSocket;
    }
}

class DatagramSendPolicy {
public:
    /// A datagram given up at `now` (the sender's clock): counted; true when the sender's line about it may go out
    /// (the first, then at most one a second).
    [[nodiscard]] bool gaveUp(time::SysTime now) noexcept {
        dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); // one writer
        return dropLog_.allow(now);
    }

    /// The socket failed for good and the sender closed it.
    void closed() noexcept {
        sendsNoMore_.store(true, std::memory_order_release); // pairs with the acquire load in sendsNoMore()
    }

    /// Datagrams given up so far; any thread.
    std::uint64_t droppedDatagrams() const noexcept {
        return dropped_.load(std::memory_order_relaxed); // a statistic, no ordering
    }
    /// Whether the sender sends nothing more; any thread.
    bool sendsNoMore() const noexcept {
        return sendsNoMore_.load(std::memory_order_acquire); // pairs with the release store in closed()
    }

private:
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> sendsNoMore_{false};
    time::LogLimiter dropLog_;
};

} // namespace korvu::comm::inet
