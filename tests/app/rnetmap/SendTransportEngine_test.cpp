// The rnetmap send side on the port layer's in-process switch, with raw TCP backup receivers on loopback: the
// settings that cannot work refused by name; the frame's headers and the advert as a receiver reads them; records
// only once enough receivers are ready, at most maxSendBatch to a frame and only as many frames as the ring has
// free slots; a train's segments copied from the attachment; the heartbeat only in a pass whose run was empty;
// started with no session, the run consumed unsent and every train released exactly once.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "korvu/app/rnetmap/SendTransportEngine.hpp"

#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/app/reliable/SendCoreFixture.hpp"
#include "tests/app/rnetmap/RnetmapTestSupport.hpp"

namespace rn = korvu::app::rnetmap;
namespace rt = korvu::test::reliable;
namespace np = korvu::platform::nmport;
using korvu::test::nmport::open;
using korvu::test::nmport::Port;
using korvu::test::rnetmap::Bytes;
using korvu::test::rnetmap::engineConfig;
using korvu::test::rnetmap::freshSwitch;
using korvu::test::rnetmap::payloads;
using korvu::test::rnetmap::Record;
using korvu::test::rnetmap::recordsOf;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

// Each build puts the engine on ":tx" of a fresh switch and the test's listener on ":rx" of the
// same switch, so every frame the engine syncs can be taken from the listener.
class RnetmapSend : public ::testing::Test {
protected:
    void SetUp() override { rt::withPoller(); }

    // The engine is built before the listener opens, and now is reset afterwards so the clock
    // advanced by tick starts from the construction time.
    void build(std::string const& extra = "", std::uint64_t maxMessageSize = 64) {
        std::string const sw = freshSwitch();
        engine = std::make_unique<rn::SendTransport>(engineConfig(sw + ":tx", "tx", extra), maxMessageSize);
        listener = open(sw + ":rx");
        ASSERT_NE(listener, nullptr);
        now = SysTime::now(); // the ticks were scheduled at the engine's construction
    }

    /// The timers at the test's clock, a millisecond on, then a pass.
    void tick() {
        now += Duration::fromMilliseconds(1);
        engine->checkTimers(now);
        engine->runPass(now);
    }
    // Runs a pass at the unchanged clock, so no timer fires; it only moves records, frames and TCP
    // traffic.
    void pass() { engine->runPass(now); }

    /// A backup receiver connected and ready; the engine started once minRecvToStart of them are.
    std::unique_ptr<rt::Peer> receiver() {
        auto p = std::make_unique<rt::Peer>([this] { pass(); });
        EXPECT_TRUE(p->connectTo(engine->core().server().listener().boundPort()));
        EXPECT_NE(p->readU64(), ~std::uint64_t(0)) << "no minSeq";
        p->send("+\t");
        EXPECT_TRUE(
            rt::pumpUntil([this] { pass(); }, [this] { return engine->core().server().readySessionCount() == 1; }));
        return p;
    }

    // nextToClaim is read before queueBytes, so the returned value is the sequence the record is
    // about to claim.
    std::uint64_t queue(std::uint64_t value) {
        std::uint64_t const seq = engine->core().ring().nextToClaim();
        engine->queueBytes("t", 1001, &value, sizeof value);
        return seq;
    }

    /// The sequenced records of the frames received, and how many frames carried them.
    std::vector<std::uint64_t> sequenced(std::vector<Bytes> const& frames) {
        std::vector<std::uint64_t> out;
        for (Bytes const& f : frames) {
            for (Record::View const& r : recordsOf(f)) {
                if (r.seq() != Record::kUnsequenced) {
                    out.push_back(r.seq());
                }
            }
        }
        return out;
    }

    rt::CapturedLog log;
    SysTime now = SysTime::now();
    std::unique_ptr<rn::SendTransport> engine;
    Port listener;
};

} // namespace

