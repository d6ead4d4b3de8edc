// The send engine driven pass by pass on the test's thread, with raw TCP receivers in the same process:
// what each receiver gets, how records are grouped and paced, the start gate, slow receivers, connections
// that never quote a key, accepting under a descriptor shortage, descriptor 0, attachments and their
// release, and the settings refused.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/engine/SubscriptionBudget.hpp"
#include "korvu/app/tcpcast/SendTransportEngine.hpp"
#include "korvu/app/tcpcast/Sender.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"
#include "korvu/time/Time.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/tcpcast/TcpcastTestSupport.hpp"

using korvu::app::hasMemoryAttachment;
using korvu::app::tcpcast::SendSession;
using korvu::app::tcpcast::SendTransport;
using korvu::app::tcpcast::SendTransportEngine;
using korvu::comm::Topic;
using korvu::test::tcpcast::Bytes;
using korvu::test::tcpcast::Got;
using korvu::test::tcpcast::linesWith;
using korvu::test::tcpcast::LoggerGuardian;
using korvu::test::tcpcast::payload;
using korvu::test::tcpcast::pump;
using korvu::test::tcpcast::RawClient;
using korvu::test::tcpcast::seqOf;
using korvu::test::tcpcast::txConfig;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

// What each sendmsg hands the kernel on the descriptors a test watches: one entry per call.
struct SendmsgCall {
    int fd;
    std::size_t bytes;
    std::size_t vectors;
};

class SendmsgLog {
public:
    static SendmsgLog& instance() {
        static SendmsgLog log;
        return log;
    }
    void watch(int fd) { watched_.push_back(fd); }
    void clear() {
        watched_.clear();
        calls_.clear();
    }
    std::vector<SendmsgCall> calls() const { return calls_; }
    void record(int fd, msghdr const* m) {
        for (int w : watched_) {
            if (w == fd) {
                std::size_t bytes = 0;
                for (std::size_t i = 0; i < m->msg_iovlen; ++i) {
                    bytes += m->msg_iov[i].iov_len;
                }
                calls_.push_back({fd, bytes, m->msg_iovlen});
            }
        }
    }

private:
    std::vector<int> watched_;
    std::vector<SendmsgCall> calls_;
};

ssize_t loggedSendmsg(int fd, msghdr const* m, int flags) {
    SendmsgLog::instance().record(fd, m);
    return korvu::comm::inet::systemSocketCalls().sendmsg(fd, m, flags);
}

korvu::comm::inet::SocketCalls withSendmsgLog() {
    korvu::comm::inet::SocketCalls calls = korvu::comm::inet::systemSocketCalls();
    calls.sendmsg = &loggedSendmsg;
    return calls;
}

// In force before main; tests that drive the engine on their own thread read the log between passes.
korvu::comm::inet::ScopedSocketCalls const logSendmsg(withSendmsgLog());

class EngineTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }
    void SetUp() override { SendmsgLog::instance().clear(); }

    static std::unique_ptr<SendTransportEngine> make(std::string const& keys = "",
                                                     std::uint64_t maxMessageSize = 1000) {
        return std::make_unique<SendTransportEngine>(txConfig(keys), maxMessageSize);
    }
    /// Small buffers and queue, for receivers that stall.
    static std::unique_ptr<SendTransportEngine> makeFor(bool waitForSlowReceivers) {
        return make(std::string(R"("tcpSendBufferBytes": 4096, "outBufferSizePower2": 3, "maxSendBatch": 4, )")
                        .append(R"("waitForSlowReceivers": )")
                        .append(waitForSlowReceivers ? "true" : "false"),
                    1384);
    }
    static std::uint16_t port(SendTransportEngine const& e) { return e.server().listenFd().port(); }
    static std::uint64_t key(SendTransportEngine const& e) { return e.server().advert().key; }

    static SendSession const* session(SendTransportEngine const& e, std::string const& id) {
        for (auto const& s : e.server().sessions()) {
            if (s->id() == id) {
                return s.get();
            }
        }
        return nullptr;
    }

    /// The client quotes the key, subscribes and sends the ready mark; served until its session is ready.
    static void join(SendTransportEngine& e, RawClient& c, std::vector<std::string> const& patterns) {
        c.subscribe(key(e), patterns);
        ASSERT_TRUE(pump(e,
                         [&] {
                             SendSession const* s = session(e, c.id());
                             return s && s->ready();
                         }))
            << c.id() << " never became ready";
    }

    /// Served until the client holds n whole records.
    static std::vector<Got> receive(SendTransportEngine& e, RawClient& c, std::size_t n) {
        std::vector<Got> got;
        EXPECT_TRUE(pump(e,
                         [&] {
                             c.drain();
                             got = c.records();
                             return got.size() >= n;
                         }))
            << c.id() << " got " << got.size() << " of " << n;
        return got;
    }

    static void queue(SendTransport& e, std::string const& topic, std::size_t size, std::uint32_t seq,
                      std::uint16_t tag = 1001) {
        Bytes const p = payload(size, 0, seq);
        e.queueBytes(Topic(topic), tag, p.data(), p.size());
    }
};

std::vector<std::uint32_t> seqs(std::vector<Got> const& got) {
    std::vector<std::uint32_t> out;
    for (auto const& g : got) {
        out.push_back(seqOf(g.body));
    }
    return out;
}

// An attachment message type and a release function that counts; the engine releases on the test's thread.
int released = 0;
void countingFree(hasMemoryAttachment* a) noexcept {
    ++released;
    std::free(a->attachment);
    a->attachment = nullptr;
}

struct WithFile : hasMemoryAttachment {
    static constexpr std::uint16_t typeTag = 1002;
    char name[8];
};
static_assert(korvu::app::engine::CarriesAttachment<WithFile>);

struct Plain {
    static constexpr std::uint16_t typeTag = 1003;
    std::uint32_t value;
};

WithFile attached(std::string const& bytes, char const* name) {
    WithFile m{};
    m.releaseFunc = &countingFree;
    m.attachment = std::malloc(bytes.size() ? bytes.size() : 1);
    std::memcpy(m.attachment, bytes.data(), bytes.size());
    m.len = bytes.size();
    std::strncpy(m.name, name, sizeof m.name - 1);
    return m;
}

} // namespace

