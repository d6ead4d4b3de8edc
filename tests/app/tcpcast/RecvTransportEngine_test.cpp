// The tcpcast receive engine against a fake sender written from the wire formats alone (fake_sender.py),
// inside the test's own network namespace: the first bytes of a session, heartbeats, delivery and the topic
// filter, one session per sender, subscription changes, malformed streams, forged adverts, attachments
// rebuilt whole, a stalled attachment beside a sender whose messages keep arriving, subscription text that
// waits for a sender that reads slowly, a Context too small for rebuilt attachments, and one pattern advertised
// with thousands of ports.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/tcpcast/NetContext.hpp"
#include "korvu/app/tcpcast/RebuiltAttachment.hpp"
#include "korvu/app/tcpcast/RecvTransportEngine.hpp"
#include "korvu/app/tcpcast/SessionNotices.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/time/Time.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/engine/RefusedKeys.hpp"
#include "tests/app/engine/SubscriptionRuleCases.hpp"
#include "tests/app/tcpcast/RecvTestSupport.hpp"
#include "tests/app/tcpcast/TcpcastTestSupport.hpp"

using korvu::app::hasMemoryAttachment;
using korvu::app::tcpcast::SessionDropped;
using korvu::app::tcpcast::SessionStarted;
using korvu::test::Deadline;
using korvu::test::Watchdog;
using korvu::test::tcpcast::FakeSender;
using korvu::test::tcpcast::hex;
using korvu::test::tcpcast::linesWith;
using korvu::test::tcpcast::LoggerGuardian;
using korvu::test::tcpcast::RecvEngine;
using korvu::test::tcpcast::Ring;
using korvu::test::tcpcast::rxConfig;
using korvu::test::tcpcast::Taken;
using korvu::test::tcpcast::unhex;

namespace {

std::string const kAdvertPort = std::to_string(korvu::test::tcpcast::kAdvertPort);

class RecvEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    /// Heartbeats only where a test looks for them, so that they never fall between the bytes it reads. The
    /// ring is made anew with slots of `valueSize` bytes.
    void build(std::string const& keys = "", int heartbeatSeconds = 3600, std::uint64_t valueSize = 256) {
        std::string const all =
            "\"heartbeatPeriodSeconds\": " + std::to_string(heartbeatSeconds) + (keys.empty() ? "" : ", ") + keys;
        engine_.reset();
        ring_ = std::make_unique<Ring>(valueSize, 12);
        engine_ = std::make_unique<RecvEngine>(rxConfig(all), *ring_, korvu::app::tcpcast::RecvTransport::NoOpArb{});
    }

    /// One engine pass with its due timers first, and the ring's new messages taken.
    void pass() {
        engine_->checkTimers(korvu::time::SysTime::now());
        engine_->runOnce();
        korvu::test::tcpcast::takeAll(*ring_, taken_);
    }
    auto pump() {
        return [this] { pass(); };
    }
    template <typename Done>
    bool until(Done&& done, int seconds = 20) {
        return korvu::test::tcpcast::passUntil(pump(), done, seconds);
    }
    std::size_t count(std::uint16_t tag) const { return korvu::test::tcpcast::countTag(taken_, tag); }
    Taken const* last(std::uint16_t tag) const {
        for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
            if (it->tag == tag) {
                return &*it;
            }
        }
        return nullptr;
    }

    /// An advert with `key` and `pattern`, the connection, and the fake's first bytes, which must be
    /// `expected` (the key item, the subscriptions, the ready mark); then SessionStarted in the ring.
    void connect(FakeSender& fake, std::uint64_t key, std::string const& pattern, std::string const& expected) {
        std::size_t const started = count(SessionStarted::typeTag);
        EXPECT_EQ(fake.ask(std::string("advert ") + kAdvertPort + " " + std::to_string(key) + " " + pattern, pump()),
                  "ok");
        EXPECT_EQ(fake.ask("accept 20", pump()), "accepted");
        std::string const got = fake.ask("read " + std::to_string(expected.size()) + " 20", pump());
        EXPECT_EQ(unhex(got.substr(4)), expected);
        EXPECT_TRUE(until([&] { return count(SessionStarted::typeTag) > started; }));
    }
    void connect(FakeSender& fake, std::uint64_t key) {
        connect(fake, key, ".*", "@" + std::to_string(key) + "\t+t\t+\t");
    }

    std::uint64_t delivered() const { return engine_->counters().sessions.delivery.delivered.get(); }

    /// Subscribes to every topic, with passes in between so that the command queue never fills.
    void listenAll(std::vector<std::string> const& topics) {
        for (std::size_t i = 0; i < topics.size(); ++i) {
            engine_->listenTo(korvu::comm::Topic(topics[i].c_str()));
            if (i % 256 == 255) {
                pass();
            }
        }
        pass();
    }

    /// The opening text a session to a sender of ".*" sends with `key`: every subscription in the trie's order.
    std::string opening(std::uint64_t key) const {
        std::string text = "@" + std::to_string(key) + "\t";
        for (auto const& [topic, prefix] : engine_->subscriptions()) {
            text += "+" + topic + (prefix ? "*" : "") + "\t";
        }
        return text + "+\t";
    }

    std::ostringstream log_;
    LoggerGuardian logger_{log_};
    std::unique_ptr<Ring> ring_;
    std::unique_ptr<RecvEngine> engine_;
    std::vector<Taken> taken_;
};

