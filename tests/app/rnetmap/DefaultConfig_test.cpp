// rnetmap's built-in document: every key with its default and description, nothing more; the sections' look-ups;
// the values that stand for another key's (tcpIfaceAddr "ifaceAddr", srcIp "tcpIfaceAddr"); the two keys without a
// usable default; nmOpenFlags checked in each direction's range.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/app/rnetmap/DefaultConfig.hpp"
#include "korvu/app/rnetmap/Transport.hpp"

#include "tests/app/engine/DocumentKeys.hpp"

using korvu::app::config_detail::Config;
using korvu::app::rnetmap::kDefaultConfig;
using korvu::test::documentkeys::Key;
namespace rn = korvu::app::rnetmap;
namespace engine = korvu::app::engine;

namespace {

// One description string shared by every tx key that goes into the sent ethernet frame. The rows
// below compare description text exactly, so sharing it keeps all five rows identical.
char const kFrameKey[] = "used in the ethernet frame composed by the send engine";

// Each row gives a section (nullptr for the top level), a key, its default as text, and a
// description (nullptr where the row names none). The table is checked both ways: every row must
// be in kDefaultConfig, and kDefaultConfig must hold no key missing from it. So a key added to the
// document needs a row here. netmapPort and tcpIfaceAddr default to an "UNSPECIFIED" text, and
// srcIp defaults to the name of another key.
std::vector<Key> const kKeys{
    {nullptr, "doChecksum", "false", "calculating checksum when sending or receiving"},
    {nullptr, "loopback", "false", nullptr},
    {nullptr, "mtu", "1500", nullptr},
    {nullptr, "nagling", "false", "should the backup tcp channel do nagling"},
    {nullptr, "netmapPort", "netmapPort UNSPECIFIED", nullptr},
    {nullptr, "nmResetWaitSec", "2",
     "when starting the engine, netmap dev is reset for read and write this is the delay for it to finish"},
    {nullptr, "nmRxRings", "0",
     "only effective on software ports created on the fly:how many rx rings in the device, 0 mean use default, no "
     "change"},
    {nullptr, "nmRxSlots", "0",
     "only effective on software ports created on the fly:how many slots in a rx ring, 0 mean use default, no change"},
    {nullptr, "nmTxRings", "0",
     "only effective on software ports created on the fly:how many tx rings in the device, 0 mean use default, no "
     "change"},
    {nullptr, "nmTxSlots", "0",
     "only effective on software ports created on the fly:how many slots in a tx ring, 0 mean use default, no change"},
    {nullptr, "schedPolicy", "SCHED_OTHER", "engine thread schedule policy - check man page for allowed values"},
    {nullptr, "schedPriority", "0", "engine thread schedule priority - check man page for allowed values"},
    {nullptr, "tcpIfaceAddr", "tcpIfaceAddr UNSPECIFIED", nullptr},
    {nullptr, "tcpPort", "0", nullptr},
    {"tx", "dstEthAddr", "ff:ff:ff:ff:ff:ff", kFrameKey},
    {"tx", "dstIp", "255.255.255.255", kFrameKey},
    {"tx", "dstPort", "1234", kFrameKey},
    {"tx", "korvuName", "rnetmap-tx", "engine thread name"},
    {"tx", "maxSendBatch", "60", nullptr},
    {"tx", "maxSessions", "256", nullptr},
    {"tx", "minRecvToStart", "1", nullptr},
    {"tx", "netRoundtripLatencyMicrosec", "40", nullptr},
    {"tx", "nmOpenFlags", "4096",
     "flags when open the netmap device for sending, default to be 0x1000, which is NETMAP_NO_TX_POLL"},
    {"tx", "outBufferSizePower2", "0", nullptr},
    {"tx", "recvReportDelayMicrosec", "1000", nullptr},
    {"tx", "replayHistoryForNewRecv", "0",
     "how many past messages are replayed to a newly connected receiver; it must be below the buffer size, "
     "2^outBufferSizePower2 (or the size computed when that is 0)"},
    {"tx", "sendBytesBurst", "0", nullptr},
    {"tx", "sendBytesPerSec", "120000000", nullptr},
    {"tx", "subscriptionBudgetBytes", "67108864", nullptr},
    {"tx", "srcEthAddr", "00:00:00:00:00:00", kFrameKey},
    {"tx", "srcIp", "tcpIfaceAddr", nullptr},
    {"tx", "srcPort", "1234", kFrameKey},
    {"tx", "tcpSendBufferBytes", "0", nullptr},
    {"tx", "topicAdvertisePeriodSeconds", "1", nullptr},
    {"tx", "topicRegex", ".*",
     "the topic regex pattern this send engine covers, there shall NOT be an overlap of this pattern between differt "
     "send engines in the NetContext, otherwise the first engine is used"},
    {"tx", "ttl", "1", "the switch hop number"},
    {"tx", "waitForSlowReceivers", "true", nullptr},
    {"rx", "allowRecvMemoryAttachment", "", nullptr},
    {"rx", "busyWait", "true", "when true, busy wit for the packet to arrive"},
    {"rx", "cmdBufferSizePower2", "10",
     "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change"},
    {"rx", "korvuName", "rnetmap-rx", "engine thread name"},
    {"rx", "maxSessions", "256", nullptr},
    {"rx", "maxTcpReadBytes", "131072", nullptr},
    {"rx", "nmOpenFlags", "0", "flags when open the netmap device for recving"},
    {"rx", "pollWaitTimeMillisec", "10", "when busyWait == false, this is the time limit used for each polling "},
    {"rx", "tcpRecvBufferBytes", "0", nullptr},
};

// Reads one section of the user's document and falls back on the same section of kDefaultConfig. A
// key the user leaves out reads as its default.
Config effective(std::string const& user, char const* section) {
    Config c(user.c_str(), section);
    c.setDefaultUserConfig(Config(kDefaultConfig, section));
    return c;
}

} // namespace