TEST_F(EngineTest, eachReceiverGetsItsExactTopicsAndPrefixesInOrder) {
    auto const e = make(R"("maxSendBatch": 60)");
    RawClient all(port(*e)), prefix(port(*e)), exact(port(*e));
    join(*e, all, {"*"});
    join(*e, prefix, {"ab*"});
    join(*e, exact, {"abc", "x"});
    std::string const longest = "ab" + std::string(62, 'z');
    std::vector<std::string> const topics{"abc", "abd", "a", "x", "xy", "", longest};
    for (std::uint32_t i = 0; i < topics.size(); ++i) {
        queue(*e, topics[i], 20, i);
    }
    auto const gotAll = receive(*e, all, 7);
    auto const gotPrefix = receive(*e, prefix, 3);
    auto const gotExact = receive(*e, exact, 2);
    EXPECT_EQ(seqs(gotAll), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seqs(gotPrefix), (std::vector<std::uint32_t>{0, 1, 6}));
    EXPECT_EQ(seqs(gotExact), (std::vector<std::uint32_t>{0, 3}));
    for (std::size_t i = 0; i < gotAll.size(); ++i) {
        EXPECT_EQ(gotAll[i].topic, topics[i]);
        EXPECT_EQ(gotAll[i].tag, 1001);
        EXPECT_EQ(gotAll[i].body, payload(20, 0, static_cast<std::uint32_t>(i)));
        EXPECT_FALSE(gotAll[i].attached);
    }
    // Nothing more arrives: run passes and look again.
    for (int i = 0; i < 100; ++i) {
        e->invokedCb(0);
    }
    prefix.drain();
    exact.drain();
    EXPECT_EQ(prefix.records().size(), 3u);
    EXPECT_EQ(exact.records().size(), 2u);
}

TEST_F(EngineTest, aKeyFromAnEarlierAdvertIsRefused) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make();
    std::uint64_t const stale = key(*e);
    e->advertiseAndCullSlow(*e, SysTime::now()); // an advert goes out with a new key
    ASSERT_NE(key(*e), stale);
    RawClient late(port(*e));
    late.subscribe(stale, {"*"});
    ASSERT_TRUE(pump(*e, [&] { return late.closedByPeer(); }));
    EXPECT_EQ(linesWith(log, " CRITICAL:  invalid connection attempted by " + late.id()).size(), 1u) << log.str();
    RawClient current(port(*e));
    join(*e, current, {"*"});
    queue(*e, "t", 10, 7);
    EXPECT_EQ(seqs(receive(*e, current, 1)), std::vector<std::uint32_t>{7});
}

TEST_F(EngineTest, aConnectionBeforeTheFirstAdvertMustStillQuoteAKey) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make(); // its advert timer has not fired: no key has been advertised
    EXPECT_NE(key(*e), 0u) << "0 would mean the key was checked already";
    RawClient early(port(*e));
    early.send("+*\t+\t");
    ASSERT_TRUE(pump(*e, [&] { return early.closedByPeer(); }));
    EXPECT_EQ(linesWith(log, " CRITICAL:  invalid connection attempted by " + early.id()).size(), 1u) << log.str();
}

TEST_F(EngineTest, anEntryOfMoreVectorsThanOneWriteTakesGoesOutInSeveral) {
    auto const e = make(R"("maxSendBatch": 2000, "mtu": 65535, "outBufferSizePower2": 12)", 0);
    RawClient c(port(*e));
    join(*e, c, {"*"});
    for (std::uint32_t i = 0; i < 2000; ++i) {
        e->queueBytes(Topic(""), 1001, nullptr, 0);
    }
    auto const got = receive(*e, c, 2000);
    EXPECT_EQ(got.size(), 2000u);
    EXPECT_EQ(e->server().sessions().size(), 1u);
}

TEST_F(EngineTest, aFullSocketStopsInTheMiddleOfARecordAndTheRestFollowsExactly) {
    auto const e = make(R"("tcpSendBufferBytes": 4096)", 1384);
    RawClient c(port(*e), 2048);
    join(*e, c, {"*"});
    constexpr std::uint32_t kRecords = 300;
    std::uint32_t queued = 0;
    auto const queueWhileRoom = [&] {
        while (queued < kRecords && !e->queueFull()) { // this thread is the only producer: never waits
            queue(*e, "big", 1000 + queued % 384, queued);
            ++queued;
        }
    };
    // The receiver reads nothing until its session holds a partly written record.
    ASSERT_TRUE(pump(*e, [&] {
        queueWhileRoom();
        SendSession const* s = session(*e, c.id());
        return s && s->partialBytes() > 0;
    }));
    ASSERT_TRUE(pump(*e, [&] {
        queueWhileRoom();
        c.drain();
        return queued == kRecords;
    }));
    auto const got = receive(*e, c, kRecords);
    ASSERT_EQ(got.size(), kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        EXPECT_EQ(got[i].body, payload(1000 + i % 384, 0, i)) << "record " << i;
    }
    EXPECT_EQ(
        c.bytes().size(), kRecords * (4 + 3 + 8) +
                              [] {
                                  std::size_t n = 0;
                                  for (std::uint32_t i = 0; i < kRecords; ++i) {
                                      n += 1000 + i % 384;
                                  }
                                  return n;
                              }())
        << "not a byte more or less";
}

TEST_F(EngineTest, consecutiveRecordsOfOneTopicShareOneWriteUpToTheMtuLimit) {
    auto const e = make();
    EXPECT_EQ(e->packetLimit(), 1460u);
    RawClient c(port(*e));
    join(*e, c, {"*"});
    SendmsgLog::instance().watch(session(*e, c.id())->writeDescriptor());
    struct Pass {
        std::vector<std::size_t> bytes; // per sendmsg of the pass
    };
    auto const passOnce = [&] {
        std::size_t const before = SendmsgLog::instance().calls().size();
        e->runOnce();
        auto const calls = SendmsgLog::instance().calls();
        Pass p;
        for (std::size_t i = before; i < calls.size(); ++i) {
            p.bytes.push_back(calls[i].bytes);
        }
        return p;
    };
    // A, A, B, A: three entries, one write each.
    queue(*e, "A", 10, 0);
    queue(*e, "A", 10, 1);
    queue(*e, "B", 10, 2);
    queue(*e, "A", 10, 3);
    EXPECT_EQ(passOnce().bytes, (std::vector<std::size_t>{46, 23, 23}));
    // Records of 613 bytes: two make 1226; a third would pass 1460 and waits, even on another topic.
    queue(*e, "A", 600, 4);
    queue(*e, "A", 600, 5);
    queue(*e, "B", 600, 6);
    EXPECT_EQ(passOnce().bytes, (std::vector<std::size_t>{1226}));
    EXPECT_EQ(passOnce().bytes, (std::vector<std::size_t>{613}));
    // An attached record is never held back by the limit; its attachment goes in the same write.
    queue(*e, "A", 600, 7);
    queue(*e, "A", 600, 8);
    e->queue(Topic("A"), attached(std::string(5000, 'z'), "f"));
    EXPECT_EQ(passOnce().bytes, (std::vector<std::size_t>{613 + 613 + (4 + 1 + 8 + sizeof(WithFile)) + 5000}));
    auto const got = receive(*e, c, 10);
    EXPECT_EQ(seqs(got).size(), 10u);
    EXPECT_EQ(got[9].attachment, Bytes(5000, 'z'));
}

