// Subscription commands applied to a reliable receive engine's sessions: the rule's table through the command
// path (a fake session that records what it is told), nothing to a session that has not connected, the verdicts
// of adverts forgotten at every change, and real backup sessions over loopback: one connected sends the change,
// one connecting sends the list as it stands once it connects.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/reliable/AdvertDecision.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/app/reliable/SubscriptionCommands.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/app/engine/SubscriptionRuleCases.hpp"
#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

using namespace korvu::test::reliable;
namespace rl = korvu::app::reliable;
namespace engine = korvu::app::engine;
using korvu::text::StringTrieSet;
using korvu::time::Duration;
using korvu::time::SysTime;
using korvu::time::TimerManager;

namespace {

constexpr engine::SubscriptionTags kRmcastTags{401, 402};
SysTime const kNow = SysTime::fromNanosecondsSinceEpoch(3000000000);

/// A session that records the items it is told to send, connected or not.
class Subscribed : public FakeSessionT<std::uint32_t> {
public:
    Subscribed(std::uint32_t key, std::string const& pattern, bool connected)
        : FakeSessionT<std::uint32_t>(key), pattern_(pattern), connected_(connected) {}

    bool connected() const noexcept { return connected_; }
    boost::regex const& topicRegex() const noexcept { return pattern_; }
    void sendSubscribe(std::string const& topic) { items += "+" + topic + "\t"; }
    void sendUnsubscribe(std::string const& topic) { items += "-" + topic + "\t"; }

    std::string items;

private:
    boost::regex pattern_;
    bool connected_;
};
static_assert(rl::SubscribedSession<Subscribed>);

using Tables = rl::SessionTables<Subscribed, std::uint32_t>;
using Decision = rl::AdvertDecisionT<Advert, sockaddr_in>;

/// A command as listenTo or stopListenTo queues it.
engine::TopicCommand command(std::uint16_t tag, std::string const& written) {
    engine::TopicCommand c{};
    c.head.typeTag = tag;
    c.topic = korvu::comm::Topic(written.c_str());
    return c;
}

template <typename Sessions>
bool apply(std::uint16_t tag, std::string const& written, StringTrieSet& trie, Decision& decision, Sessions& tables) {
    engine::TopicCommand const c = command(tag, written);
    return rl::applySubscriptionCommand(&c, tag, kRmcastTags, trie, decision, tables);
}

} // namespace

// The rule's table: each change reaches a connected session exactly where the rule sends it; a session that has not
// connected is told nothing.
TEST(SubscriptionCommands, theSubscriptionRuleTableHoldsThroughTheCommands) {
    namespace rule = korvu::test::subscriptionrule;
    for (rule::Case const& c : rule::cases()) {
        SCOPED_TRACE(c.name);
        StringTrieSet trie;
        for (std::string const& s : c.subscriptions) {
            trie.add(s);
        }
        TimerManager timers;
        Tables tables(timers);
        Decision decision(inet_addr("198.18.0.5"), false, trie);
        auto const up = std::make_shared<Subscribed>(1, c.pattern, true);
        auto const connecting = std::make_shared<Subscribed>(2, c.pattern, false);
        ASSERT_TRUE(tables.insert({1, 1}, up, kNow));
        ASSERT_TRUE(tables.insert({2, 2}, connecting, kNow));
        std::vector<rule::Change> changes = c.changes;
        changes.push_back(rule::kSentinel);
        for (rule::Change const& change : changes) {
            EXPECT_TRUE(apply(change.add ? kRmcastTags.subscribe : kRmcastTags.unsubscribe, change.written, trie,
                              decision, tables));
        }
        EXPECT_EQ(up->items, c.changeItems + rule::kSentinelItem);
        EXPECT_EQ(connecting->items, "");
    }
}

TEST(SubscriptionCommands, otherTagsChangeNothing) {
    StringTrieSet trie;
    trie.add("a");
    TimerManager timers;
    Tables tables(timers);
    Decision decision(inet_addr("198.18.0.5"), false, trie);
    auto const up = std::make_shared<Subscribed>(1, ".*", true);
    ASSERT_TRUE(tables.insert({1, 1}, up, kNow));
    EXPECT_FALSE(apply(403, "b", trie, decision, tables));
    EXPECT_FALSE(apply(501, "a", trie, decision, tables)) << "rnetmap's tag on rmcast";
    EXPECT_EQ(trie.size(), 1u);
    EXPECT_EQ(up->items, "");
}

