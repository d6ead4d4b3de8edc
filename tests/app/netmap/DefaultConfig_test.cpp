/*
 * Pins the netmap transport's default configuration document against a table of its keys. Each row
 * gives the section (nullptr for the top level, otherwise tx or rx), the key, its default as text,
 * and the description expected beside it. The table is handed to the shared document-key helpers.
 * A last test reads a few counts and flags through Config to show that values stored as text come
 * back as numbers.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/netmap/DefaultConfig.hpp"

#include "tests/app/engine/DocumentKeys.hpp"

using korvu::app::config_detail::Config;
using korvu::app::netmap::kDefaultConfig;
using korvu::test::documentkeys::Key;

namespace {

// One description shared by the six tx address and port keys.
constexpr char const* kFrameKey = "used in the ethernet frame composed by the send engine";

// korvuName and nmOpenFlags appear in both tx and rx with different defaults, so a row is
// identified by its section as well as its key.
std::vector<Key> const kKeys{
    {nullptr, "doChecksum", "false", "calculating checksum when sending or receiving"},
    {nullptr, "netmapPort", "netmapPort UNSPECIFIED",
     "the default netmap device (i.e. netmap:eth0-2, netmap:ens4) for sending/receiving"},
    {nullptr, "nmResetWaitSec", "2",
     "when starting the engine, netmap dev is reset for read and write this is the delay for it to finish"},
    {nullptr, "schedPolicy", "SCHED_OTHER", "engine thread schedule policy - check man page for allowed values"},
    {nullptr, "schedPriority", "0", "engine thread schedule priority - check man page for allowed values"},
    {nullptr, "nmTxRings", "0",
     "only effective on software ports created on the fly:how many tx rings in the device, 0 mean use default, no "
     "change"},
    {nullptr, "nmTxSlots", "0",
     "only effective on software ports created on the fly:how many slots in a tx ring, 0 mean use default, no "
     "change"},
    {nullptr, "nmRxRings", "0",
     "only effective on software ports created on the fly:how many rx rings in the device, 0 mean use default, no "
     "change"},
    {nullptr, "nmRxSlots", "0",
     "only effective on software ports created on the fly:how many slots in a rx ring, 0 mean use default, no "
     "change"},
    {"tx", "dstEthAddr", "ff:ff:ff:ff:ff:ff", kFrameKey},
    {"tx", "dstIp", "10.1.0.1", kFrameKey},
    {"tx", "dstPort", "1234", kFrameKey},
    {"tx", "korvuName", "netmap-tx", "engine thread name"},
    {"tx", "maxSendBatch", "60", "up to how many messages to send in a batch (within one udp packet)"},
    {"tx", "mtu", "1500", "mtu, check ifconfig output for this value for each NIC in use"},
    {"tx", "nmOpenFlags", "4096",
     "flags when open the netmap device for sending, default to be 0x1000, which is NETMAP_NO_TX_POLL"},
    {"tx", "outBufferSizePower2", "0",
     "2^outBufferSizePower2 is the number of message that can be buffered in the engine, default 0 means "
     "automatically calculated based on 16KB as the low bound"},
    {"tx", "sendBytesBurst", "0",
     "rate control for how many bytes can be sent in a burst, us the OS buffer size (131071) as reference, 0 means "
     "no rate control."},
    {"tx", "sendBytesPerSec", "110000000",
     "rate control for how many bytes per second - it is turned off by sendBytesBurst==0."},
    {"tx", "srcEthAddr", "00:00:00:00:00:00", kFrameKey},
    {"tx", "srcIp", "10.0.0.1", kFrameKey},
    {"tx", "srcPort", "1234", kFrameKey},
    {"tx", "topicRegex", ".*",
     "the topic regex pattern this send engine covers, there shall NOT be an overlap of this pattern between "
     "differt send engines in the NetContext, otherwise the first engine is used"},
    {"tx", "ttl", "1", "the switch hop number"},
    {"rx", "busyWait", "true", "when true, busy wit for the packet to arrive"},
    {"rx", "cmdBufferSizePower2", "10",
     "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change"},
    {"rx", "korvuName", "netmap-rx", "engine thread name"},
    {"rx", "nmOpenFlags", "0", "flags when open the netmap device for recving"},
    {"rx", "pollWaitTimeMillisec", "10", "when busyWait == false, this is the time limit used for each polling "},
};

} // namespace

TEST(NetmapDefaultConfig, everyKeyHasItsDefaultAndDescription) {
    korvu::test::documentkeys::expectDefaultsAndDescriptions(kDefaultConfig, kKeys);
}

TEST(NetmapDefaultConfig, holdsNoKeyTheTablesDoNotName) {
    korvu::test::documentkeys::expectOnlyTheNamedKeys(kDefaultConfig, kKeys);
}

// nmTxRings and nmRxSlots sit at the top level yet are found through the tx section, so a
// section's lookup also reaches top-level keys. nmOpenFlags depends on the section: 4096 (0x1000)
// in tx and 0 in rx.
TEST(NetmapDefaultConfig, countsGivenAsTextReadAsNumbers) {
    Config const tx(kDefaultConfig, "tx");
    EXPECT_EQ(tx.getExt<std::uint16_t>("nmTxRings"), 0);
    EXPECT_EQ(tx.getExt<std::uint32_t>("nmRxSlots"), 0u);
    EXPECT_EQ(tx.getExt<std::uint32_t>("nmOpenFlags"), 0x1000u);
    EXPECT_EQ(Config(kDefaultConfig, "rx").getExt<std::uint32_t>("nmOpenFlags"), 0u);
}