TEST_F(EngineTest, theRateLimiterTakesWholeRecordsByThePassesClock) {
    // Records of 113 bytes, 1000 bytes/s, a burst of 1076: nine go at once, then one per 113 ms.
    auto const e = make(R"("sendBytesPerSec": 1000, "sendBytesBurst": 1076, "mtu": 9000)");
    RawClient c(port(*e));
    join(*e, c, {"*"});
    SendmsgLog::instance().watch(session(*e, c.id())->writeDescriptor());
    for (std::uint32_t i = 0; i < 12; ++i) {
        queue(*e, "t", 100, i);
    }
    SysTime const t0 = SysTime::now() + Duration::fromSeconds(10);
    auto const bytesAt = [&](SysTime t) {
        std::size_t const before = SendmsgLog::instance().calls().size();
        e->runOnce(t);
        std::size_t bytes = 0;
        auto const calls = SendmsgLog::instance().calls();
        for (std::size_t i = before; i < calls.size(); ++i) {
            bytes += calls[i].bytes;
        }
        return bytes;
    };
    EXPECT_EQ(bytesAt(t0), 9u * 113);
    EXPECT_EQ(bytesAt(t0 + Duration::fromMilliseconds(50)), 0u);
    EXPECT_EQ(bytesAt(t0 + Duration::fromMilliseconds(120)), 113u);
    EXPECT_EQ(bytesAt(t0 + Duration::fromMilliseconds(400)), 2u * 113);
}

