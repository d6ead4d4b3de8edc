/*
 * Tests of the rmcast send engine, each driving it pass by pass through the helpers of the rig or,
 * once, through a NetContext and its Sender. The tests check when records start to leave: not
 * before a ready receiver, or at once when minRecvToStart is 0. They check the taken and sent
 * counters, how the out buffer is sized, and which settings and messages are refused with nothing
 * claimed in the ring. Trains carrying attachments are checked as segments, then their release
 * once a receiver acknowledges. A closed multicast socket must make the engine report that it
 * sends no more.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/rmcast/NetContext.hpp"
#include "korvu/app/rmcast/SendTransportEngine.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/app/rmcast/SendEngineTestSupport.hpp"

using korvu::app::rmcast::Advert;
using korvu::app::rmcast::NetContext;
using korvu::app::rmcast::SendTransportEngine;
using korvu::app::rmcast::SeqAlert;
using korvu::test::reliable::CapturedLog;
using korvu::test::rmcast::acknowledge;
using korvu::test::rmcast::attached;
using korvu::test::rmcast::AttachedMessage;
using korvu::test::rmcast::Bytes;
using korvu::test::rmcast::cutAll;
using korvu::test::rmcast::engineKeys;
using korvu::test::rmcast::EngineRig;
using korvu::test::rmcast::Record;
using korvu::test::rmcast::Releases;
using korvu::test::rmcast::sectionConfig;
using korvu::test::rmcast::SendCapture;
using korvu::test::rmcast::trailedText;
using korvu::test::rmcast::viewOf;

namespace {

// The file that trailedText expects at the end of an error the engine's source raises; kHeader is
// the same for errors raised from the header.
constexpr char kSource[] = "korvu/app/rmcast/src/SendTransportEngine.cpp";
constexpr char kHeader[] = "korvu/app/rmcast/SendTransportEngine.hpp";

// Every test is skipped unless loopback multicast can be turned on, so each one's group member can
// read what the engine multicasts.
class SendEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }
    void SetUp() override {
        if (!korvu::test::udpcast::enableLoopbackMulticast()) {
            GTEST_SKIP() << "needs a private network namespace (run through ctest)";
        }
    }
};

// Queues n as an eight-byte body under tag 1001 and returns it, so a test can queue and record the
// value in one step.
std::uint64_t queueNumber(SendTransportEngine& e, std::uint64_t n, char const* topic = "t") {
    e.queueBytes(topic, 1001, &n, sizeof(n));
    return n;
}

// Reads back what queueNumber wrote. A body of another length is flagged as a failure, yet eight
// bytes are still copied.
std::uint64_t numberOf(Record::View const& v) {
    std::uint64_t n = 0;
    EXPECT_EQ(v.bodyLength(), sizeof(n));
    std::memcpy(&n, v.body(), sizeof(n));
    return n;
}

std::vector<std::uint16_t> tagsOf(Bytes const& datagram) {
    std::vector<std::uint16_t> out;
    for (Record::View const& v : cutAll(datagram)) {
        out.push_back(v.tag());
    }
    return out;
}

struct Plain {
    static constexpr std::uint16_t typeTag = 1003;
    std::uint64_t value;
};

// The two control tags these tests see leave as adverts and heartbeats; any other tag counts as a
// data record.
bool isControl(std::uint16_t tag) {
    return tag == 403 || tag == 406;
}

} // namespace

// Before minRecvToStart receivers are ready, adverts and heartbeats go and records wait, the out buffer filling.
TEST_F(SendEngine, withoutAReadyReceiverOnlyAdvertsAndHeartbeatsLeave) {
    // With outBufferSizePower2 6 the capacity is 64, so the loop fills every slot and no receiver
    // is ready to start the engine.
    EngineRig rig(24501, "\"outBufferSizePower2\": 6");
    for (std::uint64_t i = 0; i != rig.engine.outBufferCapacity(); ++i) {
        queueNumber(rig.engine, i); // the whole buffer takes records without waiting
    }
    // The loop waits for at least three of tag 406 and one of tag 403, so control records have
    // gone out over several passes.
    ASSERT_TRUE(rig.passUntil([&] { return rig.member.count(406) >= 3 && rig.member.count(403) >= 1; }));
    ASSERT_FALSE(rig.member.datagrams.empty());
    EXPECT_EQ(tagsOf(rig.member.datagrams.front()), (std::vector<std::uint16_t>{403, 406}))
        << "both due at the first pass, sharing one datagram";
    for (Bytes const& d : rig.member.datagrams) {
        for (Record::View const& v : cutAll(d)) {
            EXPECT_TRUE(isControl(v.tag())) << "tag " << v.tag();
            std::uint64_t next = ~std::uint64_t(0);
            // A record that SeqAlert can read must report next sequence 0, since no record has
            // been multicast yet.
            if (SeqAlert::read(v, next)) {
                EXPECT_EQ(next, 0u) << "nothing was multicast";
            }
        }
    }
    EXPECT_FALSE(rig.engine.core().started());
    // Reader 0 has not moved: the queued records were neither sent nor consumed.
    EXPECT_EQ(rig.engine.core().ring().readSeq(0), 0u);
}

// A ready backup receiver starts the engine: the waiting records and those after them are multicast in order, in
// datagrams without control records, and its acknowledgement moves the backup reader.
TEST_F(SendEngine, aReadyReceiverStartsTheEngineAndItsAckMovesTheBackupReader) {
    EngineRig rig(24502, "\"outBufferSizePower2\": 6");
    for (std::uint64_t i = 0; i != 10; ++i) {
        queueNumber(rig.engine, i);
    }
    // rig.receiver() connects, reads the minSeq and sends the ready mark, which lets the engine
    // start on its next passes.
    auto const peer = rig.receiver();
    ASSERT_TRUE(rig.passUntil([&] { return rig.member.sequenced().size() >= 10; }));
    EXPECT_TRUE(rig.engine.core().started());
    for (std::uint64_t i = 10; i != 30; ++i) {
        queueNumber(rig.engine, i);
    }
    ASSERT_TRUE(rig.passUntil([&] { return rig.member.sequenced().size() >= 30; }));
    std::vector<Bytes> const records = rig.member.sequenced();
    ASSERT_EQ(records.size(), 30u);
    for (std::uint64_t i = 0; i != records.size(); ++i) {
        Record::View const v = viewOf(records[i]);
        EXPECT_EQ(v.seq(), i);
        EXPECT_EQ(v.tag(), 1001);
        EXPECT_EQ(numberOf(v), i);
        EXPECT_EQ(std::string(v.topic, v.topicLength), "t");
    }
    // A datagram's first tag decides whether it is a data datagram or a control one. A datagram
    // mixing the two kinds fails on its first tag of the other kind.
    for (Bytes const& d : rig.member.datagrams) {
        std::vector<std::uint16_t> const tags = tagsOf(d);
        bool const data = tags.size() > 0 && !isControl(tags.front());
        for (std::uint16_t const t : tags) {
            EXPECT_EQ(isControl(t), !data) << "a datagram of records carries no control record";
        }
    }
    // Reader 1 follows the backup receivers' acknowledgements, so it stays at 0 until the peer
    // acknowledges.
    EXPECT_EQ(rig.engine.core().ring().readSeq(1), 0u) << "nothing acknowledged yet";
    acknowledge(*peer, 30);
    ASSERT_TRUE(rig.passUntil([&] { return rig.engine.core().ring().readSeq(1) == 30; }));
}

// Started with nobody to send to, each pass consumes what it peeks unsent, and every train is released once.
TEST_F(SendEngine, startedWithoutSessionsTheRunIsConsumedUnsentAndEachTrainReleasedOnce) {
    // minRecvToStart 0 starts the engine with no session, so records are consumed without being
    // multicast.
    EngineRig rig(24503, "\"outBufferSizePower2\": 6, \"minRecvToStart\": 0");
    std::vector<Bytes> attachments(3, Bytes(2000, 7));
    for (std::size_t k = 0; k != attachments.size(); ++k) {
        // Each round queues a number record and then a 2000-byte attachment message. 2000 bytes in
        // 951-byte segments makes 3 segments, so a round takes 1 + 1 + 3 + 1 = 6 slots, and three
        // rounds take 18.
        queueNumber(rig.engine, k);
        rig.engine.queueWithAttachment("t", attached(attachments[k], k));
    }
    std::uint64_t const end = rig.engine.core().ring().nextToClaim();
    ASSERT_EQ(end, 3u * (1 + 5)) << "2000 bytes at 951: the start, 3 segments, the message";
    auto const allReleased = [&] {
        for (Bytes const& a : attachments) {
            if (Releases::of(a.data()) == 0) {
                return false;
            }
        }
        // Done only once every attachment was released and reader 0 has passed the last claimed
        // slot.
        return rig.engine.core().ring().readSeq(0) == end;
    };
    ASSERT_TRUE(rig.passUntil(allReleased));
    // The extra passes give the engine the chance to release a train a second time; each count
    // must stay at 1.
    for (int i = 0; i != 200; ++i) {
        rig.pass();
    }
    for (Bytes const& a : attachments) {
        EXPECT_EQ(Releases::of(a.data()), 1);
    }
    EXPECT_TRUE(rig.member.sequenced().empty()) << "nothing multicast";
    EXPECT_GE(rig.member.count(403), 1u);
}

// What a publisher reads before it stops: sent counts what was multicast, never a record still waiting in the out
// buffer, and reader 1 shows how far every receiver has acknowledged.
TEST_F(SendEngine, sentCountsWhatWasMulticastAndNoRecordStillInTheOutBuffer) {
    EngineRig rig(24510, "\"outBufferSizePower2\": 6");
    for (std::uint64_t i = 0; i != 10; ++i) {
        queueNumber(rig.engine, i);
    }
    ASSERT_TRUE(rig.passUntil([&] { return rig.member.count(406) >= 3; }));
    // Before the receiver is ready, taken and sent both stay at 0 while control records keep
    // going.
    EXPECT_EQ(rig.engine.counters().taken.get(), 0u);
    EXPECT_EQ(rig.engine.counters().sent.get(), 0u) << "no receiver yet: every record waits in the out buffer";
    auto const peer = rig.receiver();
    for (std::uint64_t i = 10; i != 40; ++i) {
        queueNumber(rig.engine, i);
    }
    // The 10 waiting records and the 30 added after the receiver connected make 40. Sent reaches
    // 40 only as they are multicast.
    EXPECT_TRUE(rig.passUntil([&] { return rig.engine.counters().sent.get() == 40; }))
        << rig.engine.counters().sent.get();
    EXPECT_EQ(rig.engine.counters().taken.get(), 40u);
    EXPECT_EQ(rig.member.sequenced().size(), 40u);
    // Being sent does not move reader 1; only the acknowledgement below does.
    EXPECT_EQ(rig.engine.core().ring().readSeq(1), 0u) << "sent, not yet acknowledged";
    acknowledge(*peer, 40);
    EXPECT_TRUE(rig.passUntil([&] { return rig.engine.core().ring().readSeq(1) == 40; }));
}

// With minRecvToStart 0 and no session, the five records are consumed. They count as taken but not
// as sent, which keeps the two counters apart.
TEST_F(SendEngine, recordsConsumedWithNoSessionAreTakenNotSent) {
    EngineRig rig(24511, "\"outBufferSizePower2\": 6, \"minRecvToStart\": 0");
    for (std::uint64_t i = 0; i != 5; ++i) {
        queueNumber(rig.engine, i);
    }
    ASSERT_TRUE(rig.passUntil([&] { return rig.engine.core().ring().readSeq(0) == 5; }));
    EXPECT_EQ(rig.engine.counters().taken.get(), 5u);
    EXPECT_EQ(rig.engine.counters().sent.get(), 0u);
}

// Without a configured size the out buffer holds at least 128 KiB of payload, and says so once.
TEST_F(SendEngine, theOutBufferIsSizedFromMaxMessageSizeWithANotice) {
    struct Case {
        std::uint64_t maxMessageSize;
        int configured;
        std::uint16_t power;
    };
    // Each case takes a fresh port through ++port, so every engine binds its own multicast port.
    std::uint16_t port = 24510;
    // A configured value of 0 means not set: the engine picks the power itself and logs the notice
    // once. A nonzero value (5 or 12 here) is kept as given, with no notice.
    for (Case const c : {Case{16, 0, 13}, Case{1000, 0, 8}, Case{0, 0, 14}, Case{1023, 0, 7}, Case{120, 0, 10},
                         Case{64, 5, 5}, Case{1000, 12, 12}}) {
        CapturedLog const log;
        SendTransportEngine const e(
            sectionConfig("tx", engineKeys(++port, "\"outBufferSizePower2\": " + std::to_string(c.configured))),
            c.maxMessageSize);
        std::string const name =
            "maxMessageSize " + std::to_string(c.maxMessageSize) + " configured " + std::to_string(c.configured);
        EXPECT_EQ(e.outBufferSizePower2(), c.power) << name;
        EXPECT_EQ(e.outBufferCapacity(), std::uint64_t(1) << c.power) << name;
        std::string const notice = "auto set --outBufferSizePower2=" + std::to_string(c.power);
        EXPECT_EQ(log.count(notice), c.configured == 0 ? 1u : 0u) << name << ": " << log.text();
    }
}

// Every setting that cannot work is refused in the engine's words, naming it, from the engine's source.
TEST_F(SendEngine, settingsThatCannotWorkAreRefused) {
    struct Case {
        char const* keys;
        std::uint64_t maxMessageSize;
        char const* text;
        char const* file;
    };
    // Each case must throw std::out_of_range whose text ends with the message and the file named.
    // An exception of another type escapes the try and fails the test.
    Case const cases[] = {
        {"", 1024, "maxMessageSize_ needs to <=1023", kSource},
        {"", 65536, "maxMessageSize_ needs to <=1023", kSource},
        // A burst below the largest record would stop the sender for good at the first such record: the
        // longest-topic record of maxMessageSize, or a segment record of the longest topic.
        {"\"sendBytesBurst\": 1025", 100, "sendBytesBurst needs to >= 1026", kSource},
        {"\"sendBytesBurst\": 971, \"mtu\": 1000", 100, "sendBytesBurst needs to >= 972", kSource},
        {"\"sendBytesBurst\": 104", 30, "sendBytesBurst needs to >= 105", kSource},
        {"\"sendBytesBurst\": 167", 100, "sendBytesBurst needs to >= 1026", kSource},
        {"\"outBufferSizePower2\": 6, \"replayHistoryForNewRecv\": 64", 64,
         "replayHistoryForNewRecv=64 needs to be below the out buffer capacity 64", kSource},
        {"\"replayHistoryForNewRecv\": 5000", 1000,
         "replayHistoryForNewRecv=5000 needs to be below the out buffer "
         "capacity 256",
         kSource},
        {"\"maxSendBatch\": 0", 64, "maxSendBatch=0 would never send, it needs >= 1", kSource},
        {"\"mtu\": 500", 1000, "maxMessageSize need <= 397", "korvu/app/rmcast/McSendTransport.hpp"},
    };
    std::uint16_t port = 24530;
    for (Case const& c : cases) {
        std::string const name = std::string(c.keys) + " maxMessageSize " + std::to_string(c.maxMessageSize);
        try {
            SendTransportEngine const e(sectionConfig("tx", engineKeys(++port, c.keys)), c.maxMessageSize);
            ADD_FAILURE() << name << ": built";
        } catch (std::out_of_range const& e) {
            EXPECT_TRUE(trailedText(e.what(), c.text, c.file)) << name << ": " << e.what();
        }
    }
    // The floor itself is taken.
    SendTransportEngine e(sectionConfig("tx", engineKeys(++port, "\"sendBytesBurst\": 1026")), 100);
    EXPECT_TRUE(e.core().pacing().enabled());
}

// A message the engine cannot take is refused with nothing queued.
TEST_F(SendEngine, messagesThatCannotGoAreRefusedWithNothingQueued) {
    Bytes const body(200, 1);
    Bytes const three(951 * 3, 2);
    struct Case {
        char const* name;
        char const* keys;
        std::uint64_t maxMessageSize;
        std::function<void(SendTransportEngine&)> queue;
        char const* text;
    };
    // Every case throws from the header with nothing claimed, so nextToClaim stays 0 after the
    // catch.
    Case const cases[] = {
        {"one byte more than maxMessageSize", "", 100,
         [&](SendTransportEngine& e) { e.queueBytes("t", 1001, body.data(), 101); },
         "maxMessageSize too small to hold a message when constructing SendTransportEngine"},
        {"an attachment message above maxMessageSize", "", 40,
         [&](SendTransportEngine& e) { e.queueWithAttachment("t", attached(body, 1)); },
         "maxMessageSize too small to hold a message when constructing SendTransportEngine"},
        {"an attachment below the train start's body", "", 39,
         [&](SendTransportEngine& e) { e.queueWithAttachment("t", attached(body, 1)); },
         "maxMessageSize too small to hold a message when constructing SendTransportEngine"},
        {"a train longer than the out buffer", "\"outBufferSizePower2\": 2", 64,
         [&](SendTransportEngine& e) { e.queueWithAttachment("t", attached(three, 1)); },
         "send engine buffer too small capacity=4<5"},
    };
    std::uint16_t port = 24550;
    for (Case const& c : cases) {
        SendTransportEngine e(sectionConfig("tx", engineKeys(++port, c.keys)), c.maxMessageSize);
        try {
            c.queue(e);
            ADD_FAILURE() << c.name << ": queued";
        } catch (std::out_of_range const& x) {
            EXPECT_TRUE(trailedText(x.what(), c.text, kHeader)) << c.name << ": " << x.what();
        }
        EXPECT_EQ(e.core().ring().nextToClaim(), 0u) << c.name;
    }
    // Power 3 gives 8 slots. The 100-byte record takes one, and the 1902-byte attachment takes the
    // start, 2 segments and the message, so nextToClaim ends at 5.
    SendTransportEngine e(sectionConfig("tx", engineKeys(++port, "\"outBufferSizePower2\": 3")), 100);
    e.queueBytes("t", 1001, body.data(), 100); // maxMessageSize itself goes
    e.queueWithAttachment("t", attached(Bytes(951 * 2, 3), 2));
    EXPECT_EQ(e.core().ring().nextToClaim(), 5u) << "the record, then 2 segments between the start and the message";
    AttachedMessage noMemory = attached(body, 3);
    noMemory.attachment = nullptr;
    // A message whose attachment pointer is null throws std::invalid_argument before claiming;
    // nextToClaim stays at 5.
    EXPECT_THROW(e.queueWithAttachment("t", noMemory), std::invalid_argument);
    EXPECT_EQ(e.core().ring().nextToClaim(), 5u);
}

// A message with an attachment sent through the NetContext's Sender goes as a train: the start, the attachment in
// segments, the message; once acknowledged, its attachment is released once.
TEST_F(SendEngine, anAttachmentMessageThroughTheSenderTravelsAsATrain) {
    korvu::pattern::SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::test::rmcast::GroupMember member(24570);
    std::string const json = "{\"tx\": {" + engineKeys(24570, "\"outBufferSizePower2\": 6") + "}}";
    // The engine comes from the NetContext here, so the pass lambda below repeats EngineRig::pass
    // by hand: timers, one pass, then the member's read.
    SendTransportEngine* const engine =
        net.createSendTransportEngine(korvu::app::config_detail::Config(json.c_str(), "tx"), 64);
    auto const pass = [&] {
        engine->checkTimers(korvu::time::SysTime::now());
        engine->invokedCb(0);
        member.read();
    };
    korvu::test::reliable::Peer peer(pass);
    ASSERT_TRUE(peer.connectTo(engine->core().server().listener().boundPort()));
    ASSERT_NE(peer.readU64(), ~std::uint64_t(0));
    // The peer sends the ready mark by hand, as rig.receiver() would, so that the engine starts.
    peer.send("+\t");

    auto* const sender = net.getSender("att");
    ASSERT_NE(sender, nullptr);
    Bytes attachment(2000);
    // i * 13 cut to a byte gives the attachment a pattern, so a segment out of order or missing
    // breaks the equality of joined below.
    for (std::size_t i = 0; i < attachment.size(); ++i) {
        attachment[i] = static_cast<std::uint8_t>(i * 13);
    }
    AttachedMessage const m = attached(attachment, 77);
    std::uint64_t const first = 5;
    sender->sendBytes(1001, &first, sizeof(first));
    sender->send(Plain{9});
    sender->send(m);
    // The sender sends a raw record, a typed Plain and the attachment message, which is 1 + 1 + (1
    // + 3 + 1) = 7 sequenced records.
    ASSERT_TRUE(korvu::test::reliable::pumpUntil(pass, [&] { return member.sequenced().size() >= 7; }));
    std::vector<Bytes> const records = member.sequenced();
    ASSERT_EQ(records.size(), 7u) << "two records, the start, 3 segments, the message";
    std::vector<std::uint16_t> tags;
    Bytes joined;
    for (std::size_t i = 0; i != records.size(); ++i) {
        Record::View const v = viewOf(records[i]);
        EXPECT_EQ(v.seq(), i);
        EXPECT_EQ(std::string(v.topic, v.topicLength), "att");
        tags.push_back(v.tag());
        // Only segment records are joined, in sequence order; their bodies together must equal the
        // attachment byte for byte.
        if (v.tag() == Record::kSegmentTag) {
            joined.insert(joined.end(), v.body(), v.body() + v.bodyLength());
        }
    }
    EXPECT_EQ(tags, (std::vector<std::uint16_t>{1001, 1003, 5, 6, 6, 6, 1002}));
    EXPECT_EQ(numberOf(viewOf(records[1])), 9u) << "a typed message without attachment goes as one record";
    EXPECT_EQ(joined, attachment);
    Record::View const message = viewOf(records.back());
    ASSERT_EQ(message.bodyLength(), sizeof(AttachedMessage));
    AttachedMessage carried;
    // The carried message is the struct's bytes as queued, so its body mark and len come through
    // unchanged.
    std::memcpy(&carried, message.body(), sizeof(carried));
    EXPECT_EQ(carried.body[0], 77u);
    EXPECT_EQ(carried.len, attachment.size());

    EXPECT_EQ(Releases::of(attachment.data()), 0) << "held until acknowledged";
    // Acknowledging 7 covers every record of the train, so the attachment may now be released.
    acknowledge(peer, 7);
    ASSERT_TRUE(korvu::test::reliable::pumpUntil(pass, [&] { return Releases::of(attachment.data()) == 1; }));
    // The further passes check that the release is not repeated after the acknowledgement.
    for (int i = 0; i != 100; ++i) {
        pass();
    }
    EXPECT_EQ(Releases::of(attachment.data()), 1);
}

// A send error that closes the multicast socket is reported, so that a tool stops instead of running on.
TEST_F(SendEngine, aClosedMulticastSocketIsReported) {
    SendCapture capture;
    EngineRig rig(24580);
    // SendCapture answers sends on the multicast socket's descriptor with EBADF, as if the socket
    // had been closed.
    capture.watch(rig.engine.multicast().socket().fd);
    capture.answer({EBADF});
    EXPECT_FALSE(rig.engine.sendsNoMore());
    // Within the loop's time limit sendsNoMore has to turn true, which is what lets a tool stop.
    ASSERT_TRUE(rig.passUntil([&] { return rig.engine.sendsNoMore(); }));
    // The failed send is not counted as a dropped datagram.
    EXPECT_EQ(rig.engine.droppedDatagrams(), 0u);
}