// The loopback row names no description. Its __loopback entry is checked here only for one phrase
// it must contain.
TEST(RnetmapDefaultConfig, everyKeyHasItsDefaultAndDescription) {
    korvu::test::documentkeys::expectDefaultsAndDescriptions(kDefaultConfig, kKeys);
    Config const top(kDefaultConfig);
    EXPECT_NE(top.getExt<std::string>("__loopback").find("not effective when using loopback interface 127.0.0.1"),
              std::string::npos);
}

TEST(RnetmapDefaultConfig, holdsNoKeyTheTableDoesNotName) {
    korvu::test::documentkeys::expectOnlyTheNamedKeys(kDefaultConfig, kKeys);
}

// Defaults are written as text but must read back through getExt at several widths. tx nmOpenFlags
// is 4096, which is 0x1000.
TEST(RnetmapDefaultConfig, numbersWrittenAsTextReadAsNumbers) {
    Config const tx(kDefaultConfig, "tx");
    EXPECT_EQ(tx.getExt<std::uint16_t>("nmTxRings"), 0);
    EXPECT_EQ(tx.getExt<std::uint32_t>("nmRxSlots"), 0u);
    EXPECT_EQ(tx.getExt<std::uint64_t>("nmOpenFlags"), 4096u);
    EXPECT_EQ(Config(kDefaultConfig, "rx").getExt<int>("nmOpenFlags"), 0);
}

