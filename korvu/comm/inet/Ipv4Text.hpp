// comm::inet::parseIpv4 and parseIpv4Field: the one reading of a dotted-quad IPv4 text, for configured addresses
// and for the addresses received bytes name (an advert's ip field). Strict where inet_aton is lenient: four
// decimal fields 0..255 separated by '.', no sign, no leading zero but in "0" itself, no white space and nothing
// after; inet_aton's other forms (hex, octal, fewer parts, trailing text) are no address. Pure functions, any
// thread; each answers 0 or EINVAL (errno also holds it on failure) and never throws or logs.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace korvu::comm::inet {

/// `text` as four dotted decimal fields into `out` (network order): 0, or EINVAL when it is no such text, and
/// `out` is left as it was.
inline int parseIpv4(std::string_view text, in_addr& out) noexcept {
    std::uint32_t address = 0;
    std::size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        if (field != 0) {
            if (i == text.size() || text[i] != '.') {
                errno = EINVAL;
                return EINVAL;
            }
            ++i;
        }
        std::size_t const start = i;
        std::uint32_t value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        bool const leadingZero = i - start > 1 && text[start] == '0';
        if (i == start || leadingZero || value > 255) {
            errno = EINVAL;
            return EINVAL;
        }
        address = address << 8 | value;
    }
    if (i != text.size()) { // a fourth digit, a fifth field, white space, anything at all
        errno = EINVAL;
        return EINVAL;
    }
    out.s_addr = htonl(address);
    return 0;
}

/// The address text of a received fixed-size field of `size` bytes: a dotted quad followed only by NUL bytes up
/// to the field's end (a field filled to its end without a NUL has no room for a terminator, and a dotted quad
/// has at most 15 characters, so such a field is never one).
inline int parseIpv4Field(char const* field, std::size_t size, in_addr& out) noexcept {
    std::size_t length = 0;
    while (length < size && field[length] != '\0') {
        ++length;
    }
    for (std::size_t k = length; k < size; ++k) {
        if (field[k] != '\0') {
            errno = EINVAL;
            return EINVAL;
        }
    }
    return parseIpv4(std::string_view(field, length), out);
}

} // namespace korvu::comm::inet