TEST_F(RecvEngineTest, sessionOpensWithTheKeyItemTheSubscriptionsAndTheReadyMark) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    connect(fake, 4242, ".*", "@4242\t+t\t+\t");
    Taken const* started = last(SessionStarted::typeTag);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->text(), ("127.0.0.1:" + std::to_string(fake.port())).substr(0, 15));
}

TEST_F(RecvEngineTest, deliversSubscribedRecordsAndSkipsOthers) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    connect(fake, 1);
    EXPECT_EQ(fake.ask("record t 1001 " + hex("hello"), pump()), "ok");
    EXPECT_EQ(fake.ask("record u 1002 " + hex("other"), pump()), "ok");
    EXPECT_EQ(fake.ask("record t 1003 -", pump()), "ok");
    ASSERT_TRUE(until([&] { return count(1003) == 1; }));
    EXPECT_EQ(count(1001), 1u);
    EXPECT_EQ(last(1001)->text(), "hello");
    EXPECT_EQ(count(1002), 0u);
    EXPECT_EQ(engine_->counters().sessions.skipped.get(), 1u);
}

TEST_F(RecvEngineTest, heartbeatsFlowAboutEveryPeriod) {
    build("", 1);
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    connect(fake, 1);
    // 3.5 s of the stream: the timer fires every second, so 3 or 4 ready marks arrive.
    std::string const answer = fake.ask("items 3.5", pump());
    std::istringstream in(answer);
    std::string word;
    int items = 0;
    in >> word >> items;
    EXPECT_GE(items, 3) << answer;
    EXPECT_LE(items, 4) << answer;
}

TEST_F(RecvEngineTest, aSecondAdvertForTheSameSenderOpensNothingNew) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    connect(fake, 1);
    std::uint64_t const seen = engine_->counters().adverts.get();
    EXPECT_EQ(fake.ask(std::string("advert ") + kAdvertPort + " 2", pump()), "ok");
    ASSERT_TRUE(until([&] { return engine_->counters().adverts.get() > seen; }));
    EXPECT_EQ(fake.ask("connections", pump()), "connections 1");
    EXPECT_EQ(engine_->sessionCount(), 1u);
}

TEST_F(RecvEngineTest, withoutSubscriptionsAdvertsOpenNoSession) {
    build();
    FakeSender fake;
    EXPECT_EQ(fake.ask(std::string("advert ") + kAdvertPort + " 1", pump()), "ok");
    ASSERT_TRUE(until([&] { return engine_->counters().adverts.get() == 1; }));
    EXPECT_EQ(engine_->sessionCount(), 0u);
    EXPECT_EQ(fake.ask("connections", pump()), "connections 0");
}

// One rule at start and at run time: an exact topic goes where the advertised pattern matches it whole, a
// prefix goes everywhere, and changes reach only sessions that have started.
TEST_F(RecvEngineTest, subscriptionChangesFollowOneRule) {
    build();
    engine_->listenTo(korvu::comm::Topic("x1"));
    engine_->listenTo(korvu::comm::Topic("zz"));
    engine_->listenTo(korvu::comm::Topic("q*"));
    FakeSender fake;
    connect(fake, 9, "x.*", "@9\t+q*\t+x1\t+\t");
    engine_->listenTo(korvu::comm::Topic("ab*"));
    engine_->listenTo(korvu::comm::Topic("yy"));
    engine_->listenTo(korvu::comm::Topic("x2"));
    engine_->stopListenTo(korvu::comm::Topic("ab*"));
    engine_->stopListenTo(korvu::comm::Topic("zz"));
    engine_->stopListenTo(korvu::comm::Topic("x1"));
    std::string const changes = "+ab*\t+x2\t-ab*\t-x1\t";
    EXPECT_EQ(unhex(fake.ask("read " + std::to_string(changes.size()) + " 20", pump()).substr(4)), changes);
    EXPECT_FALSE(engine_->subscriptions().check("zz", 2));
    EXPECT_TRUE(engine_->subscriptions().check("yy", 2));
}

