// Test support: SocketFaults puts scripted replacements of the seven I/O calls into the SocketCalls seam for
// its lifetime. Faults are queued per call and used one per call, in order, on the watched descriptor;
// every other call goes to the calls that were in force before. Build it on the test's main thread before
// engine threads start and destroy it after they are joined; adding faults and reading counts may happen
// at any time from any thread (one lock).
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include "korvu/comm/inet/SocketCalls.hpp"

namespace korvu::test::inet {

enum class IoCall { kSendmmsg, kSendmsg, kSendto, kSend, kRecvfrom, kRecv, kRecvmmsg };

struct Fault {
    enum class Kind { kError, kCut, kDrop };
    Kind kind = Kind::kError;
    int err = 0;
    std::size_t limit = 0;

    /// The call fails with `e` and does nothing.
    static Fault error(int e) { return {Kind::kError, e, 0}; }
    static Fault wouldBlock() { return error(EAGAIN); }
    /// Sends: only the first `n` bytes (sendmmsg: the first n messages) reach the system, a short write.
    /// Receives: at most `n` bytes are read (recvmmsg: at most n bytes of each datagram).
    static Fault cut(std::size_t n) { return {Kind::kCut, 0, n}; }
    /// Sends: reported as wholly sent while nothing leaves, a lost datagram. Receives: one datagram (or what
    /// a stream holds, up to 64 KiB) is read and thrown away before the real call.
    static Fault drop() { return {Kind::kDrop, 0, 0}; }
};

class SocketFaults {
public:
    static constexpr int kAnyFd = -1;

    explicit SocketFaults(int fd = kAnyFd) : guard_(fakes()), fd_(fd) { active_s = this; }
    ~SocketFaults() { active_s = nullptr; }

    SocketFaults(SocketFaults const&) = delete;
    SocketFaults& operator=(SocketFaults const&) = delete;

    /// The descriptor that faults apply to and calls are counted on (kAnyFd: every descriptor).
    void watch(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
    }

    void add(IoCall call, Fault fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_[index(call)].push_back(fault);
    }

    /// Calls of this kind made on the watched descriptor, faulted or not.
    std::size_t calls(IoCall call) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[index(call)];
    }

    std::size_t faultsLeft() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (auto const& q : script_) {
            n += q.size();
        }
        return n;
    }

