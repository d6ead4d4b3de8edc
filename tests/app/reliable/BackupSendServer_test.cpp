// The backup send server and its sessions without any transport: the test fills the output ring with sequenced
// records, moves reader 0 itself, and talks to the server as raw TCP receivers over loopback.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/SocketCalls.hpp"

#include "tests/app/reliable/BackupSendServerFixture.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

using namespace korvu::test::reliable;
using korvu::app::hasMemoryAttachment;
using korvu::app::reliable::MemorySegTrain;
using korvu::comm::inet::ScopedSocketCalls;
using korvu::comm::inet::SocketCalls;
using korvu::comm::inet::systemSocketCalls;
using korvu::test::inet::Fault;
using korvu::test::inet::IoCall;
using korvu::test::inet::SocketFaults;

namespace {
class BackupSendServer : public BackupSendServerFixture {
protected:
    /// A receiver of "a" asks for three records of 22 bytes on the wire, and reads them.
    void replayThreeRecords() {
        build();
        auto p = receiver();
        for (int i = 0; i < 3; ++i) {
            put(*ring, "a", 1001, Bytes(10));
        }
        takeByReaderZero(*ring, *queue, 3);
        p->send("+a\t+\t=0,3\t");
        EXPECT_EQ(p->read(3 * 22).size(), 66u);
    }
};
} // namespace

TEST_F(BackupSendServer, advertNamesTheBoundEndpointAndTheTopicsAndLogsWhereItListens) {
    build("\"topicRegex\": \"" + std::string(130, 'r') + "\", \"recvReportDelayMicrosec\": 250");
    Advert const& a = server->advert();
    EXPECT_EQ(a.ipText(), "127.0.0.1");
    EXPECT_EQ(a.tcpPort, server->listener().boundPort());
    EXPECT_NE(a.tcpPort, 0);
    EXPECT_EQ(a.topicRegexText(), std::string(127, 'r'));
    EXPECT_EQ(a.recvReportDelay, 250000u);
    EXPECT_GT(a.created, 0u);
    EXPECT_TRUE(log.has("listen at TopicBackupSource:127.0.0.1:" + std::to_string(a.tcpPort) + " "));
}

TEST_F(BackupSendServer, withoutSessionsReaderOneFollowsReaderZeroAndANewReceiverStartsThere) {
    build();
    for (int i = 0; i < 10; ++i) {
        put(*ring, "a", 1001, {static_cast<std::uint8_t>(i)});
    }
    takeByReaderZero(*ring, *queue, 10);
    pump();
    EXPECT_EQ(ring->readSeq(1), 10u);
    std::uint64_t minSeq = 0;
    auto const p = receiver(&minSeq);
    EXPECT_EQ(minSeq, 10u);
    EXPECT_TRUE(log.has("BackupSendSessionT started: " + idOf(*p) + " minSeq=10 "));
}

TEST_F(BackupSendServer, replaySendsSubscribedRecordsWholeAndABlankForEachOther) {
    build();
    auto p = receiver();
    put(*ring, "a", 1001, {1});
    put(*ring, "b", 1001, {2});
    put(*ring, "a", 1001, {3});
    put(*ring, "cx", 1001, {4});
    takeByReaderZero(*ring, *queue, 4);
    p->send("+a\t+c*\t-zz\t+\t=0,4\t");
    Bytes const want =
        concat({record("a", 0, 1001, {1}), blank(), record("a", 2, 1001, {3}), record("cx", 3, 1001, {4})});
    EXPECT_EQ(p->read(want.size()), want);
    EXPECT_TRUE(p->quietFor(20));
    EXPECT_EQ(server->readySessionCount(), 1u);
}

TEST_F(BackupSendServer, anyOneCharacterAloneMarksTheSessionReady) {
    build();
    auto p = receiver();
    p->send("?\t");
    EXPECT_TRUE(waitFor([&] { return server->readySessionCount() == 1; }));
    auto q = receiver();
    q->send("\t");
    EXPECT_TRUE(waitFor([&] { return server->readySessionCount() == 2; }));
}

