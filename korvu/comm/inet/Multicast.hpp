// comm::inet multicast set-up: the options a multicast sender's datagram socket takes (interface, TTL, loop,
// send buffer) and the membership of a receiver's (interface, address reuse, receive buffer, bind to group:port,
// join), each in the order it must happen. Like the other set-up calls they never throw or log: the outcome says
// which step stopped the set-up and with which errno, and which optional step was refused while the set-up went
// on, so each transport words its own errors. Calls go through the SocketCalls seam. Any thread, at set-up.
#pragma once

#include <cstdint>

#include <netinet/in.h>

#include "korvu/comm/inet/Socket.hpp"

namespace korvu::comm::inet {

/// A step of the multicast set-up.
enum class MulticastStep : std::uint8_t { kNone, kInterface, kTtl, kLoop, kBind, kJoin };

/// What a set-up did. `failed` is the step that stopped it (kNone when it completed) and `err` its errno; the
/// optional steps never stop it, their errno is kept apart (0 when they were not tried or worked).
struct MulticastSetup {
    MulticastStep failed = MulticastStep::kNone;
    int err = 0;
    int reuseAddrErr = 0; ///< SO_REUSEADDR (receive side)
    int bufferErr = 0;    ///< SO_SNDBUF or SO_RCVBUF

    bool ok() const noexcept { return failed == MulticastStep::kNone; }
};

struct MulticastSendOptions {
    in_addr iface{};         ///< the local interface address multicast leaves through
    int ttl = 1;             ///< set only when above 0
    bool loop = false;       ///< IP_MULTICAST_LOOP, one byte
    int sendBufferBytes = 0; ///< SO_SNDBUF, set only when not 0
};

struct MulticastRecvOptions {
    in_addr group{};         ///< bound to and joined
    std::uint16_t port = 0;  ///< host order
    in_addr iface{};         ///< the interface the group is joined on, and multicast leaves through
    int recvBufferBytes = 0; ///< SO_RCVBUF, set only when not 0
};

namespace multicast_detail {
inline MulticastSetup stopAt(MulticastSetup s, MulticastStep step, int err) noexcept {
    s.failed = step;
    s.err = err;
    return s;
}
} // namespace multicast_detail

/// Interface, TTL (only above 0), loop; the send buffer (only when not 0) last, as it never stops the set-up.
inline MulticastSetup setUpMulticastSend(int fd, MulticastSendOptions const& o) noexcept {
    using multicast_detail::stopAt;
    MulticastSetup s;
    if (int const err = setMulticastIf(fd, o.iface); err != 0) {
        return stopAt(s, MulticastStep::kInterface, err);
    }
    if (o.ttl > 0) {
        if (int const err = setMulticastTtl(fd, o.ttl); err != 0) {
            return stopAt(s, MulticastStep::kTtl, err);
        }
    }
    if (int const err = setMulticastLoop(fd, o.loop); err != 0) {
        return stopAt(s, MulticastStep::kLoop, err);
    }
    if (o.sendBufferBytes != 0) {
        s.bufferErr = setSendBuffer(fd, o.sendBufferBytes);
    }
    return s;
}

/// Interface, SO_REUSEADDR (so that several receivers on one host share the port), the receive buffer (only when
/// not 0), the bind to group:port (only that group's datagrams arrive), the membership on the interface.
inline MulticastSetup setUpMulticastRecv(int fd, MulticastRecvOptions const& o) noexcept {
    using multicast_detail::stopAt;
    MulticastSetup s;
    if (int const err = setMulticastIf(fd, o.iface); err != 0) {
        return stopAt(s, MulticastStep::kInterface, err);
    }
    s.reuseAddrErr = setReuseAddr(fd);
    if (o.recvBufferBytes != 0) {
        s.bufferErr = setRecvBuffer(fd, o.recvBufferBytes);
    }
    if (int const err = bindTo(fd, o.group, o.port); err != 0) {
        return stopAt(s, MulticastStep::kBind, err);
    }
    if (int const err = joinGroup(fd, o.group, o.iface); err != 0) {
        return stopAt(s, MulticastStep::kJoin, err);
    }
    return s;
}

} // namespace korvu::comm::inet
