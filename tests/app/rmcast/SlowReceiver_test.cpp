// A receiver whose application is slower than the sender, in the default slow-receiver policy: the sender waits for
// it, and nothing is lost. Its multicast socket overflows while its Context ring is full, so most of what it gets
// comes as replays of gaps thousands long; the sender must see it progress through them, and so never take it for
// a receiver that makes none.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/app/rmcast/EndToEndRig.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using korvu::pattern::SingletonGuardian;
using korvu::test::reliable::CapturedLog;
namespace e2e = korvu::test::reliable::e2e;
using korvu::test::rmcast::e2e::Collector;
using korvu::test::rmcast::e2e::document;
using korvu::test::rmcast::e2e::NetContext;
using korvu::test::rmcast::e2e::RxEngine;

TEST(RmcastSlowReceiver, aReceiverSlowerThanTheSenderLosesNothingAndIsWaitedFor) {
    if (!korvu::test::udpcast::enableLoopbackMulticast()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    std::uint16_t const port = 24581;
    CapturedLog const log;
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    // An out buffer of 2048 records: the sender runs that far ahead of the application, in gaps of as many.
    auto* const tx = net.createSendTransportEngine(
        document(port, "tx", R"("outBufferSizePower2": 11, "topicAdvertisePeriodSeconds": 1)"), 64);
    korvu::app::Context<> txContext(4);
    // A small Context ring and socket buffer: the walk waits for the application, the socket overflows.
    korvu::app::Context<> rxContext(6, 64);
    std::uint32_t const total = static_cast<std::uint32_t>(korvu::test::laps(4000));
    Collector collector(1);
    collector.setDelay(std::chrono::microseconds(5000)); // some 200 messages a second: a gap of the whole out
    // buffer takes it ten seconds, well beyond the three advert periods a sender waits for a sign of progress
    RxEngine* const rx = net.createRecvTransportEngine(document(port, "rx", R"("udpRecvBufferBytes": 16384)"),
                                                       rxContext.buffer(), korvu::app::rmcast::RecvTransport::NoOpArb{},
                                                       korvu::app::reliable::HeapMemoryAttachmentWriter{});
    net.listenTo(korvu::comm::Topic("slow"));
    auto* const sender = net.getSender(korvu::comm::Topic("slow"));
    ASSERT_NE(sender, nullptr);
    std::uint64_t const anyCpu = korvu::test::usableCpuMask();
    txContext.start(*tx, anyCpu);
    rxContext.start(*rx, anyCpu, collector, anyCpu);

    // The publisher: about a thousand messages a second, five times what the application takes; idle between
    // them, the sender's heartbeats announce how far it is, and the receiver asks for all it has not seen.
    e2e::publishPacedAndStop(*sender, txContext, rxContext, total, std::chrono::microseconds(1000), collector);
    EXPECT_EQ(rx->counters().sessionsOpened.get(), 1u) << "the receiver's session was never dropped";
    EXPECT_FALSE(log.has("dropping")) << log.text();
    EXPECT_GT(rx->walkCounters().datagrams.get(), 0u);
}