TEST_F(BackupSendServer, segmentsTravelAsTheirHeadAndThePieceFromTheAttachment) {
    build();
    auto p = receiver();
    std::uint8_t bytes[5] = {10, 20, 30, 40, 50};
    struct Message : hasMemoryAttachment {
        std::uint64_t extra;
    } m{};
    m.attachment = bytes;
    m.len = sizeof(bytes);
    SendRing::iterator const first = ring->claimBatch(5);
    MemorySegTrain::write(first, 5, "t", 1, 1002, m, sizeof(m), 2);
    ring->commitBatch(first, 5);
    takeByReaderZero(*ring, *queue, 5);
    p->send("+t\t+\t=0,5\t");
    Bytes const stream = p->read(52 + 3 * 12 + 5 + 3 + 1 + 8 + sizeof(m));
    std::size_t at = 0;
    Bytes gathered;
    std::vector<std::uint16_t> tags;
    while (at < stream.size()) {
        Record::View v;
        ASSERT_EQ(Record::cut(stream.data() + at, stream.size() - at, v), Record::Cut::kRecord);
        tags.push_back(v.tag());
        if (v.tag() == Record::kSegmentTag) {
            gathered.insert(gathered.end(), v.body(), v.body() + v.bodyLength());
        }
        at += v.size;
    }
    EXPECT_EQ(tags, (std::vector<std::uint16_t>{5, 6, 6, 6, 1002}));
    EXPECT_EQ(gathered, Bytes(bytes, bytes + 5));
}

namespace {
std::vector<std::size_t> vectorsPerSendmsg;
ssize_t countingSendmsg(int fd, msghdr const* m, int flags) {
    vectorsPerSendmsg.push_back(m->msg_iovlen);
    return systemSocketCalls().sendmsg(fd, m, flags);
}
} // namespace

TEST_F(BackupSendServer, aBatchHoldsAtMostTwiceMaxSendBatchLessOneVectors) {
    SocketCalls calls = systemSocketCalls();
    calls.sendmsg = &countingSendmsg;
    ScopedSocketCalls const guard(calls);
    vectorsPerSendmsg.clear();
    build("\"maxSendBatch\": 5");
    auto p = receiver();
    std::vector<Bytes> want;
    for (std::uint8_t i = 0; i < 12; ++i) {
        put(*ring, "a", 1001, {i});
        want.push_back(record("a", i, 1001, {i}));
    }
    takeByReaderZero(*ring, *queue, 12);
    p->send("+a\t+\t=0,12\t");
    Bytes const stream = concat(want);
    EXPECT_EQ(p->read(stream.size()), stream);
    EXPECT_EQ(vectorsPerSendmsg, (std::vector<std::size_t>{9, 3}));
    p.reset();
    server.reset();
    EXPECT_TRUE(log.has(" lifetime sent:12 "));
}

TEST_F(BackupSendServer, acknowledgementsMoveTheLowMarkAndReaderOne) {
    build();
    auto p = receiver();
    for (int i = 0; i < 10; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 10);
    p->send("+\t=0,0\t"); // 0 from a receiver whose minSeq was 0
    p->send("=5,0\t");
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 5; }));
    p->send("=7,0\t");
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 7; }));
    std::string const id = idOf(*p);
    p->send("=5,0\t"); // below the low mark
    EXPECT_TRUE(p->closedBy());
    EXPECT_TRUE(log.has(id + ", received bad data 5,0 stopping connection "));
    EXPECT_EQ(server->sessionCount(), 0u);
    pump();
    EXPECT_EQ(ring->readSeq(1), 10u) << "without the session reader 1 follows reader 0 again";
}

TEST_F(BackupSendServer, badRequestsCloseTheSessionAndReplayNothing) {
    struct Case {
        char const* command;
        char const* logged; // null: served, not refused
        std::size_t entries;
    };
    // Reader 0 at 10, the low mark at 2, a ring of 64.
    std::vector<Case> const cases = {
        {"=18446744073709551611,10\t", "18446744073709551611,10", 0},
        {"=-5,3\t", "-5,3", 0},
        {"=+5,3\t", "+5,3", 0},
        {"= 5,3\t", " 5,3", 0},
        {"=5,3x\t", "5,3x", 0},
        {"=5\t", "5", 0},
        {"=5,\t", "5,", 0},
        {"=,5\t", ",5", 0},
        {"=abc,1\t", "abc,1", 0},
        {"=99999999999999999999,1\t", "99999999999999999999,1", 0},
        {"=1,1\t", "1,1", 0},   // below the low mark
        {"=2,65\t", "2,65", 0}, // more than the ring holds
        {"=11,0\t", "11,0", 0}, // past reader 0
        {"=8,3\t", "8,3", 0},   // reaching past reader 0
        {"=2,8\t", nullptr, 8}, // up to reader 0 exactly
        {"=10,0\t", nullptr, 0},
    };
    for (auto const& c : cases) {
        build();
        auto p = receiver();
        for (int i = 0; i < 10; ++i) {
            put(*ring, "a", 1001, {});
        }
        takeByReaderZero(*ring, *queue, 10);
        p->send("+a\t+\t=2,0\t");
        ASSERT_TRUE(waitFor([&] { return ring->readSeq(1) == 2; })) << c.command;
        std::string const id = idOf(*p);
        p->send(c.command);
        if (c.logged) {
            std::size_t extra = 99;
            EXPECT_TRUE(p->closedBy(&extra)) << c.command;
            EXPECT_EQ(extra, 0u) << c.command;
            EXPECT_TRUE(log.has(id + ", received bad data " + c.logged + " stopping connection ")) << c.command;
            EXPECT_EQ(server->sessionCount(), 0u) << c.command;
        } else {
            EXPECT_EQ(p->read(c.entries * 12).size(), c.entries * 12) << c.command; // 3 + 1 + 8 bytes each
            EXPECT_TRUE(p->quietFor(10)) << c.command;
            EXPECT_EQ(server->sessionCount(), 1u) << c.command;
        }
        p.reset();
        server.reset();
    }
}