// Each case either builds, in which case text must be null, or throws a message that contains text
// and also " at ", which every refusal carries. The mtu of 1157 is the first that carries a
// 1000-byte message.
TEST_F(RnetmapSend, settingsThatCannotWorkAreRefusedByName) {
    struct Case {
        char const* name;
        std::string extra;
        std::uint64_t maxMessageSize;
        char const* text;
    };
    // All cases share one switch name, and each transport is destroyed at the end of its try block
    // before the next case opens the same port name.
    std::string const sw = freshSwitch();
    Case const cases[] = {
        {"too long a message", "", 1024, "maxMessageSize_ needs to <=1023"},
        {"an mtu whose frames cannot carry the largest record", R"("mtu": 1000)", 1000, "mtu needs to >= 1157"},
        {"the largest record just fits", R"("mtu": 1157)", 1000, nullptr},
        {"an mtu below the advert's frame", R"("mtu": 279)", 8, "mtu=279 is outside 280..65535"},
        {"a burst below the largest record", R"("sendBytesBurst": 100)", 64, "sendBytesBurst needs to >= 1026"},
        {"a port name without ':'", R"("netmapPort": "eth0")", 64, "wrong netmapPort format eth0"},
        {"no such interface", R"("netmapPort": "netmap:nosuchif0")", 64, "no local interface named nosuchif0"},
        {"several TX rings", R"("netmapPort": ")" + sw + R"(:multi", "nmTxRings": 2)", 64,
         "multiple tx rings exist on "},
        {"a source address that is none", R"("srcIp": "198.18.0")", 64, "srcIp=198.18.0 is not a dotted-quad"},
        {"a MAC that is none", R"("dstEthAddr": "ff:ff")", 64, "dstEthAddr=ff:ff is not a MAC address"},
        {"a ttl past 8 bits", R"("ttl": 256)", 64, "ttl=256 is outside 0..255"},
        {"a negative reset wait", R"("nmResetWaitSec": -1)", 64, "nmResetWaitSec=-1 needs to be >= 0"},
        {"receive-side flags wider than the send side's", R"("nmOpenFlags": 18446744073709551615)", 64, "cannot open "},
    };
    for (Case const& c : cases) {
        try {
            rn::SendTransport const t(engineConfig(sw + ":p", "tx", c.extra), c.maxMessageSize);
            EXPECT_EQ(c.text, nullptr) << c.name << ": built";
        } catch (std::exception const& e) {
            ASSERT_NE(c.text, nullptr) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(" at "), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// The first tick's pass only syncs to free the TX slots, so no frame leaves until the second pass.
// The checked offsets are standard Ethernet/IPv4/UDP positions: version and header length at 14,
// flags at 20, protocol 17 (UDP) at 23, addresses at 26 and 30, destination port at 36.
TEST_F(RnetmapSend, theFirstPassSendsTheAdvertInAFrameOfTheConfiguredHeaders) {
    build();
    tick(); // the ring's slots come free at the pass's sync
    EXPECT_EQ(engine->netmap().framesSent(), 0u);
    pass();
    ASSERT_EQ(engine->netmap().framesSent(), 1u);
    (void)np::ioctl(listener.get(), np::NIOCRXSYNC);
    std::vector<std::string> const raw = korvu::test::nmport::take(listener.get(), 0, false);
    ASSERT_EQ(raw.size(), 1u);
    std::string const& f = raw[0];
    EXPECT_EQ(static_cast<unsigned char>(f[14]), 0x45);
    EXPECT_EQ(static_cast<unsigned char>(f[20]), 0x40) << "don't fragment";
    EXPECT_EQ(static_cast<unsigned char>(f[23]), 17);
    char ip[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, f.data() + 26, ip, sizeof ip), korvu::test::rnetmap::kSenderIp);
    EXPECT_STREQ(inet_ntop(AF_INET, f.data() + 30, ip, sizeof ip), korvu::test::rnetmap::kReceiverIp);
    EXPECT_EQ(korvu::app::engine::udpframe_detail::get16(reinterpret_cast<std::uint8_t const*>(f.data()) + 36), 1234);
    std::vector<Bytes> const frames = payloads(listener.get());
    ASSERT_EQ(frames.size(), 1u);
    auto const records = recordsOf(frames[0]);
    // The heartbeat follows the advert in the same frame only because no record waits, so its next
    // is 0.
    ASSERT_EQ(records.size(), 2u) << "the advert, then the heartbeat: nothing waits";
    std::uint64_t next = 99;
    EXPECT_TRUE(rn::SeqAlert::read(records[1], next));
    EXPECT_EQ(next, 0u);
    Record::View const& a = records[0];
    EXPECT_EQ(a.size, 179u);
    EXPECT_EQ(a.tag(), 503);
    rn::Advert advert;
    // The record body is copied straight into an Advert, so Advert's layout has to be the body's
    // 168 bytes.
    std::memcpy(&advert, a.body(), sizeof advert);
    EXPECT_EQ(advert.ipText(), "127.0.0.1");
    EXPECT_EQ(advert.tcpPort, engine->core().server().listener().boundPort());
    EXPECT_EQ(advert.topicRegexText(), ".*");
    EXPECT_EQ(advert.recvReportDelay, 1000000u);
}

// Worked cases: 3 TX slots leave 2 free, so one pass sends frames of 60 and 40 records. 2 slots
// leave 1 free, so 60 go in the first pass and 40 in the next. 60 is the per-frame batch these
// cases show.
TEST_F(RnetmapSend, recordsGoOnlyOnceAReceiverIsReadyAtMostMaxSendBatchAFrameAndAFrameAFreeSlot) {
    struct Case {
        std::uint32_t txSlots; // one stays back: free slots are one fewer
        std::vector<std::size_t> firstPass;
        std::vector<std::size_t> secondPass;
    };
    for (Case const& c : {Case{3, {60, 40}, {}}, Case{2, {60}, {40}}}) {
        build(R"("nmTxSlots": )" + std::to_string(c.txSlots));
        for (std::uint64_t k = 0; k != 100; ++k) {
            (void)queue(k);
        }
        tick();
        pass();
        std::vector<Bytes> const before = payloads(listener.get());
        ASSERT_EQ(before.size(), 1u) << c.txSlots;
        auto const records = recordsOf(before[0]);
        ASSERT_EQ(records.size(), 1u) << "not started: the advert alone, no heartbeat while records wait";
        EXPECT_EQ(records[0].tag(), 503);
        // The frames sent while receiver() pumped are drained, so each of the two passes below
        // counts only its own frames.
        auto const peer = receiver();
        (void)payloads(listener.get());
        std::vector<std::size_t> got[2];
        for (auto& counts : got) {
            engine->runPass(now);
            for (Bytes const& f : payloads(listener.get())) {
                counts.push_back(recordsOf(f).size());
            }
        }
        EXPECT_EQ(got[0], c.firstPass) << c.txSlots << " slots";
        EXPECT_EQ(got[1], c.secondPass) << c.txSlots << " slots";
    }
}

// At the first tick the heartbeat is due but the run holds a record, so only the record goes. At
// the second tick the run is empty, so the heartbeat goes and tells seq + 1.
TEST_F(RnetmapSend, theHeartbeatGoesOnlyInAPassWhoseRunWasEmptyAndTellsOnePastTheLastSent) {
    build();
    auto const peer = receiver();
    (void)payloads(listener.get());
    std::uint64_t const seq = queue(7);
    tick(); // the heartbeat is due, but a record goes
    std::vector<Bytes> frames = payloads(listener.get());
    EXPECT_EQ(sequenced(frames), std::vector<std::uint64_t>{seq});
    for (Bytes const& f : frames) {
        for (auto const& r : recordsOf(f)) {
            EXPECT_NE(r.tag(), 506) << "the frame of records carries no heartbeat";
        }
    }
    tick();
    frames = payloads(listener.get());
    ASSERT_EQ(frames.size(), 1u);
    auto const records = recordsOf(frames[0]);
    ASSERT_EQ(records.size(), 1u);
    std::uint64_t next = 0;
    ASSERT_TRUE(rn::SeqAlert::read(records[0], next));
    EXPECT_EQ(next, seq + 1);
}

// 1902 bytes is exactly two segments of 951. memory[0] is left out of the pattern and out of the
// comparison because it counts the train's releases; the vector's 476 ints cover the 1902 bytes.
TEST_F(RnetmapSend, aTrainsSegmentsCarryTheAttachmentBytesAndItIsReleasedOnce) {
    build();
    auto const peer = receiver();
    (void)payloads(listener.get());
    std::vector<int> memory(1902 / sizeof(int) + 1, 0);
    auto* const bytes = reinterpret_cast<std::uint8_t*>(memory.data());
    for (std::size_t i = sizeof(int); i != 1902; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    rt::AttachedMessage const m = rt::attached(&memory[0], 1902);
    engine->queueWithAttachment("t", m);
    pass();
    std::vector<Record::View> records;
    std::vector<Bytes> const frames = payloads(listener.get());
    for (Bytes const& f : frames) {
        for (auto const& r : recordsOf(f)) {
            records.push_back(r);
        }
    }
    // Record order is fixed: a start record with tag 5 and len 48, two segments with tag 6 whose
    // bodies join to the attachment, then the message.
    ASSERT_EQ(records.size(), 4u) << "start, two segments, the message";
    EXPECT_EQ(records[0].tag(), 5);
    EXPECT_EQ(records[0].len, 48u);
    Bytes joined;
    for (int k : {1, 2}) {
        EXPECT_EQ(records[k].tag(), 6);
        joined.insert(joined.end(), records[k].body(), records[k].body() + records[k].bodyLength());
    }
    ASSERT_EQ(joined.size(), 1902u);
    EXPECT_EQ(std::memcmp(joined.data() + sizeof(int), bytes + sizeof(int), 1902 - sizeof(int)), 0);
    EXPECT_EQ(records[3].tag(), rt::AttachedMessage::typeTag);
    // The train is released by the time stop returns, and exactly once, so memory[0] reads 1 and
    // not 2.
    engine->stop();
    EXPECT_EQ(memory[0], 1) << "released once";
}

// minRecvToStart 0 starts the engine with no session, so every record is consumed without a frame.
// The 2000-byte attachment takes 5 slots (2 + 3 segments of 951) and the empty one takes 2.
TEST_F(RnetmapSend, startedWithNoSessionTheRunIsConsumedUnsentAndEveryTrainReleasedOnce) {
    build(R"("minRecvToStart": 0)");
    int b0 = 0;
    std::vector<int> memory(500, 0);
    (void)queue(1);
    engine->queueWithAttachment("t", rt::attached(&memory[0], memory.size() * sizeof(int))); // 5 slots
    std::uint64_t const last = queue(2);
    engine->queueWithAttachment("t", rt::attached(&b0, 0)); // 2 slots
    std::uint64_t const end = engine->core().ring().nextToClaim();
    tick();
    // Both reader positions must reach end, meaning the run was consumed by reader 0 and also
    // passed by reader 1 without any acknowledgement.
    ASSERT_TRUE(rt::pumpUntil([this] { pass(); }, [&] { return engine->core().ring().readSeq(1) == end; }));
    EXPECT_EQ(engine->core().ring().readSeq(0), end);
    EXPECT_EQ(memory[0], 1);
    EXPECT_EQ(b0, 1);
    std::vector<Bytes> frames = payloads(listener.get());
    EXPECT_TRUE(sequenced(frames).empty()) << "nothing is sent to nobody";
    tick();
    frames = payloads(listener.get());
    ASSERT_EQ(frames.size(), 1u) << "the heartbeat still goes";
    std::uint64_t next = 99;
    ASSERT_TRUE(rn::SeqAlert::read(recordsOf(frames[0]).back(), next));
    EXPECT_EQ(next, 0u) << "one past the last record that really went out: none did";
    // last is nonzero, so records were queued; the heartbeat's 0 therefore comes from none having
    // gone out, not from an empty ring.
    EXPECT_NE(last, 0u);
    engine->stop();
    EXPECT_EQ(memory[0], 1) << "stop releases nothing twice";
    EXPECT_EQ(b0, 1);
    EXPECT_EQ(engine->sessionsRemainingActive(), 0);
}

// -1 means not yet started; once a receiver is ready the count is 1, and after stop it is 0.
TEST_F(RnetmapSend, sessionsRemainingActiveTellsTheStartAndTheReadySessions) {
    build();
    EXPECT_EQ(engine->sessionsRemainingActive(), -1);
    auto const peer = receiver();
    pass();
    EXPECT_EQ(engine->sessionsRemainingActive(), 1);
    engine->stop();
    EXPECT_EQ(engine->sessionsRemainingActive(), 0);
}

// What a publisher reads before it stops: sent counts the records of synced frames, never one still in the out
// buffer (waiting for the start, or for a free slot); reader 1 shows how far every receiver has acknowledged.
TEST_F(RnetmapSend, sentCountsRecordsOfSyncedFramesAndNoneStillInTheOutBuffer) {
    build(R"("nmTxSlots": 2)"); // one free slot: a frame of 60 a pass
    for (std::uint64_t k = 0; k != 100; ++k) {
        (void)queue(k);
    }
    tick();
    pass();
    // Until a receiver is ready nothing is taken from the ring either, so taken and sent stay
    // equal at 0.
    EXPECT_EQ(engine->counters().taken.get(), 0u);
    EXPECT_EQ(engine->counters().sent.get(), 0u) << "no receiver yet: every record waits in the out buffer";
    auto const peer = receiver();
    EXPECT_EQ(engine->counters().sent.get(), 0u);
    pass();
    // With the one free slot, one frame of 60 goes per pass; sent counts only these synced
    // records.
    EXPECT_EQ(engine->counters().taken.get(), 60u);
    EXPECT_EQ(engine->counters().sent.get(), 60u) << "40 wait for the slot";
    (void)payloads(listener.get());
    EXPECT_TRUE(rt::pumpUntil([this] { pass(); }, [this] { return engine->counters().sent.get() == 100; }))
        << engine->counters().sent.get();
    EXPECT_EQ(engine->counters().taken.get(), 100u);
    // Reader 1 moves only on acknowledgement; after the peer's "=100,0\t" it reaches 100.
    EXPECT_EQ(engine->core().ring().readSeq(1), 0u) << "sent, not yet acknowledged";
    peer->send("=100,0\t");
    EXPECT_TRUE(rt::pumpUntil([this] { pass(); }, [this] { return engine->core().ring().readSeq(1) == 100; }));
}

// With no session the five records are taken from the ring and never sent, so taken is 5 and sent
// is 0.
TEST_F(RnetmapSend, recordsConsumedWithNoSessionAreTakenNotSent) {
    build(R"("minRecvToStart": 0)");
    for (std::uint64_t k = 0; k != 5; ++k) {
        (void)queue(k);
    }
    tick();
    ASSERT_TRUE(rt::pumpUntil([this] { pass(); }, [this] { return engine->core().ring().readSeq(0) == 5; }));
    EXPECT_EQ(engine->counters().taken.get(), 5u);
    EXPECT_EQ(engine->counters().sent.get(), 0u);
}
