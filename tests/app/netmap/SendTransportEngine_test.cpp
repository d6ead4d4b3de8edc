// The netmap send engine on software-switch ports: what it refuses at construction and when queueing, the
// frames it builds byte by byte, how it packs records and gates them by the bucket, several TX rings, and a
// failed TX sync.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/netmap/SendTransportEngine.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/netmap/NetmapTestSupport.hpp"

using korvu::app::engine::UdpFrameLayout;
using korvu::app::netmap::SendTransportEngine;
using korvu::comm::Topic;
using korvu::test::netmap::Bytes;
using korvu::test::netmap::cat;
using korvu::test::netmap::config;
using korvu::test::netmap::frame;
using korvu::test::netmap::passUntil;
using korvu::test::netmap::Peer;
using korvu::test::netmap::record;
namespace np = korvu::platform::nmport;
using LoggerGuardian = korvu::pattern::SingletonGuardian<korvu::app::SyncLogger>;

namespace {

struct Tick {
    static constexpr std::uint16_t typeTag = 1005;
    std::uint32_t n;
    std::uint8_t pad[3];
};

struct Big {
    static constexpr std::uint16_t typeTag = 1006;
    std::uint8_t bytes[sizeof(Tick) + 1];
};

using Frames = std::vector<std::pair<std::uint32_t, Bytes>>;

/// Runs passes until the peer has seen `count` frames (or a bound passes); returns what it saw.
Frames collect(SendTransportEngine& tx, Peer& peer, std::size_t count) {
    // Each round runs one engine pass and then drains the peer. passUntil stops after 10000
    // rounds, so the result can be short, and callers check its size.
    Frames got;
    passUntil(
        [&] {
            tx.invokedCb(0);
            for (auto& f : peer.drain()) {
                got.push_back(std::move(f));
            }
        },
        [&] { return got.size() >= count; });
    return got;
}

std::string refusal(std::string const& port, std::string const& extra, std::uint64_t maxMessageSize) {
    // The engine is destroyed at the end of the try block, which closes its port before the next
    // case opens one.
    try {
        SendTransportEngine tx(config("tx", port, extra), maxMessageSize);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "constructed";
}

TEST(NetmapSendTransportEngine, constructionRefusesWhatCannotWorkNamingIt) {
    struct Case {
        char const* port;
        char const* extra;
        std::uint64_t maxMessageSize;
        char const* starts;
    };
    Case const cases[] = {
        {"netmapPort UNSPECIFIED", "", 100,
         "wrong netmapPort format (examples: netmap:eth0, netmap:eth0-0) at "
         "korvu/app/netmap/src/SendTransportEngine.cpp:"},
        {"eth0:1", "", 100, "no local interface named 1 at korvu/app/netmap/src/"},
        {"netmap:nmnosuchif-2", "", 100, "no local interface named nmnosuchif at korvu/app/netmap/src/"},
        {"valens1x", "", 100, "cannot open valens1x at korvu/app/netmap/src/"},
        {"valens1:a", R"("maxSendBatch": 0)", 100,
         "maxSendBatch=0 would never send, it needs >= 1 at korvu/app/netmap/"},
        {"valens1:a", R"("srcIp": "198.18.0")", 100, "srcIp=198.18.0 is not a dotted-quad IPv4 address at korvu/app/"},
        {"valens1:a", R"("dstIp": "host")", 100, "dstIp=host is not a dotted-quad IPv4 address at korvu/app/netmap/"},
        {"valens1:a", R"("srcEthAddr": "02:00:00:00:00")", 100, "srcEthAddr=02:00:00:00:00 is not a MAC address at "},
        {"valens1:a", R"("dstEthAddr": "zz:00:00:00:00:00")", 100, "dstEthAddr=zz:00:00:00:00:00 is not a MAC addr"},
        {"valens1:a", R"("nmResetWaitSec": -1)", 100, "nmResetWaitSec=-1 needs >= 0 at korvu/app/netmap/src/"},
        // mtu 1500 leaves 1472 bytes a slot, 1430 after the headers; a record of an empty topic takes 9 more.
        {"valens1:a", "", 1422, "maxMessageSize=1422 cannot fit a frame of mtu=1500 at korvu/app/netmap/src/"},
        {"valens1:a", R"("mtu": 20)", 0, "maxMessageSize=0 cannot fit a frame of mtu=20 at korvu/app/netmap/src/"},
        {"valens1:a", "", ~std::uint64_t(0), "maxMessageSize=18446744073709551615 cannot fit a frame of mtu=1500"},
        // The switch's buffers are 2048 bytes: a bigger mtu is bounded by them.
        {"valens1:a", R"("mtu": 9000)", 2048 - 42 - 9 + 1,
         "maxMessageSize=1998 cannot fit a frame of valens1:a, it "
         "needs <= 1997 at korvu/app/netmap/src/"},
    };
    testing::internal::CaptureStderr();
    for (Case const& c : cases) {
        std::string const what = refusal(c.port, c.extra, c.maxMessageSize);
        EXPECT_EQ(what.rfind(c.starts, 0), 0u) << c.port << " " << c.extra << ": " << what;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusal("valens1:a", "", 1421), "constructed");
    EXPECT_EQ(refusal("valens1:a", R"("mtu": 9000)", 1997), "constructed");
}

TEST(NetmapSendTransportEngine, aPortWhoseHeaderEatsTheRoomRefusesTheMessageSizeAndIsClosed) {
    ::setenv(np::kVnetHdrLenEnv, "12", 1);
    std::string const what = refusal("valens2:a", "", 1421);
    // A 12-byte virtio-net header takes 12 bytes of the same room, so 1421 - 12 = 1409 is the most
    // that fits.
    EXPECT_EQ(what.rfind("maxMessageSize=1421 cannot fit a frame of valens2:a, it needs <= 1409 at ", 0), 0u) << what;
    EXPECT_EQ(refusal("valens2:a", "", 1409), "constructed");
    ::unsetenv(np::kVnetHdrLenEnv);
    // Both engines closed their ports: the switch went with them, and a new one takes the new header length.
    Peer peer("valens2:b");
    EXPECT_EQ(peer.port().vnetHdrLen(), 0u);
}

TEST(NetmapSendTransportEngine, queueBytesRefusesRecordsThatCanNeverLeave) {
    // With maxMessageSize 1421, queueing 1422 bytes fails against the construction limit before
    // any frame is considered.
    SendTransportEngine tx(config("tx", "valens3:a"), 1421);
    std::string const topic64(64, 't');
    Bytes const payload(1421);
    try {
        tx.queueBytes(Topic("a"), 1001, payload.data(), 1422);
        ADD_FAILURE() << "queued";
    } catch (std::out_of_range const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("maxMessageSize too small to hold a message when constructing "
                                              "SendTransportEngine at korvu/app/netmap/src/SendTransportEngine.cpp:",
                                              0),
                  0u)
            << e.what();
    }
    try {
        tx.queueBytes(Topic(topic64.c_str()), 1001, payload.data(), 1421);
        ADD_FAILURE() << "queued";
    } catch (std::out_of_range const& e) {
        // A 64-byte topic adds 1 + 64 + 8 = 73 bytes, so a record of 73 + 1421 = 1494 bytes cannot
        // fit the 1430 record bytes of a frame.
        EXPECT_EQ(std::string(e.what()).rfind("a record of 1494 bytes exceeds the 1430 record bytes of a frame at ", 0),
                  0u)
            << e.what();
    }
    tx.queueBytes(Topic(""), 1001, payload.data(), 1421); // the longest that fits
    Peer peer("valens3:b");
    Frames const got = collect(tx, peer, 1);
    ASSERT_EQ(got.size(), 1u);
    // 9 + 1421 = 1430 record bytes plus 42 header bytes fill the 1472 bytes of a slot exactly.
    EXPECT_EQ(got[0].second.size(), 1472u);
}

TEST(NetmapSendTransportEngine, framesCarryTheTemplateAndTheRecordsBackToBack) {
    for (bool doChecksum : {false, true}) {
        std::string const sw = doChecksum ? "valens4" : "valens5";
        SendTransportEngine tx(config("tx", sw + ":a", doChecksum ? R"("doChecksum": true)" : ""), 100);
        Peer peer(sw + ":b");
        Bytes const p1{1, 2, 3}, p2{};
        tx.queueBytes(Topic("ping"), 1001, p1.data(), p1.size());
        tx.queueBytes(Topic(""), 1002, p2.data(), 0);
        // Both queued records leave together in one frame, in queue order. The expected bytes are
        // built by frame() with the same doChecksum setting.
        Frames const got = collect(tx, peer, 1);
        ASSERT_EQ(got.size(), 1u);
        Bytes const expected = frame(0, cat({record("ping", 1001, p1), record("", 1002, p2)}), doChecksum);
        EXPECT_EQ(got[0].second, expected) << "doChecksum=" << doChecksum;
        // An empty topic and an empty payload still take 1 topic-length byte plus the 8-byte head.
        EXPECT_EQ(record("", 1002, p2).size(), 9u);
    }
}

TEST(NetmapSendTransportEngine, framesHoldAtMostMaxSendBatchRecordsAndNoEmptyFrameLeaves) {
    struct Case {
        char const* extra;
        int records;
        std::vector<std::size_t> perFrame;
    };
    Case const cases[] = {
        {R"("outBufferSizePower2": 7)", 61, {60, 1}},
        {R"("outBufferSizePower2": 7, "maxSendBatch": 2)", 5, {2, 2, 1}},
        {R"("outBufferSizePower2": 7, "maxSendBatch": 1)", 3, {1, 1, 1}},
        // mtu 98 leaves 70 bytes a slot: 42 for the headers, room for two records of 14 bytes, not three.
        {R"("outBufferSizePower2": 7, "mtu": 98)", 5, {2, 2, 1}},
    };
    int n = 0;
    for (Case const& c : cases) {
        std::string const sw = "valens6" + std::to_string(n++);
        // maxMessageSize 8 is enough for the 5-byte payloads, and outBufferSizePower2 7 gives a
        // queue large enough for every case's records.
        SendTransportEngine tx(config("tx", sw + ":a", c.extra), 8);
        Peer peer(sw + ":b");
        for (int i = 0; i < c.records; ++i) {
            Bytes const p{static_cast<std::uint8_t>(i), 0, 0, 0, 0};
            // Each record is 1 + 0 + 8 + 5 = 14 bytes, and its first payload byte is its index.
            tx.queueBytes(Topic(""), 1001, p.data(), p.size());
        }
        Frames const got = collect(tx, peer, c.perFrame.size());
        std::vector<std::size_t> perFrame;
        int seq = 0;
        for (auto const& [ring, f] : got) {
            std::size_t const payload = f.size() - UdpFrameLayout::kHeadersSize;
            ASSERT_EQ(payload % 14, 0u) << c.extra;
            perFrame.push_back(payload / 14);
            for (std::size_t at = UdpFrameLayout::kHeadersSize; at < f.size(); at += 14) {
                // That first payload byte sits at offset 9 in a record, so seq checks the order
                // across all frames.
                EXPECT_EQ(f[at + 9], seq++) << c.extra << ": records leave in queue order";
            }
        }
        EXPECT_EQ(perFrame, c.perFrame) << c.extra;
        // Once the queue is empty, further passes must not send empty frames. framesSent then
        // equals the number of frames seen.
        for (int i = 0; i < 50; ++i) {
            tx.invokedCb(0);
        }
        EXPECT_TRUE(peer.drain().empty()) << c.extra << ": idle passes send nothing";
        EXPECT_EQ(tx.framesSent(), c.perFrame.size()) << c.extra;
    }
}

TEST(NetmapSendTransportEngine, theBucketHoldsRecordsBackUntilItCoversThem) {
    // One byte a second: the burst of 3 records' bytes is all a test run can spend.
    SendTransportEngine tx(config("tx", "valens7:a", R"("sendBytesPerSec": 1, "sendBytesBurst": 42)"), 100);
    Peer peer("valens7:b");
    Bytes const p(5);
    for (int i = 0; i < 5; ++i) {
        // The burst covers exactly three 14-byte records, and at one byte a second the fourth
        // would need another 14 seconds of tokens.
        tx.queueBytes(Topic(""), 1001, p.data(), p.size()); // 14 bytes each
    }
    Frames const got = collect(tx, peer, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.size(), UdpFrameLayout::kHeadersSize + 3 * 14) << "exactly the burst passes";
    for (int i = 0; i < 100; ++i) {
        tx.invokedCb(0);
    }
    EXPECT_TRUE(peer.drain().empty());
    try {
        Bytes const big(40);
        // A 40-byte payload makes a 49-byte record, more than the whole burst, so it is refused
        // when queued instead of waiting forever.
        tx.queueBytes(Topic(""), 1001, big.data(), big.size());
        ADD_FAILURE() << "a record longer than the burst was queued";
    } catch (std::out_of_range const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("a record of 49 bytes exceeds sendBytesBurst=42", 0), 0u) << e.what();
    }
}

