// tcpcast::EmuProxyRequest: the body of the request (type tag 206, topic "__tcpcastad") a receive engine
// sends each advertisement relay to name the UDP address its advert listener takes adverts on; packed
// with udpcast::packMessage into a 36-byte record. A plain layout; built once by the receive engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <netinet/in.h>

#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"

namespace korvu::app::tcpcast {

struct EmuProxyRequest {
    static constexpr std::uint16_t typeTag = 206;

    std::uint16_t family = AF_INET; // host byte order
    std::uint16_t port = 0;         // network byte order
    std::uint32_t address = 0;      // network byte order
    std::uint8_t zero[8] = {};

    /// The request for a listener on `address` (network order) and `port` (host order).
    static EmuProxyRequest forListener(in_addr address, std::uint16_t port) noexcept {
        EmuProxyRequest r;
        r.port = htons(port);
        r.address = address.s_addr;
        return r;
    }
};

static_assert(std::is_trivially_copyable_v<EmuProxyRequest> && sizeof(EmuProxyRequest) == 16 &&
                  sizeof(EmuProxyRequest) == sizeof(sockaddr_in),
              "an IPv4 socket address");
static_assert(offsetof(EmuProxyRequest, port) == 2 && offsetof(EmuProxyRequest, address) == 4 &&
                  offsetof(EmuProxyRequest, zero) == 8,
              "the request's field positions");

inline constexpr std::size_t kEmuProxyRequestBytes =
    engine::TopicRecord::size(sizeof(kAdvertTopic) - 1, sizeof(EmuProxyRequest));
static_assert(kEmuProxyRequestBytes == 36, "one relay request record");

} // namespace korvu::app::tcpcast
