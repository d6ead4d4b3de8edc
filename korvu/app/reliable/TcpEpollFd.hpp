// reliable::TcpEpollFd: a non-blocking IPv4 TCP socket bound to the backup interface (tcpIfaceAddr, or
// ifaceAddr where tcpIfaceAddr says "ifaceAddr") and tcpPort: the backup server's listening socket and each
// backup receive session's socket. Built on the engine's thread (or its creator's); used by that thread alone.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/StreamRead.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"

namespace korvu::app::reliable {

class TcpEpollFd : public utils::EpollFd {
public:
    /// Creates, configures and binds the socket. Throws std::runtime_error "failed to create socket, errno=",
    /// "fcntl failed errno=", "failed to bind, errno=", "getsockname failure, errno=", "failed to inet_ntop,
    /// errno=", or the address resolution's own error.
    explicit TcpEpollFd(config_detail::Config const& cfg) {
        if (comm::inet::openTcp(fd) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "failed to create socket, ");
        }
        if (comm::inet::setNonBlocking(fd, true) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "fcntl failed ");
        }
        std::string const address = comm::inet::getLocalIpMatchMask(interfaceSetting(cfg));
        in_addr a{};
        if (comm::inet::parseIpv4(address, a) != 0) {
            KORVU_THROW(std::runtime_error, "failed to bind, " << address << " is no IPv4 address");
        }
        if (comm::inet::bindTo(fd, a, cfg.getExt<std::uint16_t>("tcpPort")) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "failed to bind, ");
        }
        if (comm::inet::localName(fd, bound_) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "getsockname failure, ");
        }
        char text[INET_ADDRSTRLEN];
        if (comm::inet::formatIpv4(bound_.sin_addr, text) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "failed to inet_ntop, ");
        }
        ipText_ = text;
        port_ = ntohs(bound_.sin_port);
    }

    sockaddr_in const& boundAddress() const noexcept { return bound_; }
    std::string const& boundIp() const noexcept { return ipText_; }
    std::uint16_t boundPort() const noexcept { return port_; }

    /// This host's backup address (network order), resolved from the interface setting. Throws
    /// std::runtime_error when it resolves to no IPv4 address, and the resolution's own errors.
    static std::uint32_t ownAddress(config_detail::Config const& cfg) {
        std::string const resolved = comm::inet::getLocalIpMatchMask(interfaceSetting(cfg));
        in_addr a{};
        if (comm::inet::parseIpv4(resolved, a) != 0) {
            KORVU_THROW(std::runtime_error, "tcpIfaceAddr resolves to " << resolved << ", no IPv4 address");
        }
        return a.s_addr;
    }

    /// The interface setting the backup traffic uses.
    static std::string interfaceSetting(config_detail::Config const& cfg) {
        std::string const tcp = cfg.getExt<std::string>("tcpIfaceAddr");
        return tcp == "ifaceAddr" ? cfg.getExt<std::string>("ifaceAddr") : tcp;
    }

private:
    sockaddr_in bound_{};
    std::string ipText_;
    std::uint16_t port_ = 0;
};

} // namespace korvu::app::reliable