TEST(NetmapSendTransportEngine, fillsEveryTxRingInRingOrder) {
    // Three TX rings of 4 slots (3 usable), one record a frame: 9 frames fill them, the 10th waits.
    SendTransportEngine tx(
        config("tx", "valens8:a", R"("nmTxRings": 3, "nmRxRings": 3, "nmTxSlots": 4, "maxSendBatch": 1)"), 8);
    Peer peer("valens8:b", 3);
    EXPECT_EQ(tx.port()->last_tx_ring, 2);
    // The first pass only syncs, giving the TX rings back to the engine.
    tx.invokedCb(0); // the first sync gives the rings back
    for (int i = 0; i < 10; ++i) {
        Bytes const p{static_cast<std::uint8_t>(i)};
        tx.queueBytes(Topic(""), 1001, p.data(), p.size());
    }
    tx.invokedCb(0);
    Frames const first = peer.drain();
    ASSERT_EQ(first.size(), 9u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Frames fill ring 0 before ring 1, and ring 1 before ring 2: frames 0 to 2 arrive on ring
        // 0, 3 to 5 on ring 1, and 6 to 8 on ring 2.
        EXPECT_EQ(first[i].first, i / 3) << "frame " << i;
        EXPECT_EQ(first[i].second[UdpFrameLayout::kHeadersSize + 9], i) << "frame " << i;
    }
    // The tenth record waits in the queue until a later pass finds a free slot.
    Frames const rest = collect(tx, peer, 1);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].second[UdpFrameLayout::kHeadersSize + 9], 9);
}

