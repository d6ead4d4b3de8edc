// Several producer threads into one rnetmap send engine, the send engine (frames and backup server) and the
// receive engine each on a thread of a Context, over the port layer's in-process switch whose receiving port
// drops frames: the backup session repairs every gap, every message arrives exactly once and in each producer's
// order, and every attachment is released once.
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rnetmap/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/reliable/EndToEndSupport.hpp"
#include "tests/app/rnetmap/RnetmapTestSupport.hpp"

namespace e2e = korvu::test::reliable::e2e;
namespace np = korvu::platform::nmport;
using korvu::app::rnetmap::NetContext;
using korvu::pattern::SingletonGuardian;
using korvu::test::nmport::ScopedEnv;
using korvu::test::rnetmap::engineConfig;
using korvu::test::rnetmap::freshSwitch;

namespace {

using RxContext = korvu::app::Context<>;
using RxEngine =
    korvu::app::rnetmap::RecvTransportEngine<RxContext::Buffer, korvu::app::rnetmap::RecvTransport::NoOpArb,
                                             korvu::app::reliable::HeapMemoryAttachmentWriter>;

/// A receive engine on a Context of its own with the Collector that checks what it delivers; its port drops
/// frames as `faults` says.
struct Receiver {
    Receiver(NetContext& net, std::string const& port, char const* faults, std::uint32_t streams)
        : context(8, 64), collector(streams) {
        ScopedEnv const env(np::kFaultsEnv, faults); // read when the port opens
        engine = net.createRecvTransportEngine(engineConfig(port, "rx", R"("allowRecvMemoryAttachment": "1002")"),
                                               context.buffer(), korvu::app::rnetmap::RecvTransport::NoOpArb{},
                                               korvu::app::reliable::HeapMemoryAttachmentWriter{});
    }
    void start() {
        std::uint64_t const anyCpu = korvu::test::usableCpuMask();
        context.start(*engine, anyCpu, collector, anyCpu);
    }
    void stop() {
        context.stop();
        context.join();
    }
    /// Waits while messages keep coming until `total` arrived; false when they stopped short.
    bool waitFor(std::uint64_t total) {
        return korvu::test::waitWhileMoving([&] { return collector.got() >= total; }, [&] { return collector.got(); });
    }
    np::PortCounters port() const { return np::counters(engine->netmap().port().desc()); }
    std::string state(std::uint64_t total) const {
        return std::to_string(collector.got()) + " of " + std::to_string(total) + " arrived, " +
               std::to_string(engine->walkCounters().datagrams.get()) + " frames walked, " +
               std::to_string(port().rxDropFault) + " dropped by the port, " +
               std::to_string(engine->walkCounters().ringFull.get()) + " walks left for ring room, " +
               std::to_string(engine->held().counters().held.get()) + " held behind a gap, " +
               std::to_string(engine->counters().sessionsOpened.get()) + " sessions opened, " +
               std::to_string(engine->sessions().counters().dropped.get()) + " dropped, " +
               std::to_string(engine->counters().passErrors.get()) + " pass errors";
    }

    RxContext context;
    e2e::Collector collector;
    RxEngine* engine = nullptr;
};

} // namespace

TEST(RnetmapEndToEndThreads, producersIntoOneEngineWhileTheReceiverRepairsEveryMessageOnceInProducerOrder) {
    e2e::LossCalls calls; // no datagram rule: it records the backup sessions' gap requests
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    std::uint32_t const n = static_cast<std::uint32_t>(korvu::test::laps(30000));
    std::vector<e2e::Stream> const streams{{"w0", n}, {"w1", n}, {"w2", n / 10, 1}, {"w3", n}};
    std::string const sw = freshSwitch();
    // Every 23rd frame the receiving port sees is lost: records, trains' segments, heartbeats and adverts alike.
    Receiver rx(net, sw + ":rx", "rxDropEvery=23", static_cast<std::uint32_t>(streams.size()));
    // A small out buffer, so that the producers wait for room and the repairs replay from a wrapping ring.
    auto* const tx = net.createSendTransportEngine(
        engineConfig(sw + ":tx", "tx",
                     R"("outBufferSizePower2": 8, "sendBytesBurst": 65536, "sendBytesPerSec": 50000000)"),
        64);
    e2e::SentAttachments attachments(streams[2].count);
    e2e::SentAttachments::active_s = &attachments;
    korvu::app::Context<> txContext(4);
    net.listenTo(korvu::comm::Topic("w*"));
    txContext.start(*tx, korvu::test::usableCpuMask());
    rx.start();
    e2e::produceAll(net, streams, 0, &attachments);

    std::uint64_t const total = e2e::totalOf(streams);
    EXPECT_TRUE(rx.waitFor(total)) << rx.state(total);
    EXPECT_TRUE(korvu::test::waitFor([&] { return attachments.wrongReleases().empty(); }, 60))
        << "released other than once:" << attachments.wrongReleases();
    // The receiver first: a sender that stops closes its backup sessions, and the receiver would drop its own.
    rx.stop();
    txContext.stop();
    txContext.join();
    e2e::SentAttachments::active_s = nullptr; // the engine's stop released what it still held

    // Both engines' threads are joined: what they kept is read here without a race.
    EXPECT_EQ(rx.collector.got(), total) << rx.state(total);
    EXPECT_EQ(rx.collector.bad(), 0u) << "first fault " << rx.collector.firstBad();
    EXPECT_EQ(rx.engine->walkCounters().malformed.get(), 0u);
    EXPECT_EQ(rx.engine->counters().passErrors.get(), 0u);
    EXPECT_EQ(attachments.wrongReleases(), "") << "released other than once";
    EXPECT_EQ(attachments.strays.load(std::memory_order_relaxed), 0); // read after the joins
    EXPECT_GT(rx.port().rxDropFault, 0u) << rx.state(total);
    // One session carried the whole run, and it took from its stream exactly what its gap requests asked for.
    EXPECT_EQ(rx.engine->counters().sessionsOpened.get(), 1u) << rx.state(total);
    EXPECT_EQ(rx.engine->sessions().counters().dropped.get(), 0u) << rx.state(total);
    auto const* session = rx.engine->sessionBySource(inet_addr(korvu::test::rnetmap::kSenderIp));
    ASSERT_NE(session, nullptr) << rx.state(total);
    std::vector<std::string> const requests = calls.requests();
    EXPECT_FALSE(requests.empty()) << rx.state(total);
    EXPECT_EQ(session->lifetimeReceived(), e2e::requestedSeqs(requests).size()) << "asked" << e2e::joined(requests);
}
