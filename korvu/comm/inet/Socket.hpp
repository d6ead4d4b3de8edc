// comm::inet socket set-up: opening UDP and TCP sockets, their options (multicast interface, loop and TTL,
// buffer sizes, address reuse, TCP_NODELAY, keepalive, TCP_USER_TIMEOUT, O_NONBLOCK), binding, group
// membership, listening, accepting and which accept errors pass, connecting, dup, shutting the write side and
// the socket names, plus IPv4 address texts (the strict parser is Ipv4Text.hpp's). Each call answers 0 or the
// errno (errno also holds it on failure) and never throws or logs: every transport words its own errors, so the
// texts and their location trailers stay in its own files. Calls go through the SocketCalls seam.
// Any thread; set-up runs where engines and sessions are built or accepted, never per message.
#pragma once

#include <cerrno>
#include <cstdint>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "korvu/comm/inet/Ipv4Text.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"

namespace korvu::comm::inet {

/// The backlog of every listening socket.
inline constexpr int kListenBacklog = 10;

namespace socket_detail {

inline int failWith(int err) noexcept {
    errno = err;
    return err;
}

/// 0 for a call that succeeded, else the errno it left.
inline int status(int r) noexcept {
    return r < 0 ? errno : 0;
}

inline int setOption(int fd, int level, int name, void const* value, socklen_t length) noexcept {
    return status(socketCalls().setsockopt(fd, level, name, value, length));
}

inline int setInt(int fd, int level, int name, int value) noexcept {
    return setOption(fd, level, name, &value, sizeof(value));
}

inline int openSocket(int type, int& fd) noexcept {
    fd = socketCalls().socket(AF_INET, type, 0);
    return status(fd);
}

inline int name(int (*call)(int, sockaddr*, socklen_t*), int fd, sockaddr_in& out) noexcept {
    sockaddr_storage any{};
    socklen_t length = sizeof(any);
    if (call(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        return errno;
    }
    if (any.ss_family != AF_INET) {
        return failWith(EAFNOSUPPORT);
    }
    out = *reinterpret_cast<sockaddr_in const*>(&any);
    return 0;
}

} // namespace socket_detail

// ---- IPv4 addresses --------------------------------------------------------------------------------------

/// The dotted-quad text of `address` (inet_ntop).
inline int formatIpv4(in_addr address, char (&text)[INET_ADDRSTRLEN]) noexcept {
    return inet_ntop(AF_INET, &address, text, sizeof(text)) ? 0 : errno;
}

/// Whether `address` is a multicast group: 224.0.0.0 to 239.255.255.255.
inline bool isMulticastGroup(in_addr address) noexcept {
    return (ntohl(address.s_addr) >> 28) == 0xE;
}

/// An AF_INET socket address from an address and a host-order port.
inline sockaddr_in ipv4SockAddr(in_addr address, std::uint16_t port) noexcept {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = address;
    return a;
}

// ---- Descriptors -----------------------------------------------------------------------------------------

/// A new IPv4 datagram socket in `fd` (-1 on failure).
inline int openUdp(int& fd) noexcept {
    return socket_detail::openSocket(SOCK_DGRAM, fd);
}

/// A new IPv4 stream socket in `fd` (-1 on failure).
inline int openTcp(int& fd) noexcept {
    return socket_detail::openSocket(SOCK_STREAM, fd);
}

/// Sets or clears O_NONBLOCK, keeping the other status flags. A dup shares the flag with its original.
inline int setNonBlocking(int fd, bool on) noexcept {
    int const flags = socketCalls().fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return errno;
    }
    int const wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags ? 0 : socket_detail::status(socketCalls().fcntl(fd, F_SETFL, wanted));
}

/// A second descriptor for the same socket in `copy` (-1 on failure): a TCP connection registers its read
/// side and its write side with the poller through two descriptors.
inline int duplicate(int fd, int& copy) noexcept {
    copy = socketCalls().dup(fd);
    return socket_detail::status(copy);
}

/// Shuts the write side of a connected stream socket: the peer reads what was sent, then the end of the stream.
inline int shutdownWrite(int fd) noexcept {
    return socket_detail::status(socketCalls().shutdown(fd, SHUT_WR));
}

// ---- Options ---------------------------------------------------------------------------------------------

/// SO_REUSEADDR = 1.
inline int setReuseAddr(int fd) noexcept {
    return socket_detail::setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

/// SO_SNDBUF; the system doubles the value and clamps it to its own limits.
inline int setSendBuffer(int fd, int bytes) noexcept {
    return socket_detail::setInt(fd, SOL_SOCKET, SO_SNDBUF, bytes);
}

/// SO_RCVBUF; the system doubles the value and clamps it to its own limits.
inline int setRecvBuffer(int fd, int bytes) noexcept {
    return socket_detail::setInt(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

/// The SO_RCVBUF the system granted (what it counts against the socket, the doubled value) into `bytes`.
inline int recvBufferBytes(int fd, int& bytes) noexcept {
    socklen_t length = sizeof(bytes);
    return socket_detail::status(socketCalls().getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length));
}

/// IP_MULTICAST_IF: the local interface address multicast leaves through.
inline int setMulticastIf(int fd, in_addr iface) noexcept {
    return socket_detail::setOption(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface));
}

/// IP_MULTICAST_LOOP as a 1-byte value: whether this host's own members receive what the socket sends.
inline int setMulticastLoop(int fd, bool on) noexcept {
    std::uint8_t const loop = on ? 1 : 0;
    return socket_detail::setOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
}

/// IP_MULTICAST_TTL as an int; the system refuses values outside -1..255 (-1 restores its default).
inline int setMulticastTtl(int fd, int ttl) noexcept {
    return socket_detail::setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

/// IP_ADD_MEMBERSHIP of `group` on the interface with address `iface`.
inline int joinGroup(int fd, in_addr group, in_addr iface) noexcept {
    ip_mreq request{};
    request.imr_multiaddr = group;
    request.imr_interface = iface;
    return socket_detail::setOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
}

/// TCP_NODELAY: on sends small writes at once instead of nagling them together.
inline int setNoDelay(int fd, bool on) noexcept {
    return socket_detail::setInt(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

/// SO_KEEPALIVE on: after `idleSeconds` without anything received, a probe every `intervalSeconds`, and
/// the connection given up after `probes` unanswered ones (with TCP_USER_TIMEOUT set, that timeout decides
/// instead). The system refuses idle and interval outside 1..32767 and probes outside 1..127.
inline int setKeepAlive(int fd, int idleSeconds, int intervalSeconds, int probes) noexcept {
    if (int const err = socket_detail::setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1); err != 0) {
        return err;
    }
    if (int const err = socket_detail::setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds); err != 0) {
        return err;
    }
    if (int const err = socket_detail::setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds); err != 0) {
        return err;
    }
    return socket_detail::setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

/// TCP_USER_TIMEOUT: how long sent data may stay unacknowledged, queued data unsent behind a window the
/// peer keeps shut, or keepalive probes unanswered, before the system gives the connection up (ETIMEDOUT on
/// the next call). 0 restores the system's own retries, which last many minutes.
inline int setUserTimeout(int fd, unsigned milliseconds) noexcept {
    return socket_detail::setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof(milliseconds));
}

// ---- Addresses of a socket -------------------------------------------------------------------------------

/// bind to `address`:`port` (host order; 0 lets the system choose, see localName).
inline int bindTo(int fd, in_addr address, std::uint16_t port) noexcept {
    sockaddr_in const a = ipv4SockAddr(address, port);
    return socket_detail::status(socketCalls().bind(fd, reinterpret_cast<sockaddr const*>(&a), sizeof(a)));
}

/// getsockname: the bound address and port; EAFNOSUPPORT for a socket that is not IPv4.
inline int localName(int fd, sockaddr_in& out) noexcept {
    return socket_detail::name(socketCalls().getsockname, fd, out);
}

/// getpeername: the connected peer; ENOTCONN before a connection completes or after it failed.
inline int peerName(int fd, sockaddr_in& out) noexcept {
    return socket_detail::name(socketCalls().getpeername, fd, out);
}

// ---- TCP -------------------------------------------------------------------------------------------------

/// listen with kListenBacklog. With O_NONBLOCK set on `fd`, acceptPeer never blocks.
inline int listenOn(int fd) noexcept {
    return socket_detail::status(socketCalls().listen(fd, kListenBacklog));
}

/// accept one pending connection into `fd` (-1 on failure) and its peer address into `peer`. EAGAIN when
/// none is pending on a non-blocking listener. The new socket is blocking whatever the listener is.
inline int acceptPeer(int listenFd, int& fd, sockaddr_in& peer) noexcept {
    socklen_t length = sizeof(peer);
    fd = socketCalls().accept(listenFd, reinterpret_cast<sockaddr*>(&peer), &length);
    return socket_detail::status(fd);
}

/// Whether a listener whose accept failed with `err` (not EAGAIN) may accept again on a later try: the
/// process or the system is short of descriptors or memory for now (the connection stays queued), the call
/// was interrupted, or the connection at the head of the queue failed and was taken off it (ECONNABORTED,
/// EPROTO, EPERM, and the network errors Linux hands over from the new connection). Anything else is a
/// fault of the listener itself (EBADF, EINVAL, ENOTSOCK, EFAULT).
inline bool acceptMayRetry(int err) noexcept {
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

/// connect to `address`:`port` (host order). 0 when connected at once; EINPROGRESS when the connection goes
/// on in the background (a non-blocking socket): once the socket reports writable, connectError tells how
/// it ended. An interrupted connect also goes on in the background and is reported as EINPROGRESS.
/// Anything else is the errno of a connection that failed at once.
inline int startConnect(int fd, in_addr address, std::uint16_t port) noexcept {
    sockaddr_in const a = ipv4SockAddr(address, port);
    int const err = socket_detail::status(socketCalls().connect(fd, reinterpret_cast<sockaddr const*>(&a), sizeof(a)));
    return err == EINTR ? socket_detail::failWith(EINPROGRESS) : err;
}

/// The outcome of a background connect, to ask once the socket reports writable: 0 when connected, else
/// SO_ERROR (ECONNREFUSED, ETIMEDOUT, ...) or getsockopt's own errno. Reading SO_ERROR clears it. Before
/// the socket is writable a connection still in progress also reads 0.
inline int connectError(int fd) noexcept {
    int soError = 0;
    socklen_t length = sizeof(soError);
    if (socketCalls().getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
        return errno;
    }
    return soError == 0 ? 0 : socket_detail::failWith(soError);
}

} // namespace korvu::comm::inet
