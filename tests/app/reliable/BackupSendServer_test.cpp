// The backup send server and its sessions without any transport: the test fills the output ring with sequenced
// records, moves reader 0 itself, and talks to the server as raw TCP receivers over loopback.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/app/reliable/BackupCommands.hpp"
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
        {"=5\n\x1b]0;X\x07\x1b"
         "c,1\t",
         "5\\x0a\\x1b]0;X\\x07\\x1bc,1", 0}, // a forged line, a new title, a reset
        {"=1,1\t", "1,1", 0},                // below the low mark
        {"=11,0\t", "11,0", 0},              // past reader 0: no receiver can have got there
        {"=11,1\t", "11,1", 0},
        {"=2,8\t", nullptr, 8},  // up to reader 0 exactly
        {"=8,3\t", nullptr, 2},  // reaching past reader 0: what was sent now, the rest as it is sent
        {"=2,65\t", nullptr, 8}, // more than the ring holds: served as sent too
        {"=10,5\t", nullptr, 0}, // all of it still to be sent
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

// A request for records not sent yet (a receiver misled by a forged record far ahead, or one that asks early) is
// served up to reader 0 now and the rest as reader 0 passes it, whatever its count; meanwhile the session's low
// mark is the request's next seq, so it holds reader 1 no further than what it has been served.
TEST_F(BackupSendServer, aRequestPastReaderZeroIsServedAsTheWriterGoesOnWithoutHoldingReaderOne) {
    build(); // a ring of 64
    auto p = receiver();
    auto other = receiver(); // reader 1 follows the lower of the two low marks
    other->send("+\t");
    std::vector<Bytes> want;
    auto const send = [&](std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) {
            want.push_back(record("a", put(*ring, "a", 1001, {}), 1001, {}));
        }
        takeByReaderZero(*ring, *queue, n);
    };
    auto const stream = [&](std::size_t from, std::size_t to) {
        return concat(std::vector<Bytes>(want.begin() + from, want.begin() + to));
    };
    send(10);
    p->send("+a\t+\t=4,100\t"); // 4 .. 103: more than the ring holds, most of it not sent yet
    EXPECT_EQ(p->read(6 * 12), stream(4, 10));
    EXPECT_TRUE(p->quietFor(10));
    other->send("=10,0\t");
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 10; }))
        << "the waiting request holds reader 1 at its next seq";
    send(50);
    EXPECT_EQ(p->read(50 * 12), stream(10, 60));
    other->send("=60,0\t");
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 60; }));
    send(50); // the request ends at 103: the last 6 are for later requests
    EXPECT_EQ(p->read(44 * 12), stream(60, 104));
    EXPECT_TRUE(p->quietFor(10));
    other->send("=110,0\t");
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 104; })) << "served to its end, the request is gone";
    p->send("=104,6\t");
    EXPECT_EQ(p->read(6 * 12), stream(104, 110));
    EXPECT_EQ(server->sessionCount(), 2u);
    EXPECT_FALSE(log.has("bad data"));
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

namespace {
/// Which "=" command a receiver sends at the start, and before each advert tick: none, the acknowledgement it sent
/// last (which moves nothing), or one of a record more each tick, the test writing a record more to keep the ring full.
enum class Says : std::uint8_t { kNothing, kAcknowledgement, kProgress };

struct SilentCase {
    char const* name;
    std::uint64_t fill;   // records written and multicast, of a ring of 16
    bool subjectAcksAll;  // at the start: the subject acknowledges everything, the other receiver nothing
    Says subjectEachTick; // an acknowledgement of its own low mark, which moves nothing
    Says otherEachTick;
    int droppedAtTick; // the subject's, 0: never within six ticks
};
} // namespace

