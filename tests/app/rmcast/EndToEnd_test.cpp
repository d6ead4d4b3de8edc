// rmcast from a real send engine to real receive engines, one process, over loopback multicast in the test's own
// network namespace: several topics and a prefix subscription, attachments rebuilt, the start held for the
// receiver, datagrams lost on the way repaired over the backup sessions, a second receiver, and replay.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/rmcast/EndToEndRig.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using korvu::pattern::SingletonGuardian;
using korvu::test::rmcast::e2e::Datagram;
using korvu::test::rmcast::e2e::document;
using korvu::test::rmcast::e2e::joined;
using korvu::test::rmcast::e2e::LossCalls;
using korvu::test::rmcast::e2e::NetContext;
using korvu::test::rmcast::e2e::produce;
using korvu::test::rmcast::e2e::produceAll;
using korvu::test::rmcast::e2e::Receiver;
using korvu::test::rmcast::e2e::requestedSeqs;
using korvu::test::rmcast::e2e::SentAttachments;
using korvu::test::rmcast::e2e::Stream;
using korvu::test::rmcast::e2e::totalOf;

namespace {

// Fixture for the rmcast end-to-end cases: each case is skipped when loopback multicast cannot be
// enabled, which the message ties to running outside the test's private namespace, so no case
// sends to a shared network.
class RmcastEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!korvu::test::udpcast::enableLoopbackMulticast()) {
            GTEST_SKIP() << "needs a private network namespace (run through ctest)";
        }
    }
};

/// Send engines keep to this pace: the loss seen is the one injected, not the socket's.
std::string const kPaced = R"("sendBytesBurst": 65536, "sendBytesPerSec": 50000000)";

/// The one loss case: which datagrams the sender loses.
struct LossCase {
    char const* name;
    // A factory, not a rule: the loop calls it once per case, so rules that keep state in shared
    // flags start fresh each time instead of carrying over from an earlier run.
    std::function<LossCalls::Rule()> rule;
};

// Counts of the plain stream "p" and the attached stream "att" in the loss cases; kAttached also
// sizes the SentAttachments tally.
constexpr std::uint32_t kPlain = 1500;
constexpr std::uint32_t kAttached = 60;

std::vector<LossCase> lossCases() {
    return {
        {"the first", [] { return [](Datagram const& g) { return g.data && g.dataIndex == 0; }; }},
        {"one in the middle", [] { return [](Datagram const& g) { return g.data && g.dataIndex == 20; }; }},
        {"the last of a train",
         [] { return [](Datagram const& g) { return g.carries(1002, sizeof(korvu::app::hasMemoryAttachment), 7); }; }},
        {"a SeqAlert alone, nothing to repair",
         [] {
             // Shared by every copy of the returned lambda, so only the first alert-only datagram
             // after ten data datagrams is dropped: std::exchange returns false once and true
             // after that.
             auto gone = std::make_shared<bool>(false);
             return
                 [gone](Datagram const& g) { return g.alertOnly && g.dataBefore >= 10 && !std::exchange(*gone, true); };
         }},
        {"the last and the SeqAlert after it",
         [] {
             auto lastGone = std::make_shared<bool>(false);
             auto alertGone = std::make_shared<bool>(false);
             return [lastGone, alertGone](Datagram const& g) {
                 // The datagram carrying the plain stream's last message, number kPlain - 1 =
                 // 1499; the next alert-only datagram is dropped only after this one is gone.
                 if (g.carries(1001, 0, kPlain - 1)) {
                     *lastGone = true;
                     return true;
                 }
                 if (*lastGone && !*alertGone && g.alertOnly) {
                     *alertGone = true;
                     return true;
                 }
                 return false;
             };
         }},
        {"a run of 100",
         [] { return [](Datagram const& g) { return g.data && g.dataIndex >= 5 && g.dataIndex < 105; }; }},
    };
}

} // namespace