// What a publisher reads before it stops: sent reaches what it queued once the frames holding it were synced.
TEST(NetmapSendTransportEngine, sentCountsTheRecordsOfSyncedFramesAndReachesWhatWasQueued) {
    // Three TX rings of 4 slots (3 usable), one record a frame: a pass takes 9 of 12, the next the rest.
    SendTransportEngine tx(
        config("tx", "valens20:a", R"("nmTxRings": 3, "nmRxRings": 3, "nmTxSlots": 4, "maxSendBatch": 1)"), 8);
    Peer peer("valens20:b", 3);
    tx.invokedCb(0); // the first sync gives the rings back
    for (int i = 0; i < 12; ++i) {
        Bytes const p{static_cast<std::uint8_t>(i)};
        tx.queueBytes(Topic(""), 1001, p.data(), p.size());
    }
    // Queueing alone counts nothing as sent.
    EXPECT_EQ(tx.counters().sent.get(), 0u);
    tx.invokedCb(0);
    // taken counts records moved from the queue into frames, and sent counts records of frames
    // whose sync completed. With one record a frame the first pass gives nine of each.
    EXPECT_EQ(tx.counters().taken.get(), 9u);
    EXPECT_EQ(tx.counters().sent.get(), 9u) << "the rest waits in the queue for room";
    Frames const got = collect(tx, peer, 12);
    EXPECT_EQ(got.size(), 12u);
    // More passes run until sent counts every record, since sent rises only after the sync of the
    // frames that hold them.
    EXPECT_TRUE(passUntil([&] { tx.invokedCb(0); }, [&] { return tx.counters().sent.get() == 12; }))
        << tx.counters().sent.get();
    EXPECT_EQ(tx.counters().taken.get(), 12u);
    EXPECT_EQ(tx.counters().sent.get(), tx.framesSent());
}