// The rule's table: what a session starts with, and which later changes reach its sender.
TEST_F(RecvEngineTest, theSubscriptionRuleTableHolds) {
    namespace rule = korvu::test::subscriptionrule;
    std::uint64_t key = 100;
    for (rule::Case const& c : rule::cases()) {
        SCOPED_TRACE(c.name);
        build();
        for (std::string const& s : c.subscriptions) {
            engine_->listenTo(korvu::comm::Topic(s.c_str()));
        }
        pass();
        FakeSender fake;
        ++key;
        std::string expected = "@"; // built in steps: g++ 12 misreads the bounds of a chain of + here
        expected.append(std::to_string(key)).append("\t").append(c.opening).append("+\t");
        connect(fake, key, c.pattern, expected);
        for (rule::Change const& change : c.changes) {
            korvu::comm::Topic const topic(change.written.c_str());
            if (change.add) {
                engine_->listenTo(topic);
            } else {
                engine_->stopListenTo(topic);
            }
        }
        engine_->listenTo(korvu::comm::Topic(rule::kSentinel.written.c_str()));
        std::string const items = c.changeItems + rule::kSentinelItem;
        EXPECT_EQ(unhex(fake.ask("read " + std::to_string(items.size()) + " 20", pump()).substr(4)), items);
    }
}

TEST_F(RecvEngineTest, aPatternThatDoesNotCompileIsLoggedAndIgnored) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    EXPECT_EQ(fake.ask(std::string("advert ") + kAdvertPort + " 1 (unclosed", pump()), "ok");
    ASSERT_TRUE(until([&] { return engine_->counters().advertsFailed.get() == 1; }));
    EXPECT_EQ(engine_->sessionCount(), 0u);
    EXPECT_FALSE(linesWith(log_, "CRITICAL").empty());
    // The engine goes on: a good advert from the same sender connects.
    connect(fake, 2);
}

// The adverts that loop Boost.Regex's compiler for good: refused before they are compiled, counted, logged at
// most once a second, each repeat a lookup; the engine goes on and a real advert from the same sender connects.
TEST_F(RecvEngineTest, anAdvertedPatternOutsideTheSubsetIsRefusedBeforeItIsCompiled) {
    Watchdog const watchdog("refusing the adverts that hang the compiler", 60);
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    std::uint64_t key = 1;
    auto advert = [&](std::string const& pattern) {
        return fake.ask(std::string("advert ") + kAdvertPort + " " + std::to_string(key++) + " " + pattern, pump());
    };
    for (char const* pattern : {"a++(?#)b", "a{2}+(?#)b", ".*+(?#)x", "a?+(?#x)^"}) {
        SCOPED_TRACE(pattern);
        std::uint64_t const refused = engine_->counters().patternsRefused.get();
        EXPECT_EQ(advert(pattern), "ok");
        ASSERT_TRUE(until([&] { return engine_->counters().patternsRefused.get() == refused + 1; }));
        EXPECT_EQ(engine_->sessionCount(), 0u);
    }
    std::vector<std::string> const lines = linesWith(log_, " is not an accepted pattern: a possessive quantifier");
    ASSERT_FALSE(lines.empty()) << log_.str();
    EXPECT_NE(lines[0].find("advert from 127.0.0.1:" + std::to_string(fake.port()) + " ignored: topicRegex=a++(?#)b"),
              std::string::npos)
        << lines[0];
    std::uint64_t const hits = engine_->verdicts().hits();
    std::uint64_t const misses = engine_->verdicts().misses();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(advert("a++(?#)b"), "ok");
    }
    ASSERT_TRUE(until([&] { return engine_->counters().patternsRefused.get() == 24; }));
    EXPECT_EQ(engine_->verdicts().hits(), hits + 20);
    EXPECT_EQ(engine_->verdicts().misses(), misses);
    EXPECT_LE(linesWith(log_, "is not an accepted pattern").size(), 3u) << "at most once a second";
    EXPECT_EQ(engine_->counters().advertsFailed.get(), 0u);
    connect(fake, key);
}

// A pattern that backtracks badly costs milliseconds per subscription; its verdict is reached once and then
// remembered, until a subscription changes.
TEST_F(RecvEngineTest, aRepeatedAdvertIsDecidedOnceUntilTheSubscriptionsChange) {
    build();
    engine_->listenTo(korvu::comm::Topic("abcdefgh"));
    engine_->listenTo(korvu::comm::Topic("topic.something"));
    ASSERT_TRUE(until([&] { return engine_->subscriptions().check("abcdefgh", 8); }));
    FakeSender fake;
    auto flood = [&](std::uint64_t count) {
        std::uint64_t const seen = engine_->counters().adverts.get();
        for (std::uint64_t i = 0; i < count; ++i) {
            EXPECT_EQ(
                fake.ask(std::string("advert ") + kAdvertPort + " " + std::to_string(i + 1) + " (.*.*)*z", pump()),
                "ok");
        }
        return until([&] { return engine_->counters().adverts.get() == seen + count; });
    };
    ASSERT_TRUE(flood(200));
    EXPECT_EQ(engine_->verdicts().misses(), 1u) << "compiled and matched once";
    EXPECT_EQ(engine_->verdicts().hits(), 199u);
    EXPECT_EQ(engine_->sessionCount(), 0u);
    for (bool const subscribe : {true, false}) {
        SCOPED_TRACE(subscribe ? "listenTo" : "stopListenTo");
        std::uint64_t const misses = engine_->verdicts().misses();
        if (subscribe) {
            engine_->listenTo(korvu::comm::Topic("other"));
        } else {
            engine_->stopListenTo(korvu::comm::Topic("other"));
        }
        ASSERT_TRUE(until([&] { return engine_->verdicts().size() == 0; }));
        ASSERT_TRUE(flood(3));
        EXPECT_EQ(engine_->verdicts().misses(), misses + 1) << "decided again, once";
    }
    EXPECT_EQ(engine_->counters().advertsFailed.get(), 0u);
    EXPECT_EQ(engine_->counters().patternsRefused.get(), 0u);
}