TEST_F(EngineTest, recordsWaitUntilEnoughReceiversAreReady) {
    auto const e = make(R"("minRecvToStart": 2)");
    RawClient first(port(*e)), second(port(*e));
    join(*e, first, {"*"});
    second.send(korvu::app::tcpcast::SubscriptionText::keyItem(key(*e)) + "+*\t"); // keyed, not ready
    ASSERT_TRUE(pump(*e, [&] {
        SendSession const* s = session(*e, second.id());
        return s && s->keyed() && s->subscriptions().check("t", 1);
    }));
    for (std::uint32_t i = 0; i < 5; ++i) {
        queue(*e, "t", 10, i);
    }
    for (int i = 0; i < 200; ++i) {
        e->invokedCb(0);
    }
    first.drain();
    EXPECT_TRUE(first.bytes().empty()) << "one ready receiver of two: nothing is taken";
    EXPECT_FALSE(e->started());
    second.send("+\t");
    EXPECT_EQ(seqs(receive(*e, first, 5)), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(seqs(receive(*e, second, 5)), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(e->started());
    // The gate stays open with no receiver at all: records are taken and freed.
    first.close();
    second.close();
    ASSERT_TRUE(pump(*e, [&] { return e->server().sessions().empty(); }));
    for (std::uint32_t i = 0; i < 3 * e->queueCapacity(); ++i) {
        queue(*e, "t", 10, i);
        e->invokedCb(0);
    }
}

namespace {

/// A producer on a thread of its own, queueing n records of `size` bytes on topic "t".
class Producer {
public:
    Producer(SendTransport& e, std::uint32_t n, std::size_t size)
        : thread_([this, &e, n, size] {
              for (std::uint32_t i = 0; i < n; ++i) {
                  Bytes const p = payload(size, 1, i);
                  e.queueBytes(Topic("t"), 1001, p.data(), p.size());
                  queued_.fetch_add(1, std::memory_order_release); // pairs with the acquire in queued()
              }
          }) {}
    ~Producer() { thread_.join(); }
    std::uint32_t queued() const { return queued_.load(std::memory_order_acquire); } // pairs with the add

private:
    std::atomic<std::uint32_t> queued_{0};
    std::thread thread_;
};

/// Two receivers of a producer's records, one of which stops reading: its socket fills, then the output
/// queue, and the producer waits. Each period fires the advert timer after some passes.
struct StalledReceiver {
    static constexpr std::uint32_t kRecords = 100;

    explicit StalledReceiver(bool waitForSlowReceivers)
        : logger(log), e(EngineTest::makeFor(waitForSlowReceivers)), healthy(EngineTest::port(*e)),
          stalled(EngineTest::port(*e), 2048) {
        EngineTest::join(*e, healthy, {"*"});
        EngineTest::join(*e, stalled, {"*"});
        producer = std::make_unique<Producer>(*e, kRecords, 1384);
        EXPECT_TRUE(pump(*e, [&] {
            healthy.drain();
            SendSession const* s = EngineTest::session(*e, stalled.id());
            return s && s->partialBytes() > 0 && e->queueFull();
        })) << "the stalled receiver's socket and the queue fill";
    }
    ~StalledReceiver() { producer.reset(); }

    void period() {
        for (int i = 0; i < 20; ++i) {
            e->invokedCb(0);
            healthy.drain();
        }
        t += Duration::fromSeconds(1);
        e->checkTimers(t);
    }

    std::ostringstream log;
    LoggerGuardian const logger;
    std::unique_ptr<SendTransportEngine> e;
    RawClient healthy;
    RawClient stalled;
    std::unique_ptr<Producer> producer;
    SysTime t = SysTime::now() + Duration::fromSeconds(10);
};

} // namespace

TEST_F(EngineTest, aStalledReceiverIsWaitedForByDefault) {
    StalledReceiver r(true);
    for (int period = 0; period < 3; ++period) {
        r.period();
    }
    EXPECT_TRUE(linesWith(r.log, "too slow, dropping").empty()) << r.log.str();
    EXPECT_EQ(r.e->server().sessions().size(), 2u);
    EXPECT_LT(r.producer->queued(), StalledReceiver::kRecords) << "the producer waits for the stalled receiver";
    // Once it reads again, both receive everything.
    auto const gotStalled = receive(*r.e, r.stalled, StalledReceiver::kRecords);
    auto const gotHealthy = receive(*r.e, r.healthy, StalledReceiver::kRecords);
    EXPECT_EQ(gotStalled.size(), StalledReceiver::kRecords);
    EXPECT_EQ(seqs(gotStalled), seqs(gotHealthy));
}

// What a publisher reads before it stops: records count as sent once every session has written them into its
// socket; records taken with no session connected go unsent.
TEST_F(EngineTest, sentCountsWhatEverySessionWroteAndNotWhatNoSessionTook) {
    auto const e = make(R"("minRecvToStart": 0)");
    for (std::uint32_t i = 0; i < 3; ++i) {
        queue(*e, "t", 10, i);
    }
    ASSERT_TRUE(pump(*e, [&] { return e->counters().taken.get() == 3; }));
    EXPECT_EQ(e->counters().sent.get(), 0u) << "no session: taken and let go";

    RawClient all(port(*e)), other(port(*e));
    join(*e, all, {"*"});
    join(*e, other, {"x"}); // passes over the records of "t"
    constexpr std::uint32_t kRecords = 50;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        queue(*e, "t", 10, i);
    }
    EXPECT_TRUE(pump(*e, [&] { return e->counters().sent.get() == kRecords; }))
        << e->counters().sent.get() << " of " << kRecords << " sent";
    EXPECT_EQ(e->counters().taken.get(), 3 + kRecords);
    EXPECT_EQ(seqs(receive(*e, all, kRecords)).size(), kRecords);
}

TEST_F(EngineTest, sentWaitsForAStalledReceiver) {
    StalledReceiver r(true);
    for (int period = 0; period < 2; ++period) {
        r.period();
    }
    std::uint64_t const sent = r.e->counters().sent.get();
    EXPECT_LT(sent, r.producer->queued()) << "the stalled receiver holds what it has not taken";
    EXPECT_GT(r.e->counters().taken.get(), sent);
    (void)receive(*r.e, r.stalled, StalledReceiver::kRecords);
    EXPECT_TRUE(pump(*r.e, [&] {
        r.healthy.drain();
        return r.e->counters().sent.get() == StalledReceiver::kRecords;
    })) << r.e->counters().sent.get();
}

TEST_F(EngineTest, aStalledReceiverIsDroppedWhenNotWaitedFor) {
    StalledReceiver r(false);
    r.e->checkTimers(r.t); // the first check only sees who is there
    EXPECT_EQ(r.e->server().sessions().size(), 2u) << "no session is judged without an earlier look";
    // Within a few periods (the kernel may still move a few of the stalled receiver's bytes at first),
    // the stalled receiver goes, and only it.
    for (int period = 0; period < 20 && r.e->server().sessions().size() == 2; ++period) {
        r.period();
    }
    std::string const dropLine = std::string(" CRITICAL:  ").append(r.stalled.id()).append(" too slow, dropping");
    EXPECT_EQ(linesWith(r.log, dropLine).size(), 1u) << r.log.str();
    ASSERT_EQ(r.e->server().sessions().size(), 1u);
    EXPECT_EQ((*r.e->server().sessions().begin())->id(), r.healthy.id());
    auto const got = receive(*r.e, r.healthy, StalledReceiver::kRecords);
    EXPECT_EQ(seqs(got).size(), StalledReceiver::kRecords);
    for (std::uint32_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(seqOf(got[i].body), i);
    }
    EXPECT_TRUE(pump(*r.e, [&] { return r.stalled.closedByPeer(); }));
}

TEST_F(EngineTest, theSlowCheckSparesReceiversWithNothingToSendAndOnesJustAccepted) {
    // Rate control holds records in the queue for whole periods although every receiver keeps up.
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make(
        R"("sendBytesPerSec": 1000, "sendBytesBurst": 200, "outBufferSizePower2": 2, "waitForSlowReceivers": false)",
        100);
    RawClient healthy(port(*e));
    join(*e, healthy, {"*"});
    SysTime const t0 = SysTime::now() + Duration::fromSeconds(10);
    for (std::uint32_t i = 0; i < 4; ++i) {
        queue(*e, "t", 100, i);
    }
    for (int i = 0; i < 20; ++i) {
        e->runOnce(t0);
    }
    for (std::uint32_t i = 4; i < 5; ++i) {
        queue(*e, "t", 100, i);
    }
    ASSERT_TRUE(e->queueFull());
    e->checkTimers(t0);
    RawClient fresh(port(*e));
    // Passes on the frozen clock only: no record may be taken, none freed.
    ASSERT_TRUE(korvu::test::waitFor([&] {
        e->runOnce(t0);
        korvu::app::utils::EpollTask::instance()->poll();
        return session(*e, fresh.id()) != nullptr;
    }));
    e->runOnce(t0);
    e->checkTimers(t0 + Duration::fromSeconds(1));
    EXPECT_TRUE(linesWith(log, "too slow, dropping").empty()) << log.str();
    EXPECT_EQ(e->server().sessions().size(), 2u);
}

TEST_F(EngineTest, theSlowCheckWaitsForTheStartGate) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make(R"("minRecvToStart": 2, "outBufferSizePower2": 2, "waitForSlowReceivers": false)");
    RawClient ready(port(*e));
    join(*e, ready, {"*"});
    for (std::uint32_t i = 0; i < e->queueCapacity(); ++i) {
        queue(*e, "t", 10, i);
    }
    ASSERT_TRUE(e->queueFull());
    SysTime t = SysTime::now() + Duration::fromSeconds(10);
    for (int period = 0; period < 3; ++period, t += Duration::fromSeconds(1)) {
        e->checkTimers(t);
        e->invokedCb(0);
    }
    EXPECT_TRUE(linesWith(log, "too slow, dropping").empty()) << log.str();
    EXPECT_EQ(e->server().sessions().size(), 1u);
}