// The silent cull takes only a session that made no progress for three whole advert periods while the ring is full
// because of it, whatever it said: an acknowledgement repeated every period, moving nothing, is chatter and does not
// keep it (a peer that only repeats one would stop the sender and every receiver). A lower session that progresses
// holds reader 1 and so keeps it; so does room in the ring.
TEST_F(BackupSendServer, onlyASessionSilentForThreeWholePeriodsWhileItHoldsTheFullRingIsCulled) {
    SilentCase const cases[] = {
        {"silent, holding the full ring", 16, false, Says::kNothing, Says::kNothing, 4},
        {"repeating one acknowledgement every period", 16, false, Says::kAcknowledgement, Says::kNothing, 4},
        {"silent above a lower session that progresses", 16, true, Says::kNothing, Says::kProgress, 0},
        {"silent while the ring has room", 8, false, Says::kNothing, Says::kNothing, 0},
    };
    for (SilentCase const& c : cases) {
        build("", 4);
        auto subject = receiver();
        auto other = receiver();
        std::uint64_t refused = 0;
        // A command, then a subscription too long to hold: its refusal shows that both were applied.
        auto const say = [&](Peer& p, std::string const& command) {
            p.send(command + "+" + std::string(Record::kMaxTopicLength + 1, 'x') + "\t");
            ASSERT_TRUE(waitFor([&] { return server->refusedSubscriptions() == refused + 1; })) << c.name;
            ++refused;
        };
        say(*subject, "+\t");
        say(*other, "+\t");
        for (std::uint64_t i = 0; i < c.fill; ++i) {
            put(*ring, "a", 1001, {});
        }
        takeByReaderZero(*ring, *queue, c.fill);
        std::string const all = "=" + std::to_string(c.fill) + ",0\t";
        say(c.subjectAcksAll ? *subject : *other, all);
        std::string const id = idOf(*subject);
        for (int tick = 1; tick <= 6; ++tick) {
            bool const subjectGone = c.droppedAtTick != 0 && tick > c.droppedAtTick;
            if (c.subjectEachTick == Says::kAcknowledgement && !subjectGone) {
                say(*subject, c.subjectAcksAll ? all : "=0,0\t");
            }
            if (c.otherEachTick == Says::kAcknowledgement) {
                say(*other, c.subjectAcksAll ? "=0,0\t" : all);
            }
            if (c.otherEachTick == Says::kProgress) {
                say(*other, "=" + std::to_string(tick) + ",0\t");
                ASSERT_TRUE(waitFor([&] { return !ring->isFull(); })) << c.name;
                put(*ring, "a", 1001, {});
                takeByReaderZero(*ring, *queue, 1);
            }
            EXPECT_EQ(server->cullSilent(), tick == c.droppedAtTick) << c.name << ", tick " << tick;
            pump();
        }
        EXPECT_EQ(server->sessionCount(), c.droppedAtTick != 0 ? 1u : 2u) << c.name;
        EXPECT_EQ(log.has(id + " acknowledged nothing for 3 advert periods while the out buffer is full, dropping "),
                  c.droppedAtTick != 0)
            << c.name;
        if (c.droppedAtTick != 0) {
            EXPECT_TRUE(subject->closedBy()) << c.name;
            EXPECT_TRUE(waitFor([&] { return !ring->isFull(); })) << c.name << ": writers go on";
        }
        subject.reset();
        other.reset();
        server.reset();
    }
}

namespace {
/// A loopback address other than 127.0.0.1, network order: a second host as far as the server can tell.
in_addr_t otherHost(std::uint8_t last) {
    return htonl((127u << 24) | last);
}
} // namespace

