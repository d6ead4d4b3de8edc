// libFuzzer target of Config from JSON text: every input is a section path, a JSON document and, chained behind
// it, either a transport's default document or a second fuzzed one, then lookups of every kind by paths from the
// input and from the defaults. What must hold, beyond no crash and no hang: building throws only the JSON reader's
// error or the missing section's bad path; a lookup gives a value or throws only the bad-path or bad-data error
// (or an endpoint list's "incorrect address " error); a value found converts back to what the layer held; the key
// listing names each key once. scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/comm/inet/Endpoint.hpp"

#include "tests/FuzzSupport.hpp"

namespace {

namespace pt = boost::property_tree;
using korvu::app::config_detail::Config;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;

/// A Config, or nothing when the text is refused as it may be.
std::optional<Config> build(std::string const& json, std::string const& section) {
    try {
        return Config(json.c_str(), section.empty() ? nullptr : section.c_str());
    } catch (pt::json_parser_error const&) {
        return std::nullopt;
    } catch (pt::ptree_bad_path const&) {
        return std::nullopt;
    }
}

/// One lookup; only the documented errors may leave it.
template <typename F>
void lookup(F&& f) {
    try {
        f();
    } catch (pt::ptree_bad_path const&) {
    } catch (pt::ptree_bad_data const&) {
    }
}

template <typename T>
void number(Config const& c, std::string const& path) {
    lookup([&] {
        T const v = c.getExt<T>(path);
        // What was found converts: its text, read again, gives the same value.
        T again{};
        require(korvu::app::config_detail::ConfigValue<T>::convert(std::to_string(v), again) && again == v);
    });
}

void every(Config const& c, std::string const& path) {
    lookup([&] { (void)c.getExt<std::string>(path); });
    lookup([&] { (void)c.getExt<bool>(path); });
    number<int>(c, path);
    number<short>(c, path);
    number<unsigned short>(c, path);
    number<unsigned int>(c, path);
    number<unsigned long>(c, path);
    number<long long>(c, path);
    lookup([&] { (void)c.getTypeTagSet(path); });
    lookup([&] {
        try {
            (void)c.getList(path);
        } catch (pt::ptree_error const&) {
            throw; // the lookup's own
        } catch (std::runtime_error const& e) {
            require(std::string(e.what()).rfind("incorrect address ", 0) == 0);
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static korvu::test::fuzz::QuietLogger const logger; // a value passed over is named in a warning
    Input in(data, size);
    std::uint8_t const how = in.byte();
    std::string const section = in.text(in.byte() % 16);
    std::string const json = in.text(in.u16());
    std::optional<Config> cfg = build(json, section);
    if (!cfg) {
        return 0;
    }
    std::optional<Config> chained;
    switch (how % 3) {
    case 0:
        chained = build(korvu::app::tcpcast::kDefaultConfig, (how & 4) ? "tx" : "rx");
        break;
    case 1:
        chained = build(korvu::app::rmcast::kDefaultConfig, "");
        break;
    default:
        chained = build(in.text(in.u16()), "");
        break;
    }
    if (chained) {
        cfg->setDefaultUserConfig(*chained);
    }
    Config const copy(*cfg);
    std::set<std::string> seen;
    for (auto const& [key, value] : copy.content({})) {
        require(seen.insert(key).second);
        every(copy, key);
    }
    while (!in.empty()) {
        every(copy, in.text(in.byte() % 70));
    }
    return 0;
}
