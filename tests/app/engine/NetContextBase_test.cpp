/*
 * Drives NetContextBase through fake engines. A topic's sender comes from the first send engine,
 * in creation order, whose regex matches the whole topic; it is made once and then kept, while a
 * miss is not remembered. Subscriptions reach only the receive engines that exist at the call.
 * Each engine's configuration is filled from the defaults' tx or rx section, and an unknown key is
 * warned about with the closest known one.
 */
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/engine/NetContextBase.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/LoggedBy.hpp"

using korvu::app::config_detail::Config;
using korvu::comm::Topic;

namespace {

// tx's topicRegex matches every topic and rx's port is 7, so an engine built from an empty
// document reads these.
char const* const kDefaults = R"({"name": "default", "tx": {"topicRegex": ".*"}, "rx": {"port": 7}})";

// Keeps the regex from its configuration and counts queueBytes calls, so a test can tell which
// engine a sender reached.
struct FakeSend {
    FakeSend(Config const& cfg, std::string t) : regex(cfg.getExt<std::string>("topicRegex")), tag(std::move(t)) {}
    boost::regex const& topicRegex() const { return regex; }
    void queueBytes(Topic const&, std::uint16_t, void const*, std::uint64_t) { ++queued; }
    boost::regex regex;
    std::string tag;
    std::atomic<int> queued{0};
};

struct FakeRecvBase {
    virtual ~FakeRecvBase() = default;
    virtual void listenTo(Topic const&) = 0;
    virtual void stopListenTo(Topic const&) = 0;
};

struct FakeRecv : FakeRecvBase {
    explicit FakeRecv(Config const& cfg) : port(cfg.getExt<int>("port")) {}
    void listenTo(Topic const& t) override { heard.push_back(std::string("+").append(std::string(t))); }
    void stopListenTo(Topic const& t) override { heard.push_back(std::string("-").append(std::string(t))); }
    int port;
    std::vector<std::string> heard;
};

class TestNet : public korvu::app::engine::NetContextBase<FakeSend, FakeRecvBase> {
public:
    TestNet() : NetContextBase(kDefaults) {}
    FakeSend* send(std::string const& regex, std::string const& tag) {
        // The regex goes into the JSON unescaped, so the patterns used here hold no quote or
        // backslash.
        std::string const doc = R"({"topicRegex": ")" + regex + R"("})";
        return addSendEngine(Config(doc.c_str()), tag);
    }
    // An empty document leaves topicRegex to the defaults, .*, so this engine matches any topic.
    FakeSend* sendWithDefaults(std::string const& tag) { return addSendEngine(Config("{}"), tag); }
    FakeRecv* recv(char const* doc = "{}") { return addRecvEngine<FakeRecv>(Config(doc)); }
};

} // namespace

TEST(NetContextBase, firstMatchingEngineInCreationOrderAndNoCachedMiss) {
    TestNet net;
    EXPECT_EQ(net.getSender(Topic("ab")), nullptr);
    FakeSend* const a = net.send("a.*", "a");
    // b does not match a.*; that b later resolves to the catch-all engine shows this miss was not
    // cached.
    EXPECT_EQ(net.getSender(Topic("b")), nullptr) << "a miss";
    FakeSend* const any = net.sendWithDefaults("any");
    auto* const ab = net.getSender(Topic("ab"));
    ASSERT_NE(ab, nullptr);
    // ab matches both a.* and the catch-all; the engine created first wins.
    EXPECT_EQ(&ab->engine(), a);
    auto* const b = net.getSender(Topic("b"));
    ASSERT_NE(b, nullptr) << "the miss was not remembered";
    EXPECT_EQ(&b->engine(), any);
    EXPECT_EQ(net.getSender(Topic("ab")), ab) << "one Sender per topic";
    // An engine added after ab was cached would match it too, yet the cached sender stays on a.
    net.send("ab", "late");
    EXPECT_EQ(&net.getSender(Topic("ab"))->engine(), a) << "a cached topic keeps its engine";
    ab->sendBytes(1001, nullptr, 0);
    EXPECT_EQ(a->queued.load(), 1);
}

