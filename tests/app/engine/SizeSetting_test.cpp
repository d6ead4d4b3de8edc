// The keys that size what an engine allocates: a number beyond the key's type, a power no ring can have and a read
// buffer beyond any session's are refused naming the key; a word falls through to the default, as for every key.
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

using korvu::app::config_detail::Config;
namespace engine = korvu::app::engine;

namespace {

/// The user's value for key k in "tx", the default 7 chained behind it.
Config withUserValue(std::string const& value) {
    Config cfg(R"({"tx": {"k": )" + value + "}}", "tx");
    cfg.setDefaultUserConfig(Config(R"({"k": 7})"));
    return cfg;
}

/// What `read` gives, or the text of the std::out_of_range it throws; the logger on a string meanwhile.
std::string outcome(std::function<std::string()> const& read) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
    try {
        return read();
    } catch (std::out_of_range const& e) {
        return e.what();
    }
}

} // namespace

TEST(SizeSetting, aNumberBeyondTheKeysTypeIsRefusedNamingTheKey) {
    struct Case {
        char const* type;
        char const* value; // JSON
        std::string want;  // the value, or the refusal's text up to its trailer
    } const cases[] = {
        {"u16", "65535", "65535"},
        {"u16", "\"65536\"", "k=65536 is outside 0..65535 at "},
        {"u16", "\"-1\"", "k=-1 is outside 0..65535 at "},
        {"u32", "4294967296", "k=4294967296 is outside 0..4294967295 at "},
        {"u32", "\" 12 \"", "12"},
        {"int", "\"-5\"", "-5"},
        {"int", "3000000000", "k=3000000000 is outside -2147483648..2147483647 at "},
        {"u64", "\"99999999999999999999\"", "k=99999999999999999999 is outside 0..18446744073709551615 at "},
        {"u16", "\"many\"", "7"}, // a word: the default, as the Config gives it
        {"u16", "[1]", "7"},      // an array: the same
        {"u16", "\"1e3\"", "7"},  // no decimal number
        {"u16", "\"+\"", "7"},    // a sign alone
    };
    for (auto const& c : cases) {
        Config const cfg = withUserValue(c.value);
        std::string const type = c.type;
        std::string const got = outcome([&] {
            if (type == "u16") {
                return std::to_string(engine::sizeSetting<std::uint16_t>(cfg, "k"));
            }
            if (type == "u32") {
                return std::to_string(engine::sizeSetting<std::uint32_t>(cfg, "k"));
            }
            if (type == "int") {
                return std::to_string(engine::sizeSetting<int>(cfg, "k"));
            }
            return std::to_string(engine::sizeSetting<std::uint64_t>(cfg, "k"));
        });
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.type << " " << c.value << ": " << got;
    }
}

// A power is refused where the ring would refuse it, with the ring's own text behind the key and its value.
TEST(SizeSetting, aRingPowerNoRingCanHaveIsRefusedNamingTheKey) {
    struct Case {
        std::uint64_t valueSize;
        char const* value;
        std::string want;
    } const cases[] = {
        {1000, "0", "0"},
        {1000, "22", "22"}, // slots of 1 KiB: 2^22 of them make the most, 2^32 bytes
        {1000, "23", "k=23: failed to allocated space at ./korvu/pattern/LockFreeBufferMisc.hpp:"},
        {8, "28", "28"},
        {8, "29", "k=29: failed to allocated space at "},
        {1000, "40", "k=40: failed to allocated space at "},
        {1000, "\"70000\"", "k=70000: failed to allocated space at "},
        {1000, "\"99999999999999999999\"", "k=99999999999999999999 is outside 0..18446744073709551615 at "},
        {1000, "\"lots\"", "7"},
    };
    for (auto const& c : cases) {
        Config const cfg = withUserValue(c.value);
        std::string const got =
            outcome([&] { return std::to_string(engine::ringPowerSetting(cfg, "k", c.valueSize)); });
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.valueSize << " " << c.value << ": " << got;
    }
    // A refusal is a setting's, which the tools show as it stands.
    EXPECT_THROW(engine::ringPowerSetting(withUserValue("40"), "k", 1000), engine::RefusedSetting);
    EXPECT_THROW(engine::sizeSetting<std::uint16_t>(withUserValue("70000"), "k"), engine::RefusedSetting);
    // What the check lets through, the ring builds.
    EXPECT_EQ(korvu::pattern::MonoLockFreeBuffer(8, 20).capacity(), std::uint64_t(1) << 20);
    EXPECT_THROW(korvu::pattern::MonoLockFreeBuffer(8, 29), korvu::pattern::lf_misc::NoSpace);
}

TEST(SizeSetting, aReadBufferBeyondAnySessionsIsRefusedNamingTheKey) {
    struct Case {
        char const* value;
        std::uint64_t least;
        std::string want;
    } const cases[] = {
        {"131072", 0, "131072"},
        {"4294967296", 0, "4294967296"},
        {"4294967297", 0, "maxTcpReadBytes=4294967297 is outside 0..4294967296 at "},
        {"\"18446744073709551616\"", 0, "maxTcpReadBytes=18446744073709551616 is outside 0..18446744073709551615 at "},
        {"10", 80, "maxTcpReadBytes=10 is outside 80..4294967296 at "},
    };
    for (auto const& c : cases) {
        Config const cfg(std::string(R"({"maxTcpReadBytes": )") + c.value + "}");
        std::string const got = outcome([&] { return std::to_string(engine::readBufferSetting(cfg, c.least)); });
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.value << ": " << got;
    }
}
