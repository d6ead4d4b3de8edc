// utils::writeTerminalText and logText: received bytes written as text that cannot steer the terminal showing it
// (no escape sequences, no retitling or clearing): what is not plain text comes out as \xhh. The console prints
// message text through the first; every log line that carries text read off a socket or a frame writes it through
// the second, which escapes newline and tab too, so that no peer can start a line of its own. Pure functions, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvu::app::utils {

/// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when there is none.
inline std::size_t utf8Length(std::uint8_t const* p, std::size_t n) noexcept {
    std::uint8_t const c = p[0];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF; // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        hi = c == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    }
    if (len == 0 || len > n || p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (std::size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return len;
}

namespace terminaltext_detail {

inline void write(std::ostream& out, std::uint8_t const* bytes, std::size_t n, bool keepLineBreaks) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&](std::uint8_t b) {
        char const e[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
        out.write(e, 4);
    };
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t const c = bytes[i];
        if ((c >= 0x20 && c < 0x7F) || (keepLineBreaks && (c == '\n' || c == '\t'))) {
            out.put(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t const len = c >= 0x80 ? utf8Length(bytes + i, n - i) : 0;
        if (len == 0 || (c == 0xC2 && bytes[i + 1] < 0xA0)) {
            for (std::size_t k = 0; k < (len ? len : 1); ++k) {
                escape(bytes[i + k]);
            }
            i += len ? len : 1;
            continue;
        }
        out.write(reinterpret_cast<char const*>(bytes + i), static_cast<std::streamsize>(len));
        i += len;
    }
}

} // namespace terminaltext_detail

/// Writes received bytes as text that cannot steer a terminal: newline, tab, printable ASCII and well-formed
/// UTF-8 go out as they are; any other byte, and the UTF-8 form of a C1 control (U+0080 to U+009F), as \xhh.
inline void writeTerminalText(std::ostream& out, std::uint8_t const* bytes, std::size_t n) {
    terminaltext_detail::write(out, bytes, n, true);
}

/// Received text on its way into a log line, written by `out << logText(text)`: as writeTerminalText, and a
/// newline or tab as \xhh too.
struct LogText {
    std::string_view text;
};

inline LogText logText(std::string_view text) noexcept {
    return LogText{text};
}

inline std::ostream& operator<<(std::ostream& out, LogText shown) {
    terminaltext_detail::write(out, reinterpret_cast<std::uint8_t const*>(shown.text.data()), shown.text.size(), false);
    return out;
}

} // namespace korvu::app::utils
