/*
 * Tests the rmcast NetContext singleton. A SingletonGuardian allows one live instance, which also
 * creates the EpollTask poller, and a new one can be made once the old guardian is gone. Send
 * engines are made from "tx" configurations. getSender hands out one cached Sender per topic,
 * built on the first engine in creation order whose regex matches the whole topic. Engines whose
 * configuration is refused are not kept.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rmcast/NetContext.hpp"
#include "korvu/app/rmcast/RecvTransportEngine.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"

#include "tests/app/engine/RefusedKeys.hpp"

using korvu::app::config_detail::Config;
using korvu::app::rmcast::NetContext;
using korvu::app::rmcast::SendTransportEngine;
using korvu::comm::Topic;
using korvu::pattern::SingletonGuardian;

namespace {

/// A caller's "tx" section with these keys, nothing chained behind it.
Config txConfig(std::string const& keys) {
    // No defaults are chained here, so keys the caller leaves out come from whatever the engine
    // itself falls back to.
    std::string const json = "{\"tx\": {" + keys + "}}";
    return Config(json.c_str(), "tx");
}

// A "tx" section whose only key is topicRegex, so each engine differs from the others only in the
// topics it covers.
Config covering(std::string const& regex) {
    return txConfig("\"topicRegex\": \"" + regex + "\"");
}

} // namespace

TEST(RmcastNetContext, secondInstanceIsRefusedAndAFreshOneFollowsTeardown) {
    {
        SingletonGuardian<NetContext> const first;
        ASSERT_NE(NetContext::instance(), nullptr);
        EXPECT_NE(korvu::app::utils::EpollTask::instance(), nullptr) << "the NetContext makes the poller";
        try {
            SingletonGuardian<NetContext> const second;
            FAIL() << "two NetContexts";
        } catch (std::runtime_error const& e) {
            // rfind at position 0 is a prefix test, so the error may carry more text after the
            // type name.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot reinitialize typeid=N5korvu3app6rmcast10NetContextE", 0), 0u)
                << e.what();
        }
    }
    // Leaving the scope above destroyed the first guardian; the instance pointer must be null
    // again before a fresh guardian succeeds.
    EXPECT_EQ(NetContext::instance(), nullptr);
    SingletonGuardian<NetContext> const again;
    EXPECT_NE(NetContext::instance(), nullptr);
}

TEST(RmcastNetContext, getSenderTakesTheFirstEngineWhoseRegexMatchesTheWholeTopic) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    SendTransportEngine* const first = net.createSendTransportEngine(covering("a.*"), 100);
    SendTransportEngine* const ping = net.createSendTransportEngine(covering("ping"), 100);
    SendTransportEngine* const rest = net.createSendTransportEngine(covering(".*"), 100);
    SendTransportEngine* const also = net.createSendTransportEngine(covering("a.*"), 100);
    struct Case {
        char const* topic;
        SendTransportEngine* engine;
    };
    // Trace: "ab" and "a" match "a.*" and go to first. "pings" fails the whole-topic match against
    // "ping" and falls through to ".*". "" matches only ".*".
    for (Case const k : {Case{"ab", first}, Case{"a", first}, Case{"b", rest}, Case{"ping", ping}, Case{"pings", rest},
                         Case{"", rest}}) {
        auto* const s = net.getSender(Topic(k.topic));
        ASSERT_NE(s, nullptr) << k.topic;
        EXPECT_EQ(&s->engine(), k.engine) << k.topic;
        // also has the same regex as first but was created later, so it must never be chosen.
        EXPECT_NE(&s->engine(), also) << k.topic << ": the first matching engine wins";
        EXPECT_EQ(s->topic(), Topic(k.topic));
        // A second lookup returns the same pointer, proving the Sender is cached rather than
        // rebuilt.
        EXPECT_EQ(net.getSender(Topic(k.topic)), s) << k.topic << ": one Sender per topic";
    }
}

TEST(RmcastNetContext, aMissIsNotRememberedAndAHitIsKept) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    EXPECT_EQ(net.getSender(Topic("x")), nullptr) << "no engine yet";
    net.createSendTransportEngine(covering("y"), 100);
    // The earlier miss for "x" was not cached; otherwise an engine created later could never serve
    // it.
    EXPECT_EQ(net.getSender(Topic("x")), nullptr) << "no engine for x";
    auto* const e = net.createSendTransportEngine(covering(".*"), 100);
    auto* const s = net.getSender(Topic("x"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(&s->engine(), e);
    net.createSendTransportEngine(covering("x"), 100);
    // The engine covering "x" is newer, but the Sender cached at the first hit is kept.
    EXPECT_EQ(net.getSender(Topic("x")), s) << "the cached Sender stays";
}

// A caller's configuration needs only what it changes; a key at its top level overrides the section's default.
TEST(RmcastNetContext, aCallersKeysOverTheDefaults) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // ifaceAddr sits beside the "tx" section and fills in a key the section leaves unset.
    Config const onlyIface(R"({"ifaceAddr": "127.0.0.1", "tx": {}})", "tx");
    SendTransportEngine* const plain = net.createSendTransportEngine(onlyIface, 100);
    EXPECT_EQ(plain->topicRegexText(), ".*");
    EXPECT_EQ(std::string(plain->engineThread().threadName()), "rmcast-tx");
    Config const overlay(R"({"ifaceAddr": "127.0.0.1", "minRecvToStart": 0, "tx": {}})", "tx");
    SendTransportEngine* const eager = net.createSendTransportEngine(overlay, 100);
    plain->runPass();
    eager->runPass();
    // A single pass with no receiver connected shows the default start condition. The overlay's
    // minRecvToStart of 0 lifts it.
    EXPECT_FALSE(plain->core().started()) << "waits for one ready receiver";
    EXPECT_TRUE(eager->core().started()) << "minRecvToStart 0 starts on the first pass";
}

TEST(RmcastNetContext, subscriptionsWithoutReceiveEnginesDoNothing) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    net.listenTo(Topic("a*"));
    net.stopListenTo(Topic("a*"));
    SUCCEED();
}

TEST(RmcastNetContext, aRefusedEngineIsNotKept) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // The constructor throws std::out_of_range for this second argument, and the failed engine
    // must not be left in the lookup list.
    EXPECT_THROW(net.createSendTransportEngine(covering("z"), 5000), std::out_of_range);
    EXPECT_EQ(net.getSender(Topic("z")), nullptr);
}

// Every power and size key an rmcast engine takes, with a value no engine can work with, is refused naming it.
TEST(RmcastNetContext, aPowerOrSizeNoEngineCanTakeIsRefusedNamingTheKey) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // A receive engine needs a ring to deliver into, even when its construction is expected to
    // fail.
    korvu::pattern::LockFreeBufferT<1> ring(64, 4);
    // The section name picks the engine kind: "tx" builds a send engine, and any other section
    // builds a receive engine.
    auto const build = [&](std::string const& section, std::string const& keys) {
        Config const cfg("{\"" + section + "\": {" + keys + "}}", section.c_str());
        if (section == "tx") {
            net.createSendTransportEngine(cfg, 100);
        } else {
            net.createRecvTransportEngine(cfg, ring, korvu::app::rmcast::RecvTransport::NoOpArb{},
                                          korvu::app::reliable::DumpMemoryAttachmentWriter{});
        }
    };
    korvu::test::expectRefusedNamingTheKey(korvu::test::kRingPowers, build);
    korvu::test::expectRefusedNamingTheKey(korvu::test::kUdpBuffers, build);
    korvu::test::expectRefusedNamingTheKey(korvu::test::kTcpBuffers, build);
}