// Forged adverts that vary only the port they name (nobody listens there), all with one pattern that backtracks on
// a long subscription until the matcher gives up: they cost one decision between them, and the session to the real
// sender delivers all the while.
TEST_F(RecvEngineTest, aPatternAdvertisedWithTwoThousandPortsCostsOneDecisionAndDeliveryGoesOn) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    engine_->listenTo(korvu::comm::Topic(std::string(32, 'a').c_str()));
    ASSERT_TRUE(until([&] { return engine_->subscriptions().size() == 2; }));
    FakeSender fake;
    connect(fake, 1, ".*", opening(1));
    std::uint64_t const compiles = engine_->verdicts().compiles();
    std::uint64_t const misses = engine_->verdicts().misses();
    std::uint16_t const first = fake.port() > 30000 ? 20000 : 40000; // never the fake's own port
    for (int chunk = 0; chunk < 20; ++chunk) {                       // 100 at a time: what the socket holds
        std::uint64_t const seen = engine_->counters().adverts.get();
        std::string const ports = std::to_string(first + 100 * chunk);
        EXPECT_EQ(fake.ask(std::string("ports ") + kAdvertPort + " 100 " + ports + " (.*.*)*z", pump()), "ok");
        EXPECT_EQ(fake.ask("record t 1001 " + hex("alive"), pump()), "ok");
        auto const heard = [&] { return engine_->counters().adverts.get() - seen; };
        ASSERT_TRUE(until([&] { return heard() == 100 && count(1001) == std::size_t(chunk) + 1; }))
            << "chunk " << chunk << ": " << heard() << " adverts";
    }
    EXPECT_EQ(engine_->verdicts().compiles(), compiles + 1);
    EXPECT_EQ(engine_->verdicts().misses(), misses + 1);
    EXPECT_EQ(engine_->sessionCount(), 1u);
    EXPECT_EQ(engine_->counters().advertsFailed.get(), 0u);
}

/// A stream case: bytes after a good start, and what must follow.
struct StreamCase {
    char const* name;
    std::string bytes;  // hex, sent whole after the session has started
    bool drops;         // the session ends; otherwise the record is skipped and the session goes on
    char const* logged; // a CRITICAL line containing this, or ""
};

std::string recordHex(std::uint8_t topicLength, std::uint8_t flag, std::uint16_t messageLength, std::size_t extra,
                      std::string const& topic = "t") {
    std::string r;
    r += static_cast<char>(topicLength);
    r += static_cast<char>(flag);
    r += static_cast<char>(messageLength & 0xFF);
    r += static_cast<char>(messageLength >> 8);
    r += topic;
    r += std::string(extra, '\0');
    return hex(r);
}

std::string attachedHex(std::string const& topic, std::uint16_t tag, std::uint64_t length, std::size_t sent) {
    std::string body(24, '\0');
    std::memcpy(body.data() + 16, &length, 8);
    std::string r;
    r += static_cast<char>(topic.size());
    r += '\1';
    std::uint16_t const m = 8 + 24;
    r.append(reinterpret_cast<char const*>(&m), 2);
    r += topic;
    r += std::string(6, '\0');
    r.append(reinterpret_cast<char const*>(&tag), 2);
    r += body;
    r += std::string(sent, 'A');
    return hex(r);
}

std::string forgedMarkHex() {
    korvu::app::hasMemoryAttachment::ReleaseFunc const mark = &korvu::app::tcpcast::releaseRebuilt;
    std::string body(reinterpret_cast<char const*>(&mark), sizeof(mark));
    std::string r = "\x01";
    r += '\0';
    std::uint16_t const m = static_cast<std::uint16_t>(8 + body.size());
    r.append(reinterpret_cast<char const*>(&m), 2);
    r += "t";
    r += std::string(6, '\0');
    std::uint16_t const tag = 1002;
    r.append(reinterpret_cast<char const*>(&tag), 2);
    r += body;
    return hex(r);
}

