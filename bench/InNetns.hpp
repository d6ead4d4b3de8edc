// For the benchmarks' peers that run both ends in one process across two network namespaces: opens a socket
// (any call that returns a descriptor) inside a named namespace ("ip netns add" NAME) and comes back to the
// caller's. A socket stays in the namespace it was made in, whichever thread uses it later. Main thread only,
// before the workers start.
#pragma once

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "korvu/Exception.hpp"

namespace korvu::bench {

namespace innetns_detail {

inline void enter(int fd, std::string const& what) {
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "cannot enter network namespace " << what << " ");
    }
}

} // namespace innetns_detail

/// open() run in namespace `name` (empty: here); throws when the namespace cannot be entered or left.
template <typename Open>
int inNetns(std::string const& name, Open open) {
    if (name.empty()) {
        return open();
    }
    int const home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int const there = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    try {
        innetns_detail::enter(there, name);
    } catch (...) {
        ::close(home);
        ::close(there);
        throw;
    }
    ::close(there);
    int fd = -1;
    try {
        fd = open();
    } catch (...) {
        innetns_detail::enter(home, "of the process");
        ::close(home);
        throw;
    }
    innetns_detail::enter(home, "of the process");
    ::close(home);
    return fd;
}

} // namespace korvu::bench