// Silent sessions holding the full ring go in one tick, all of them, and reader 1 moves at once, so that a new
// connection does not start where they held it. Their address is then refused for a while, and after that a session
// of it that holds the full ring without progress goes at the pass that finds the ring full, not three periods
// later; one of it that progresses is kept. A receiver of another address never notices.
TEST_F(BackupSendServer, silentSessionsGoInOneTickAndTheirAddressCannotRenewTheHold) {
    using Standing = Server::Standing;
    build("", 4);
    in_addr_t const attacker = otherHost(2);
    auto honest = receiver();
    honest->send("+\t");
    std::vector<std::unique_ptr<Peer>> silent;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(receiver(nullptr, 0, attacker));
        silent.back()->send("+\t");
        ids.push_back("127.0.0.2:" + std::to_string(korvu::test::inet::boundPort(silent.back()->fd())));
    }
    ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 5; }));
    for (int i = 0; i < 16; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 16);
    honest->send("=16,0\t");
    int droppedAt = 0;
    for (int tick = 1; tick <= 6 && droppedAt == 0; ++tick) {
        for (auto& p : silent) {
            p->send("=0,0\t"); // chatter
        }
        for (int k = 0; k < 20; ++k) {
            pump();
        }
        server->tick();
        droppedAt = server->cullSilent() ? tick : 0;
    }
    ASSERT_EQ(droppedAt, 4) << "three whole periods without progress";
    EXPECT_EQ(server->sessionCount(), 1u) << "all four in the one tick";
    EXPECT_EQ(ring->readSeq(1), 16u) << "reader 1 moved with the drops";
    for (std::size_t i = 0; i < silent.size(); ++i) {
        EXPECT_TRUE(silent[i]->closedBy()) << i;
        EXPECT_TRUE(log.has(ids[i] + " acknowledged nothing for 3 advert periods while the out buffer is full, "
                                     "dropping "))
            << i;
    }
    EXPECT_EQ(server->standing(attacker), Standing::kRefused);
    EXPECT_EQ(server->standing(htonl(INADDR_LOOPBACK)), Standing::kClear);

    // Refused: closed before its minSeq.
    Peer refused([this] { pump(); });
    ASSERT_TRUE(refused.connectTo(server->listener().boundPort(), 0, attacker));
    EXPECT_TRUE(refused.closedBy());
    EXPECT_EQ(server->refusedConnections(), 1u);
    EXPECT_TRUE(log.has("refused a connection from 127.0.0.2:"));
    EXPECT_EQ(server->sessionCount(), 1u);

    // On probation: it starts where the honest receiver is, and holding the full ring without progress costs it
    // its session at once.
    for (std::uint64_t k = 0; k < korvu::app::engine::AddressCooldown::refusalPeriods(1); ++k) {
        server->tick();
    }
    ASSERT_EQ(server->standing(attacker), Standing::kProbation);
    std::uint64_t minSeq = 0;
    auto suspect = receiver(&minSeq, 0, attacker);
    EXPECT_EQ(minSeq, 16u) << "not where the dropped sessions held reader 1";
    suspect->send("+\t");
    ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 2; }));
    for (int i = 0; i < 16; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 16);
    honest->send("=32,0\t");
    EXPECT_TRUE(suspect->closedBy());
    EXPECT_TRUE(log.has(" holds the full out buffer without progress, its address dropped before, dropping "));
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == 32; })) << "writers go on";
    EXPECT_EQ(server->standing(attacker), Standing::kRefused) << "struck again";

    // After the longer refusal, a receiver of that address that progresses holds the ring like any other.
    for (std::uint64_t k = 0; k < korvu::app::engine::AddressCooldown::refusalPeriods(2); ++k) {
        server->tick();
    }
    ASSERT_EQ(server->standing(attacker), Standing::kProbation);
    auto mended = receiver(&minSeq, 0, attacker);
    ASSERT_EQ(minSeq, 32u);
    for (int i = 0; i < 8; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 8);
    mended->send("+a\t+\t=32,8\t");
    std::size_t const bytes = 8 * Record::size(1, Record::kHeadSize);
    EXPECT_EQ(mended->read(bytes).size(), bytes);
    honest->send("=40,0\t");
    ASSERT_TRUE(waitFor([&] { return ring->readSeq(1) == 40; }));
    for (int i = 0; i < 16; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 16);
    honest->send("=56,0\t");
    for (int k = 0; k < 50; ++k) {
        pump();
    }
    EXPECT_TRUE(ring->isFull()) << "the mended receiver holds it, being behind";
    EXPECT_EQ(server->sessionCount(), 2u);
}

// Without waiting for slow receivers, every session that held the full ring for a whole period without its low mark
// moving goes in the same tick, the lowest and the next ones while they stood still; one that moved is kept.
TEST_F(BackupSendServer, everySlowSessionThatStoodStillGoesInTheSameTick) {
    build("", 4);
    auto stuck1 = receiver();
    auto stuck2 = receiver();
    auto moving = receiver();
    auto caughtUp = receiver();
    for (auto* p : {stuck1.get(), stuck2.get(), moving.get(), caughtUp.get()}) {
        p->send("+\t");
    }
    for (int i = 0; i < 16; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 16);
    stuck1->send("=0,0\t");
    stuck2->send("=2,0\t");
    moving->send("=4,0\t");
    caughtUp->send("=16,0\t");
    ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 4 && ring->readSeq(1) == 0; }));
    for (int k = 0; k < 20; ++k) {
        pump();
    }
    std::uint64_t last = ~std::uint64_t(0);
    (void)server->cullSilent(); // the tick's bookkeeping of where each low mark stands
    EXPECT_FALSE(server->cullSlow(last)) << "no earlier position to compare with";
    moving->send("=5,0\t");
    ASSERT_TRUE(waitFor([&] { return server->sessionCount() == 4; }));
    for (int k = 0; k < 20; ++k) {
        pump();
    }
    std::string const id1 = idOf(*stuck1);
    std::string const id2 = idOf(*stuck2);
    EXPECT_TRUE(server->cullSlow(last));
    EXPECT_TRUE(stuck1->closedBy());
    EXPECT_TRUE(stuck2->closedBy());
    EXPECT_TRUE(log.has(id1 + " too slow, dropping "));
    EXPECT_TRUE(log.has(id2 + " too slow, dropping "));
    EXPECT_EQ(server->sessionCount(), 2u);
    EXPECT_EQ(ring->readSeq(1), 5u) << "reader 1 moved with the drops, to the receiver that moved";
    EXPECT_EQ(last, 5u);
}

