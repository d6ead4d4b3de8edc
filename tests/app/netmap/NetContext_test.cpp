// The netmap NetContext: one per process, Senders by topic pattern, subscriptions fanned out, and its
// engines carrying messages across a software switch on a Context's threads, the receive engine on a pool
// thread that also reads the ring it fills.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/netmap/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/netmap/NetmapTestSupport.hpp"
#include "tests/app/udpcast/FlowChecker.hpp"

using korvu::app::netmap::NetContext;
using korvu::app::netmap::RecvTransport;
using korvu::comm::Topic;
using korvu::pattern::SingletonGuardian;
using korvu::test::netmap::userConfig;
using korvu::test::udpcast::Body;
using korvu::test::udpcast::Checker;
using korvu::test::udpcast::makeBody;

namespace {

// Builds the fragment "topicRegex": "<r>" that userConfig puts among the extra keys. The pattern
// is inserted as is, so it must need no JSON escaping; ping, p.* and .* need none.
std::string regex(std::string const& r) {
    return R"("topicRegex": ")" + r + "\"";
}

} // namespace

TEST(NetmapNetContext, secondInstanceIsRefused) {
    SingletonGuardian<NetContext> const first;
    try {
        SingletonGuardian<NetContext> const second;
        FAIL() << "two NetContexts";
    } catch (std::runtime_error const& e) {
        // rfind(text, 0) returns 0 only when the message starts with text, so this is a
        // starts-with check and the rest of the message is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot reinitialize typeid=N5korvu3app6netmap10NetContextE", 0), 0u)
            << e.what();
    }
}

TEST(NetmapNetContext, getSenderTakesTheFirstEngineWhoseRegexMatchesTheWholeTopic) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    EXPECT_EQ(net.getSender(Topic("ping")), nullptr) << "no engine yet";
    // Engines are tried in creation order and a regex must match the whole topic. "ping" goes to
    // this first engine, while "ping1" fails "ping" and falls to "p.*". The second argument, 100,
    // is the maximum message size.
    auto* const ping = net.createSendTransportEngine(userConfig("tx", "valenc1:a", regex("ping")), 100);
    auto* const rest = net.createSendTransportEngine(userConfig("tx", "valenc1:b", regex("p.*")), 100);
    EXPECT_EQ(&net.getSender(Topic("ping"))->engine(), ping);
    EXPECT_EQ(&net.getSender(Topic("ping1"))->engine(), rest) << "ping does not cover ping1";
    // Two lookups of one topic return the same Sender pointer, so a found sender is kept and
    // reused.
    EXPECT_EQ(net.getSender(Topic("ping")), net.getSender(Topic("ping")));
    EXPECT_EQ(net.getSender(Topic("x")), nullptr);
    auto* const all = net.createSendTransportEngine(userConfig("tx", "valenc1:c", regex(".*")), 100);
    EXPECT_EQ(&net.getSender(Topic("x"))->engine(), all) << "a miss is not remembered";
}

TEST(NetmapNetContext, engineErrorsReachTheCallerAndOnlyTheDefaultsFailOnThePort) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::app::config_detail::Config const bare("{\"tx\": {}, \"rx\": {}}", "tx");
    EXPECT_THROW(net.createSendTransportEngine(bare, 100), std::runtime_error);
    EXPECT_EQ(net.getSender(Topic("x")), nullptr) << "nothing kept";
    // A ring of 64-byte values, shared by every receive engine in this test.
    korvu::pattern::LockFreeBufferT<1> ring(64, 4);
    // Anything written to stderr while the failing receive engine is created is captured and
    // discarded.
    testing::internal::CaptureStderr();
    EXPECT_THROW(net.createRecvTransportEngine(korvu::app::config_detail::Config("{\"rx\": {}}", "rx"), ring),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    // With no receive engine the subscription has nowhere to go and is not kept: rx, created after
    // it, still has none after its first pass.
    net.listenTo(Topic("t")); // no receive engine: nothing happens
    auto* const rx = net.createRecvTransportEngine(userConfig("rx", "valenc2:a"), ring);
    // A pass applies the subscription commands waiting for the engine, so a count taken before any
    // pass would not show them.
    rx->invokedCb(0);
    EXPECT_EQ(rx->subscriptions().size(), 0u) << "an engine created later starts with no subscriptions";
    RecvTransport::NoOpArb arb;
    // The arbitrator is passed by reference, and the address check shows the engine keeps that
    // very object, so arb must live as long as byRef.
    auto* const byRef = net.createRecvTransportEngine(userConfig("rx", "valenc2:b"), ring, arb);
    EXPECT_EQ(&byRef->arbitrator(), &arb);
    // listenTo fans out to every receive engine. Each applies it at its own next pass, which is
    // why both run a pass before the counts.
    net.listenTo(Topic("t*"));
    rx->invokedCb(0);
    byRef->invokedCb(0);
    EXPECT_EQ(rx->subscriptions().size(), 1u);
    EXPECT_EQ(byRef->subscriptions().size(), 1u);
}

// Everything on one pool thread: the receive engine fills a ring of 8 slots that only the same thread's checker
// reads. The receiver's RX ring holds every frame, so a pass that waited for ring room would hang, and one that
// dropped would lose messages.
TEST(NetmapNetContext, enginesAndTheirReaderShareOnePoolThread) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::app::Context<> context(3, 3, sizeof(Body));
    auto* const tx =
        net.createSendTransportEngine(userConfig("tx", "valenc3:tx", R"("maxSendBatch": 7)"), sizeof(Body));
    auto* const rx =
        net.createRecvTransportEngine(userConfig("rx", "valenc3:rx", R"("nmRxSlots": 8192)"), context.buffer());
    // The subscription is already pending when the pool starts, so the receive engine applies it
    // at its first pass.
    net.listenTo(Topic("flow"));
    Checker checker(2);
    context.addToPool(*tx);
    context.addToPool(*rx);
    context.addToPool(checker);
    // One pool thread runs tx, rx and the checker in turn, which is the sharing this test is
    // about.
    context.start(std::uint16_t(1), korvu::test::spreadCpus(1));
    std::uint32_t const perWriter = static_cast<std::uint32_t>(korvu::test::scaled(3000));
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            // Each writer thread looks up the Sender itself. Both get the one send engine and
            // queue on it concurrently.
            auto* const sender = net.getSender(Topic("flow"));
            for (std::uint32_t s = 0; s < perWriter; ++s) {
                Body const b = makeBody(w, s);
                // Writer 0 tags its messages 1001 and writer 1 tags them 1002.
                sender->sendBytes(static_cast<std::uint16_t>(1001 + w % 8), &b, sizeof b);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    std::uint64_t const total = 2 * perWriter;
    // arrived records whether the checker reached total before the wait gave up.
    bool const arrived =
        korvu::test::waitWhileMoving([&] { return checker.got() >= total; }, [&] { return checker.got(); });
    // The pool is stopped and joined before the checks, so the counters and the checker are read
    // after the pool thread has finished.
    context.stop();
    context.join();
    EXPECT_TRUE(arrived) << checker.got() << " of " << total;
    EXPECT_EQ(checker.got(), total);
    EXPECT_EQ(checker.bad(), 0u);
    EXPECT_EQ(rx->counters().malformedFrames.get(), 0u);
    // Zero overflow drops at the port show the RX ring never filled.
    EXPECT_EQ(korvu::platform::nmport::counters(rx->port()).rxDropOverflow, 0u);
}