namespace {

/// A producer on a thread of its own that queues records of `size` bytes on topic "t" until stopped.
class EndlessProducer {
public:
    EndlessProducer(SendTransport& e, std::size_t size)
        : thread_([this, &e, size] {
              Bytes const p = payload(size, 2, 0);
              while (!stop_.load(std::memory_order_acquire)) { // pairs with the release in finish()
                  e.queueBytes(Topic("t"), 1001, p.data(), p.size());
              }
              ended_.store(true, std::memory_order_release); // pairs with the acquire in ended()
          }) {}
    ~EndlessProducer() { thread_.join(); }
    void finish() { stop_.store(true, std::memory_order_release); }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

/// An honest receiver that reads on every pass beside a producer that never stops, on an engine that does not
/// wait for slow receivers; attackers connect receivers that never read (4 KiB receive buffers, everything
/// subscribed).
struct NonReaderAttack {
    NonReaderAttack() : logger(log), e(EngineTest::makeFor(false)), honest(EngineTest::port(*e)) {
        EngineTest::join(*e, honest, {"*"});
        producer = std::make_unique<EndlessProducer>(*e, 1384);
    }
    ~NonReaderAttack() {
        attackers.clear();
        producer->finish();
        EXPECT_TRUE(pump(*e, [&] {
            honest.drain();
            return producer->ended();
        }));
        producer.reset();
    }

    /// One that never reads: it quotes the key and subscribes without waiting, as a refused one may find the
    /// connection closed at once.
    void addNonReader() {
        attackers.push_back(std::make_unique<RawClient>(EngineTest::port(*e), 4096));
        attackers.back()->trySend(korvu::app::tcpcast::SubscriptionText::keyItem(EngineTest::key(*e)) + "+*\t+\t");
        for (int i = 0; i < 20; ++i) { // accepted and keyed, when it is accepted at all
            e->invokedCb(0);
            honest.drain();
        }
    }

    /// Passes until the honest receiver got kServed records, or until it has been waiting with nothing of its own
    /// to write while the producer waits for room (the period is held by others); then the advert timer.
    std::size_t period() {
        std::size_t const before = honest.records().size();
        int passes = 0;
        EXPECT_TRUE(pump(*e, [&] {
            honest.drain();
            for (auto const& r : readers) {
                r->drain();
            }
            SendSession const* const s = EngineTest::session(*e, honest.id());
            bool const waiting = s != nullptr && !s->hasWork() && e->queueFull();
            passes = waiting ? passes + 1 : 0;
            return honest.records().size() - before >= kServed || passes >= 1000;
        }));
        t += Duration::fromSeconds(1);
        e->checkTimers(t);
        return honest.records().size() - before;
    }
    /// Records the honest receiver gets in a period that is not held.
    static constexpr std::size_t kServed = 40;

    std::ostringstream log;
    LoggerGuardian const logger;
    std::unique_ptr<SendTransportEngine> e;
    RawClient honest;
    std::vector<std::unique_ptr<RawClient>> attackers;
    std::vector<std::unique_ptr<RawClient>> readers; // more honest receivers, read in every pass too
    std::unique_ptr<EndlessProducer> producer;
    SysTime t = SysTime::now() + Duration::fromSeconds(10);
};

} // namespace

// Ten receivers that never read, at once: every one that holds the queue goes in the same advert tick, so the
// honest receiver is held up for a few periods, not a period or two per attacker.
TEST_F(EngineTest, tenNonReadersAtOnceCostAFewPeriodsOnly) {
    NonReaderAttack a;
    a.period();
    constexpr std::size_t kAttackers = 10;
    for (std::size_t i = 0; i < kAttackers; ++i) {
        a.addNonReader();
    }
    std::size_t held = 0;
    for (int period = 0; period < 12; ++period) {
        held += a.period() < NonReaderAttack::kServed ? 1 : 0;
    }
    EXPECT_LE(held, 4u) << a.log.str();
    EXPECT_EQ(linesWith(a.log, " too slow, dropping").size(), kAttackers) << a.log.str();
    EXPECT_EQ(a.e->server().sessions().size(), 1u);
    EXPECT_GT(a.period(), 0u) << "the honest receiver is served again";
}

// A new receiver that never reads, once a period, the newest four kept: the attack costs the honest receiver a
// few periods, not all of them, and an honest receiver that connects from another address meanwhile is served.
// (Before, a new non-reader took over the hold as the last one went, and the honest receiver got nothing at all.)
TEST_F(EngineTest, rotatingNonReadersCostAFewPeriodsOnly) {
    NonReaderAttack a;
    a.period();
    std::size_t held = 0;
    constexpr int kPeriods = 24;
    RawClient* late = nullptr;
    for (int period = 0; period < kPeriods; ++period) {
        a.addNonReader();
        if (a.attackers.size() > 4) {
            a.attackers.erase(a.attackers.begin());
        }
        if (period == kPeriods / 2) {
            a.readers.push_back(std::make_unique<RawClient>(port(*a.e), 0, "127.0.0.2"));
            late = a.readers.back().get();
            join(*a.e, *late, {"*"});
        }
        held += a.period() < NonReaderAttack::kServed ? 1 : 0;
    }
    // The first non-reader and the one accepted before it went hold about two periods each; later ones are
    // refused, or go at their first check once their address's refusal has run out.
    EXPECT_LE(held, 7u) << a.log.str().substr(0, 6000);
    ASSERT_NE(late, nullptr);
    EXPECT_NE(session(*a.e, late->id()), nullptr) << "the receiver that connected during the attack is served";
    EXPECT_GT(late->records().size(), NonReaderAttack::kServed);
}

namespace {

/// A connection that quotes the key and then subscribes to `n` distinct topics of `length` chars, from a thread of
/// its own (the engine runs on the test's), writing until the sender closes the connection or all is written.
class SubscriptionFlood {
public:
    SubscriptionFlood(SendTransportEngine& e, std::size_t index, std::size_t n, std::size_t length)
        : client_(EngineTest::port(e)), key_(EngineTest::key(e)), thread_([this, index, n, length] {
              std::string text = korvu::app::tcpcast::SubscriptionText::keyItem(key_);
              for (std::size_t i = 0; i < n; ++i) {
                  std::string topic = "flood-" + std::to_string(index) + "-" + std::to_string(i) + "-";
                  topic.resize(length, 'x');
                  text += korvu::app::tcpcast::SubscriptionText::item('+', topic);
              }
              for (std::size_t at = 0; at < text.size();) {
                  ssize_t const sent = ::send(client_.fd(), text.data() + at, text.size() - at, MSG_NOSIGNAL);
                  if (sent <= 0) {
                      break; // dropped
                  }
                  at += static_cast<std::size_t>(sent);
              }
              done_.store(true, std::memory_order_release); // pairs with the acquire in done()
          }) {}
    ~SubscriptionFlood() {
        ::shutdown(client_.fd(), SHUT_RDWR); // a sender that keeps the connection ends the write
        thread_.join();
    }
    bool done() const { return done_.load(std::memory_order_acquire); }
    RawClient& client() { return client_; }

private:
    RawClient client_;
    std::uint64_t key_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

// Eight connections that each send thousands of distinct subscriptions: each goes once the server's subscription
// bytes would pass its budget, the honest receiver that subscribed first is served throughout, and what the
// server holds stays within the budget.
TEST_F(EngineTest, subscriptionsPastTheServersBudgetCostOnlyTheirSession) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make(R"("subscriptionBudgetBytes": 1000000)");
    RawClient honest(port(*e));
    join(*e, honest, {"t"});
    std::vector<std::unique_ptr<SubscriptionFlood>> floods;
    for (std::size_t i = 0; i < 8; ++i) {
        floods.push_back(std::make_unique<SubscriptionFlood>(*e, i, 4000, 100));
    }
    std::uint32_t seq = 0;
    std::uint64_t most = 0;
    EXPECT_TRUE(pump(
        *e,
        [&] {
            queue(*e, "t", 10, seq++);
            honest.drain();
            most = std::max(most, e->server().subscriptionBudget().used());
            return std::all_of(floods.begin(), floods.end(), [](auto const& f) { return f->client().closedByPeer(); });
        },
        60))
        << log.str().substr(0, 4000);
    EXPECT_EQ(e->server().sessions().size(), 1u);
    EXPECT_LE(most, 1000000u);
    EXPECT_GT(most, 1000000u / 2) << "the budget was used (looked at between passes, after a crossing's drop)";
    EXPECT_EQ(e->server().subscriptionBudget().used(), korvu::app::engine::SubscriptionBudget::entryBytes(1))
        << "what went with the dropped sessions is given back";
    EXPECT_EQ(linesWith(log, "subscriptionBudgetBytes=1000000").size(), floods.size()) << log.str().substr(0, 4000);
    std::vector<Got> const got = receive(*e, honest, seq);
    ASSERT_EQ(got.size(), seq);
    for (std::uint32_t i = 0; i < seq; ++i) {
        ASSERT_EQ(seqOf(got[i].body), i);
    }
}

// Connections past maxSessions are refused at once, with a line at most once a second; those within it stay.
TEST_F(EngineTest, connectionsPastMaxSessionsAreRefused) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make(R"("maxSessions": 4)");
    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<RawClient>(port(*e)));
        join(*e, *kept.back(), {"t"});
    }
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 3; ++i) {
        refused.push_back(std::make_unique<RawClient>(port(*e)));
    }
    for (auto const& c : refused) {
        EXPECT_TRUE(pump(*e, [&] { return c->closedByPeer(); })) << c->id();
    }
    EXPECT_EQ(e->server().sessions().size(), 4u);
    std::size_t const lines = linesWith(log, "maxSessions=4").size();
    EXPECT_GE(lines, 1u) << log.str();
    EXPECT_LE(lines, 3u) << log.str();
    queue(*e, "t", 10, 7);
    for (auto const& c : kept) {
        EXPECT_EQ(seqs(receive(*e, *c, 1)), std::vector<std::uint32_t>{7});
    }
}