// A receiver being served a long replay sends nothing while it waits for it, however long its path takes: its low
// mark moving as it takes the replay is a word from it. Once it stops taking, it is silent.
TEST_F(BackupSendServer, aSessionTakingAReplayIsNotSilentUntilItStopsTakingIt) {
    // A record a write, small socket buffers: the replay of a whole ring goes out only as the receiver reads.
    build("\"tcpSendBufferBytes\": 4096, \"maxSendBatch\": 1", 6, Record::kMaxOverhead + 1500);
    auto slow = receiver(nullptr, 4096);
    auto other = receiver();
    other->send("+\t");
    std::uint64_t const n = ring->capacity();
    auto const topUp = [&] {
        while (!ring->isFull()) {
            put(*ring, "a", 1001, Bytes(1500));
            takeByReaderZero(*ring, *queue, 1);
        }
    };
    topUp();
    other->send("=" + std::to_string(n) + ",0\t");
    slow->send("+a\t+\t=0," + std::to_string(n) + "\t"); // its last "=" command
    std::size_t const recordBytes = Record::size(1, Record::kHeadSize + 1500);
    ASSERT_TRUE(waitFor([&] { return ring->readSeq(1) != 0; })) << "what the buffers hold went out";
    for (int tick = 1; tick <= 6; ++tick) {
        std::uint64_t const before = ring->readSeq(1);
        korvu::test::Deadline const d(20);
        while (ring->readSeq(1) == before && !d.passed()) {
            ASSERT_EQ(slow->read(recordBytes).size(), recordBytes) << "tick " << tick;
        }
        ASSERT_LT(ring->readSeq(1), n) << "the replay must outlast the ticks";
        topUp();
        EXPECT_FALSE(server->cullSilent()) << "tick " << tick;
        pump();
    }
    // It stops reading: what its last reads made room for still goes out, then its low mark stands. It goes at the
    // tick that ends the third whole period it stood for.
    std::string const id = idOf(*slow);
    std::vector<std::uint64_t> marks; // reader 1, which its low mark holds, at each tick
    bool dropped = false;
    for (int tick = 1; tick <= 10 && !dropped; ++tick) {
        pump();
        topUp();
        marks.push_back(ring->readSeq(1));
        dropped = server->cullSilent();
    }
    ASSERT_TRUE(dropped);
    ASSERT_GE(marks.size(), 4u);
    EXPECT_EQ(std::vector<std::uint64_t>(marks.end() - 4, marks.end()), std::vector<std::uint64_t>(4, marks.back()));
    if (marks.size() > 4) {
        EXPECT_NE(marks[marks.size() - 5], marks.back()) << "not a tick later than that";
    }
    EXPECT_TRUE(log.has(id + " acknowledged nothing for 3 advert periods while the out buffer is full, dropping "));
    // The other receiver acknowledged nothing since its first word while the top-ups moved reader 0 past it: held
    // up behind the slow one until now, it is as silent, and goes in the same tick.
    EXPECT_TRUE(log.has(idOf(*other) + " acknowledged nothing for 3 advert periods while the out buffer is full, "
                                       "dropping "));
    EXPECT_EQ(server->sessionCount(), 0u);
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

namespace {
/// What a receiver playing its part in the sender's stop saw.
struct Leaving {
    std::size_t bytes = 0; // before the end of the stream
    bool ended = false;    // the stream ended (not reset, not timed out)
    int error = -1;        // SO_ERROR once its own close completed: 0 unless a reset came
};

/// A receiver as the sender's stop finds it: it reads the stream to its end, acknowledges once more after the end
/// (as its report timer may), closes its side and waits for its close to complete. Bounded waits throughout.
Leaving leaveAsAReceiver(int fd) {
    Leaving out;
    korvu::test::Deadline const d(20);
    while (!d.passed()) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 100);
        std::uint8_t chunk[4096];
        ssize_t const r = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (r > 0) {
            out.bytes += static_cast<std::size_t>(r);
        } else if (r == 0) {
            out.ended = true;
            break;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return out;
        }
    }
    if (!out.ended || ::send(fd, "=3,0\t", 5, MSG_NOSIGNAL) != 5 || ::shutdown(fd, SHUT_WR) != 0) {
        return out;
    }
    tcp_info info{};
    socklen_t length = sizeof(info);
    while (!d.passed() && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state != TCP_CLOSE) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 10);
    }
    length = sizeof(out.error);
    (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &out.error, &length);
    return out;
}
} // namespace