TEST(NetmapSendTransportEngine, recordsOfAPassWhoseSyncFailedAreTakenNotSent) {
    ::setenv(np::kFaultsEnv, "txFailAfter=3", 1); // the opening sync and two passes
    SendTransportEngine tx(config("tx", "valens21:a"), 100);
    ::unsetenv(np::kFaultsEnv);
    tx.invokedCb(0); // the first sync gives the rings back
    Bytes const p(5);
    tx.queueBytes(Topic(""), 1001, p.data(), p.size());
    tx.invokedCb(0);
    EXPECT_EQ(tx.counters().sent.get(), 1u);
    for (int i = 0; i < 3; ++i) {
        tx.queueBytes(Topic(""), 1001, p.data(), p.size());
    }
    // This pass takes the three new records into frames, but its sync fails, so they are counted
    // as taken (4 in all) and not as sent (still 1).
    EXPECT_THROW(tx.invokedCb(0), std::runtime_error);
    EXPECT_EQ(tx.counters().taken.get(), 4u);
    EXPECT_EQ(tx.counters().sent.get(), 1u);
}

TEST(NetmapSendTransportEngine, aFailedTxSyncEndsTheEngineForItsProducers) {
    ::setenv(np::kFaultsEnv, "txFailAfter=2", 1); // the opening sync and one pass
    SendTransportEngine tx(config("tx", "valens9:a"), 100);
    ::unsetenv(np::kFaultsEnv);
    tx.invokedCb(0);
    // One good pass leaves the engine still sending.
    EXPECT_FALSE(tx.sendsNoMore());
    try {
        tx.invokedCb(0);
        ADD_FAILURE() << "the pass went on";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("IO error at korvu/app/netmap/src/SendTransportEngine.cpp:", 0), 0u)
            << e.what();
    }
    // The failed sync marks the engine as sending no more, which producers later see (next test).
    EXPECT_TRUE(tx.sendsNoMore());
}

