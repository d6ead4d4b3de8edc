// engine::boundSetting: reads a key that bounds what peers may cost a server (its sessions, their subscription
// bytes). Such a bound is the user's to choose, and the Config would take the default in place of a value that does
// not convert: such a value is refused, naming the key, as is 0, which would take nobody. Any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"

namespace korvu::app::engine {

/// The key's value, a whole number of at least 1. Throws std::out_of_range "<key>=<text> is no whole number >= 1",
/// and the Config's errors.
inline std::uint64_t boundSetting(config_detail::Config const& cfg, char const* key) {
    std::string const text = cfg.getExt<std::string>(key);
    std::uint64_t value = 0;
    if (!config_detail::ConfigValue<std::uint64_t>::convert(text, value) || value == 0) {
        KORVU_THROW(std::out_of_range, key << "=" << text << " is no whole number >= 1");
    }
    return value;
}

} // namespace korvu::app::engine