// Two send engines on one port split the topics by regex; messages queued before any receiver
// exists must wait, and the attachments of stream "a" must each be released once.
TEST_F(RmcastEndToEnd, everyTopicArrivesOnceInOrderWithItsAttachmentsAfterTheStartWaitedForTheReceiver) {
    std::uint16_t const port = 24501;
    LossCalls calls;
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // "b1" and "b22" go through the engine covering b[0-9]+, the rest through the other; "b*" takes "bz" too.
    std::vector<Stream> const streams{{"a", 400, 1}, {"c1", 1500}, {"b1", 1500}, {"b22", 1500}, {"bz", 1000}};
    auto* const numbered = net.createSendTransportEngine(document(port, "tx", R"("topicRegex": "b[0-9]+")"), 64);
    auto* const rest = net.createSendTransportEngine(document(port, "tx", R"("topicRegex": ".*")"), 64);
    // A rule that drops nothing, installed so that calls counts what this engine offers the
    // socket.
    calls.dropSent(rest->multicast().socket().fd, [](Datagram const&) { return false; });
    // Sized for stream "a", the only stream with the attachment flag: 400 messages.
    SentAttachments attachments(streams[0].count);
    SentAttachments::active_s = &attachments;
    korvu::app::Context<> txContext(4);
    std::uint64_t const anyCpu = korvu::test::usableCpuMask();
    // Both send engines run on the one Context, each allowed on any usable CPU.
    txContext.start(*numbered, anyCpu, *rest, anyCpu);

    // Queued before any receiver is there: held until its session is ready, not multicast to no one.
    constexpr std::uint32_t kEarly = 40;
    // The first kEarly = 40 messages of every stream, queued with no receiver yet.
    for (std::uint32_t s = 0; s < streams.size(); ++s) {
        produce(net, streams, s, 0, kEarly, &attachments);
    }
    // A datagram after them (the next advert) shows the engine ran passes since; none multicast a message.
    std::uint64_t const offered = calls.offered();
    EXPECT_TRUE(korvu::test::waitFor([&] { return calls.offered() > offered; })) << "no advert";
    EXPECT_EQ(calls.offeredData(), 0u) << "messages multicast with no receiver ready";
    // The Collector gets one slot more than the five streams.
    Receiver rx(net, port, static_cast<std::uint32_t>(streams.size()) + 1);
    // "d" gets no subscription, so its 200 messages must not arrive; total excludes them, and
    // expectAllGood's exact count would catch a delivery.
    for (char const* t : {"a", "c1", "b*"}) {
        net.listenTo(korvu::comm::Topic(t));
    }
    std::vector<Stream> unheard{{"d", 200}};
    rx.start();
    produceAll(net, streams, kEarly, &attachments);
    produce(net, unheard, 0, 0, 200, nullptr);

    std::uint64_t const total = totalOf(streams);
    EXPECT_TRUE(rx.waitFor(total)) << rx.state(total);
    EXPECT_TRUE(korvu::test::waitFor([&] { return attachments.wrongReleases().empty(); }))
        << "released other than once:" << attachments.wrongReleases();
    txContext.stop();
    txContext.join();
    rx.stop();
    rx.expectAllGood(total, "the receiver");
    EXPECT_EQ(attachments.wrongReleases(), "") << "released other than once";
    // No attachment turned up that the tally did not hand out.
    EXPECT_EQ(attachments.strays.load(), 0);
    // One session to each of the two send engines, none opened twice.
    EXPECT_EQ(rx.engine->counters().sessionsOpened.get(), 2u) << "one session to each sender";
    SentAttachments::active_s = nullptr;
}

TEST_F(RmcastEndToEnd, datagramsLostBySenderAreRepairedAndTheGapRequestsAreThoseOfTheLoss) {
    std::uint16_t port = 24510;
    // Each case gets a new port (24511 upward), a new NetContext and new engines, so nothing from
    // the previous case reaches it.
    for (LossCase const& c : lossCases()) {
        SCOPED_TRACE(c.name);
        ++port;
        LossCalls calls;
        SingletonGuardian<NetContext> const guardian;
        NetContext& net = *NetContext::instance();
        std::vector<Stream> const streams{{"p", kPlain}, {"att", kAttached, 1}};
        auto* const tx = net.createSendTransportEngine(document(port, "tx", kPaced), 64);
        // c.rule() builds this case's own rule, and it drops only on the sender's multicast
        // socket.
        calls.dropSent(tx->multicast().socket().fd, c.rule());
        SentAttachments attachments(kAttached);
        SentAttachments::active_s = &attachments;
        korvu::app::Context<> txContext(4);
        Receiver rx(net, port, 2);
        net.listenTo(korvu::comm::Topic("*"));
        std::uint64_t const anyCpu = korvu::test::usableCpuMask();
        txContext.start(*tx, anyCpu);
        rx.start();
        // One producer, so that the last message is the plain stream's last.
        produce(net, streams, 1, 0, kAttached, &attachments);
        produce(net, streams, 0, 0, kPlain, nullptr);

        std::uint64_t const total = totalOf(streams);
        EXPECT_TRUE(rx.waitFor(total)) << rx.state(total);
        EXPECT_TRUE(korvu::test::waitFor([&] { return attachments.wrongReleases().empty(); }, 30))
            << "released other than once:" << attachments.wrongReleases();
        txContext.stop();
        txContext.join();
        rx.stop();
        rx.expectAllGood(total, c.name);
        EXPECT_GT(calls.droppedDatagrams(), 0u) << "nothing was dropped";
        // The gap requests, expanded to sequence numbers, must equal exactly the numbers lost:
        // nothing missing, nothing extra.
        EXPECT_EQ(requestedSeqs(calls.requests()), requestedSeqs(calls.expectedRequests()))
            << "asked" << joined(calls.requests()) << ", lost" << joined(calls.expectedRequests());
        SentAttachments::active_s = nullptr;
    }
}

