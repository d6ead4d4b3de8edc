/*
 * Exercises the NetContext singleton through SingletonGuardian, each test holding its own guardian
 * so the instance lives for that test only. Send engines come from createSendTransportEngine, and
 * getSender picks one by matching the whole topic against each engine's topicRegex in creation
 * order, then keeps one Sender per topic. Receive engines take a MonoLockFreeBuffer destination
 * and an arbitrator, and listenTo reaches the ones that exist when it is called. The last tests
 * read the default config listing and check that bad power and size keys are refused.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

#include "tests/app/engine/RefusedKeys.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using korvu::app::udpcast::NetContext;
using korvu::app::udpcast::RecvTransport;
using korvu::comm::Topic;
using korvu::pattern::SingletonGuardian;
using korvu::test::udpcast::rxConfig;
using korvu::test::udpcast::txConfig;

namespace {

// Builds the tx keys as a bare fragment with no braces, one unicast destination plus the given
// topicRegex, so callers can append more keys after a comma before passing it to txConfig.
std::string tx(std::string const& regex) {
    return R"("udpcastDests": "127.0.0.1:4321", "topicRegex": ")" + regex + "\"";
}

// The listen address is given as ifaceAddr and port 0 lets the system pick a free port, so several
// receive engines can be built in one test.
char const* const kUnicastRx = R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 0)";

} // namespace

TEST(NetContext, secondInstanceIsRefusedAndAFreshOneFollowsTeardown) {
    {
        SingletonGuardian<NetContext> const first;
        ASSERT_NE(NetContext::instance(), nullptr);
        EXPECT_NE(korvu::app::utils::EpollTask::instance(), nullptr) << "the NetContext makes the poller";
        try {
            SingletonGuardian<NetContext> const second;
            FAIL() << "two NetContexts";
        } catch (std::runtime_error const& e) {
            // rfind from position 0 returns 0 only when the message starts with this text, so only
            // the prefix is checked and whatever follows it may vary.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot reinitialize typeid=N5korvu3app7udpcast10NetContextE", 0), 0u)
                << e.what();
        }
    }
    // Leaving the block destroyed the first guardian, which cleared the instance, so a new
    // guardian can be made.
    EXPECT_EQ(NetContext::instance(), nullptr);
    SingletonGuardian<NetContext> const again;
    EXPECT_NE(NetContext::instance(), nullptr);
}

TEST(NetContext, getSenderTakesTheFirstEngineWhoseRegexMatchesTheWholeTopic) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // Creation order is the match order: a.* is tried first, then ping, then .*.
    auto* const first = net.createSendTransportEngine(txConfig(tx("a.*")), 100);
    auto* const ping = net.createSendTransportEngine(txConfig(tx("ping")), 100);
    auto* const rest = net.createSendTransportEngine(txConfig(tx(".*")), 100);
    struct Case {
        char const* topic;
        korvu::app::udpcast::SendTransportEngine* engine;
    };
    // Traced: ab and a are wholly matched by a.*; b fails a.* and ping and falls to .*; ping fails
    // a.*, so the second engine takes it; pings is not wholly matched by ping and falls to .*; the
    // empty topic matches only .*.
    for (Case const k : {Case{"ab", first}, Case{"a", first}, Case{"b", rest}, Case{"ping", ping}, Case{"pings", rest},
                         Case{"", rest}}) {
        auto* const s = net.getSender(Topic(k.topic));
        ASSERT_NE(s, nullptr) << k.topic;
        EXPECT_EQ(&s->engine(), k.engine) << k.topic;
        EXPECT_EQ(s->topic(), Topic(k.topic));
        EXPECT_EQ(net.getSender(Topic(k.topic)), s) << k.topic << ": one Sender per topic";
    }
    // A 64-char topic is matched on all its chars.
    std::string const longest(64, 'a');
    EXPECT_EQ(&net.getSender(Topic(longest))->engine(), first);
}

TEST(NetContext, aMissIsNotRemembered) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // With no engine getSender returns nullptr, and the checks below show such a miss is not kept.
    EXPECT_EQ(net.getSender(Topic("x")), nullptr) << "no engine yet";
    net.createSendTransportEngine(txConfig(tx("y")), 100);
    EXPECT_EQ(net.getSender(Topic("x")), nullptr) << "no engine for x";
    // Created after two misses for x, this engine now serves x, because each miss was looked up
    // afresh.
    auto* const e = net.createSendTransportEngine(txConfig(tx(".*")), 100);
    auto* const s = net.getSender(Topic("x"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(&s->engine(), e);
    // Once cached, a later engine changes nothing.
    net.createSendTransportEngine(txConfig(tx("x")), 100);
    EXPECT_EQ(net.getSender(Topic("x")), s);
}

TEST(NetContext, aFailedCreationLeavesTheEnginesAsTheyWere) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // An mtu of 20, and below a second argument of 5000 instead of 100, each throw
    // std::out_of_range during creation.
    EXPECT_THROW(net.createSendTransportEngine(txConfig(tx(".*") + R"(, "mtu": 20)"), 100), std::out_of_range);
    EXPECT_THROW(net.createSendTransportEngine(txConfig(tx(".*")), 5000), std::out_of_range);
    // Had either failed engine been kept, its .* regex would match t, so nullptr shows neither
    // was.
    EXPECT_EQ(net.getSender(Topic("t")), nullptr);
}

TEST(NetContext, enginesTakeTheirThreadSettingsFromTheirSection) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    auto* const a = net.createSendTransportEngine(txConfig(tx(".*")), 100);
    // Without korvuName the tx section's default thread name applies, with SCHED_OTHER and
    // priority 0 from the top-level defaults.
    EXPECT_STREQ(a->threadName(), "udpcast-tx");
    EXPECT_STREQ(a->schedPolicy(), "SCHED_OTHER");
    EXPECT_EQ(a->schedPriority(), 0);
    auto* const b = net.createSendTransportEngine(txConfig(tx(".*") + R"(, "korvuName": "mine")"), 100);
    EXPECT_STREQ(b->threadName(), "mine");
    korvu::pattern::MonoLockFreeBuffer dest(64, 2);
    auto* const r = net.createRecvTransportEngine(rxConfig(kUnicastRx), dest, RecvTransport::NoOpArb{});
    // The rx default name differs from the tx one, so each engine reads its own section.
    EXPECT_STREQ(r->threadName(), "udpcast-rx");
}

TEST(NetContext, anLvalueArbitratorIsHeldByReference) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::pattern::MonoLockFreeBuffer dest(64, 2);
    RecvTransport::NoOpArb arb;
    // An lvalue arbitrator is kept by reference, so arbitrator() returns the caller's own object.
    auto* const byRef = net.createRecvTransportEngine(rxConfig(kUnicastRx), dest, arb);
    EXPECT_EQ(&byRef->arbitrator(), &arb);
    // A temporary has to be stored inside the engine, so its address differs from arb's.
    auto* const byValue = net.createRecvTransportEngine(rxConfig(kUnicastRx), dest, RecvTransport::NoOpArb{});
    EXPECT_NE(static_cast<void*>(&byValue->arbitrator()), static_cast<void*>(&arb));
}

TEST(NetContext, listenToReachesTheReceiveEnginesThatExistThen) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::pattern::MonoLockFreeBuffer dest(64, 4);
    // No receive engine exists yet, so this subscription is lost and the engines made later do not
    // have it.
    net.listenTo(Topic("early")); // no engine: no effect anywhere
    auto* const a = net.createRecvTransportEngine(rxConfig(kUnicastRx), dest, RecvTransport::NoOpArb{});
    auto* const b = net.createRecvTransportEngine(rxConfig(kUnicastRx), dest, RecvTransport::NoOpArb{});
    // t* is a prefix subscription; u is added and then removed again, and both commands go to a
    // and b.
    net.listenTo(Topic("t*"));
    net.listenTo(Topic("u"));
    net.stopListenTo(Topic("u"));
    for (auto* e : {a, b}) {
        // Subscriptions are queued as commands and take effect only when applyCommands runs, so it
        // comes before the checks. In each call here the second argument of check is the topic's
        // length.
        e->applyCommands();
        EXPECT_TRUE(e->subscriptions().check("tx", 2));
        EXPECT_FALSE(e->subscriptions().check("u", 1));
        EXPECT_FALSE(e->subscriptions().check("early", 5));
    }
}

TEST(NetContext, defaultConfigListsEveryKeyThenItsDescriptionInOrder) {
    EXPECT_EQ(std::string(korvu::app::udpcast::kDefaultConfig).rfind("\n{", 0), 0u);
    std::vector<std::pair<std::string, std::string>> const top{
        {"ifaceAddr", "127.0.0.1"}, {"mtu", "1500"}, {"schedPolicy", "SCHED_OTHER"}, {"schedPriority", "0"}};
    struct Section {
        char const* name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> const sections{
        {"tx",
         {{"korvuName", "udpcast-tx"},
          {"loopback", "false"},
          {"maxSendBatch", "60"},
          {"udpcastDests", "232.43.211.234:4321"},
          {"outBufferSizePower2", "0"},
          {"sendBytesBurst", "0"},
          {"sendBytesPerSec", "100000000"},
          {"topicRegex", ".*"},
          {"ttl", "1"},
          {"udpSendBufferBytes", "0"}}},
        {"rx",
         {{"korvuName", "udpcast-rx"},
          {"cmdBufferSizePower2", "10"},
          {"udpcastListenAddr", "232.43.211.234"},
          {"udpcastListenPort", "4321"},
          {"udpRecvBufferBytes", "0"}}},
    };
    // content({}) lists the section's keys, then the four top-level ones, each followed by its __
    // description entry. Tx has 10 + 4 = 14 keys, so 28 entries, and rx has 5 + 4 = 9 keys, so 18.
    for (auto const& section : sections) {
        auto const listing =
            korvu::app::config_detail::Config(korvu::app::udpcast::kDefaultConfig, section.name).content({});
        auto expected = section.keys;
        expected.insert(expected.end(), top.begin(), top.end());
        ASSERT_EQ(listing.size(), 2 * expected.size()) << section.name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(listing[2 * i].first, expected[i].first) << section.name;
            EXPECT_EQ(listing[2 * i].second, expected[i].second) << section.name;
            // Odd entries carry the description under the key's name with __ in front; only that
            // it is not empty is checked here.
            EXPECT_EQ(listing[2 * i + 1].first, "__" + expected[i].first) << section.name;
            EXPECT_FALSE(listing[2 * i + 1].second.empty()) << section.name << " " << expected[i].first;
        }
    }
    // getExt reads a description directly by its __ name, and two of them are compared word for
    // word.
    auto const tx = korvu::app::config_detail::Config(korvu::app::udpcast::kDefaultConfig, "tx");
    EXPECT_EQ(tx.getExt<std::string>("__udpcastDests"),
              "list UDP address port pairs all udpcast traffic go to (each of them), for example \"127.0.0.1:3241 "
              "192.168.0.1:3241\" - can be a mix of multicast addresses and unicast addresses");
    EXPECT_EQ(tx.getExt<std::string>("__sendBytesBurst"),
              "rate control for how many bytes can be sent in a burst, us the OS buffer size (131071) as reference, 0 "
              "means no rate control");
}

// Every power and size key a udpcast engine takes, with a value no engine can work with, is refused naming it.
TEST(NetContext, aPowerOrSizeNoEngineCanTakeIsRefusedNamingTheKey) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::pattern::MonoLockFreeBuffer dest(64, 2);
    // Creates a tx or rx engine from the same base keys the other tests use plus the given keys,
    // so only the added key can cause a refusal.
    auto const build = [&](std::string const& section, std::string const& keys) {
        if (section == "tx") {
            net.createSendTransportEngine(txConfig(tx(".*") + ", " + keys), 100);
        } else {
            net.createRecvTransportEngine(rxConfig(std::string(kUnicastRx) + ", " + keys), dest,
                                          RecvTransport::NoOpArb{});
        }
    };
    korvu::test::expectRefusedNamingTheKey(korvu::test::kRingPowers, build);
    korvu::test::expectRefusedNamingTheKey(korvu::test::kUdpBuffers, build);
}