TEST(NetmapSendTransportEngine, aProducerFacingAFullQueueOfAnEngineThatSendsNoMoreIsTold) {
    ::setenv(np::kFaultsEnv, "txFailAfter=1", 1); // the opening sync only
    // outBufferSizePower2 1 gives a queue of two slots.
    SendTransportEngine tx(config("tx", "valens11:a", R"("outBufferSizePower2": 1)"), 100);
    ::unsetenv(np::kFaultsEnv);
    EXPECT_THROW(tx.invokedCb(0), std::runtime_error);
    ASSERT_TRUE(tx.sendsNoMore());
    Bytes const p(3);
    tx.queueBytes(Topic("t"), 1001, p.data(), p.size()); // two slots, nobody to free them
    tx.queueBytes(Topic("t"), 1001, p.data(), p.size());
    std::atomic<int> outcome{0}; // 1: told, 2: queued anyway
    std::thread producer([&] {
        try {
            // The queue is full and no pass will ever free it, so queueBytes must throw "sends no
            // more" instead of waiting for a slot.
            tx.queueBytes(Topic("t"), 1001, p.data(), p.size());
            outcome.store(2, std::memory_order_release); // pairs with the acquire loads below
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find("the send engine sends no more"), std::string::npos) << e.what();
            outcome.store(1, std::memory_order_release); // pairs with the acquire loads below
        }
    });
    // The producer gets up to 30 seconds to report an outcome before the test gives up waiting.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (outcome.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (outcome.load(std::memory_order_acquire) == 0) {
        ADD_FAILURE() << "the producer still waits for a slot nobody frees";
        (void)tx.droppedCb(); // frees the queue, so that the producer ends and the test with it
    }
    producer.join();
    EXPECT_EQ(outcome.load(std::memory_order_acquire), 1);
}

TEST(NetmapSendTransportEngine, droppedDiscardsWhatIsQueued) {
    SendTransportEngine tx(config("tx", "valens10:a"), 100);
    Peer peer("valens10:b");
    Bytes const p(3);
    tx.queueBytes(Topic(""), 1001, p.data(), p.size());
    EXPECT_TRUE(tx.droppedCb());
    for (int i = 0; i < 10; ++i) {
        tx.invokedCb(0);
    }
    EXPECT_TRUE(peer.drain().empty());
    tx.queueBytes(Topic(""), 1001, p.data(), p.size());
    EXPECT_EQ(collect(tx, peer, 1).size(), 1u);
}

