// tcpcast's NetContext: one per process, send engines over the "tx" defaults, Senders by topicRegex, and
// the receive side's plumbing (create calls over the "rx" defaults, subscriptions fanned out), here with a
// stand-in receive engine that records what reaches it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/tcpcast/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"

#include "tests/app/tcpcast/TcpcastTestSupport.hpp"

using korvu::app::config_detail::Config;
using korvu::app::tcpcast::NetContext;
using korvu::app::tcpcast::RecvTransport;
using korvu::comm::Topic;
using korvu::pattern::SingletonGuardian;

// The stand-in: a receive engine of this test's own, built through createRecvTransportEngine.
namespace korvu::app::tcpcast::recvtransportengine_detail {

// This class sits in the library's receive-engine detail namespace, so
// NetContext::createRecvTransportEngine builds it with the test's Buffer and Arb types. It keeps
// the ring by reference, so the ring must outlive the engine. It logs each listen and stop call in
// order, as "+topic" or "-topic", for a test to compare.
template <typename Buffer, typename Arb>
class RecvTransportEngine : public RecvTransport {
public:
    // The arbitrator argument is accepted only to match the constructor shape the factory calls,
    // and it is then dropped.
    RecvTransportEngine(Config const& cfg, Buffer& buffer, Arb&&) : RecvTransport(cfg), buffer(buffer) {}
    // Accepts every topic: it always returns true after logging it.
    bool listenTo(Topic const& t) override {
        heard.push_back(std::string("+").append(std::string(t)));
        return true;
    }
    void stopListenTo(Topic const& t) override { heard.push_back(std::string("-").append(std::string(t))); }

    Buffer& buffer;
    std::vector<std::string> heard;
};

} // namespace korvu::app::tcpcast::recvtransportengine_detail

namespace {

/// A user document with top-level keys and the "tx" and "rx" objects as given (JSON members), read as the
/// tools read it for one direction's engines.
Config document(std::string const& top, std::string const& tx, std::string const& rx, char const* section) {
    std::string json = "{\"udpcastDests\": \"127.0.0.1:9\"";
    if (!top.empty()) {
        json.append(", ").append(top);
    }
    json.append(", \"tx\": {").append(tx).append("}, \"rx\": {").append(rx).append("}}");
    // The section name picks which of the "tx" or "rx" objects this Config reads as the engine's
    // own settings.
    return Config(json.c_str(), section);
}
Config txDoc(std::string const& top, std::string const& tx) {
    return document(top, tx, "", "tx");
}
Config rxDoc(std::string const& top, std::string const& rx) {
    return document(top, "", rx, "rx");
}

} // namespace

// The first guardian makes the process's NetContext. The second must throw before it can exist.
TEST(TcpcastNetContext, aSecondInstanceIsRefused) {
    SingletonGuardian<NetContext> const first;
    EXPECT_NE(korvu::app::utils::EpollTask::instance(), nullptr) << "the NetContext makes the poller";
    try {
        SingletonGuardian<NetContext> const second;
        FAIL() << "two NetContexts";
    } catch (std::runtime_error const& e) {
        // rfind at position 0 is a prefix test: the message must start with the mangled type name.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot reinitialize typeid=N5korvu3app7tcpcast10NetContextE", 0), 0u)
            << e.what();
    }
}

TEST(TcpcastNetContext, getSenderTakesTheFirstEngineWhoseRegexMatchesAndCachesOnlyHits) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // Without any engine the lookup finds nothing, and that miss must not be cached.
    EXPECT_EQ(net.getSender(Topic("abc")), nullptr) << "no engine yet";
    // Engines are tried in creation order. "abc" matches "a.*" on the first engine, while "xyz"
    // falls through to the catch-all ".*".
    auto* const first = net.createSendTransportEngine(txDoc("", R"("topicRegex": "a.*")"), 100);
    auto* const rest = net.createSendTransportEngine(txDoc("", R"("topicRegex": ".*")"), 100);
    auto* const abc = net.getSender(Topic("abc"));
    auto* const xyz = net.getSender(Topic("xyz"));
    ASSERT_NE(abc, nullptr);
    ASSERT_NE(xyz, nullptr);
    EXPECT_EQ(&abc->engine(), first);
    EXPECT_EQ(&xyz->engine(), rest);
    // A repeated hit returns the very same Sender pointer, not a new one.
    EXPECT_EQ(net.getSender(Topic("abc")), abc) << "from the cache";
    EXPECT_EQ(abc->topic(), Topic("abc"));
}

