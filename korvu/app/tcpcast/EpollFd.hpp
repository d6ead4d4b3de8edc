// tcpcast::EpollFd: a non-blocking TCP socket bound to the configured interface (`ifaceAddr`, `tcpPort`):
// the send engine's listening socket, and the connecting socket of a receive session. checkErr is what
// an owner does with the error of a failed accept, recv or sendmsg. Built where the engine or session is
// built; afterwards only the owning engine's thread uses it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/utils/EpollTask.hpp"

namespace korvu::app::tcpcast {

/// After a failed accept, recv or sendmsg with error `err`: the descriptor waits for its next edge; true
/// when it merely would block, otherwise it is unregistered and, if that worked, closed and set to -1.
inline bool checkErr(utils::EpollFd& efd, int err) noexcept {
    efd.markBlocked();
    if (err == EAGAIN || err == EWOULDBLOCK) {
        return true;
    }
    efd.closeBroken();
    return false;
}

/// Registers the socket with the process's poller for `events` (EPOLLET with EPOLLIN or EPOLLOUT); throws
/// std::runtime_error when there is no poller or epoll refuses.
void registerWithPoller(utils::EpollFd& efd, unsigned events);

class EpollFd : public utils::EpollFd {
public:
    /// socket, O_NONBLOCK, SO_REUSEADDR (a failure is only logged), bind, getsockname. Throws
    /// std::runtime_error with the failed call's errno; the descriptor is closed then.
    explicit EpollFd(config_detail::Config const& cfg);

    bool checkErr(int err) noexcept { return tcpcast::checkErr(*this, err); }

    sockaddr_in const& localAddress() const noexcept { return local_; }
    /// The bound address as dotted text, and the bound port in host order (the system's pick for 0).
    std::string const& ip() const noexcept { return ip_; }
    std::uint16_t port() const noexcept { return port_; }

private:
    sockaddr_in local_{};
    std::string ip_;
    std::uint16_t port_ = 0;
};

} // namespace korvu::app::tcpcast