TEST(NetmapSendTransportEngine, typedAndClaimedMessagesAreRecordsLikeAnyOther) {
    SendTransportEngine tx(config("tx", "valens12:a"), sizeof(Tick));
    Peer peer("valens12:b");
    Tick const t{7, {1, 2, 3}};
    tx.queue(Topic("typed"), t);
    // A slot is claimed in the queue, written in place by queueWithAttachment, and only committed
    // afterwards. That message then goes out like the typed one, in the same frame and after it.
    auto const it = tx.outputQueue().claim();
    tx.queueWithAttachment(it, Topic("claimed"), t);
    tx.outputQueue().commit(it);
    Frames const got = collect(tx, peer, 1);
    ASSERT_EQ(got.size(), 1u);
    Bytes const body(reinterpret_cast<std::uint8_t const*>(&t), reinterpret_cast<std::uint8_t const*>(&t) + sizeof t);
    EXPECT_EQ(got[0].second, frame(0, cat({record("typed", 1005, body), record("claimed", 1005, body)})));
    EXPECT_THROW(tx.queue(Topic("typed"), Big{}), std::out_of_range);
}

TEST(NetmapSendTransportEngine, framesOfAPortWithAVirtioNetHeaderStartBehindItsRoom) {
    ::setenv(np::kVnetHdrLenEnv, "12", 1);
    SendTransportEngine tx(config("tx", "valens13:a"), 100);
    Peer peer("valens13:b");
    ::unsetenv(np::kVnetHdrLenEnv);
    ASSERT_EQ(tx.vnetHdrLen(), 12u);
    Bytes const p{9, 8, 7};
    tx.queueBytes(Topic("v"), 1001, p.data(), p.size());
    Frames const got = collect(tx, peer, 1);
    ASSERT_EQ(got.size(), 1u);
    // frame(12, ...) puts twelve zero bytes in front of the same headers and records.
    EXPECT_EQ(got[0].second, frame(12, record("v", 1001, p))) << "twelve zero bytes, then the frame";
}

TEST(NetmapSendTransportEngine, severalTxRingsAreWarnedAboutAndAnAutoSizedQueueAnnounced) {
    std::ostringstream log;
    {
        LoggerGuardian const logger(log);
        // Two TX rings on a port with no ring number give the out-of-order warning. "one" names
        // ring 1 (":a-1") and sets its queue size explicitly, so the log must hold exactly one
        // warning and one auto-size notice.
        SendTransportEngine many(config("tx", "valens14:a", R"("nmTxRings": 2, "nmRxRings": 2)"), 100);
        SendTransportEngine one(config("tx", "valens14:a-1", R"("outBufferSizePower2": 3)"), 100);
    }
    EXPECT_EQ(korvu::test::linesWith(log, "multiple tx rings exist on valens14:a the recv side could receive out of "
                                          "order messages. to avoid it, use more specific netmapPort with the ring "
                                          "number. for example: netmap::p2p1-2")
                  .size(),
              1u)
        << log.str();
    EXPECT_EQ(korvu::test::linesWith(log, " NOTICE:    auto set --outBufferSizePower2=8").size(), 1u) << log.str();
}

TEST(NetmapSendTransportEngine, theQueueIsSizedFromA16KBound) {
    // A message of 1000 bytes gets 2^4 = 16 slots, 16000 bytes within 16384. Even a message near
    // 16K still gets 2^1 = 2 slots.
    EXPECT_EQ(SendTransportEngine::autoOutBufferSizePower2(1000), 4);
    EXPECT_EQ(SendTransportEngine::autoOutBufferSizePower2(16377), 1);
    SendTransportEngine tx(config("tx", "valens11:a"), 1000);
    // Building an engine with maxMessageSize 1000 and no outBufferSizePower2 key gives the same 16
    // slots.
    EXPECT_EQ(tx.queueCapacity(), 16u);
}

} // namespace
