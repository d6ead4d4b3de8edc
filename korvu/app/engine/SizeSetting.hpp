// engine::sizeSetting, ringPowerSetting and readBufferSetting: read the keys that size what an engine allocates or
// hands to the system (a ring's power of two, a read buffer, a socket buffer, netmap's ring and slot counts). The
// Config takes the default in place of a value that does not convert, so a number beyond the key's type (a sign on
// a count, more than it holds) would pass unseen, and a power past what a ring can hold would end in a text that
// names no key: both are refused here, naming the key. A word falls through to the default as for every key,
// named in the Config's warning. Any thread; read while an engine is built.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/pattern/LockFreeBufferMisc.hpp"

namespace korvu::app::engine {

/// A value of a size key that no engine can work with; the text names the key and its value first.
class RefusedSetting : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

namespace sizesetting_detail {

/// Whether the text is a decimal number, signed or not, between blanks: a number, however large.
inline bool isNumber(std::string const& text) {
    std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i != std::string::npos && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    std::size_t const digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    return i > digits && text.find_first_not_of(" \t\r\n", i) == std::string::npos;
}

} // namespace sizesetting_detail

/// The key's value as T. Throws RefusedSetting "<key>=<text> is outside <min>..<max>" for a number T does not
/// hold, and the Config's errors.
template <typename T>
T sizeSetting(config_detail::Config const& cfg, char const* key) {
    std::string const text = cfg.getExt<std::string>(key);
    T value{};
    if (config_detail::ConfigValue<T>::convert(text, value)) {
        return value;
    }
    if (sizesetting_detail::isNumber(text)) {
        std::size_t const first = text.find_first_not_of(" \t\r\n");
        std::string const number = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
        KORVU_THROW(RefusedSetting, key << "=" << number << " is outside " << +std::numeric_limits<T>::min() << ".."
                                        << +std::numeric_limits<T>::max());
    }
    return cfg.getExt<T>(key);
}

/// The power of two `key` gives a ring of values of `valueSize` bytes (0 is the key's own meaning, often "sized
/// automatically"). A power no ring of such values can have is refused as the ring would refuse it, the key and
/// its value in front: RefusedSetting "<key>=<power>: failed to allocated space at ...". Throws what
/// sizeSetting throws, and the Config's errors.
inline std::uint16_t ringPowerSetting(config_detail::Config const& cfg, char const* key, std::uint64_t valueSize) {
    std::uint64_t const power = sizeSetting<std::uint64_t>(cfg, key);
    try {
        pattern::lf_misc::checkShape(pattern::lf_misc::slotShiftFor(valueSize),
                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(power, 64)));
    } catch (pattern::lf_misc::NoSpace const& e) {
        throw RefusedSetting(std::string(key) + "=" + std::to_string(power) + ": " + e.what());
    }
    return static_cast<std::uint16_t>(power); // at most 32 here
}

/// The most bytes one session's read buffer may take: a buffer beyond this is a mistake, not a setting.
inline constexpr std::uint64_t kMostReadBufferBytes = std::uint64_t(1) << 32;

/// maxTcpReadBytes, the read buffer of each session. Throws RefusedSetting "maxTcpReadBytes=<n> is outside
/// <least>..<kMostReadBufferBytes>", and the Config's errors.
inline std::uint64_t readBufferSetting(config_detail::Config const& cfg, std::uint64_t least) {
    std::uint64_t const bytes = sizeSetting<std::uint64_t>(cfg, "maxTcpReadBytes");
    if (bytes < least || bytes > kMostReadBufferBytes) {
        KORVU_THROW(RefusedSetting,
                    "maxTcpReadBytes=" << bytes << " is outside " << least << ".." << kMostReadBufferBytes);
    }
    return bytes;
}

} // namespace korvu::app::engine
