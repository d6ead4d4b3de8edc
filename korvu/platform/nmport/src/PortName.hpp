// Splits a port name into what nm_open needs: "netmap:IF", "netmap:IF-N", "vale<X>:<P>", "vale<X>:<P>-N".
// Pure text work, any thread.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <net/if.h>

#include "korvu/platform/nmport/Request.hpp"

namespace korvu::platform::nmport {

struct PortName {
    bool vale = false;
    std::string port; // nr_name: the interface, or "vale<X>:<P>"
    std::string sw;   // "vale<X>", for vale names
    int ring = -1;    // the ring pair of a "-N" name, -1 for all rings
};

namespace portname_detail {

inline bool wordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

/// Reads an optional "-N" at the end of `rest` into out.ring; false if anything else is left.
inline bool ringSuffix(std::string_view rest, PortName& out, std::string& error) {
    if (rest.empty()) {
        return true;
    }
    std::string_view const digits = rest.substr(1);
    bool ok = rest[0] == '-' && !digits.empty() && digits.size() <= 2;
    for (char const c : digits) {
        ok = ok && std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!ok) {
        error = "unsupported suffix '" + std::string(rest) + "' (only -N, a ring pair number)";
        return false;
    }
    out.ring = std::stoi(std::string(digits));
    return true;
}

inline bool parseNetmap(std::string_view rest, PortName& out, std::string& error) {
    std::size_t const end = rest.find_first_of("-*^{}/@:");
    std::string_view const ifname = rest.substr(0, end);
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
        error = "the interface name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
        return false;
    }
    out.port = std::string(ifname);
    return ringSuffix(end == std::string_view::npos ? std::string_view() : rest.substr(end), out, error);
}

inline bool parseVale(std::string_view name, PortName& out, std::string& error) {
    std::size_t const colon = name.find(':');
    std::size_t i = 4;
    while (i < colon && i < name.size() && wordChar(name[i])) {
        ++i;
    }
    std::size_t j = colon + 1;
    while (colon != std::string_view::npos && j < name.size() && wordChar(name[j])) {
        ++j;
    }
    if (colon == std::string_view::npos || i != colon || j == colon + 1) {
        error = "a software port is named vale<X>:<P> with letters, digits or _ in X and P";
        return false;
    }
    out.vale = true;
    out.sw = std::string(name.substr(0, colon));
    out.port = std::string(name.substr(0, j));
    if (out.port.size() >= kNameSize) {
        error = "the name is longer than " + std::to_string(kNameSize - 1) + " characters";
        return false;
    }
    return ringSuffix(name.substr(j), out, error);
}

} // namespace portname_detail

/// False with `error` saying why when the name is none of the four forms.
inline bool parsePortName(std::string_view name, PortName& out, std::string& error) {
    out = PortName{};
    if (name.substr(0, 7) == "netmap:") {
        return portname_detail::parseNetmap(name.substr(7), out, error);
    }
    if (name.substr(0, 4) == "vale") {
        return portname_detail::parseVale(name, out, error);
    }
    error = "not a port name of the form netmap:IF, netmap:IF-N or vale<X>:<P>";
    return false;
}

} // namespace korvu::platform::nmport
