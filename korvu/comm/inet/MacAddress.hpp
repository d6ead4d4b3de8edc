// comm::inet::MacAddress: a 6-byte Ethernet address, its text form ("00:1b:21:0a:4c:5e") and the look-up
// of a local interface's own address among getifaddrs' AF_PACKET entries. Used when the netmap transports
// build their frames, at construction; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

namespace korvu::comm::inet {

using MacAddress = std::array<std::uint8_t, 6>;

namespace macaddress_detail {

inline int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace macaddress_detail

/// Six hexadecimal bytes of one or two digits each, separated by ':', nothing else (no blank, no sign).
/// False, with out untouched, for any other text.
inline bool parseMacAddress(std::string_view text, MacAddress& out) noexcept {
    MacAddress mac{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i != 0) {
            if (at == text.size() || text[at] != ':') {
                return false;
            }
            ++at;
        }
        int value = 0;
        std::size_t digits = 0;
        for (int d; digits < 2 && at < text.size() && (d = macaddress_detail::hexDigit(text[at])) >= 0; ++at) {
            value = value * 16 + d;
            ++digits;
        }
        if (digits == 0) {
            return false;
        }
        mac[i] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) {
        return false;
    }
    out = mac;
    return true;
}

/// "aa:bb:cc:dd:ee:ff", lower case.
inline std::string toText(MacAddress const& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

enum class MacLookup : std::uint8_t {
    kFound,
    kGetifaddrsFailed, // errno tells why
    kNoInterface,      // no AF_PACKET entry of that name
};

/// The link-layer address of the interface named exactly `name`: the first AF_PACKET entry of getifaddrs
/// with an address and that whole name.
inline MacLookup interfaceMacAddress(std::string const& name, MacAddress& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return MacLookup::kGetifaddrsFailed;
    }
    MacLookup result = MacLookup::kNoInterface;
    for (ifaddrs const* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET && a->ifa_name != nullptr &&
            name == a->ifa_name) {
            sockaddr_ll link{};
            std::memcpy(&link, a->ifa_addr, sizeof link);
            std::memcpy(out.data(), link.sll_addr, out.size());
            result = MacLookup::kFound;
            break;
        }
    }
    freeifaddrs(list);
    return result;
}

} // namespace korvu::comm::inet
