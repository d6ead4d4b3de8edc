// Several producer threads into one rmcast send engine while the receive engine repairs the datagrams the sender
// loses: every message arrives exactly once, in each producer's order, and every attachment is released once.
#include <algorithm>
#include <cstdint>
#include <string>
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
using korvu::test::rmcast::e2e::produceAll;
using korvu::test::rmcast::e2e::Receiver;
using korvu::test::rmcast::e2e::requestedSeqs;
using korvu::test::rmcast::e2e::SentAttachments;
using korvu::test::rmcast::e2e::Stream;
using korvu::test::rmcast::e2e::totalOf;

namespace {

/// Whether every sequence number of the ranges "=seq,count" in `lost` lies in one of `asked`.
bool covered(std::vector<std::string> const& lost, std::vector<std::string> const& asked) {
    std::vector<std::uint64_t> const l = requestedSeqs(lost);
    std::vector<std::uint64_t> a = requestedSeqs(asked);
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return std::includes(a.begin(), a.end(), l.begin(), l.end());
}

} // namespace

TEST(RmcastEndToEndThreads, producersIntoOneEngineWhileTheReceiverRepairsEveryMessageOnceInProducerOrder) {
    if (!korvu::test::udpcast::enableLoopbackMulticast()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    std::uint16_t const port = 24561;
    LossCalls calls;
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    std::uint32_t const n = static_cast<std::uint32_t>(korvu::test::laps(20000));
    std::vector<Stream> const streams{{"w0", n}, {"w1", n}, {"w2", n / 10, 1}, {"w3", n}};
    // A small out buffer, so that the producers wait for room and the repairs replay from a wrapping ring.
    auto* const tx = net.createSendTransportEngine(
        document(port, "tx", R"("outBufferSizePower2": 10, "sendBytesBurst": 65536, "sendBytesPerSec": 50000000)"), 64);
    calls.dropSent(tx->multicast().socket().fd, [](Datagram const& g) { return g.data && g.dataIndex % 40 == 7; });
    SentAttachments attachments(streams[2].count);
    SentAttachments::active_s = &attachments;
    korvu::app::Context<> txContext(4);
    Receiver rx(net, port, static_cast<std::uint32_t>(streams.size()));
    net.listenTo(korvu::comm::Topic("w*"));
    txContext.start(*tx, korvu::test::usableCpuMask());
    rx.start();
    produceAll(net, streams, 0, &attachments);

    std::uint64_t const total = totalOf(streams);
    EXPECT_TRUE(rx.waitFor(total)) << rx.state(total);
    EXPECT_TRUE(korvu::test::waitFor([&] { return attachments.wrongReleases().empty(); }, 60))
        << "released other than once:" << attachments.wrongReleases();
    txContext.stop();
    txContext.join();
    rx.stop();
    rx.expectAllGood(total, "the receiver");
    EXPECT_EQ(attachments.wrongReleases(), "") << "released other than once";
    EXPECT_GT(calls.droppedDatagrams(), 0u);
    EXPECT_TRUE(covered(calls.expectedRequests(), calls.requests()))
        << "asked" << joined(calls.requests()) << ", lost" << joined(calls.expectedRequests());
    SentAttachments::active_s = nullptr;
}
