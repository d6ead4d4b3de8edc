/*
 * Checks the rmcast default configuration document and the lookup order of Config around it. A
 * table of keys with their section, default text and description is compared with the document
 * both ways, so every key in it is covered and no other key may appear. Further tests read keys
 * through section-scoped Config objects and show which level supplies each value once a caller's
 * document is layered over the defaults.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"

#include "tests/app/engine/DocumentKeys.hpp"

using korvu::app::config_detail::Config;
using korvu::app::rmcast::kDefaultConfig;
using korvu::test::documentkeys::Key;

namespace {

// Each row gives a section (null for the top level), a key, its default as text and the
// description expected, or null where none is.
std::vector<Key> const kKeys{
    {nullptr, "ifaceAddr", "127.0.0.1", nullptr},
    {nullptr, "loopback", "false", nullptr},
    {nullptr, "mcastAddr", "232.43.211.236", "multicast address for IO"},
    {nullptr, "mcastPort", "4322", "multicast port to for IO"},
    {nullptr, "mtu", "1500", nullptr},
    {nullptr, "nagling", "false", "should the backup tcp channel do nagling"},
    {nullptr, "schedPolicy", "SCHED_OTHER", nullptr},
    {nullptr, "schedPriority", "0", nullptr},
    {nullptr, "tcpIfaceAddr", "ifaceAddr", nullptr},
    {nullptr, "tcpPort", "0", nullptr},
    {"tx", "korvuName", "rmcast-tx", "engine thread name"},
    {"tx", "maxSendBatch", "60", nullptr},
    {"tx", "maxSessions", "256", nullptr},
    {"tx", "minRecvToStart", "1", nullptr},
    {"tx", "netRoundtripLatencyMicrosec", "40", "the estmated round multicast network trip time"},
    {"tx", "outBufferSizePower2", "0", nullptr},
    {"tx", "recvReportDelayMicrosec", "1000", nullptr},
    {"tx", "replayHistoryForNewRecv", "0",
     "how many past messages are replayed to a newly connected receiver; it must be below the buffer size, "
     "2^outBufferSizePower2 (or the size computed when that is 0)"},
    {"tx", "sendBytesBurst", "0", nullptr},
    {"tx", "sendBytesPerSec", "120000000", nullptr},
    {"tx", "subscriptionBudgetBytes", "67108864", nullptr},
    {"tx", "tcpSendBufferBytes", "0", nullptr},
    {"tx", "topicAdvertisePeriodSeconds", "1", nullptr},
    {"tx", "topicRegex", ".*", nullptr},
    {"tx", "ttl", "1", "the switch hop number"},
    {"tx", "udpSendBufferBytes", "0", nullptr},
    {"tx", "waitForSlowReceivers", "true", nullptr},
    {"rx", "allowRecvMemoryAttachment", "", nullptr},
    {"rx", "cmdBufferSizePower2", "10", nullptr},
    {"rx", "korvuName", "rmcast-rx", "thread name"},
    {"rx", "maxSessions", "256", nullptr},
    {"rx", "maxTcpReadBytes", "131072", nullptr},
    {"rx", "tcpRecvBufferBytes", "0", nullptr},
    {"rx", "udpRecvBufferBytes", "0", nullptr},
};

} // namespace

TEST(DefaultConfig, everyKeyHasItsDefaultAndDescription) {
    korvu::test::documentkeys::expectDefaultsAndDescriptions(kDefaultConfig, kKeys);
}

// The converse of the test above: a key added to the defaults without a row here fails this test.
TEST(DefaultConfig, holdsNoKeyTheTablesDoNotName) {
    korvu::test::documentkeys::expectOnlyTheNamedKeys(kDefaultConfig, kKeys);
}

// korvuName exists in both sections with different defaults, so each section reads its own;
// mcastPort, mcastAddr and mtu sit only at the top level and are reached through either section.
TEST(DefaultConfig, sectionsReadTheirOwnKeysAndTheTopLevel) {
    Config const tx(kDefaultConfig, "tx");
    Config const rx(kDefaultConfig, "rx");
    EXPECT_EQ(tx.getExt<std::string>("korvuName"), "rmcast-tx");
    EXPECT_EQ(rx.getExt<std::string>("korvuName"), "rmcast-rx");
    EXPECT_EQ(tx.getExt<std::uint16_t>("mcastPort"), 4322);
    EXPECT_EQ(rx.getExt<std::string>("mcastAddr"), "232.43.211.236");
    EXPECT_EQ(tx.getExt<std::uint64_t>("mtu"), 1500u);
}

// The caller's section, then the caller's top level, then the default section, then the default top level.
TEST(DefaultConfig, lookupsFallBackSectionThenDocumentThenDefaults) {
    // ttl comes out as 7 from the caller's tx section over the caller's top-level 5, mtu as 9000
    // from the caller's top level over the default 1500, while korvuName and mcastAddr, set
    // nowhere by the caller, come from the default tx section and default top level.
    Config user(R"({"mtu": 9000, "ttl": 5, "tx": {"ttl": 7, "maxSendBatch": 8}})", "tx");
    user.setDefaultUserConfig(Config(kDefaultConfig, "tx"));
    struct Case {
        char const* key;
        char const* value;
    };
    for (Case const& c : {Case{"ttl", "7"}, Case{"maxSendBatch", "8"}, Case{"mtu", "9000"},
                          Case{"korvuName", "rmcast-tx"}, Case{"mcastAddr", "232.43.211.236"}}) {
        EXPECT_EQ(user.getExt<std::string>(c.key), c.value) << c.key;
    }
    // ifaceAddr comes from the caller's top level over the default, korvuName and maxTcpReadBytes
    // from the default rx section, and a key found at none of the four levels throws.
    Config rxUser(R"({"ifaceAddr": "198.18.0.1", "rx": {}})", "rx");
    rxUser.setDefaultUserConfig(Config(kDefaultConfig, "rx"));
    EXPECT_EQ(rxUser.getExt<std::string>("ifaceAddr"), "198.18.0.1");
    EXPECT_EQ(rxUser.getExt<std::string>("korvuName"), "rmcast-rx");
    EXPECT_EQ(rxUser.getExt<std::uint64_t>("maxTcpReadBytes"), 131072u);
    EXPECT_THROW((void)rxUser.getExt<std::string>("noSuchKey"), boost::property_tree::ptree_bad_path);
}