TEST(TcpcastNetContext, engineConfigurationsFallBackOnTheDefaultText) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    auto* const e = net.createSendTransportEngine(txDoc("", R"("topicRegex": "only.*")"), 100);
    EXPECT_EQ(e->topicRegexText(), "only.*");
    EXPECT_EQ(e->packetLimit(), 1460u) << "mtu from the default text";
    EXPECT_STREQ(e->engineThread().threadName(), "tcpcast-tx");
    EXPECT_EQ(e->queueCapacity(), 2048u) << "128 KiB of 100-byte messages";
    // An mtu of 100 is rejected with out_of_range at creation.
    EXPECT_THROW(net.createSendTransportEngine(txDoc("", R"("mtu": 100)"), 100), std::out_of_range);
    // After the refusal, "onlyme" still resolves to e's Sender, so the failed engine did not join
    // the regex list.
    EXPECT_EQ(net.getSender(Topic("onlyme")) ? &net.getSender(Topic("onlyme"))->engine() : nullptr, e)
        << "a refused engine is not kept";
}

TEST(TcpcastNetContext, aTopLevelTcpPortBindsBothSidesAndATxOneOnlyTheSender) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::pattern::LockFreeBufferT<1> buffer(64, 4);
    RecvTransport::NoOpArb arb;
    {
        // A top-level tcpPort applies to both directions: the sender listens on it and the
        // receiver's config reads it.
        auto* const tx = net.createSendTransportEngine(txDoc(R"("tcpPort": 47001)", ""), 100);
        auto* const rx = net.createRecvTransportEngine(rxDoc(R"("tcpPort": 47001)", ""), buffer, arb);
        EXPECT_EQ(tx->server().listenFd().port(), 47001);
        EXPECT_EQ(rx->config().getExt<std::uint16_t>("tcpPort"), 47001);
        EXPECT_STREQ(rx->engineThread().threadName(), "tcpcast-rx");
        EXPECT_EQ(rx->config().getExt<std::uint64_t>("maxTcpReadBytes"), 131072u);
    }
    // With tcpPort only inside "tx", the receive side sees port 0.
    std::string const json = R"({"udpcastDests": "127.0.0.1:9", "tx": {"tcpPort": 47002}, "rx": {}})";
    auto* const tx = net.createSendTransportEngine(Config(json.c_str(), "tx"), 100);
    auto* const rx = net.createRecvTransportEngine(Config(json.c_str(), "rx"), buffer, arb);
    EXPECT_EQ(tx->server().listenFd().port(), 47002);
    EXPECT_EQ(rx->config().getExt<std::uint16_t>("tcpPort"), 0);
}

TEST(TcpcastNetContext, subscriptionsReachEveryReceiveEngine) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::pattern::LockFreeBufferT<1> buffer(64, 4);
    // Both engines write into one shared ring.
    auto* const a = net.createRecvTransportEngine(rxDoc("", ""), buffer, RecvTransport::NoOpArb{});
    auto* const b = net.createRecvTransportEngine(rxDoc("", ""), buffer, RecvTransport::NoOpArb{});
    // Subscribing through NetContext goes to each receive engine, and each keeps the order of the
    // calls.
    net.listenTo(Topic("abc*"));
    net.stopListenTo(Topic("x"));
    for (auto* e : {a, b}) {
        EXPECT_EQ(e->heard, (std::vector<std::string>{"+abc*", "-x"}));
    }
}
