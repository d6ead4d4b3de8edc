// Two hosts joined by a veth pair: this process, in the test's private namespace as 198.18.0.1, sends with one
// engine to a unicast and a multicast destination at once; a peer process in a child namespace as 198.18.0.2
// receives each with its own engine and reports what it got.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
using korvu::test::udpcast::shell;
using korvu::test::udpcast::startPeer;

namespace {

// Each of the peer's two engines must receive this many messages; the same number is the peer's
// count argument and goes to both allGood checks.
constexpr std::uint32_t kMessages = 500;

/// Sends probes to the peer until one comes back: then the veth path and both neighbours work.
bool pathWorks() {
    // Each of up to 300 attempts sends one probe to the peer's echo port 7777 and waits up to 100
    // ms for anything to read, so a silent path gives up after about 30 s; the first reply ends
    // the loop.
    int const fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7777);
    to.sin_addr.s_addr = inet_addr("198.18.0.2");
    bool answered = false;
    for (int attempt = 0; attempt < 300 && !answered; ++attempt) {
        char const probe[] = "probe";
        sendto(fd, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        answered = poll(&p, 1, 100) == 1;
    }
    close(fd);
    return answered;
}

} // namespace

TEST(TwoHosts, oneEngineReachesAUnicastAndAMulticastReceiverOnAnotherHost) {
    // The test adds and deletes interfaces, so outside a namespace of its own it would change the
    // host's networking.
    if (!korvu::test::udpcast::inPrivateNetns()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    ASSERT_TRUE(shell("ip link add kv0 type veth peer name kv1 && ip addr add 198.18.0.1/24 dev kv0 && "
                      "ip link set kv0 up"));
    int out = -1;
    // The peer runs one receive engine per listen address, in argument order: engine 0 on the
    // unicast address, engine 1 on the multicast group.
    pid_t const peer =
        startPeer({KORVU_UDPCAST_PEER, "veth", std::to_string(kMessages), "198.18.0.2:4321", "232.43.211.234:4322"},
                  out, PeerNet::kOwnNamespace);
    ASSERT_GT(peer, 0);
    PeerOutput output(out);
    // The peer prints READY only after every socket is bound and joined; sending earlier could
    // lose datagrams.
    ASSERT_TRUE(output.readUntil([](std::string const& t) { return t.find("READY\n") != std::string::npos; }, 30))
        << output.text();
    // The peer answers probes only in its wait loop, which starts after READY, so the path check
    // has to come after it.
    ASSERT_TRUE(pathWorks());

    {
        korvu::pattern::SingletonGuardian<NetContext> const guardian;
        NetContext& net = *NetContext::instance();
        korvu::app::Context<> context(4, sizeof(Body));
        // One send engine with both addresses in udpcastDests, so each sendBytes below reaches the
        // unicast and the multicast receiver.
        auto* const tx = net.createSendTransportEngine(
            korvu::test::udpcast::txConfig(
                R"("ifaceAddr": "198.18.0.1", "udpcastDests": "198.18.0.2:4321 232.43.211.234:4322")"),
            sizeof(Body));
        context.start(*tx, 0);
        auto* const sender = net.getSender(korvu::comm::Topic("peer"));
        for (std::uint32_t s = 0; s < kMessages; ++s) {
            Body const b = korvu::test::udpcast::makeBody(0, s);
            sender->sendBytes(1001, &b, sizeof b);
        }
        // The peer prints its engine lines in index order, so engine 1's line means that engine
        // 0's line has already been printed.
        auto const reported = [](std::string const& t) { return t.find("engine 1 ") != std::string::npos; };
        EXPECT_TRUE(output.readUntil(reported, 60)) << output.text();
        // The context is stopped and joined before droppedDatagrams is read and before the
        // guardian ends NetContext at the brace.
        context.stop();
        context.join();
        EXPECT_EQ(tx->droppedDatagrams(), 0u);
    }
    int status = 0;
    EXPECT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out);
    EXPECT_NE(output.text().find(allGood(0, kMessages)), std::string::npos) << output.text();
    EXPECT_NE(output.text().find(allGood(1, kMessages)), std::string::npos) << output.text();
    // Deleting kv0 also removes its veth peer kv1; a failure here is ignored.
    shell("ip link del kv0 2>/dev/null");
}