// A verdict holds only for the subscriptions it was reached over: a sender not wanted becomes wanted when a
// subscription it serves is added, and not wanted again when it goes.
TEST(SubscriptionCommands, everyChangeForgetsTheAdvertVerdicts) {
    StringTrieSet trie;
    trie.add("a1");
    TimerManager timers;
    Tables tables(timers);
    rl::SessionTables<FakeSession, std::uint32_t> sessions(timers);
    Decision decision(inet_addr("198.18.0.5"), false, trie);
    rl::HeardAdvertT<Advert, sockaddr_in> heard{};
    std::strcpy(heard.advert.ip, "198.18.0.30");
    std::strcpy(heard.advert.topicRegex, "b[0-9]");
    heard.advert.tcpPort = 4600;
    heard.advert.recvReportDelay = 1000000;
    auto outcome = [&] { return decision.decide(heard, sessions, kNow).outcome; };

    EXPECT_EQ(outcome(), rl::AdvertOutcome::kNotWanted);
    EXPECT_EQ(outcome(), rl::AdvertOutcome::kNotWanted);
    EXPECT_EQ(decision.verdicts().hits(), 1u) << "remembered";
    ASSERT_TRUE(apply(kRmcastTags.subscribe, "b2", trie, decision, tables));
    EXPECT_EQ(decision.verdicts().size(), 0u);
    EXPECT_EQ(outcome(), rl::AdvertOutcome::kOpen);
    ASSERT_TRUE(apply(kRmcastTags.unsubscribe, "b2", trie, decision, tables));
    EXPECT_EQ(outcome(), rl::AdvertOutcome::kNotWanted);
}

namespace {

using RealSession = rl::BackupRecvSessionT<Record, SessionStarted, SessionDropped, SeqAlert, ContextRing, NoOpArb&,
                                           rl::DumpMemoryAttachmentWriter, std::uint32_t>;
using RealTables = rl::SessionTables<RealSession, std::uint32_t>;

/// A listener played by the test, for one session's connection.
class Listener {
public:
    Listener() : fd_(korvu::test::inet::listener()) {}
    std::uint16_t port() const { return korvu::test::inet::boundPort(fd_.get()); }

    /// The session's connection, accepted while `pump` runs the engine's side.
    std::unique_ptr<Peer> accept(std::function<void()> const& pump) {
        auto peer = std::make_unique<Peer>(pump);
        int fd = -1;
        sockaddr_in from{};
        EXPECT_TRUE(pumpUntil(pump, [&] { return korvu::comm::inet::acceptPeer(fd_.get(), fd, from) == 0; }));
        peer->adopt(fd);
        return peer;
    }

private:
    korvu::test::inet::Fd fd_;
};

} // namespace

// What real sessions send: the connected one each change as it happens, the one still connecting nothing until it
// connects, and then the whole list as it stands.
TEST(SubscriptionCommands, aConnectedSessionSendsEachChangeAndALaterOneTheListAsItStands) {
    withPoller();
    CapturedLog log;
    auto const cfg = config();
    StringTrieSet trie;
    trie.add("a*");
    std::unordered_set<std::uint16_t> const accepted;
    ContextRing context{120, 6};
    NoOpArb arb;
    rl::DumpMemoryAttachmentWriter dump;
    korvu::app::engine::DeliveryCounters delivery;
    korvu::app::engine::Counter replayed;
    TimerManager timers;
    RealTables tables(timers);
    Decision decision(inet_addr("198.18.0.5"), false, trie);
    auto const pattern = std::make_shared<boost::regex const>(".*");
    auto open = [&](Listener const& l, std::uint32_t key) {
        auto s = std::make_shared<RealSession>(cfg, key, trie, pattern, context, arb, dump, Duration::fromSeconds(1),
                                               accepted, delivery, replayed);
        s->connect(inet_addr("127.0.0.1"), l.port());
        EXPECT_TRUE(tables.insert({inet_addr("127.0.0.1"), l.port()}, s, kNow));
        return s;
    };
    auto pump = [&] {
        poll();
        tables.runOnce(kNow);
        drain(context, 24);
    };

    Listener first;
    auto const up = open(first, 1);
    auto const firstPeer = first.accept(pump);
    ASSERT_TRUE(pumpUntil(pump, [&] { return up->connected(); }));
    Bytes const burst = firstPeer->read(6);
    EXPECT_EQ(std::string(burst.begin(), burst.end()), "+a*\t+\t");

    Listener second;
    auto const later = open(second, 2);
    ASSERT_FALSE(later->connected());
    ASSERT_TRUE(apply(kRmcastTags.subscribe, "b1", trie, decision, tables));
    ASSERT_TRUE(apply(kRmcastTags.unsubscribe, "a", trie, decision, tables)) << "the prefix a, written without *";
    Bytes const changes = firstPeer->read(7);
    EXPECT_EQ(std::string(changes.begin(), changes.end()), "+b1\t-a\t");

    auto const secondPeer = second.accept(pump);
    ASSERT_TRUE(pumpUntil(pump, [&] { return later->connected(); }));
    std::string const list = "+b1\t+\t";
    Bytes const opening = secondPeer->read(list.size());
    EXPECT_EQ(std::string(opening.begin(), opening.end()), list);
    EXPECT_TRUE(secondPeer->quietFor(20)) << "no change sent twice";
    EXPECT_TRUE(firstPeer->quietFor(20));
    EXPECT_EQ(tables.count(), 2u);
}
