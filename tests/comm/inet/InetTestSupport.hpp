// Test support for the socket layer's suites: an owning descriptor, loopback TCP connections and UDP
// sockets made with the layer's own calls, and bounded waits for readiness (poll, never a sleep).
#pragma once

#include <cerrno>
#include <cstdint>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/Socket.hpp"

namespace korvu::test::inet {

/// Closes its descriptor when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int* out() {
        reset();
        return &fd_;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

/// Moves the calling thread into a new network namespace for its lifetime, and back afterwards, so that a
/// test may add interfaces without touching any namespace but its own. Needs CAP_SYS_ADMIN.
class PrivateNetworkNamespace {
public:
    PrivateNetworkNamespace() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        entered_ = home_.get() >= 0 && ::unshare(CLONE_NEWNET) == 0;
    }
    ~PrivateNetworkNamespace() {
        if (entered_) {
            EXPECT_EQ(::setns(home_.get(), CLONE_NEWNET), 0);
        }
    }
    PrivateNetworkNamespace(PrivateNetworkNamespace const&) = delete;
    PrivateNetworkNamespace& operator=(PrivateNetworkNamespace const&) = delete;

    bool entered() const { return entered_; }

private:
    Fd home_;
    bool entered_ = false;
};

inline in_addr loopbackAddr() {
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/// Whether `fd` shows one of `events` within `seconds`.
inline bool waitFor(int fd, short events, int seconds = 20) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, seconds * 1000) == 1 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

/// The host-order port a socket is bound to.
inline std::uint16_t boundPort(int fd) {
    sockaddr_in a{};
    EXPECT_EQ(comm::inet::localName(fd, a), 0);
    return ntohs(a.sin_port);
}

/// A non-blocking listener on 127.0.0.1 at a port the system chose.
inline Fd listener() {
    using namespace korvu::comm::inet;
    Fd l;
    EXPECT_EQ(openTcp(*l.out()), 0);
    EXPECT_EQ(setNonBlocking(l.get(), true), 0);
    EXPECT_EQ(setReuseAddr(l.get()), 0);
    EXPECT_EQ(bindTo(l.get(), loopbackAddr(), 0), 0);
    EXPECT_EQ(listenOn(l.get()), 0);
    return l;
}

/// Both ends of one loopback TCP connection: the connecting socket and the accepted one (both blocking).
struct TcpPair {
    Fd client;
    Fd server;
};

inline TcpPair tcpPair() {
    using namespace korvu::comm::inet;
    Fd const l = listener();
    TcpPair p;
    EXPECT_EQ(openTcp(*p.client.out()), 0);
    EXPECT_EQ(startConnect(p.client.get(), loopbackAddr(), boundPort(l.get())), 0); // blocking: done at once
    EXPECT_TRUE(waitFor(l.get(), POLLIN));
    sockaddr_in peer{};
    EXPECT_EQ(acceptPeer(l.get(), *p.server.out(), peer), 0);
    return p;
}

/// A UDP socket bound to 127.0.0.1 at a port the system chose.
inline Fd udpOnLoopback() {
    using namespace korvu::comm::inet;
    Fd u;
    EXPECT_EQ(openUdp(*u.out()), 0);
    EXPECT_EQ(bindTo(u.get(), loopbackAddr(), 0), 0);
    return u;
}

inline sockaddr_in addressOf(int fd) {
    sockaddr_in a{};
    EXPECT_EQ(comm::inet::localName(fd, a), 0);
    return a;
}

} // namespace korvu::test::inet
