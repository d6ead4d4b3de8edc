// An rnetmap receiver whose application is slower than the sender, in the default slow-receiver policy, over the
// port layer's in-process switch: the sender waits for it and nothing is lost. Its RX rings overflow while its
// Context ring is full, so most of what it gets comes as replays of gaps as long as the sender's out buffer; the
// sender must see it progress through them, and so never take it for a receiver that makes none.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rnetmap/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/reliable/EndToEndSupport.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/app/rnetmap/RnetmapTestSupport.hpp"

namespace e2e = korvu::test::reliable::e2e;
using korvu::app::rnetmap::NetContext;
using korvu::pattern::SingletonGuardian;
using korvu::test::reliable::CapturedLog;
using korvu::test::rnetmap::engineConfig;
using korvu::test::rnetmap::freshSwitch;

TEST(RnetmapSlowReceiver, aReceiverSlowerThanTheSenderLosesNothingAndIsWaitedFor) {
    using RxContext = korvu::app::Context<>;
    using RxEngine =
        korvu::app::rnetmap::RecvTransportEngine<RxContext::Buffer, korvu::app::rnetmap::RecvTransport::NoOpArb,
                                                 korvu::app::reliable::HeapMemoryAttachmentWriter>;
    CapturedLog const log;
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    std::string const sw = freshSwitch();
    // An out buffer of 2048 records: the sender runs that far ahead of the application.
    auto* const tx = net.createSendTransportEngine(
        engineConfig(sw + ":tx", "tx", R"("outBufferSizePower2": 11, "topicAdvertisePeriodSeconds": 1)"), 64);
    korvu::app::Context<> txContext(4);
    RxContext rxContext(6, 64); // a small Context ring: the walk waits for the application, the RX rings overflow
    std::uint32_t const total = static_cast<std::uint32_t>(korvu::test::laps(4000));
    e2e::Collector collector(1);
    collector.setDelay(std::chrono::microseconds(5000)); // some 200 messages a second: a gap of the whole out
    // buffer takes it ten seconds, well beyond the three advert periods a sender waits for a sign of progress
    RxEngine* const rx = net.createRecvTransportEngine(engineConfig(sw + ":rx", "rx", ""), rxContext.buffer(),
                                                       korvu::app::rnetmap::RecvTransport::NoOpArb{},
                                                       korvu::app::reliable::HeapMemoryAttachmentWriter{});
    net.listenTo(korvu::comm::Topic("slow"));
    auto* const sender = net.getSender(korvu::comm::Topic("slow"));
    ASSERT_NE(sender, nullptr);
    std::uint64_t const anyCpu = korvu::test::usableCpuMask();
    txContext.start(*tx, anyCpu);
    rxContext.start(*rx, anyCpu, collector, anyCpu);

    // The publisher: about a thousand messages a second, five times what the application takes.
    e2e::publishPacedAndStop(*sender, txContext, rxContext, total, std::chrono::microseconds(1000), collector);
    EXPECT_EQ(rx->counters().sessionsOpened.get(), 1u) << "the receiver's session was never dropped";
    EXPECT_EQ(rx->sessions().counters().dropped.get(), 0u);
    EXPECT_FALSE(log.has("dropping")) << log.text();
}
