// The address values of a frame template as read from a configuration: a dotted-quad IPv4 text and a MAC
// text, each refused with the key and its value when it does not parse (never sent as some other address).
// Used by the netmap send sides at construction; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <netinet/in.h>

#include "korvu/comm/inet/Ipv4Text.hpp"
#include "korvu/comm/inet/MacAddress.hpp"

namespace korvu::app::engine {

/// Four decimal numbers 0-255 separated by '.', in network byte order; throws std::out_of_range
/// "<key>=<text> is not a dotted-quad IPv4 address" and `trailer` (KORVU_TRAILER of the caller).
inline std::uint32_t configuredIpv4(char const* key, std::string const& text, char const* trailer) {
    in_addr addr{};
    if (comm::inet::parseIpv4(text, addr) != 0) {
        throw std::out_of_range(std::string(key) + "=" + text + " is not a dotted-quad IPv4 address" + trailer);
    }
    return addr.s_addr;
}

/// Six ':'-separated hexadecimal bytes; throws std::out_of_range "<key>=<text> is not a MAC address"
/// and `trailer`.
inline comm::inet::MacAddress configuredMac(char const* key, std::string const& text, char const* trailer) {
    comm::inet::MacAddress mac{};
    if (!comm::inet::parseMacAddress(text, mac)) {
        throw std::out_of_range(std::string(key) + "=" + text + " is not a MAC address" + trailer);
    }
    return mac;
}

} // namespace korvu::app::engine