TEST_F(BackupSendServer, replayHistoryKeepsRecordsBehindTheSlowestReceiver) {
    build("\"replayHistoryForNewRecv\": 100", 8);
    auto p = receiver();
    for (int i = 0; i < 200; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 200);
    p->send("+\t=50,0\t");
    for (int i = 0; i < 20; ++i) {
        pump();
    }
    EXPECT_EQ(ring->readSeq(1), 0u);
    p->send("=150,0\t");
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 50; }));
    std::uint64_t minSeq = 0;
    auto const q = receiver(&minSeq);
    EXPECT_EQ(minSeq, 50u);
}

TEST_F(BackupSendServer, settingsThatCouldNeverWorkAreRefusedByName) {
    struct Case {
        char const* setting;
        char const* text;
    };
    for (auto const& c : std::vector<Case>{
             {"\"replayHistoryForNewRecv\": 64",
              "replayHistoryForNewRecv=64 needs to be below the out buffer capacity 64"},
             {"\"replayHistoryForNewRecv\": 65", "replayHistoryForNewRecv=65 needs"},
             {"\"maxSendBatch\": 0", "maxSendBatch=0 needs to be at least 1"},
             {"\"topicAdvertisePeriodSeconds\": 0", "topicAdvertisePeriodSeconds=0 needs to be at least 1"}}) {
        try {
            build(c.setting);
            ADD_FAILURE() << c.setting;
        } catch (std::out_of_range const& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(build("\"replayHistoryForNewRecv\": 63"));
}

TEST_F(BackupSendServer, aReceiverThatNeverSaysReadyIsDroppedAfterAWholeAdvertPeriod) {
    build();
    auto silent = receiver();
    auto ready = receiver();
    ready->send("+\t");
    ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 1; }));
    for (int i = 0; i < 5; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 5);
    ready->send("=5,0\t");
    for (int i = 0; i < 20; ++i) {
        pump();
    }
    EXPECT_EQ(ring->readSeq(1), 0u) << "the silent receiver holds reader 1";
    std::string const id = idOf(*silent);
    EXPECT_EQ(server->cullUnready(), 0u) << "not yet a whole period";
    EXPECT_EQ(server->cullUnready(), 1u);
    EXPECT_TRUE(silent->closedBy());
    EXPECT_TRUE(log.has(id + " not ready within an advert period, dropping "));
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 5; }));
    EXPECT_EQ(server->cullUnready(), 0u);
    EXPECT_EQ(server->sessionCount(), 1u);
}

TEST_F(BackupSendServer, theSlowestSessionIsCulledWhenReaderOneStoodStillWithTheRingFull) {
    build("", 4);
    auto fast = receiver();
    auto slow = receiver();
    fast->send("+\t");
    slow->send("+\t=0,0\t");
    for (int i = 0; i < 16; ++i) {
        put(*ring, "a", 1001, {});
    }
    ASSERT_TRUE(ring->isFull());
    takeByReaderZero(*ring, *queue, 16);
    fast->send("=16,0\t");
    ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 2; }));
    for (int i = 0; i < 20; ++i) {
        pump();
    }
    std::uint64_t last = ~std::uint64_t(0);
    EXPECT_FALSE(server->cullSlow(last)) << "no earlier position to compare with";
    EXPECT_EQ(last, 0u);
    std::string const id = idOf(*slow);
    EXPECT_TRUE(server->cullSlow(last));
    EXPECT_TRUE(slow->closedBy());
    EXPECT_TRUE(log.has(id + " too slow, dropping "));
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 16; }));
    EXPECT_FALSE(server->cullSlow(last)) << "the ring has room again";
    EXPECT_EQ(server->sessionCount(), 1u);
}

