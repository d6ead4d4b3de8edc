// Test support: OptionFaults makes the socket seam's setsockopt, bind or socket fail with a chosen errno for one
// option (level and name) or for every bind, for its lifetime, and counts the setsockopt calls made per option.
// Every other call goes to the calls in force before. Main thread, while no engine thread runs.
#pragma once

#include <cerrno>
#include <map>
#include <utility>

#include <sys/socket.h>

#include "korvu/comm/inet/SocketCalls.hpp"

namespace korvu::test::inet {

class OptionFaults {
public:
    OptionFaults() : guard_(fakes()) { active_s = this; }
    ~OptionFaults() { active_s = nullptr; }

    OptionFaults(OptionFaults const&) = delete;
    OptionFaults& operator=(OptionFaults const&) = delete;

    /// setsockopt of (level, name) fails with err.
    void failOption(int level, int name, int err) { options_[{level, name}] = err; }
    /// bind fails with err.
    void failBind(int err) { bindErr_ = err; }
    /// setsockopt calls of (level, name), failed or not.
    int calls(int level, int name) const {
        auto const it = calls_.find({level, name});
        return it == calls_.end() ? 0 : it->second;
    }

private:
    static comm::inet::SocketCalls fakes() {
        comm::inet::SocketCalls t = comm::inet::socketCalls();
        t.setsockopt = &fakeSetsockopt;
        t.bind = &fakeBind;
        return t;
    }

    static int fakeSetsockopt(int fd, int level, int name, void const* value, socklen_t length) {
        OptionFaults& self = *active_s;
        ++self.calls_[{level, name}];
        auto const it = self.options_.find({level, name});
        if (it != self.options_.end()) {
            errno = it->second;
            return -1;
        }
        return self.guard_.saved().setsockopt(fd, level, name, value, length);
    }

    static int fakeBind(int fd, sockaddr const* address, socklen_t length) {
        OptionFaults& self = *active_s;
        if (self.bindErr_ != 0) {
            errno = self.bindErr_;
            return -1;
        }
        return self.guard_.saved().bind(fd, address, length);
    }

    comm::inet::ScopedSocketCalls guard_;
    std::map<std::pair<int, int>, int> options_;
    std::map<std::pair<int, int>, int> calls_;
    int bindErr_ = 0;
    static inline OptionFaults* active_s = nullptr;
};

} // namespace korvu::test::inet
