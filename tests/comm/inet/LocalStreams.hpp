// Test support: LocalStreams puts a replacement of the SocketCalls seam in force for its lifetime under which
// every IPv4 socket the code opens is one end of a local socket pair of the same type, the other end the test's:
// binds, listens and connects succeed at once, names are made up (a bound port 0 gets one of its own, a
// connected socket's peer is the address it connected to), TCP and IP options are taken and ignored, and the
// bytes travel for real between the two ends, so the poller sees them. Nothing leaves the process: a fuzzed
// advert naming any address on earth is connected to here. accepted() makes a pair for a session that takes an
// accepted socket. Build it on the test's thread, no other thread using the seam meanwhile; closeAll() between
// runs, once every session of the run is gone.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvu/comm/inet/SocketCalls.hpp"

namespace korvu::test::inet {

class LocalStreams {
public:
    /// One socket the code opened (or was handed): its descriptor, the test's end, the names it has.
    struct Pair {
        int fd = -1;   // the code's end
        int peer = -1; // the test's end
        int type = SOCK_STREAM;
        sockaddr_in local{};
        sockaddr_in remote{};
        bool bound = false;
        bool connected = false;
    };

    LocalStreams() : guard_(fakes()) { active_s = this; }
    ~LocalStreams() {
        closeAll();
        active_s = nullptr;
    }

    LocalStreams(LocalStreams const&) = delete;
    LocalStreams& operator=(LocalStreams const&) = delete;

    /// The sockets opened since the last closeAll, in order (their descriptors may be closed by now).
    std::vector<std::shared_ptr<Pair>> const& opened() const noexcept { return opened_; }

    /// A connected stream pair as accept would give it, from `remote`: the code's end first.
    std::shared_ptr<Pair> accepted(sockaddr_in const& remote) {
        auto p = make(SOCK_STREAM);
        if (p) {
            p->remote = remote;
            p->connected = true;
            p->local = address(INADDR_LOOPBACK, nextPort_++);
            p->bound = true;
        }
        return p;
    }

    /// Closes the test's end of every pair and forgets them; the code's ends are its own to close.
    void closeAll() {
        for (auto const& p : opened_) {
            if (p->peer >= 0) {
                ::close(p->peer);
                p->peer = -1;
            }
        }
        opened_.clear();
        byFd_.clear();
    }

    /// Everything the test's end `peer` holds now, read without waiting.
    static std::string received(int peer) {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    static sockaddr_in address(std::uint32_t hostOrderIp, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(hostOrderIp);
        a.sin_port = htons(port);
        return a;
    }

private:
    std::shared_ptr<Pair> make(int type) {
        int ends[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) {
            return nullptr;
        }
        auto p = std::make_shared<Pair>();
        p->fd = ends[0];
        p->peer = ends[1];
        p->type = type;
        byFd_[p->fd] = p;
        opened_.push_back(p);
        return p;
    }

    static Pair* find(int fd) {
        auto const it = active_s->byFd_.find(fd);
        return it == active_s->byFd_.end() ? nullptr : it->second.get();
    }
    static comm::inet::SocketCalls const& next() { return active_s->guard_.saved(); }

    static int fakeSocket(int domain, int type, int protocol) {
        if (domain != AF_INET) {
            return next().socket(domain, type, protocol);
        }
        auto const p = active_s->make(type & (SOCK_STREAM | SOCK_DGRAM));
        if (!p) {
            return -1;
        }
        return p->fd;
    }

    static int fakeBind(int fd, sockaddr const* address, socklen_t length) {
        Pair* const p = find(fd);
        if (!p || length < sizeof(sockaddr_in)) {
            return next().bind(fd, address, length);
        }
        std::memcpy(&p->local, address, sizeof(p->local));
        if (p->local.sin_port == 0) {
            p->local.sin_port = htons(active_s->nextPort_++);
        }
        p->bound = true;
        return 0;
    }

    static int fakeListen(int fd, int backlog) { return find(fd) ? 0 : next().listen(fd, backlog); }

    static int fakeConnect(int fd, sockaddr const* address, socklen_t length) {
        Pair* const p = find(fd);
        if (!p || length < sizeof(sockaddr_in)) {
            return next().connect(fd, address, length);
        }
        std::memcpy(&p->remote, address, sizeof(p->remote));
        p->connected = true;
        if (!p->bound) {
            p->local = LocalStreams::address(INADDR_LOOPBACK, active_s->nextPort_++);
            p->bound = true;
        }
        return 0;
    }

    static int fakeDup(int fd) {
        int const copy = next().dup(fd);
        if (copy >= 0) {
            auto const it = active_s->byFd_.find(fd);
            if (it != active_s->byFd_.end()) {
                active_s->byFd_[copy] = it->second;
            } else {
                active_s->byFd_.erase(copy); // a number reused by something of the system's
            }
        }
        return copy;
    }

    static int name(sockaddr_in const& a, bool known, sockaddr* out, socklen_t* length) {
        if (!known) {
            errno = ENOTCONN;
            return -1;
        }
        socklen_t const n = std::min<socklen_t>(*length, sizeof(a));
        std::memcpy(out, &a, n);
        *length = sizeof(a);
        return 0;
    }
    static int fakeGetsockname(int fd, sockaddr* address, socklen_t* length) {
        Pair* const p = find(fd);
        if (!p) {
            return next().getsockname(fd, address, length);
        }
        sockaddr_in const unbound = LocalStreams::address(INADDR_ANY, 0);
        return name(p->bound ? p->local : unbound, true, address, length);
    }
    static int fakeGetpeername(int fd, sockaddr* address, socklen_t* length) {
        Pair* const p = find(fd);
        return p ? name(p->remote, p->connected, address, length) : next().getpeername(fd, address, length);
    }

    static int fakeGetsockopt(int fd, int level, int option, void* value, socklen_t* length) {
        if (find(fd) && level == SOL_SOCKET && option == SO_ERROR && *length >= sizeof(int)) {
            *static_cast<int*>(value) = 0;
            *length = sizeof(int);
            return 0;
        }
        return next().getsockopt(fd, level, option, value, length);
    }
    static int fakeSetsockopt(int fd, int level, int option, void const* value, socklen_t length) {
        if (find(fd) && level != SOL_SOCKET) {
            return 0; // TCP and IP options: nothing to set on a local pair
        }
        return next().setsockopt(fd, level, option, value, length);
    }

    static comm::inet::SocketCalls fakes() {
        comm::inet::SocketCalls t = comm::inet::socketCalls();
        t.socket = &fakeSocket;
        t.bind = &fakeBind;
        t.listen = &fakeListen;
        t.connect = &fakeConnect;
        t.dup = &fakeDup;
        t.getsockname = &fakeGetsockname;
        t.getpeername = &fakeGetpeername;
        t.getsockopt = &fakeGetsockopt;
        t.setsockopt = &fakeSetsockopt;
        return t;
    }

    static inline LocalStreams* active_s = nullptr;

    comm::inet::ScopedSocketCalls guard_;
    std::vector<std::shared_ptr<Pair>> opened_;
    std::map<int, std::shared_ptr<Pair>> byFd_; // the code's ends and their duplicates
    std::uint16_t nextPort_ = 40000;
};

} // namespace korvu::test::inet