TEST_F(RecvEngineTest, malformedStreamsEndTheSessionOrSkipTheRecord) {
    StreamCase const cases[] = {
        {"topic length 65", recordHex(65, 0, 8, 65 + 8, ""), true, "malformed record"},
        {"attachment flag 2", recordHex(1, 2, 8, 8), true, "malformed record"},
        {"message length 7", recordHex(1, 0, 7, 7), true, "malformed record"},
        {"attachment record of 23 bytes", recordHex(1, 1, 8 + 23, 8 + 23), true, "malformed record"},
        {"record above maxTcpReadBytes", recordHex(1, 0, 5000, 0), true, "record of 5005 bytes"},
        {"attachment that cannot be allocated", attachedHex("t", 1002, std::uint64_t(1) << 62, 0), true,
         "cannot allocate an attachment of 4611686018427387904 bytes"},
        {"attachment of a topic not subscribed", attachedHex("u", 1002, 100, 100), false, ""},
        {"attachment of a tag not accepted", attachedHex("t", 1003, 100, 100), false, ""},
        {"body carrying the rebuilt mark", forgedMarkHex(), false, ""},
    };
    for (StreamCase const& c : cases) {
        SCOPED_TRACE(c.name);
        log_.str("");
        taken_.clear();
        build("\"maxTcpReadBytes\": 4096, \"allowRecvMemoryAttachment\": \"1002\"");
        engine_->listenTo(korvu::comm::Topic("t"));
        {
            FakeSender fake;
            connect(fake, 1);
            EXPECT_EQ(fake.ask("raw " + c.bytes, pump()), "ok");
            if (c.drops) {
                ASSERT_TRUE(until([&] { return count(SessionDropped::typeTag) == 1; }));
                EXPECT_EQ(fake.ask("closed 20", pump()), "closed");
                EXPECT_EQ(engine_->sessionCount(), 0u);
                EXPECT_EQ(linesWith(log_, "CRITICAL").size(), 1u) << log_.str();
                EXPECT_EQ(linesWith(log_, c.logged).size(), 1u) << log_.str();
                connect(fake, 2); // the next advert opens a new session
            }
            EXPECT_EQ(fake.ask("record t 1001 " + hex("next"), pump()), "ok");
            ASSERT_TRUE(until([&] { return count(1001) == 1; }));
            EXPECT_EQ(last(1001)->text(), "next");
            EXPECT_EQ(count(1002) + count(1003), 0u);
            if (!c.drops) {
                EXPECT_EQ(count(SessionDropped::typeTag), 0u);
                EXPECT_TRUE(linesWith(log_, "CRITICAL").empty()) << log_.str();
            }
        }
        engine_.reset();
    }
}

TEST_F(RecvEngineTest, forgedAdvertsChangeNothingAndCannotStopTheEngine) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    // Addresses that inet_aton reads as 127.0.0.1: 16 chars with leading zeros, a blank and a word after it, a
    // newline and an escape sequence that would forge a log line and reset a terminal after it.
    for (char const* kind : {"evil", "short", "port0", "ip16", "ipjunk", "ipctl"}) {
        SCOPED_TRACE(kind);
        std::uint64_t const refused = engine_->counters().advertsRefused.get();
        EXPECT_EQ(fake.ask(std::string("forged ") + kAdvertPort + " " + kind, pump()), "ok");
        ASSERT_TRUE(until([&] { return engine_->counters().advertsRefused.get() == refused + 1; }));
        EXPECT_EQ(engine_->sessionCount(), 0u);
    }
    EXPECT_FALSE(engine_->subscriptions().check("evil", 4));
    EXPECT_EQ(fake.ask(std::string("forged ") + kAdvertPort + " truncated", pump()), "ok");
    ASSERT_TRUE(until([&] { return engine_->advertListener().counters().malformedDatagrams() == 1; }));
    EXPECT_EQ(fake.ask("connections", pump()), "connections 0");
    EXPECT_EQ(log_.str().find('\x1b'), std::string::npos) << log_.str();
    connect(fake, 7);
    // 3000 adverts for that sender within about 50 ms: still one session, and the engine keeps working.
    std::uint64_t const heard = engine_->counters().adverts.get();
    std::string const flooded = fake.ask(std::string("flood ") + kAdvertPort + " 3000 50 100", pump());
    EXPECT_EQ(flooded.rfind("flooded 3000", 0), 0u) << flooded;
    ASSERT_TRUE(until([&] { return engine_->counters().adverts.get() > heard; }));
    EXPECT_EQ(fake.ask("record t 1001 " + hex("alive"), pump()), "ok");
    ASSERT_TRUE(until([&] { return count(1001) == 1; }));
    EXPECT_EQ(fake.ask("connections", pump()), "connections 1");
    EXPECT_EQ(engine_->sessionCount(), 1u);
}

TEST_F(RecvEngineTest, anAttachmentIsRebuiltWholeBeforeItsMessageIsDelivered) {
    build("\"allowRecvMemoryAttachment\": \"1002\"");
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    connect(fake, 1);
    EXPECT_EQ(fake.ask("attached t 1002 100000 " + hex("body"), pump()), "ok");
    EXPECT_EQ(fake.ask("fill 60000", pump()), "ok");
    ASSERT_TRUE(until([&] { return engine_->session(htonl(INADDR_LOOPBACK), fake.port())->attaching(); }));
    EXPECT_EQ(count(1002), 0u);
    EXPECT_EQ(fake.ask("fill 40000", pump()), "ok"); // the rest, restarting the 0..250 pattern
    ASSERT_TRUE(until([&] { return count(1002) == 1; }));
    Taken const& m = *last(1002);
    hasMemoryAttachment record;
    std::memcpy(&record, m.body.data(), sizeof(record));
    EXPECT_EQ(record.len, 100000u);
    EXPECT_EQ(record.releaseFunc, &korvu::app::tcpcast::releaseRebuilt);
    ASSERT_NE(record.attachment, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.attachment) % 64, 0u);
    auto const* bytes = static_cast<std::uint8_t const*>(record.attachment);
    bool same = true;
    for (std::size_t i = 0; i < 100000; ++i) {
        std::size_t const k = i < 60000 ? i : i - 60000;
        same = same && bytes[i] == k % 251;
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(m.body.data()) + 24, 4), "body");
    record.release();
    EXPECT_EQ(engine_->counters().sessions.rebuilt.get(), 1u);
}

