// Strict values for the tools' command lines. Unsigned<T> is an option type that refuses a sign and anything
// out of T's range (the option parser's own conversion would wrap "-1" into T's largest value), and
// checkKeyOption holds an option made from a configuration key to its default's kind, so that a value the
// engine could not convert is refused instead of falling through to the default. The drivers use them on
// the main thread while they parse.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/utils/RunChecks.hpp"

namespace korvu::app::utils {

/// An unsigned option value of type T, read strictly.
template <typename T>
struct Unsigned {
    T value{};
};

/// The option parser's hook for Unsigned<T> (found by argument-dependent lookup).
template <typename T>
void validate(boost::any& v, std::vector<std::string> const& values, Unsigned<T>*, int) {
    boost::program_options::validators::check_first_occurrence(v);
    std::string const& text = boost::program_options::validators::get_single_string(values);
    Unsigned<T> out;
    if (!config_detail::ConfigValue<T>::convert(text, out.value)) {
        throw boost::program_options::invalid_option_value(text);
    }
    v = out;
}

/// The range a program gives for a configuration key whose engine reads it as a narrower number than its
/// default's kind tells (a port, a power of two, an int).
struct KeyRange {
    char const* key;
    std::int64_t min;
    std::uint64_t max;
};

namespace optionvalues_detail {

inline bool isNumberIn(std::string const& text, std::int64_t min, std::uint64_t max) {
    if (min >= 0) {
        unsigned long long v = 0;
        return config_detail::ConfigValue<unsigned long long>::convert(text, v) &&
               v >= static_cast<unsigned long long>(min) && v <= max;
    }
    long long v = 0;
    return config_detail::ConfigValue<long long>::convert(text, v) && v >= min &&
           (v < 0 || static_cast<unsigned long long>(v) <= max);
}

inline bool isBool(std::string const& text) {
    bool b = false;
    return config_detail::ConfigValue<bool>::convert(text, b);
}

} // namespace optionvalues_detail

/// Refuses `value` for the option made from configuration key `key` unless it is of the kind its default
/// `defaultText` has, or in the key's range when `ranges` names one. A default without a sign that converts
/// as a number takes any unsigned 64-bit number, one with a sign any signed 64-bit number; true and false
/// take a boolean (true, false, 1 or 0); any other default takes any text. Throws BadRun naming the option.
inline void checkKeyOption(std::string const& key, std::string const& defaultText, std::string const& value,
                           std::span<KeyRange const> ranges = {}) {
    using optionvalues_detail::isNumberIn;
    std::int64_t min = 0;
    std::uint64_t max = 0;
    bool number = false;
    for (KeyRange const& r : ranges) {
        if (key == r.key) {
            min = r.min;
            max = r.max;
            number = true;
        }
    }
    if (!number && isNumberIn(defaultText, 0, std::numeric_limits<std::uint64_t>::max())) {
        max = std::numeric_limits<std::uint64_t>::max();
        number = true;
    } else if (!number && isNumberIn(defaultText, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max())) {
        min = std::numeric_limits<std::int64_t>::min();
        max = std::numeric_limits<std::int64_t>::max();
        number = true;
    }
    if (number) {
        if (!isNumberIn(value, min, max)) {
            throw BadRun("--" + key + " " + value + ": takes a number from " + std::to_string(min) + " to " +
                         std::to_string(max));
        }
    } else if (optionvalues_detail::isBool(defaultText) && !optionvalues_detail::isBool(value)) {
        throw BadRun("--" + key + " " + value + ": takes true, false, 1 or 0");
    }
}

} // namespace korvu::app::utils