private:
    static constexpr std::size_t kCalls = 7;
    static std::size_t index(IoCall call) { return static_cast<std::size_t>(call); }

    static comm::inet::SocketCalls fakes() {
        comm::inet::SocketCalls t = comm::inet::socketCalls();
        t.sendmmsg = &fakeSendmmsg;
        t.sendmsg = &fakeSendmsg;
        t.sendto = &fakeSendto;
        t.send = &fakeSend;
        t.recvfrom = &fakeRecvfrom;
        t.recv = &fakeRecv;
        t.recvmmsg = &fakeRecvmmsg;
        return t;
    }

    static comm::inet::SocketCalls const& next() { return active_s->guard_.saved(); }

    static std::optional<Fault> take(IoCall call, int fd) {
        SocketFaults& self = *active_s;
        std::lock_guard<std::mutex> lock(self.mutex_);
        if (self.fd_ != kAnyFd && self.fd_ != fd) {
            return std::nullopt;
        }
        ++self.calls_[index(call)];
        auto& q = self.script_[index(call)];
        if (q.empty()) {
            return std::nullopt;
        }
        Fault const f = q.front();
        q.pop_front();
        return f;
    }

    static int failWith(int err) {
        errno = err;
        return -1;
    }

    static std::size_t totalBytes(iovec const* v, std::size_t n) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            total += v[i].iov_len;
        }
        return total;
    }

    static int fakeSendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
        std::optional<Fault> const f = take(IoCall::kSendmmsg, fd);
        if (f && f->kind == Fault::Kind::kError) {
            return failWith(f->err);
        }
        if (f && f->kind == Fault::Kind::kDrop) {
            for (unsigned i = 0; i < count; ++i) {
                messages[i].msg_len =
                    static_cast<unsigned>(totalBytes(messages[i].msg_hdr.msg_iov, messages[i].msg_hdr.msg_iovlen));
            }
            return static_cast<int>(count);
        }
        if (f) {
            count = static_cast<unsigned>(std::min<std::size_t>(count, f->limit));
        }
        return next().sendmmsg(fd, messages, count, flags);
    }

    static ssize_t fakeSendmsg(int fd, msghdr const* message, int flags) {
        std::optional<Fault> const f = take(IoCall::kSendmsg, fd);
        if (f && f->kind == Fault::Kind::kError) {
            return failWith(f->err);
        }
        if (f && f->kind == Fault::Kind::kDrop) {
            return static_cast<ssize_t>(totalBytes(message->msg_iov, message->msg_iovlen));
        }
        if (!f) {
            return next().sendmsg(fd, message, flags);
        }
        std::vector<iovec> cut;
        std::size_t left = f->limit;
        for (std::size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
            std::size_t const n = std::min(left, message->msg_iov[i].iov_len);
            cut.push_back(iovec{message->msg_iov[i].iov_base, n});
            left -= n;
        }
        msghdr shorter = *message;
        shorter.msg_iov = cut.data();
        shorter.msg_iovlen = cut.size();
        return next().sendmsg(fd, &shorter, flags);
    }

    static ssize_t fakeSendto(int fd, void const* bytes, std::size_t length, int flags, sockaddr const* to,
                              socklen_t toLen) {
        std::optional<Fault> const f = take(IoCall::kSendto, fd);
        if (f && f->kind == Fault::Kind::kError) {
            return failWith(f->err);
        }
        if (f && f->kind == Fault::Kind::kDrop) {
            return static_cast<ssize_t>(length);
        }
        return next().sendto(fd, bytes, f ? std::min(length, f->limit) : length, flags, to, toLen);
    }

    static ssize_t fakeSend(int fd, void const* bytes, std::size_t length, int flags) {
        std::optional<Fault> const f = take(IoCall::kSend, fd);
        if (f && f->kind == Fault::Kind::kError) {
            return failWith(f->err);
        }
        if (f && f->kind == Fault::Kind::kDrop) {
            return static_cast<ssize_t>(length);
        }
        return next().send(fd, bytes, f ? std::min(length, f->limit) : length, flags);
    }

    // The error and drop faults of a receive: what the call returns at once, or nothing when it goes on
    // (after a drop has read one datagram, or what a stream holds up to 64 KiB, and thrown it away).
    static std::optional<ssize_t> receiveFault(std::optional<Fault> const& f, int fd, int flags) {
        if (f && f->kind == Fault::Kind::kError) {
            return failWith(f->err);
        }
        if (f && f->kind == Fault::Kind::kDrop) {
            std::vector<char> lost(64 * 1024);
            if (next().recvfrom(fd, lost.data(), lost.size(), flags, nullptr, nullptr) < 0) {
                return -1;
            }
        }
        return std::nullopt;
    }

    static ssize_t fakeRecvfrom(int fd, void* bytes, std::size_t length, int flags, sockaddr* from,
                                socklen_t* fromLen) {
        std::optional<Fault> const f = take(IoCall::kRecvfrom, fd);
        if (std::optional<ssize_t> const done = receiveFault(f, fd, flags)) {
            return *done;
        }
        bool const cut = f && f->kind == Fault::Kind::kCut;
        return next().recvfrom(fd, bytes, cut ? std::min(length, f->limit) : length, flags, from, fromLen);
    }

    static ssize_t fakeRecv(int fd, void* bytes, std::size_t length, int flags) {
        std::optional<Fault> const f = take(IoCall::kRecv, fd);
        if (std::optional<ssize_t> const done = receiveFault(f, fd, flags)) {
            return *done;
        }
        bool const cut = f && f->kind == Fault::Kind::kCut;
        return next().recv(fd, bytes, cut ? std::min(length, f->limit) : length, flags);
    }

    static int fakeRecvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
        std::optional<Fault> const f = take(IoCall::kRecvmmsg, fd);
        if (std::optional<ssize_t> const done = receiveFault(f, fd, flags)) {
            return static_cast<int>(*done);
        }
        if (!f || f->kind != Fault::Kind::kCut) {
            return next().recvmmsg(fd, messages, count, flags, timeout);
        }
        // Each datagram read into at most limit bytes of its first buffer.
        std::vector<iovec> cut(count);
        std::vector<mmsghdr> shorter(messages, messages + count);
        for (unsigned i = 0; i < count; ++i) {
            cut[i] = iovec{messages[i].msg_hdr.msg_iov[0].iov_base,
                           std::min(f->limit, messages[i].msg_hdr.msg_iov[0].iov_len)};
            shorter[i].msg_hdr.msg_iov = &cut[i];
            shorter[i].msg_hdr.msg_iovlen = 1;
        }
        int const n = next().recvmmsg(fd, shorter.data(), count, flags, timeout);
        for (int i = 0; i < n; ++i) {
            messages[i].msg_len = shorter[i].msg_len;
            messages[i].msg_hdr.msg_flags = shorter[i].msg_hdr.msg_flags;
        }
        return n;
    }

    static inline SocketFaults* active_s = nullptr; // set and cleared on the main thread, like the table

    comm::inet::ScopedSocketCalls guard_;
    mutable std::mutex mutex_;
    int fd_;
    std::array<std::deque<Fault>, kCalls> script_;
    std::array<std::size_t, kCalls> calls_{};
};

} // namespace korvu::test::inet