// A sender that stalls mid-attachment (1 GiB announced, little sent) holds no ring slot: messages from
// another sender keep arriving.
TEST_F(RecvEngineTest, aStalledAttachmentHoldsNoOtherSenderUp) {
    build("\"allowRecvMemoryAttachment\": \"1002\"");
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender staller;
    FakeSender steady;
    connect(staller, 1);
    connect(steady, 2);
    EXPECT_EQ(staller.ask("attached t 1002 1073741824 -", pump()), "ok");
    EXPECT_EQ(staller.ask("fill 1000", pump()), "ok");
    ASSERT_TRUE(until([&] { return engine_->session(htonl(INADDR_LOOPBACK), staller.port())->attaching(); }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(steady.ask("record t 1001 " + hex(std::to_string(i)), pump()), "ok");
    }
    ASSERT_TRUE(until([&] { return count(1001) == 50; }));
    EXPECT_EQ(last(1001)->text(), "49");
    EXPECT_EQ(count(1002), 0u);
    EXPECT_EQ(engine_->sessionCount(), 2u);
}

// delivered counts what the application gets of the sender, not what the engine tells of the session.
TEST_F(RecvEngineTest, deliveredCountsTheSendersMessagesAndNotTheSessionNotices) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    connect(fake, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fake.ask("record t 1001 " + hex(std::to_string(i)), pump()), "ok");
    }
    ASSERT_TRUE(until([&] { return count(1001) == 3; }));
    EXPECT_EQ(fake.ask("drop", pump()), "ok");
    ASSERT_TRUE(until([&] { return count(SessionDropped::typeTag) == 1; }));
    EXPECT_EQ(count(SessionStarted::typeTag), 1u);
    EXPECT_EQ(taken_.size(), 5u) << "the three messages and the two notices are in the ring";
    EXPECT_EQ(delivered(), 3u);
}

TEST_F(RecvEngineTest, theSenderGoingAwayDeliversSessionDroppedWithTheId) {
    build();
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender fake;
    connect(fake, 1);
    std::string const id = last(SessionStarted::typeTag)->text();
    EXPECT_EQ(fake.ask("drop", pump()), "ok");
    ASSERT_TRUE(until([&] { return count(SessionDropped::typeTag) == 1; }));
    EXPECT_EQ(last(SessionDropped::typeTag)->text(), id);
    EXPECT_EQ(engine_->sessionCount(), 0u);
    EXPECT_EQ(linesWith(log_, "peer dropped:127.0.0.1:").size(), 1u) << log_.str();
}

/// `n` topics of 60 characters, as a console of that many listen lines holds them.
std::vector<std::string> longTopics(std::size_t n, std::string const& lead) {
    std::vector<std::string> topics;
    for (std::size_t i = 0; i < n; ++i) {
        std::string t = lead + std::to_string(i) + "-";
        t.resize(60, 'x');
        topics.push_back(t);
    }
    return topics;
}

/// Where two long texts first differ, for a failure message that does not print them.
std::string firstDifference(std::string const& got, std::string const& expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        ++at;
    }
    return "got " + std::to_string(got.size()) + " of " + std::to_string(expected.size()) +
           " bytes, the first difference at " + std::to_string(at) + ": " + got.substr(at, 80);
}