// The engine stops: each session stops writing, so that its receiver reads what was sent and then the end of the
// stream; what the receivers still send (acknowledgements in flight, a last report) is read until each has closed,
// and only then is the session closed: nothing a receiver sent resets its connection, and it sees a peer leave. A
// receiver that does not close in that while is closed all the same, and reads the end later.
TEST_F(BackupSendServer, stopEndsEachStreamAndReadsWhatTheReceiversStillSendUntilTheyClose) {
    build();
    auto p = receiver();
    auto q = receiver();
    auto mute = receiver();
    for (int i = 0; i < 3; ++i) {
        put(*ring, "a", 1001, {});
    }
    takeByReaderZero(*ring, *queue, 3);
    p->send("+a\t+\t=0,3\t");
    ASSERT_EQ(p->read(3 * 12).size(), 3 * 12u);
    q->send("+\t=3,0\t");
    mute->send("+\t=3,0\t");
    // Acknowledgements the server has not read when it stops: closing with them unread would reset.
    p->send("=3,0\t");
    q->send("=3,0\t");
    Leaving left[2];
    std::thread receivers([&] {
        std::thread other([&] { left[1] = leaveAsAReceiver(q->fd()); });
        left[0] = leaveAsAReceiver(p->fd());
        other.join();
    });
    server->stop();
    receivers.join();
    for (Leaving const& l : left) {
        EXPECT_TRUE(l.ended);
        EXPECT_EQ(l.bytes, 0u);
        EXPECT_EQ(l.error, 0) << "a reset";
    }
    EXPECT_EQ(server->sessionCount(), 0u);
    EXPECT_EQ(log.count("BackupSendSessionT retired: "), 3u);
    std::size_t extra = 99;
    EXPECT_TRUE(mute->closedBy(&extra)) << "the one that did not close in time sees the end all the same";
    EXPECT_EQ(extra, 0u);
    EXPECT_FALSE(log.has("CRITICAL"));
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

// Multicast and replays together stay within sendBytesPerSec: a replayed byte costs the shared pacing what a
// multicast one does, no more.
TEST_F(BackupSendServer, aReplayOfNBytesCostsThePacingExactlyNBytes) {
    pacing = korvu::app::engine::SendPacing(120000000, 1000000);
    replayThreeRecords(); // 66 bytes in one write
    korvu::app::engine::SendPacing multicast(120000000, 1000000);
    multicast.beginPass(pacing.rater().lastRefill());
    ASSERT_TRUE(multicast.admit(66));
    EXPECT_EQ(pacing.rater().tokens(), multicast.rater().tokens());
    EXPECT_EQ(pacing.rater().costPerUnit(), 8);                          // whole nanoseconds of 8 1/3
    EXPECT_EQ(pacing.rater().tokens(), pacing.rater().capacity() - 550); // 66 bytes at 8 1/3 ns each
}

// The bucket is shared by the engine's sender and the backup's replays: both charge it at the pass's time, so its
// clock never goes back and the sender is held back by what the replays spent, no more.
TEST_F(BackupSendServer, replaysChargeThePacingAtThePassTimeSoItsClockNeverGoesBack) {
    pacing = korvu::app::engine::SendPacing(1000000000, 100000); // a nanosecond a unit, 100 µs of burst
    replayThreeRecords();
    korvu::time::SysTime const replayed = pacing.rater().lastRefill();
    EXPECT_LE(replayed, now) << "charged at the pass's time, not at a reading of its own";
    EXPECT_LE(pacing.rater().tokens(), pacing.rater().capacity() - 66) << "the replay was charged";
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
        char request[korvu::app::reliable::BackupCommands::kGapReportBytes];
        p->send(std::string(request, korvu::app::reliable::BackupCommands::formatGap(request, seq, count)));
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