// A connection that quotes no key holds two descriptors for nothing: it goes once a whole advert period has
// passed without its key, while one that keys within the period stays.
TEST_F(EngineTest, connectionsThatSendNoKeyGoAfterAnAdvertPeriod) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make();
    SysTime t = SysTime::now() + Duration::fromSeconds(10);
    e->checkTimers(t); // the first advert
    RawClient keyed(port(*e));
    join(*e, keyed, {"*"});
    constexpr std::size_t kIdle = 20;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) { // each accepted before the next, so the backlog never fills
        idle.push_back(std::make_unique<RawClient>(port(*e)));
        ASSERT_TRUE(pump(*e, [&] { return e->server().sessions().size() == i + 2; }));
    }
    RawClient late(port(*e)); // keys only after the next advert, with the key of its acceptance
    ASSERT_TRUE(pump(*e, [&] { return e->server().sessions().size() == kIdle + 2; }));
    std::uint64_t const lateKey = key(*e);
    t += Duration::fromSeconds(1);
    e->checkTimers(t);
    EXPECT_EQ(e->server().sessions().size(), kIdle + 2) << "accepted after the last advert: not judged yet";
    EXPECT_TRUE(linesWith(log, "sent no key").empty()) << log.str();
    late.subscribe(lateKey, {"*"});
    ASSERT_TRUE(pump(*e, [&] {
        SendSession const* s = session(*e, late.id());
        return s && s->ready();
    }));
    t += Duration::fromSeconds(1);
    e->checkTimers(t);
    EXPECT_EQ(e->server().sessions().size(), 2u);
    EXPECT_EQ(linesWith(log, " CRITICAL:  dropped 20 connections that sent no key within an advert period").size(), 1u)
        << log.str();
    for (auto const& c : idle) {
        EXPECT_TRUE(pump(*e, [&] { return c->closedByPeer(); })) << c->id();
    }
    queue(*e, "t", 10, 5);
    EXPECT_EQ(seqs(receive(*e, keyed, 1)), std::vector<std::uint32_t>{5});
    EXPECT_EQ(seqs(receive(*e, late, 1)), std::vector<std::uint32_t>{5});
    t += Duration::fromSeconds(1);
    e->checkTimers(t);
    EXPECT_EQ(e->server().sessions().size(), 2u) << "keyed sessions are never judged so";
}

