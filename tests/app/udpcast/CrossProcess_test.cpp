// A send engine in this process and a receive engine in another (udpcast_peer), over loopback inside the
// test's own network namespace: the default multicast group, and unicast to 127.0.0.1.
#include <cstdint>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/app/udpcast/FlowChecker.hpp"
#include "tests/app/udpcast/PeerProcess.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using korvu::app::udpcast::NetContext;
using korvu::test::udpcast::allGood;
using korvu::test::udpcast::Body;
using korvu::test::udpcast::PeerNet;
using korvu::test::udpcast::PeerOutput;

namespace {

constexpr std::uint32_t kMessages = 500;

/// Starts the peer on `listen` ("addr:port"), sends kMessages on topic "peer" through one engine built from
/// `txKeys`, with as many on an unsubscribed topic in between, and returns what the peer reported.
std::string sendToPeer(std::string const& txKeys, std::string const& listen) {
    int out = -1;
    pid_t const peer = korvu::test::udpcast::startPeer({KORVU_UDPCAST_PEER, "local", std::to_string(kMessages), listen},
                                                       out, PeerNet::kSameNamespace);
    EXPECT_GT(peer, 0);
    if (peer <= 0) {
        return {};
    }
    PeerOutput output(out);
    bool const ready =
        output.readUntil([](std::string const& t) { return t.find("READY\n") != std::string::npos; }, 30);
    EXPECT_TRUE(ready) << output.text();
    if (ready) {
        korvu::pattern::SingletonGuardian<NetContext> const guardian;
        NetContext& net = *NetContext::instance();
        korvu::app::Context<> context(4, sizeof(Body));
        auto* const tx = net.createSendTransportEngine(korvu::test::udpcast::txConfig(txKeys), sizeof(Body));
        context.start(*tx, 0);
        auto* const subscribed = net.getSender(korvu::comm::Topic("peer"));
        auto* const other = net.getSender(korvu::comm::Topic("peers"));
        for (std::uint32_t s = 0; s < kMessages; ++s) {
            // Same writer and sequence on both topics: a leak through the filter shows as a repeat.
            Body const b = korvu::test::udpcast::makeBody(0, s);
            subscribed->sendBytes(1001, &b, sizeof b);
            other->sendBytes(1001, &b, sizeof b);
        }
        auto const reported = [](std::string const& t) { return t.find("engine 0 ") != std::string::npos; };
        EXPECT_TRUE(output.readUntil(reported, 60)) << output.text();
        context.stop();
        context.join();
        EXPECT_EQ(tx->droppedDatagrams(), 0u);
    }
    output.readUntil([](std::string const&) { return false; }, 30); // to the peer's exit
    int status = 0;
    EXPECT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out);
    return output.text();
}

} // namespace

TEST(CrossProcess, multicastOnTheDefaultGroup) {
    if (!korvu::test::udpcast::enableLoopbackMulticast()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    // Default destinations and listen address: 232.43.211.234:4321 through the 127.0.0.1 interface.
    std::string const report = sendToPeer(R"("loopback": true)", "232.43.211.234:4321");
    EXPECT_NE(report.find(allGood(0, kMessages)), std::string::npos) << report;
}

TEST(CrossProcess, unicastTo127001) {
    if (!korvu::test::udpcast::inPrivateNetns()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    // The peer listens on "ifaceAddr", which resolves to 127.0.0.1.
    std::string const report = sendToPeer(R"("udpcastDests": "127.0.0.1:24331")", "ifaceAddr:24331");
    EXPECT_NE(report.find(allGood(0, kMessages)), std::string::npos) << report;
}