// What the socket does not take of the subscription text at once waits in the session and goes as the
// sender reads, whole and in order: opening texts of 1,300 and 10,000 subscriptions of 60 characters (far
// beyond one send into a sender's small receive buffer), and a burst of 10,000 changes later on. Heartbeats
// said meanwhile queue behind it, never inside an item.
TEST_F(RecvEngineTest, subscriptionTextTheSocketCannotTakeAtOnceGoesOutAsTheSenderReads) {
    struct Case {
        char const* name;
        std::size_t atStart; // subscriptions before the sender is found
        std::size_t burst;   // subscriptions once its session has started
    };
    Case const cases[] = {
        {"1,300 at the start", 1300, 0},
        {"10,000 at the start", 10000, 0},
        {"a burst of 10,000 changes", 0, 10000},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        log_.str("");
        taken_.clear();
        build();
        engine_->listenTo(korvu::comm::Topic("t"));
        std::vector<std::string> const early = longTopics(k.atStart, "a");
        listenAll(early);
        FakeSender fake; // a sender that reads slowly behind a link of MTU 1500
        EXPECT_EQ(fake.ask("rcvbuf 4096", pump()), "ok");
        EXPECT_EQ(fake.ask("mss 1460", pump()), "ok");
        std::string expected = opening(77);
        if (k.burst == 0) {
            EXPECT_EQ(fake.ask(std::string("advert ") + kAdvertPort + " 77", pump()), "ok");
            EXPECT_EQ(fake.ask("accept 20", pump()), "accepted");
            ASSERT_TRUE(until([&] { return count(SessionStarted::typeTag) == 1; }));
        } else {
            connect(fake, 77, ".*", expected);
            expected.clear();
            std::vector<std::string> const later = longTopics(k.burst, "b");
            listenAll(later);
            for (std::string const& t : later) {
                expected += "+" + t + "\t";
            }
        }
        auto const* const session = engine_->session(htonl(INADDR_LOOPBACK), fake.port());
        ASSERT_NE(session, nullptr);
        EXPECT_GT(session->waitingText(), 0u) << "the text fitted the socket at once: nothing was tested";
        for (int beat = 0; beat < 2; ++beat) {
            engine_->sendHeartbeat(*engine_, korvu::time::SysTime::now());
            expected += "+\t";
        }
        std::string const answer = fake.ask("slowread " + std::to_string(expected.size()) + " 60", pump());
        std::string const got = unhex(answer.substr(4));
        EXPECT_TRUE(got == expected) << firstDifference(got, expected);
        EXPECT_EQ(session->waitingText(), 0u);
        std::string const topic = k.burst == 0 ? (early.empty() ? "t" : early.back()) : "t";
        EXPECT_EQ(fake.ask("record " + topic + " 1001 " + hex("delivered"), pump()), "ok");
        ASSERT_TRUE(until([&] { return count(1001) == 1; }));
        EXPECT_EQ(last(1001)->text(), "delivered");
        EXPECT_EQ(count(SessionDropped::typeTag), 0u);
        EXPECT_TRUE(linesWith(log_, "CRITICAL").empty()) << log_.str();
        engine_.reset();
    }
}

// A sender that never reads costs its session a bounded amount: text beyond the 8 MiB that may wait ends the
// session at once. An engine holds at most as many subscriptions as a sender takes, whose opening text is a
// quarter of that; changes made while the sender reads nothing (each subscription dropped and taken again, some
// 70,000 items of 62 bytes behind an opening of 30,000) take it past.
TEST_F(RecvEngineTest, subscriptionTextBeyondWhatMayWaitEndsTheSession) {
    build();
    std::vector<std::string> const topics = longTopics(30000, "a");
    listenAll(topics);
    FakeSender fake;
    EXPECT_EQ(fake.ask("rcvbuf 4096", pump()), "ok");
    EXPECT_EQ(fake.ask(std::string("advert ") + kAdvertPort + " 5", pump()), "ok");
    EXPECT_EQ(fake.ask("accept 20", pump()), "accepted");
    ASSERT_TRUE(until([&] { return count(SessionStarted::typeTag) == 1 || count(SessionDropped::typeTag) == 1; }));
    for (std::size_t round = 0; round < 3 && count(SessionDropped::typeTag) == 0; ++round) {
        for (std::size_t i = 0; i < topics.size(); ++i) {
            engine_->stopListenTo(korvu::comm::Topic(topics[i].c_str()));
            engine_->listenTo(korvu::comm::Topic(topics[i].c_str()));
            if (i % 128 == 127) {
                pass(); // the command queue never fills
            }
        }
        pass();
    }
    ASSERT_TRUE(until([&] { return count(SessionDropped::typeTag) == 1; }));
    EXPECT_EQ(linesWith(log_, " CRITICAL:  subscription text for 127.0.0.1:" + std::to_string(fake.port()) +
                                  " waiting to go out would pass 8388608 bytes, dropping the session")
                  .size(),
              1u)
        << log_.str();
    EXPECT_EQ(fake.ask("closed 20", pump()), "closed");
    EXPECT_EQ(engine_->sessionCount(), 0u);
}

// A Context whose slots cannot hold a rebuilt attachment's record (below 32 bytes) loses every attachment of
// an accepted tag: the engine says so once, at CRITICAL, whatever the number of sessions and records.
TEST_F(RecvEngineTest, aContextTooSmallToRebuildAttachmentsIsReportedOnce) {
    build("\"allowRecvMemoryAttachment\": \"1002\"", 3600, 24);
    engine_->listenTo(korvu::comm::Topic("t"));
    FakeSender one;
    FakeSender two;
    connect(one, 1);
    connect(two, 2);
    for (FakeSender* fake : {&one, &two}) {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(fake->ask("attached t 1002 100 " + hex("body"), pump()), "ok");
            EXPECT_EQ(fake->ask("fill 100", pump()), "ok");
        }
        EXPECT_EQ(fake->ask("record t 1001 " + hex("next"), pump()), "ok");
    }
    ASSERT_TRUE(until([&] { return count(1001) == 2; }));
    EXPECT_EQ(count(1002), 0u);
    EXPECT_EQ(engine_->counters().sessions.slotTooSmall.get(), 4u);
    EXPECT_EQ(linesWith(log_, " CRITICAL:  attachments of tag 1002 are not rebuilt: the Context's value size 24 is "
                              "below the 32 bytes their message needs")
                  .size(),
              1u)
        << log_.str();
    EXPECT_EQ(linesWith(log_, "CRITICAL").size(), 1u) << log_.str();
}

