// comm::inet I/O calls: sendmmsg, sendmsg, sendto, send, recvfrom, recv, recvmmsg and poll through the SocketCalls
// seam, each answering an IoResult that keeps the errno beside the count, so nothing between the call and the
// caller's test can lose it. Thin: no retry, no logging, no throwing; the caller picks the flags
// (MSG_DONTWAIT | MSG_NOSIGNAL on every engine path). Any thread; a descriptor belongs to one thread.
#pragma once

#include <cerrno>
#include <cstddef>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "korvu/comm/inet/SocketCalls.hpp"

namespace korvu::comm::inet {

/// What one I/O call gave: n >= 0 bytes (messages for sendMmsg) and err 0, or n == -1 and err the errno.
/// errno itself is left as the call set it.
struct IoResult {
    ssize_t n = 0;
    int err = 0;

    bool ok() const noexcept { return n >= 0; }
    /// The call failed because the socket has no room or no data now: wait for the next edge.
    bool wouldBlock() const noexcept { return n < 0 && (err == EAGAIN || err == EWOULDBLOCK); }
};

namespace socketio_detail {

inline IoResult result(ssize_t n) noexcept {
    return n < 0 ? IoResult{-1, errno} : IoResult{n, 0};
}

} // namespace socketio_detail

/// sendmmsg: n is the number of messages the socket took (each one's msg_len set by the system).
inline IoResult sendMmsg(int fd, mmsghdr* messages, unsigned count, int flags) noexcept {
    return socketio_detail::result(socketCalls().sendmmsg(fd, messages, count, flags));
}

/// sendmsg: n is the number of bytes taken, which on a stream socket may be fewer than the message holds.
inline IoResult sendMsg(int fd, msghdr const& message, int flags) noexcept {
    return socketio_detail::result(socketCalls().sendmsg(fd, &message, flags));
}

/// sendto an IPv4 destination.
inline IoResult sendTo(int fd, void const* bytes, std::size_t length, int flags, sockaddr_in const& to) noexcept {
    return socketio_detail::result(
        socketCalls().sendto(fd, bytes, length, flags, reinterpret_cast<sockaddr const*>(&to), sizeof(to)));
}

/// send on a connected socket.
inline IoResult sendBytes(int fd, void const* bytes, std::size_t length, int flags) noexcept {
    return socketio_detail::result(socketCalls().send(fd, bytes, length, flags));
}

/// recvfrom; `from`, when not null, receives the sender's IPv4 address. With MSG_TRUNC a datagram longer
/// than `length` reports its whole length.
inline IoResult recvFrom(int fd, void* bytes, std::size_t length, int flags, sockaddr_in* from) noexcept {
    socklen_t fromLen = from ? sizeof(*from) : 0;
    return socketio_detail::result(
        socketCalls().recvfrom(fd, bytes, length, flags, reinterpret_cast<sockaddr*>(from), from ? &fromLen : nullptr));
}

/// recvmmsg without a timeout: n is the number of datagrams read into `messages` (each one's length in its
/// msg_len; with MSG_TRUNC a datagram longer than its buffer reports its whole length there).
inline IoResult recvMmsg(int fd, mmsghdr* messages, unsigned count, int flags) noexcept {
    return socketio_detail::result(socketCalls().recvmmsg(fd, messages, count, flags, nullptr));
}

/// recv on a connected socket; n == 0 means the peer closed its side (for a non-empty `length`).
inline IoResult recvBytes(int fd, void* bytes, std::size_t length, int flags) noexcept {
    return socketio_detail::result(socketCalls().recv(fd, bytes, length, flags));
}

/// poll: waits up to `timeoutMs` for the events asked of `fds`; n is the number of descriptors with events.
/// A blocking wait, for the few paths that may wait (an engine's stop), never an engine pass.
inline IoResult pollFor(pollfd* fds, std::size_t count, int timeoutMs) noexcept {
    return socketio_detail::result(socketCalls().poll(fds, static_cast<nfds_t>(count), timeoutMs));
}

} // namespace korvu::comm::inet