TEST_F(EngineTest, anAcceptFailureForWantOfDescriptorsKeepsTheListeningSocket) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make();
    RawClient waiting(port(*e)); // in the backlog, not yet accepted
    rlimit const saved = [] {
        rlimit r{};
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
        return r;
    }();
    int const lowestFree = ::fcntl(waiting.fd(), F_DUPFD, 0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    bool const logged = pump(
        *e, [&] { return !linesWith(log, " CRITICAL:  accept failure, errno=" + std::to_string(EMFILE)).empty(); });
    for (int i = 0; i < 20; ++i) {
        e->invokedCb(0); // retried on every pass, logged once a second
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(logged) << log.str();
    EXPECT_EQ(linesWith(log, "accept failure").size(), 1u) << log.str();
    EXPECT_GE(e->server().listenFd().fd, 0);
    join(*e, waiting, {"*"});
    RawClient later(port(*e));
    join(*e, later, {"*"});
    queue(*e, "t", 10, 1);
    EXPECT_EQ(seqs(receive(*e, waiting, 1)), std::vector<std::uint32_t>{1});
    EXPECT_EQ(seqs(receive(*e, later, 1)), std::vector<std::uint32_t>{1});
}

TEST_F(EngineTest, descriptorZeroServesAndClosesLikeAnyOther) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    auto const e = make();
    RawClient c(port(*e));                    // waits in the backlog
    int const saved = ::fcntl(0, F_DUPFD, 3); // -1 when stdin is closed already
    if (saved >= 0) {
        ::close(0);
    }
    ASSERT_TRUE(pump(*e, [&] { return session(*e, c.id()) != nullptr; }));
    EXPECT_EQ(session(*e, c.id())->writeDescriptor(), 0) << "the accepted socket took descriptor 0";
    join(*e, c, {"*"});
    queue(*e, "t", 10, 3);
    EXPECT_EQ(seqs(receive(*e, c, 1)), std::vector<std::uint32_t>{3});
    std::string const id = c.id();
    c.close();
    ASSERT_TRUE(pump(*e, [&] { return e->server().sessions().empty(); }));
    EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 was closed with its session";
    EXPECT_EQ(linesWith(log, " WARNING:   peer dropped:" + id + " ").size(), 1u) << log.str();
    if (saved >= 0) {
        ASSERT_EQ(::dup2(saved, 0), 0);
        ::close(saved);
    }
}

TEST_F(EngineTest, acceptedSocketsGetTheConfiguredOptions) {
    struct Case {
        std::string keys;
        int nodelay;
        int sndbuf; // 0: not set
    };
    for (Case const& k : {Case{R"("nagling": false)", 1, 0}, Case{R"("nagling": true)", 0, 0},
                          Case{R"("tcpSendBufferBytes": 8192)", 1, 16384}}) {
        auto const e = make(k.keys);
        RawClient c(port(*e));
        ASSERT_TRUE(pump(*e, [&] { return session(*e, c.id()) != nullptr; }));
        int const fd = session(*e, c.id())->writeDescriptor();
        int v = -1;
        socklen_t len = sizeof v;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
        EXPECT_EQ(v != 0, k.nodelay != 0) << k.keys;
        if (k.sndbuf) {
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
            EXPECT_EQ(v, k.sndbuf) << k.keys;
        }
    }
}

TEST_F(EngineTest, anAttachmentTravelsAfterItsRecordAndIsReleasedOnceEveryoneIsPast) {
    released = 0;
    auto const e = make();
    RawClient a(port(*e)), b(port(*e));
    join(*e, a, {"*"});
    join(*e, b, {"f*"});
    e->queue(Topic("files"), attached("attachment bytes", "one"));
    std::string const text = "hello";
    hasMemoryAttachment record;
    record.releaseFunc = &countingFree;
    record.attachment = std::malloc(3);
    std::memcpy(record.attachment, "xyz", 3);
    record.len = 3;
    Bytes body(sizeof record + text.size() + 1);
    std::memcpy(body.data(), &record, sizeof record);
    std::memcpy(body.data() + sizeof record, text.c_str(), text.size() + 1);
    e->queueBytesWithAttachment(Topic("files"), 1004, body.data(), body.size());
    for (RawClient* c : {&a, &b}) {
        auto const got = receive(*e, *c, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0].attached);
        EXPECT_EQ(got[0].tag, WithFile::typeTag);
        EXPECT_EQ(got[0].body.size(), sizeof(WithFile));
        std::string const sent = "attachment bytes";
        EXPECT_EQ(got[0].attachment, Bytes(sent.begin(), sent.end()));
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(got[0].body.data() + sizeof(hasMemoryAttachment))), "one");
        EXPECT_TRUE(got[1].attached);
        EXPECT_EQ(got[1].tag, 1004);
        EXPECT_EQ(got[1].body, body);
        EXPECT_EQ(got[1].attachment, (Bytes{'x', 'y', 'z'}));
    }
    ASSERT_TRUE(pump(*e, [&] { return released == 2; }));
    for (int i = 0; i < 100; ++i) {
        e->invokedCb(0);
    }
    EXPECT_EQ(released, 2) << "released exactly once each";
}

TEST_F(EngineTest, attachmentsOfRecordsNeverSentAreReleasedAtStopAndTeardown) {
    released = 0;
    {
        auto const e = make(); // no receiver: the start gate keeps everything queued
        for (int i = 0; i < 3; ++i) {
            e->queue(Topic("t"), attached("abc", "s"));
        }
        e->invokedCb(0);
        EXPECT_EQ(released, 0);
        EXPECT_TRUE(e->droppedCb());
        EXPECT_EQ(released, 3);
        e->queue(Topic("t"), attached("abc", "s"));
        e->queue(Topic("t"), attached("abc", "s"));
    }
    EXPECT_EQ(released, 5) << "the two queued after the stop go with the engine";
    released = 0;
    auto const open = make(R"("minRecvToStart": 0)");
    for (int i = 0; i < 3; ++i) {
        open->queue(Topic("t"), attached("abc", "s"));
    }
    ASSERT_TRUE(pump(*open, [&] { return released == 3; })) << "taken and freed without a receiver";
}

TEST_F(EngineTest, senderRoutesByWhetherTheTypeCarriesAnAttachment) {
    released = 0;
    auto const e = std::make_shared<SendTransportEngine>(txConfig(), 1000);
    korvu::app::tcpcast::Sender sender(e, Topic("s"));
    RawClient c(port(*e));
    join(*e, c, {"s"});
    sender.send(Plain{77});
    sender.send(attached("12", "a"));
    std::uint8_t const raw[3] = {1, 2, 3};
    sender.sendBytes(1005, raw, 3);
    hasMemoryAttachment record;
    sender.sendBytesWithAttachment(1006, &record, sizeof record); // no attachment bytes: nothing to release
    auto const got = receive(*e, c, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].tag, Plain::typeTag);
    EXPECT_FALSE(got[0].attached);
    EXPECT_EQ(got[1].tag, WithFile::typeTag);
    EXPECT_TRUE(got[1].attached);
    EXPECT_EQ(got[1].attachment, (Bytes{'1', '2'}));
    EXPECT_EQ(got[2].tag, 1005);
    EXPECT_EQ(got[2].body, (Bytes{1, 2, 3}));
    EXPECT_TRUE(got[3].attached);
    EXPECT_TRUE(got[3].attachment.empty());
}