TEST_F(RecvEngineTest, aRingTooSmallForTheNotificationsIsRefused) {
    Ring small(8, 4);
    EXPECT_THROW(RecvEngine(rxConfig(), small, {}), std::out_of_range);
    Ring least(16, 4);
    EXPECT_NO_THROW(RecvEngine(rxConfig(), least, {}));
}

TEST_F(RecvEngineTest, relayRequestsNameTheResolvedListenAddress) {
    int const capture = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(capture, reinterpret_cast<sockaddr*>(&a), &len);
    build("\"useTcpcastMcProxy\": true, \"udpcastListenAddr\": \"ifaceAddr\", \"udpcastDests\": \"127.0.0.1:" +
          std::to_string(ntohs(a.sin_port)) + "\"");
    std::uint8_t got[128];
    ssize_t n = -1;
    ASSERT_TRUE(until([&] {
        n = ::recv(capture, got, sizeof(got), MSG_DONTWAIT);
        return n >= 0;
    }));
    ::close(capture);
    ASSERT_EQ(n, 36);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(got), 12), std::string("\x0b__tcpcastad"));
    std::uint16_t tag = 0, family = 0, port = 0;
    std::uint32_t address = 0;
    std::memcpy(&tag, got + 18, 2);
    std::memcpy(&family, got + 20, 2);
    std::memcpy(&port, got + 22, 2);
    std::memcpy(&address, got + 24, 4);
    EXPECT_EQ(tag, 206);
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(ntohs(port), korvu::test::tcpcast::kAdvertPort);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK)) << "never 255.255.255.255";
}

TEST_F(RecvEngineTest, aSessionCapThatIsNoCountIsRefusedWithItsKey) {
    for (char const* value : {"\"maxSessions\": 0", "\"maxSessions\": \"x\""}) {
        try {
            build(value);
            ADD_FAILURE() << value << " taken";
        } catch (std::out_of_range const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("maxSessions=", 0), 0u) << value << ": " << e.what();
        }
    }
}

TEST_F(RecvEngineTest, relaysThatAreNoAddressesAreRefused) {
    EXPECT_THROW(build("\"useTcpcastMcProxy\": true, \"udpcastDests\": \"\""), std::out_of_range);
    EXPECT_THROW(build("\"useTcpcastMcProxy\": true, \"udpcastDests\": \"255.255.255.255:5\""), std::out_of_range);
}

} // namespace

namespace {

TEST(TcpcastNetContextRecv, createdEnginesTakeSubscriptionsOnTheirNextPass) {
    korvu::pattern::SingletonGuardian<korvu::app::tcpcast::NetContext> const guardian;
    auto& net = *korvu::app::tcpcast::NetContext::instance();
    Ring ring(64, 4);
    auto* const engine = net.createRecvTransportEngine(rxConfig(), ring, korvu::app::tcpcast::RecvTransport::NoOpArb{});
    net.listenTo(korvu::comm::Topic("ab*"));
    net.listenTo(korvu::comm::Topic("x"));
    net.stopListenTo(korvu::comm::Topic("x"));
    EXPECT_TRUE(engine->subscriptions().empty());
    engine->runOnce();
    EXPECT_TRUE(engine->subscriptions().check("abc", 3));
    EXPECT_FALSE(engine->subscriptions().check("x", 1));
}

// Every power and size key a tcpcast engine takes, with a value no engine can work with, is refused naming it.
TEST(TcpcastNetContextRecv, aPowerOrSizeNoEngineCanTakeIsRefusedNamingTheKey) {
    korvu::pattern::SingletonGuardian<korvu::app::tcpcast::NetContext> const guardian;
    auto& net = *korvu::app::tcpcast::NetContext::instance();
    Ring ring(64, 4);
    auto const build = [&](std::string const& section, std::string const& keys) {
        if (section == "tx") {
            std::string const json = R"({"udpcastDests": "127.0.0.1:9", "tx": {)" + keys + "}}";
            net.createSendTransportEngine(korvu::app::config_detail::Config(json, "tx"), 100);
        } else {
            net.createRecvTransportEngine(rxConfig(keys), ring, korvu::app::tcpcast::RecvTransport::NoOpArb{});
        }
    };
    korvu::test::expectRefusedNamingTheKey(korvu::test::kRingPowers, build);
    korvu::test::expectRefusedNamingTheKey(korvu::test::kUdpBuffers, build);
    korvu::test::expectRefusedNamingTheKey(korvu::test::kTcpBuffers, build);
}

} // namespace
