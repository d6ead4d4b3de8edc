// comm::inet::SocketCalls: the process-wide table of the socket system calls that this layer makes, so that
// tests can inject EAGAIN, errors, short writes and lost datagrams without interposing symbols. Every call
// in korvu/comm/inet goes through socketCalls(); the table starts as the system's own calls.
// Only tests replace it, through ScopedSocketCalls, and only while no engine or session thread runs: the
// table is plain data, read without synchronisation (a thread started after the replacement sees it, and
// the restore comes after such threads are joined). A test that scripts answers while threads run keeps
// the table fixed and changes the state behind its own functions, under its own lock.
#pragma once

#include <cstddef>
#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvu::comm::inet {

/// One pointer per system call, with the system call's own signature (fcntl with one int argument).
struct SocketCalls {
    int (*socket)(int domain, int type, int protocol);
    int (*setsockopt)(int fd, int level, int name, void const* value, socklen_t length);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
    int (*bind)(int fd, sockaddr const* address, socklen_t length);
    int (*listen)(int fd, int backlog);
    int (*accept)(int fd, sockaddr* address, socklen_t* length);
    int (*connect)(int fd, sockaddr const* address, socklen_t length);
    int (*fcntl)(int fd, int command, int argument);
    int (*dup)(int fd);
    int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
    int (*getpeername)(int fd, sockaddr* address, socklen_t* length);
    int (*sendmmsg)(int fd, mmsghdr* messages, unsigned count, int flags);
    ssize_t (*sendmsg)(int fd, msghdr const* message, int flags);
    ssize_t (*sendto)(int fd, void const* bytes, std::size_t length, int flags, sockaddr const* to, socklen_t toLen);
    ssize_t (*send)(int fd, void const* bytes, std::size_t length, int flags);
    ssize_t (*recvfrom)(int fd, void* bytes, std::size_t length, int flags, sockaddr* from, socklen_t* fromLen);
    ssize_t (*recv)(int fd, void* bytes, std::size_t length, int flags);
    int (*recvmmsg)(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout);
    int (*shutdown)(int fd, int how);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
};

namespace socketcalls_detail {

// fcntl is variadic; the table holds a fixed signature that tests can implement.
inline int fcntl3(int fd, int command, int argument) {
    return ::fcntl(fd, command, argument);
}

inline constexpr SocketCalls kSystem{
    .socket = &::socket,
    .setsockopt = &::setsockopt,
    .getsockopt = &::getsockopt,
    .bind = &::bind,
    .listen = &::listen,
    .accept = &::accept,
    .connect = &::connect,
    .fcntl = &fcntl3,
    .dup = &::dup,
    .getsockname = &::getsockname,
    .getpeername = &::getpeername,
    .sendmmsg = &::sendmmsg,
    .sendmsg = &::sendmsg,
    .sendto = &::sendto,
    .send = &::send,
    .recvfrom = &::recvfrom,
    .recv = &::recv,
    .recvmmsg = &::recvmmsg,
    .shutdown = &::shutdown,
    .poll = &::poll,
};

// The table in force. Constant-initialised, so it holds the system calls before any constructor runs.
inline constinit SocketCalls current = kSystem;

} // namespace socketcalls_detail

/// The system's own calls, for a replacement to fall back on.
inline constexpr SocketCalls const& systemSocketCalls() noexcept {
    return socketcalls_detail::kSystem;
}

/// The table in force; a call through it costs one load and an indirect call.
inline SocketCalls const& socketCalls() noexcept {
    return socketcalls_detail::current;
}

/// Tests only: puts `replacement` in force for its lifetime and restores the table it found. Guards nest;
/// they must end in reverse order. Main thread, while no other thread uses the table.
class ScopedSocketCalls {
public:
    explicit ScopedSocketCalls(SocketCalls const& replacement) noexcept : saved_(socketcalls_detail::current) {
        socketcalls_detail::current = replacement;
    }
    ~ScopedSocketCalls() { socketcalls_detail::current = saved_; }

    ScopedSocketCalls(ScopedSocketCalls const&) = delete;
    ScopedSocketCalls& operator=(ScopedSocketCalls const&) = delete;

    /// The table that was in force before this guard, which a replacement may forward to.
    SocketCalls const& saved() const noexcept { return saved_; }

private:
    SocketCalls saved_;
};

} // namespace korvu::comm::inet