TEST_F(BackupSendServer, everyReleaseFunctionRunsExactlyOncePerTrain) {
    build();
    auto p = receiver();
    p->send("+\t");
    int passed = 0, queued = 0, started = 0, untaken = 0;
    putTrain("t", &passed); // seqs 0..3
    takeByReaderZero(*ring, *queue, 4);
    p->send("=4,0\t");
    EXPECT_TRUE(waitFor([&] { return passed == 1; }));
    putTrain("t", &queued); // 4..7, taken, waiting for reader 1
    takeByReaderZero(*ring, *queue, 4);
    putTrain("t", &started); // 8..11, only its start taken
    takeByReaderZero(*ring, *queue, 1);
    putTrain("t", &untaken); // 12..15, never taken by reader 0
    for (int i = 0; i < 10; ++i) {
        pump();
    }
    EXPECT_EQ(queued + started + untaken, 0);
    server->stop();
    server->stop();
    for (int i = 0; i < 10; ++i) {
        pump();
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(untaken, 1);
    EXPECT_EQ(ring->readSeq(0), 16u);
    EXPECT_EQ(ring->readSeq(1), 16u);
    EXPECT_TRUE(server->stopped());
}

TEST_F(BackupSendServer, trainsDiscardedUnsentForLackOfReceiversAreReleasedToo) {
    build();
    int discarded = 0;
    putTrain("t", &discarded, 7);
    SendRing::iterator begin, end;
    std::uint64_t const n = ring->peek(0, begin, end);
    ASSERT_EQ(n, MemorySegTrain::slots(7, 2));
    queue->noteRun(*ring, begin, end); // what the sender does with a run it drops unsent
    ring->wasteAfterPeek(0, n);
    pump();
    EXPECT_EQ(discarded, 1);
    server->stop();
    EXPECT_EQ(discarded, 1);
}

TEST_F(BackupSendServer, replayChargesTheSharedRaterTwoHundredFiftySixUnitsPerByte) {
    pacing = korvu::app::engine::SendPacing(120000000, 1000000);
    replayThreeRecords();
    EXPECT_EQ(pacing.rater().costPerUnit(), 8); // whole nanoseconds of 8 1/3
    // 66 bytes are 16896 units, 140800 ns exactly at 8 1/3 ns each.
    EXPECT_EQ(pacing.rater().tokens(), pacing.rater().capacity() - 140800);
}

// The bucket is shared by the engine's sender and the backup's replays: both charge it at the pass's time, so its
// clock never goes back and the sender is held back by what the replays spent, no more.
TEST_F(BackupSendServer, replaysChargeThePacingAtThePassTimeSoItsClockNeverGoesBack) {
    pacing = korvu::app::engine::SendPacing(1000000000, 100000); // a nanosecond a unit, 100 µs of burst
    replayThreeRecords();
    korvu::time::SysTime const replayed = pacing.rater().lastRefill();
    EXPECT_LE(replayed, now) << "charged at the pass's time, not at a reading of its own";
    EXPECT_LE(pacing.rater().tokens(), pacing.rater().capacity() - 66 * 256) << "the replay was charged";
    // The engine's sender, one pass later: the bucket refills by that pass's time and covers a record.
    now += korvu::time::Duration::fromMicroseconds(50);
    pacing.beginPass(now);
    EXPECT_TRUE(pacing.admit(1000));
    EXPECT_GE(pacing.rater().lastRefill(), replayed);
    EXPECT_EQ(pacing.rater().lastRefill(), now);
}

// ratecheck2 under loss with rate control on: a receiver kept from its core for a few hundred ms acknowledges
// nothing while the sender's whole out buffer goes out in frames, then asks for the frames the loss took. Those
// repairs count against the rate the sender shares with them, once: in the second after them the sender still
// sends what the rate leaves. Charged 256 units a byte, the 33600 bytes below put the sender 2.1 s in debt, and
// the receiver, missing nothing, got nothing for that long.
TEST_F(BackupSendServer, repairsOfAFullOutBufferHoldTheSenderBackOnlyForTheirOwnBytes) {
    constexpr std::uint64_t kRate = 4000000; // bytes a second, as the integration tests run the senders
    constexpr std::uint64_t kRecord = 20;    // an 8-byte message on topic "t"
    constexpr std::uint64_t kFrame = 60;     // records a frame carries (maxSendBatch)
    pacing = korvu::app::engine::SendPacing(kRate, 131071);
    build("", 15, Record::kMaxOverhead + 8); // ratecheck2's out buffer at msgSize 8: 32768 slots
    auto p = receiver();
    p->send("+t\t+\t");
    std::uint64_t const n = ring->capacity();
    for (std::uint64_t i = 0; i < n; ++i) {
        put(*ring, "t", 1001, Bytes(8));
    }
    takeByReaderZero(*ring, *queue, n);
    // One frame in twenty lost, each asked for once the one before it is filled, as the gap rule does.
    std::uint64_t repaired = 0;
    for (std::uint64_t seq = 0; seq < n; seq += 20 * kFrame) {
        std::uint64_t const count = std::min(kFrame, n - seq);
        p->send("=" + std::to_string(seq) + "," + std::to_string(count) + "\t");
        ASSERT_EQ(p->read(count * kRecord).size(), count * kRecord);
        repaired += count * kRecord;
    }
    ASSERT_EQ(repaired, 33600u);
    // The engine's sender in its passes of the next second, 10 µs apart, sending records while the pacing admits.
    std::uint64_t sent = 0;
    korvu::time::SysTime const end = now + korvu::time::Duration::fromSeconds(1);
    while (now < end) {
        now += korvu::time::Duration::fromMicroseconds(10);
        pacing.beginPass(now);
        while (pacing.admit(kRecord)) {
            sent += kRecord;
        }
    }
    EXPECT_GE(sent, kRate - repaired) << "the sender's budget after " << repaired
                                      << " bytes of repairs: " << pacing.rater().tokens() << " ns";
}

TEST_F(BackupSendServer, partialAndBlockedWritesResumeWhereTheyStopped) {
    build();
    auto p = receiver();
    SocketFaults faults;
    std::vector<Bytes> want;
    for (std::uint8_t i = 0; i < 12; ++i) {
        put(*ring, "ab", 1001, {i, i, i});
        want.push_back(record("ab", i, 1001, {i, i, i}));
    }
    takeByReaderZero(*ring, *queue, 12);
    p->send("+ab\t+\t");
    // Cut twice: the rest goes out from the byte where each write stopped.
    faults.add(IoCall::kSendmsg, Fault::cut(7));
    faults.add(IoCall::kSendmsg, Fault::cut(20));
    p->send("=0,6\t");
    Bytes const first = concat(std::vector<Bytes>(want.begin(), want.begin() + 6));
    EXPECT_EQ(p->read(first.size()), first);
    EXPECT_EQ(faults.faultsLeft(), 0u);
    // A socket that takes nothing: the request stays whole and is served on a later pass.
    faults.add(IoCall::kSendmsg, Fault::wouldBlock());
    p->send("=6,6\t");
    Bytes const second = concat(std::vector<Bytes>(want.begin() + 6, want.end()));
    EXPECT_EQ(p->read(second.size()), second);
    EXPECT_EQ(faults.faultsLeft(), 0u);
    p->send("=12,0\t");
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 12; }));
}

