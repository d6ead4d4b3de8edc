// The keys of a user's configuration that no transport or tool takes are named, once, with the closest key of the
// transport that reads them; the keys of the other transports and of the tools are not.
#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/UnknownKeys.hpp"
#include "korvu/app/netmap/DefaultConfig.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"
#include "korvu/app/rnetmap/DefaultConfig.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/LoggedBy.hpp"

using korvu::app::config_detail::Config;
namespace engine = korvu::app::engine;

namespace {

/// The WARNING lines of what `run` logs.
std::vector<std::string> warnings(std::function<void()> const& run) {
    // Runs `run` under the test logger, splits what it logged into lines, and keeps those that
    // contain the WARNING tag with its three trailing spaces.
    return korvu::test::linesWith(std::ostringstream(korvu::test::loggedBy(run)), " WARNING:   ");
}

} // namespace

// Each case checks the user's document against one transport's default document, and the suggested
// key comes from that document: sendBytesBurts is one swap away from sendBytesBurst. Keys starting
// with "__", object names such as ping, keys of other transports and the tools' keys draw no
// warning.
TEST(UnknownKeys, aKeyNoEngineOrToolTakesIsNamedWithTheClosestKeyOfTheTransport) {
    struct Case {
        char const* name;
        char const* defaults; // the transport's default document
        char const* user;     // "tx" is the section
        std::string warning;  // empty: nothing logged
    } const cases[] = {
        {"a longer rate key", korvu::app::rmcast::kDefaultConfig, R"({"tx": {"sendBytesPerSecond": 1000}})",
         " WARNING:   configuration key sendBytesPerSecond is not known and is ignored; the closest known key is "
         "sendBytesPerSec "},
        {"two letters swapped", korvu::app::rmcast::kDefaultConfig, R"({"tx": {"sendBytesBurts": 1000}})",
         " WARNING:   configuration key sendBytesBurts is not known and is ignored; the closest known key is "
         "sendBytesBurst "},
        {"at the document's top level", korvu::app::tcpcast::kDefaultConfig, R"({"ifaceAdr": "1.2.3.4", "tx": {}})",
         " WARNING:   configuration key ifaceAdr is not known and is ignored; the closest known key is ifaceAddr "},
        {"of the other direction's name", korvu::app::udpcast::kDefaultConfig, R"({"tx": {"udpcastDest": ""}})",
         " WARNING:   configuration key udpcastDest is not known and is ignored; the closest known key is "
         "udpcastDests "},
        {"what could steer a terminal is escaped", korvu::app::rmcast::kDefaultConfig, R"({"tx": {"mt\u001bu": 1500}})",
         " WARNING:   configuration key mt\\x1bu is not known and is ignored; the closest known key is mtu "},
        {"a key of the transport's", korvu::app::rmcast::kDefaultConfig, R"({"tx": {"sendBytesPerSec": 1}})", ""},
        {"a key of the transport's other direction", korvu::app::rmcast::kDefaultConfig,
         R"({"tx": {"maxTcpReadBytes": 1}})", ""},
        {"a key of another transport", korvu::app::rmcast::kDefaultConfig,
         R"({"tx": {"heartbeatPeriodSeconds": 1, "nmTxSlots": 4}})", ""},
        {"keys of the tools", korvu::app::rmcast::kDefaultConfig,
         R"({"coreBitMask": "01", "maxMessageSize": 100, "tx": {"tx": true, "rx": false, "msgSize": 8}})", ""},
        {"a description", korvu::app::rmcast::kDefaultConfig, R"({"tx": {"__sendBytesPerSecond": "x"}})", ""},
        {"an object's name", korvu::app::rmcast::kDefaultConfig, R"({"transports": {"ping": {}}, "tx": {}})", ""},
    };
    for (auto const& c : cases) {
        // The tx section is read along with the top level, so a misspelt key at either level is
        // named, as the ifaceAdr case shows.
        Config const user(c.user, "tx");
        std::vector<std::string> const said = warnings([&] { engine::warnUnknownKeys(user, c.defaults); });
        if (c.warning.empty()) {
            // The streamed message is evaluated only when the expectation fails, that is when said
            // is not empty, so front() is never taken on an empty vector.
            EXPECT_TRUE(said.empty()) << c.name << ": " << said.front();
            continue;
        }
        // Each unknown key gives exactly one line. find is used rather than equality because the
        // expected text is only part of the logged line.
        ASSERT_EQ(said.size(), 1u) << c.name;
        EXPECT_NE(said[0].find(c.warning), std::string::npos) << c.name << ": " << said[0];
    }
}

// There are two unknown keys, one at the top level and one in tx. Warning both the config and its
// copy gives only two lines, so the copy does not name again what the original already named.
TEST(UnknownKeys, aKeyIsNamedOnceForAConfigAndItsCopies) {
    Config const user(R"({"sendBytesBurts": 1, "tx": {"sendBytesPerSecond": 2}})", "tx");
    Config const copy(user);
    std::vector<std::string> const said = warnings([&] {
        engine::warnUnknownKeys(user, korvu::app::rmcast::kDefaultConfig);
        engine::warnUnknownKeys(copy, korvu::app::rmcast::kDefaultConfig);
    });
    EXPECT_EQ(said.size(), 2u) << "one line for each of the two keys";
}

// The keys no warning names are every transport's and the tools': none is missing, none is there for nothing.
TEST(UnknownKeys, theKnownKeysAreTheTransportsAndTheTools) {
    // The expected set is the tool keys written here plus every key any of the five default
    // documents holds. kKnownKeys must equal it exactly, so a key added to a default document but
    // not to kKnownKeys, or the reverse, fails this test.
    std::set<std::string> want = {
        // the console's file and members, the round-trip tool's settings
        "coreBitMask", "inBufferSizePower2",    "initCmd",   "maxMessageSize", "msgPerSec", "msgSize", "ping",
        "runTime",     "secWaitAfterInputDone", "skipFirst", "transports",     "tx",        "rx"};
    for (char const* doc :
         {korvu::app::udpcast::kDefaultConfig, korvu::app::tcpcast::kDefaultConfig, korvu::app::rmcast::kDefaultConfig,
          korvu::app::netmap::kDefaultConfig, korvu::app::rnetmap::kDefaultConfig}) {
        for (std::string const& key : engine::documentKeys(doc)) {
            want.insert(key);
        }
    }
    std::vector<std::string> const known(std::begin(engine::kKnownKeys), std::end(engine::kKnownKeys));
    EXPECT_TRUE(std::is_sorted(known.begin(), known.end())) << "looked up by binary search";
    EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), want);
}

// Each insertion, deletion, substitution or swap of two adjacent letters costs 1. So mtu to tmu is
// 1, sendBytesPerSecond to sendBytesPerSec is 3 deletions, and abc to cab is 2.
TEST(UnknownKeys, editDistanceCountsEachEditOnce) {
    struct Case {
        char const* a;
        char const* b;
        std::size_t distance;
    } const cases[] = {
        {"", "", 0},       {"mtu", "mtu", 0},
        {"mtu", "", 3},    {"mtu", "mtus", 1},
        {"mtu", "mu", 1},  {"mtu", "mtv", 1},
        {"mtu", "tmu", 1}, {"sendBytesBurts", "sendBytesBurst", 1},
        {"abc", "cab", 2}, {"sendBytesPerSecond", "sendBytesPerSec", 3},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(engine::editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        // Both argument orders are checked, so the distance must come out the same either way.
        EXPECT_EQ(engine::editDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}