// The value "ifaceAddr" stands for the value of the ifaceAddr key. When the user gives no
// ifaceAddr, the look-up throws, since the defaults hold none. Any other value is returned as
// given.
TEST(RnetmapDefaultConfig, tcpIfaceAddrIfaceAddrMeansTheValueOfIfaceAddr) {
    Config const given = effective(R"({"tcpIfaceAddr": "ifaceAddr", "ifaceAddr": "127.0.0.1", "tx": {}})", "tx");
    EXPECT_EQ(korvu::app::reliable::TcpEpollFd::interfaceSetting(given), "127.0.0.1");
    Config const missing = effective(R"({"tcpIfaceAddr": "ifaceAddr", "tx": {}})", "tx");
    EXPECT_THROW((void)korvu::app::reliable::TcpEpollFd::interfaceSetting(missing),
                 boost::property_tree::ptree_bad_path)
        << "the defaults do not define ifaceAddr";
    Config const plain = effective(R"({"tcpIfaceAddr": "127.0.0.1", "tx": {}})", "tx");
    EXPECT_EQ(korvu::app::reliable::TcpEpollFd::interfaceSetting(plain), "127.0.0.1");
}

// Only netmapPort and tcpIfaceAddr are given; everything else comes from the defaults. srcIp reads
// back as the literal text "tcpIfaceAddr", so getExt itself does not follow the indirection.
TEST(RnetmapDefaultConfig, onlyThePortAndTheBackupInterfaceMustBeGiven) {
    Config const tx = effective(R"({"netmapPort": "vale1:a", "tcpIfaceAddr": "127.0.0.1", "tx": {}})", "tx");
    EXPECT_EQ(tx.getExt<std::string>("korvuName"), "rnetmap-tx");
    EXPECT_EQ(tx.getExt<std::uint64_t>("mtu"), 1500u);
    EXPECT_EQ(tx.getExt<std::string>("srcIp"), "tcpIfaceAddr");
    Config const rx = effective(R"({"netmapPort": "vale1:a", "tcpIfaceAddr": "127.0.0.1", "rx": {}})", "rx");
    EXPECT_EQ(rx.getExt<std::string>("korvuName"), "rnetmap-rx");
    EXPECT_TRUE(rx.getExt<bool>("busyWait"));
}

// tx takes any uint64, so 2^32 passes. rx takes 0 to 2147483647 (INT_MAX): 2^31 is one past that
// and is refused, and -1 is refused too. A top-level nmOpenFlags overrides the section default, so
// rx reads 4096 in the third case.
TEST(RnetmapDefaultConfig, nmOpenFlagsIsCheckedInEachDirectionsRange) {
    struct Case {
        char const* user;
        char const* section;
        bool refused;
        std::uint64_t flags;
    };
    Case const cases[] = {
        {R"({"tx": {}})", "tx", false, 4096},
        {R"({"rx": {}})", "rx", false, 0},
        {R"({"nmOpenFlags": 4096, "rx": {}})", "rx", false, 4096},
        {R"({"nmOpenFlags": 4294967296, "tx": {}})", "tx", false, 4294967296ull},
        {R"({"nmOpenFlags": 4294967296, "rx": {}})", "rx", true, 0}, // wider than the int the receive side takes
        {R"({"nmOpenFlags": 2147483648, "rx": {}})", "rx", true, 0},
        {R"({"nmOpenFlags": -1, "rx": {}})", "rx", true, 0},
        {R"({"nmOpenFlags": 2147483647, "rx": {}})", "rx", false, 2147483647},
    };
    for (Case const& c : cases) {
        Config const cfg = effective(c.user, c.section);
        // The section name picks the direction whose range is applied.
        auto const dir = std::string(c.section) == "tx" ? engine::NmDirection::kTx : engine::NmDirection::kRx;
        if (c.refused) {
            try {
                (void)rn::openFlags(cfg, dir);
                // Reached only when openFlags returned instead of throwing out_of_range.
                ADD_FAILURE() << c.user << " was taken";
            } catch (std::out_of_range const& e) {
                // The refusal must name the key in its message.
                EXPECT_NE(std::string(e.what()).find("nmOpenFlags="), std::string::npos) << c.user << ": " << e.what();
            }
        } else {
            EXPECT_EQ(rn::openFlags(cfg, dir), c.flags) << c.user;
        }
    }
}