TEST_F(BackupSendServer, aWriteErrorDropsOnlyThatSession) {
    build();
    auto p = receiver();
    auto other = receiver();
    other->send("+\t");
    put(*ring, "a", 1001, {});
    takeByReaderZero(*ring, *queue, 1);
    SocketFaults faults;
    faults.add(IoCall::kSendmsg, Fault::error(ECONNRESET));
    p->send("+\t=0,1\t");
    EXPECT_TRUE(p->closedBy());
    EXPECT_TRUE(log.has("sendmsg failed errno=104 "));
    EXPECT_EQ(server->sessionCount(), 1u);
}

TEST_F(BackupSendServer, aFailedAcceptLeavesTheListenerServing) {
    ScopedSocketCalls const guard(ScriptedAccept::calls());
    ScriptedAccept::script(EMFILE, 1);
    build();
    Peer first([this] { pump(); });
    ASSERT_TRUE(first.connectTo(server->listener().boundPort()));
    EXPECT_TRUE(waitFor([&] { return log.has("accept failure, errno=24 "); }));
    Peer second([this] { pump(); });
    ASSERT_TRUE(second.connectTo(server->listener().boundPort()));
    EXPECT_TRUE(waitFor([&] { return server->sessionCount() == 2; }));
    EXPECT_NE(first.readU64(), ~std::uint64_t(0));
}

TEST_F(BackupSendServer, aPeerThatClosesOrFloodsWithoutATabIsDropped) {
    build();
    auto gone = receiver();
    std::string const goneId = idOf(*gone);
    gone.reset();
    EXPECT_TRUE(waitFor([&] { return server->sessionCount() == 0; }));
    EXPECT_TRUE(log.has("peer dropped:" + goneId + " "));
    auto flood = receiver();
    flood->send(std::string(1024, '+'));
    EXPECT_TRUE(flood->closedBy());
    EXPECT_EQ(server->sessionCount(), 0u);
}
