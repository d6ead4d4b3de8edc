// tcpcast::EpollFd: a non-blocking TCP socket bound to the configured interface (`ifaceAddr`, `tcpPort`):
// the send engine's listening socket, and the connecting socket of a receive session. Built where the engine
// or session is built; afterwards only the owning engine's thread uses it.
#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/utils/EpollTask.hpp"

namespace korvu::app::tcpcast {

class EpollFd : public utils::EpollFd {
public:
    /// socket, O_NONBLOCK, SO_REUSEADDR (a failure is only logged), bind, getsockname. Throws
    /// std::runtime_error with the failed call's errno; the descriptor is closed then.
    explicit EpollFd(config_detail::Config const& cfg);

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