// Loss on one receiver's read path only; the other receiver must still get every message with no
// faults.
TEST_F(RmcastEndToEnd, aSecondReceiverWithoutLossIsUnaffectedByTheOtherOnesRepairs) {
    std::uint16_t const port = 24531;
    LossCalls calls;
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    std::vector<Stream> const streams{{"p", 2000}, {"q", 1000}};
    // minRecvToStart 2 keeps the sender from starting before both receivers are there.
    auto* const tx = net.createSendTransportEngine(document(port, "tx", kPaced + R"(, "minRecvToStart": 2)"), 64);
    korvu::app::Context<> txContext(4);
    Receiver lossy(net, port, 2);
    Receiver clean(net, port, 2);
    // Drops on the lossy receiver's own socket: data datagram 3 and 10 to 39, 31 in all; the clean
    // receiver reads everything.
    calls.dropRead(lossy.engine->socket().fd, [](Datagram const& g) {
        return g.data && (g.dataIndex == 3 || (g.dataIndex >= 10 && g.dataIndex < 40));
    });
    net.listenTo(korvu::comm::Topic("p"));
    net.listenTo(korvu::comm::Topic("q"));
    txContext.start(*tx, korvu::test::usableCpuMask());
    lossy.start();
    clean.start();
    produceAll(net, streams, 0, nullptr);

    std::uint64_t const total = totalOf(streams);
    EXPECT_TRUE(lossy.waitFor(total)) << lossy.state(total);
    EXPECT_TRUE(clean.waitFor(total)) << clean.state(total);
    txContext.stop();
    txContext.join();
    lossy.stop();
    clean.stop();
    lossy.expectAllGood(total, "the lossy receiver");
    clean.expectAllGood(total, "the clean receiver");
    // Only the lossy receiver's drops show up as requests; the clean one asks for nothing.
    EXPECT_EQ(requestedSeqs(calls.requests()), requestedSeqs(calls.expectedRequests()))
        << "asked" << joined(calls.requests()) << ", lost" << joined(calls.expectedRequests());
}

// A receiver that appears after the first has gone must get the earlier messages from the sender's
// replay history.
TEST_F(RmcastEndToEnd, aReceiverStartedAfterAnotherStoppedCatchesUpByReplay) {
    std::uint16_t const port = 24541;
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    constexpr std::uint32_t kBefore = 500;
    std::vector<Stream> const streams{{"p", 2 * kBefore}};
    // A replay history of 3000 covers the 500 messages sent before the second receiver starts.
    auto* const tx = net.createSendTransportEngine(
        document(port, "tx", kPaced + R"(, "outBufferSizePower2": 12, "replayHistoryForNewRecv": 3000)"), 64);
    korvu::app::Context<> txContext(4);
    txContext.start(*tx, korvu::test::usableCpuMask());

    auto first = std::make_unique<Receiver>(net, port, 1);
    // Subscribed through its own engine, not through the NetContext.
    first->engine->listenTo(korvu::comm::Topic("p"));
    first->start();
    produce(net, streams, 0, 0, kBefore, nullptr);
    EXPECT_TRUE(first->waitFor(kBefore)) << first->state(kBefore);
    // The first receiver is stopped before the second exists, so the second cannot share its
    // session.
    first->stop();
    first->expectAllGood(kBefore, "the first receiver");

    Receiver second(net, port, 1);
    second.engine->listenTo(korvu::comm::Topic("p"));
    second.start();
    // Nothing new has been produced yet, so these 500 can only come from the replay.
    EXPECT_TRUE(second.waitFor(kBefore)) << "the replay: " << second.state(kBefore);
    // Numbers 500 to 999 continue the same stream, so the Collector checks them after the replayed
    // ones.
    produce(net, streams, 0, kBefore, 2 * kBefore, nullptr);
    EXPECT_TRUE(second.waitFor(2 * kBefore)) << second.state(2 * kBefore);
    txContext.stop();
    txContext.join();
    second.stop();
    second.expectAllGood(2 * kBefore, "the second receiver");
}