TEST_F(EngineTest, queueingRefusesWhatCannotTravelAndQueuesNothing) {
    released = 0;
    auto const e = make(R"("minRecvToStart": 0)", 100);
    RawClient c(port(*e));
    join(*e, c, {"*"});
    Bytes const p(101, 1);
    try {
        e->queueBytes(Topic("t"), 1001, p.data(), 101);
        FAIL() << "101 bytes into a 100-byte engine";
    } catch (std::out_of_range const& x) {
        EXPECT_EQ(std::string(x.what()).rfind("maxMessageSize too small to hold a message when constructing "
                                              "SendTransportEngine at korvu/app/tcpcast/src/SendTransportEngine.cpp:",
                                              0),
                  0u)
            << x.what();
    }
    EXPECT_THROW(e->queueBytesWithAttachment(Topic("t"), 1001, p.data(), 23), std::out_of_range);
    hasMemoryAttachment nowhere;
    nowhere.len = 10;
    EXPECT_THROW(e->queueBytesWithAttachment(Topic("t"), 1001, &nowhere, sizeof nowhere), std::invalid_argument);
    e->queueBytes(Topic("t"), 1001, p.data(), 100);
    auto const got = receive(*e, c, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body.size(), 100u) << "only the record that fits went";
}

TEST(SendTransportEngine, constructionRefusesSettingsThatCannotWork) {
    korvu::app::utils::ensureEpollTask();
    struct Case {
        std::string keys;
        std::uint64_t maxMessageSize;
        char const* textStart; // null: accepted
    };
    std::vector<Case> const cases{
        {"", 1384, nullptr},
        {"", 1385, "maxMessageSize needs <= 1384 at korvu/app/tcpcast/src/"},
        {R"("mtu": 9000)", 8884, nullptr},
        {R"("mtu": 115)", 0, "mtu=115 is too small, it needs >= 116"},
        {R"("mtu": 70000)", 65528, "maxMessageSize needs <= 65527"},
        {"", ~std::uint64_t(0), "maxMessageSize needs <= 1384"},
        {R"("sendBytesBurst": 1075, "sendBytesPerSec": 1000)", 1000,
         "sendBytesBurst=1075 is below the largest record, it needs >= 1076 at korvu/app/tcpcast/src/"},
        {R"("sendBytesBurst": 1076, "sendBytesPerSec": 1000)", 1000, nullptr},
        {R"("sendBytesBurst": 178, "sendBytesPerSec": 1000)", 10,
         "sendBytesBurst=178 is below the largest record, "
         "it needs >= 179"},
        {R"("sendBytesBurst": 5, "sendBytesPerSec": 0)", 1000, nullptr},
        {R"("maxSendBatch": 0)", 100, "maxSendBatch=0 would never send"},
        // refused by this engine, before the advert sender (which shares the key) could
        {R"("maxSendBatch": 0)", 100, "maxSendBatch=0 would never send, it needs >= 1 at korvu/app/tcpcast/src/"},
        {R"("outBufferSizePower2": 6, "maxSendBatch": 64)", 100, nullptr},
        {R"("outBufferSizePower2": 6, "maxSendBatch": 65)", 100,
         "maxSendBatch=65 exceeds the 64 slots of the output queue (see outBufferSizePower2) at "
         "korvu/app/tcpcast/src/"},
        {R"("outBufferSizePower2": 3, "maxSendBatch": 60)", 100, nullptr}, // the shipped default
        {R"("maxSendBatch": 50000000)", 100, "maxSendBatch=50000000 exceeds the 2048 slots"},
        {R"("maxSendBatch": 4294967297)", 40, "maxSendBatch=4294967297 exceeds the 4096 slots"},
        {R"("topicAdvertisePeriodSeconds": 0)", 100, "topicAdvertisePeriodSeconds=0 is outside 1.."},
        {R"("maxSessions": 0)", 100, "maxSessions=0 is no whole number >= 1 at ./korvu/app/engine/BoundSetting"},
        {R"("maxSessions": "many")", 100, "maxSessions=many is no whole number >= 1"},
        {R"("maxSessions": 1)", 100, nullptr},
        {R"("subscriptionBudgetBytes": 0)", 100, "subscriptionBudgetBytes=0 is no whole number >= 1"},
        {R"("subscriptionBudgetBytes": -5)", 100, "subscriptionBudgetBytes=-5 is no whole number >= 1"},
        {R"("subscriptionBudgetBytes": 18446744073709551615)", 100, nullptr},
        {R"("ifaceAddr": "203.0.113.1")", 100, "203.0.113.1 does not resolve locally"},
        {R"("topicRegex": "(")", 100, "topicRegex=( does not compile: "},
        // Patterns that would loop the regex compiler for good are refused before it sees them.
        {R"("topicRegex": "a++(?#)b")", 100,
         "topicRegex=a++(?#)b is not an accepted pattern: a possessive quantifier at offset 1 at "
         "korvu/app/tcpcast/src/"},
        {R"("topicRegex": "a{2}+(?#)b")", 100, "topicRegex=a{2}+(?#)b is not an accepted pattern: "},
        {R"("topicRegex": "(?!__).*")", 100, nullptr},
    };
    korvu::test::Watchdog const watchdog("constructing send engines", 120);
    for (auto const& k : cases) {
        std::string what;
        try {
            SendTransportEngine const e(txConfig(k.keys), k.maxMessageSize);
        } catch (std::exception const& x) {
            what = x.what();
        }
        if (!k.textStart) {
            EXPECT_EQ(what, "") << k.keys;
        } else {
            EXPECT_FALSE(what.empty()) << k.keys;
            EXPECT_EQ(what.rfind(k.textStart, 0), 0u) << k.keys << " gave: " << what;
        }
    }
}

TEST(SendTransportEngine, outputQueueSizeFollowsTheConfigurationOrTheMessageSize) {
    korvu::app::utils::ensureEpollTask();
    struct Case {
        std::uint64_t maxMessageSize;
        std::uint16_t power;
    };
    for (Case const k :
         {Case{1000, 8}, Case{0, 1}, Case{1, 17}, Case{131072, 0}, Case{131073, 1}, Case{1384, 7}, Case{100, 11}}) {
        EXPECT_EQ(SendTransport::autoOutBufferSizePower2(k.maxMessageSize), k.power) << k.maxMessageSize;
    }
    EXPECT_EQ(SendTransportEngine(txConfig(), 1000).queueCapacity(), 256u);
    EXPECT_EQ(SendTransportEngine(txConfig(R"("outBufferSizePower2": 4)"), 1000).queueCapacity(), 16u);
}
