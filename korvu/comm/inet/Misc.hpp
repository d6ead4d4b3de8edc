// comm::inet helpers for engine and session set-up: resolving an `ifaceAddr` setting ("a.b.c.d" or
// "a.b.c.d/bits") to a local IPv4 interface address, and naming the peer of a connected socket.
// Any thread; both are called while engines and sessions are built, never per message.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "korvu/Exception.hpp"
#include "korvu/comm/inet/Ipv4Text.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"

namespace korvu::comm::inet {

/// The dotted-quad address of the first local IPv4 interface, in getifaddrs order, whose first `bits`
/// address bits equal those of the address in `ipMask`. Without "/bits" the whole address must match;
/// a prefix length that is no number reads as 0, one above 32 as 32 and one below 0 as 0; prefix 0
/// matches any interface. Exactly "0.0.0.0/0" skips loopback interfaces. An address that is no dotted quad
/// (parseIpv4: "1.2.3.4 junk", "127.1", "0x7f.0.0.1") resolves to nothing, whatever the prefix.
inline std::string getLocalIpMatchMask(std::string const& ipMask) {
    std::string::size_type const slash = ipMask.find('/');
    std::string const addrText = ipMask.substr(0, slash);
    long bits = 32;
    if (slash != std::string::npos) {
        bits = std::strtol(ipMask.c_str() + slash + 1, nullptr, 10);
        bits = bits < 0 ? 0 : (bits > 32 ? 32 : bits);
    }
    in_addr want{};
    if (parseIpv4(addrText, want) != 0) {
        KORVU_THROW(std::runtime_error, ipMask << " does not resolve locally");
    }
    in_addr_t const mask = bits == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - bits));
    bool const skipLoopback = ipMask == "0.0.0.0/0";

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, " getifaddrs failed ");
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> const owner(list, freeifaddrs);
    for (ifaddrs const* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char host[NI_MAXHOST];
        if (getnameinfo(ifa->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
            KORVU_THROW(std::runtime_error, " getnameinfo failed ");
        }
        in_addr have{};
        if (parseIpv4(host, have) != 0) {
            continue;
        }
        if ((have.s_addr & mask) != (want.s_addr & mask)) {
            continue;
        }
        if (skipLoopback && (ifa->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        return host;
    }
    KORVU_THROW(std::runtime_error, ipMask << " does not resolve locally");
}

/// The peer of a connected IPv4 socket: dotted-quad address and host-order port. A socket without a peer
/// throws "invalid socket errno="; a peer that is not IPv4 throws "no ip addr errno=" (EAFNOSUPPORT).
inline std::pair<std::string, std::uint16_t> getPeerIpPort(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (socketCalls().getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "invalid socket ");
    }
    if (peer.ss_family != AF_INET) {
        errno = EAFNOSUPPORT;
        KORVU_THROW_ERRNO(std::runtime_error, "no ip addr ");
    }
    sockaddr_in const* const in = reinterpret_cast<sockaddr_in const*>(&peer);
    char buf[16];
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) {
        KORVU_THROW_ERRNO(std::runtime_error, "no ip addr ");
    }
    return {buf, ntohs(in->sin_port)};
}

} // namespace korvu::comm::inet