TEST(NetContextBase, wholeTopicMustMatchAndDefaultsFillTheGaps) {
    TestNet net;
    net.send("ping", "ping");
    EXPECT_NE(net.getSender(Topic("ping")), nullptr);
    // pings contains ping but gets no sender, so the match must cover the whole topic.
    EXPECT_EQ(net.getSender(Topic("pings")), nullptr);
    EXPECT_EQ(net.recv()->port, 7) << "the rx default";
    EXPECT_EQ(net.recv(R"({"port": 9})")->port, 9);
}

TEST(NetContextBase, subscriptionsReachTheReceiveEnginesThatExistNow) {
    TestNet net;
    // No receive engine exists yet, so early reaches none and, as r1's log shows, is not replayed
    // to engines built later.
    net.listenTo(Topic("early"));
    FakeRecv* const r1 = net.recv();
    FakeRecv* const r2 = net.recv();
    net.listenTo(Topic("t*"));
    net.stopListenTo(Topic("t*"));
    EXPECT_EQ(r1->heard, (std::vector<std::string>{"+t*", "-t*"}));
    EXPECT_EQ(r2->heard, r1->heard);
}

TEST(NetContextBase, concurrentLookupsCreationsAndSubscriptionsTakeTheLocksInOneOrder) {
    TestNet net;
    net.recv();
    constexpr int kThreads = 4;
    // Thread 0 adds send engines for t0, t100 and t200 while every thread looks up senders and
    // thread 1 subscribes, so the locks are taken from several paths at once; a deadlock hangs the
    // test.
    std::uint64_t const kRounds = korvu::test::scaled(2000);
    std::latch start(kThreads); // waits without spinning: on a small machine the others may not be running
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::uint64_t i = 0; i < kRounds; ++i) {
                std::string name = "t"; // built in place: g++ 12 -O3 misreads a + of literal and string
                name += std::to_string(i % 300);
                if (t == 0 && i % 100 == 0) {
                    std::string pattern = name;
                    pattern.append(".*");
                    net.send(pattern, "e");
                }
                Topic const topic(name);
                auto* const s = net.getSender(topic);
                // Two lookups of one topic in a row must give the same sender even while engines
                // are being added.
                if (s && net.getSender(topic) != s) {
                    failed = true;
                }
                if (t == 1) {
                    net.listenTo(topic);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(failed.load());
}

// A key of the caller's configuration that no engine or tool takes is named as each engine is built over it.
TEST(NetContextBase, aKeyNoEngineTakesIsNamedWithTheClosestKeyAsTheEngineIsBuilt) {
    struct Fake {
        Fake(Config const&) {}
        boost::regex const& topicRegex() const { return regex; }
        void queueBytes(korvu::comm::Topic const&, std::uint16_t, void const*, std::uint64_t) {}
        void listenTo(korvu::comm::Topic const&) {}
        void stopListenTo(korvu::comm::Topic const&) {}
        boost::regex regex{".*"};
    };
    struct Net : korvu::app::engine::NetContextBase<Fake, Fake> {
        // The udpcast defaults supply the known keys against which the misspelt ttll and
        // udpcastListenPrt are matched.
        Net() : NetContextBase(korvu::app::udpcast::kDefaultConfig) {}
        void build() {
            addSendEngine(Config(R"({"tx": {"ttll": 1}})", "tx"));
            addRecvEngine<Fake>(Config(R"({"rx": {"udpcastListenPrt": 1}})", "rx"));
        }
    };
    std::vector<std::string> const said =
        korvu::test::linesWith(std::ostringstream(korvu::test::loggedBy([] { Net().build(); })), " WARNING:   ");
    // One warning per engine, each naming the unknown key and its closest known key.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("configuration key ttll is not known and is ignored; the closest known key is ttl "),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("configuration key udpcastListenPrt is not known and is ignored; the closest known key is "
                           "udpcastListenPort "),
              std::string::npos)
        << said[1];
}
