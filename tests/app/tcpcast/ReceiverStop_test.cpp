// The throughput receiver over tcpcast at a stop: rebuilt attachments still in the ring were never released
// (LeakSanitizer after SIGINT of ratecheck1 --receiver --msgSize 2000 mid-stream). Against the fake sender,
// with a receiver that reads nothing until the stop, so that the ring is full when it comes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/tcpcast/NetContext.hpp"
#include "korvu/app/tcpcast/RebuiltAttachment.hpp"
#include "korvu/app/utils/NetPerfClients.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "example/TcpcastTool.hpp"
#include "tests/TestSupport.hpp"
#include "tests/app/tcpcast/RecvTestSupport.hpp"

namespace {

using korvu::app::netperf_detail::AttachmentReceiverClient;
using korvu::app::tcpcast::OwnsRebuiltAttachment;
using korvu::test::waitFor;
namespace tc = korvu::test::tcpcast;

/// The tool's receiver, held after its first pass until the test lets it go, so that the ring is full when
/// the stop comes whatever the machine's load; it counts what the stop hands it.
class HeldReceiver : public AttachmentReceiverClient<OwnsRebuiltAttachment> {
public:
    using AttachmentReceiverClient::AttachmentReceiverClient;

    void invokedCb(std::uint16_t) override {
        while (held.load(std::memory_order_acquire)) { // pairs with the test's release store
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void leftAtStopCb(std::uint16_t tag, std::uint8_t* body) noexcept {
        if (tag == korvu::app::netperf_detail::MessageAtt::typeTag) {
            ++leftovers;
        }
        AttachmentReceiverClient::leftAtStopCb(tag, body);
    }

    std::atomic<bool> held{true};
    std::uint64_t leftovers = 0;
};

TEST(ThroughputReceiver, aStopReleasesTheRebuiltAttachmentsLeftInTheRing) {
    korvu::pattern::SingletonGuardian<korvu::app::tcpcast::NetContext> guardian;
    auto& net = *korvu::app::tcpcast::NetContext::instance();
    HeldReceiver client(13); // outlives the Context's threads
    korvu::app::Context<0, korvu::app::context_property::broadcast<1>> ctx(2, std::uint16_t(1), 32); // 4 slots
    struct LetGo {
        HeldReceiver& c;
        ~LetGo() { c.held.store(false, std::memory_order_release); } // before the Context joins, on any path
    } const letGo{client};
    auto* const engine = korvu::example::TcpcastTool::createRecvTransportEngine(
        net, tc::rxConfig(R"("allowRecvMemoryAttachment": "1002")"), ctx.buffer(), korvu::app::utils::ForThroughput{});
    net.listenTo(korvu::comm::Topic("t"));
    ctx.start(*engine, 0, client, 0);

    tc::FakeSender fake;
    auto const idle = [] {};
    ASSERT_EQ(fake.ask("advert " + std::to_string(tc::kAdvertPort) + " 1", idle), "ok");
    ASSERT_EQ(fake.ask("accept 20", idle), "accepted");
    // The session starts with its opening (the key item, the subscription, the ready mark); notices are not
    // counted as delivered, so the opening is what shows it.
    std::string const opening = "@1\t+t\t+\t";
    std::string const got = fake.ask("read " + std::to_string(opening.size()) + " 20", idle);
    ASSERT_EQ(tc::unhex(got.substr(4)), opening) << "the session did not start: " << got;
    constexpr std::uint32_t kRecords = 300;
    constexpr std::uint64_t kAttachmentBytes = 100;
    for (std::uint32_t seq = 1; seq <= kRecords; ++seq) {
        std::uint32_t const tail[2] = {seq, 0}; // the message's seq and padding after its record
        ASSERT_EQ(
            fake.ask("attached t 1002 " + std::to_string(kAttachmentBytes) + " " + tc::hex(tail, sizeof tail), idle),
            "ok");
        ASSERT_EQ(fake.ask("fill " + std::to_string(kAttachmentBytes), idle), "ok");
    }
    // The ring full: the session notice and 3 rebuilt attachments; the rest wait in the engine and the socket.
    ASSERT_TRUE(waitFor([&] { return engine->counters().sessions.rebuilt.get() >= 3; }));
    ctx.stop();
    client.held.store(false, std::memory_order_release);
    ctx.join();

    std::uint64_t const rebuilt = engine->counters().sessions.rebuilt.get();
    EXPECT_GE(client.leftovers, 3u) << "the ring was full at the stop";
    // In order over TCP from seq 1: the last one counted is the number handled, if the first pass took any
    // (it may have taken the session notice alone); the rest were handed over.
    auto const& counts = client.counts();
    std::uint64_t const handled = counts.last == counts.kNoneYet ? 0 : counts.last;
    EXPECT_EQ(handled + client.leftovers, rebuilt);
    // the leak check of the sanitizer run shows that each of them was released
}

} // namespace
