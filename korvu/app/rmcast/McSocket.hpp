// rmcast::McSocket: the IPv4 datagram socket of one side of an rmcast engine, opened with the local interface that
// `ifaceAddr` resolves to; the side sets it up for sending or for joining the group (comm/inet/Multicast.hpp) and
// registers it with the process's poller. Built on the thread that creates the engine; afterwards only the
// engine's own thread touches it.
#pragma once

#include <stdexcept>
#include <string>

#include <netinet/in.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"

namespace korvu::app::rmcast {

class McSocket : public utils::EpollFd {
public:
    /// Throws std::runtime_error when no socket opens or `ifaceAddr` resolves to no local address.
    explicit McSocket(config_detail::Config const& cfg) : ifaceAddr_(cfg.getExt<std::string>("ifaceAddr")) {
        if (comm::inet::openUdp(fd) != 0) {
            KORVU_THROW(std::runtime_error, "failed to create socket");
        }
        if (comm::inet::parseIpv4(comm::inet::getLocalIpMatchMask(ifaceAddr_), iface_) != 0) {
            interfaceRefused();
        }
    }

    /// The address of the interface `ifaceAddr` resolved to.
    in_addr iface() const noexcept { return iface_; }

    /// The interface could not be set on the socket.
    [[noreturn]] void interfaceRefused() const {
        KORVU_THROW(std::runtime_error, "failed to set ifaceAddr " << ifaceAddr_);
    }

private:
    std::string ifaceAddr_;
    in_addr iface_{};
};

/// The IPv4 address under `key` (dotted quad); throws std::runtime_error naming the key and the text otherwise.
inline in_addr configuredIpv4(config_detail::Config const& cfg, char const* key) {
    std::string const text = cfg.getExt<std::string>(key);
    in_addr a{};
    if (comm::inet::parseIpv4(text, a) != 0) {
        KORVU_THROW(std::runtime_error, key << "=" << text << " is no IPv4 address");
    }
    return a;
}

} // namespace korvu::app::rmcast
