// rmcast between two hosts joined by a veth pair, with real loss: this process, in the test's private namespace
// as 198.18.0.1, sends and keeps a receiver without loss; a copy of this binary in a child namespace as
// 198.18.0.2 receives through an nftables rule dropping a share of the group's datagrams (never the backup TCP
// session) and reports what it got. Both namespaces end with their processes, whatever the outcome.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/app/rmcast/EndToEndRig.hpp"
#include "tests/app/udpcast/PeerProcess.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using korvu::pattern::SingletonGuardian;
using korvu::test::rmcast::e2e::NetContext;
using korvu::test::rmcast::e2e::produce;
using korvu::test::rmcast::e2e::Receiver;
using korvu::test::rmcast::e2e::Stream;
using korvu::test::udpcast::PeerOutput;
using korvu::test::udpcast::shell;

namespace {

constexpr char kGroup[] = "232.43.211.236";
constexpr std::uint32_t kMessages = 4000;
std::string const kTxKeys = R"("sendBytesBurst": 65536, "sendBytesPerSec": 20000000, "minRecvToStart": 2)";

std::string env(char const* name) {
    char const* v = std::getenv(name);
    return v ? v : "";
}

/// The receiving host's part: its end of the veth, the drop rule on input for the group's port, one receive
/// engine, and a report line "PEER got <n> bad <n> malformed <n> errors <n> dropped <n> first <fault>".
void runPeer() {
    std::string const port = env("KORVU_LOSS_PORT");
    std::string const percent = env("KORVU_LOSS_PERCENT");
    bool const ready = shell("ip link set lo up && ip addr add 198.18.0.2/24 dev kv1 && ip link set kv1 up && "
                             "ip route add " +
                             std::string(kGroup) +
                             "/32 dev kv1 && "
                             "nft add table inet korvu_test && "
                             "nft add chain inet korvu_test in '{ type filter hook input priority 0; }' && "
                             "nft add rule inet korvu_test in ip daddr " +
                             kGroup + " udp dport " + port + " numgen random mod 100 '<' " + percent + " counter drop");
    if (!ready) {
        std::printf("PEER set-up failed\n");
        return;
    }
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    Receiver rx(net, static_cast<std::uint16_t>(std::stoi(port)), 1, "", "198.18.0.2");
    net.listenTo(korvu::comm::Topic("p"));
    rx.start();
    std::printf("READY\n");
    std::fflush(stdout);
    rx.waitFor(kMessages);
    rx.stop();
    std::string dropped = "?";
    if (FILE* f = popen("nft list chain inet korvu_test in", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            std::string const l = line;
            std::size_t const at = l.find("packets ");
            if (at != std::string::npos) {
                dropped = std::to_string(std::stoull(l.substr(at + 8)));
            }
        }
        pclose(f);
    }
    std::printf("PEER got %llu bad %llu malformed %llu errors %llu dropped %s first %s\n",
                static_cast<unsigned long long>(rx.collector.got()),
                static_cast<unsigned long long>(rx.collector.bad()),
                static_cast<unsigned long long>(rx.engine->walkCounters().malformed.get()),
                static_cast<unsigned long long>(rx.engine->counters().passErrors.get()), dropped.c_str(),
                rx.collector.firstBad().c_str());
    std::fflush(stdout);
}

/// The peer process: killed and reaped however the test ends, which also ends its namespace and the veth.
struct Peer {
    pid_t pid = -1;
    int out = -1;
    ~Peer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) {
            close(out);
        }
    }
};

struct LossCase {
    int percent;
    std::uint16_t port;
};

bool has(std::string const& text, char const* what) {
    return text.find(what) != std::string::npos;
}

/// This host's part while the peer runs: the send engine and the receiver without loss, until the peer reports.
void sendToPeer(LossCase const& c, PeerOutput& output) {
    SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    auto* const tx =
        net.createSendTransportEngine(korvu::test::rmcast::e2e::document(c.port, "tx", kTxKeys, "198.18.0.1"), 64);
    korvu::app::Context<> txContext(4);
    Receiver clean(net, c.port, 1, "", "198.18.0.1");
    net.listenTo(korvu::comm::Topic("p"));
    txContext.start(*tx, korvu::test::usableCpuMask());
    clean.start();
    std::vector<Stream> const streams{{"p", kMessages}};
    produce(net, streams, 0, 0, kMessages, nullptr);
    EXPECT_TRUE(clean.waitFor(kMessages)) << clean.state(kMessages);
    EXPECT_TRUE(output.readUntil([](std::string const& t) { return has(t, "PEER "); }, 120)) << output.text();
    txContext.stop();
    txContext.join();
    clean.stop();
    clean.expectAllGood(kMessages, "the receiver without loss");
}

/// The peer's report: everything arrived once and in order, and (at 10 %) the rule did drop datagrams.
void checkReport(LossCase const& c, std::string const& text) {
    std::size_t const at = text.find("PEER got ");
    ASSERT_NE(at, std::string::npos) << text;
    std::string const report = text.substr(at, text.find('\n', at) - at);
    std::string const good = "PEER got " + std::to_string(kMessages) + " bad 0 malformed 0 errors 0 dropped ";
    EXPECT_EQ(report.rfind(good, 0), 0u) << report;
    std::size_t const from = report.find("dropped ") + 8;
    std::string const dropped = report.substr(from, report.find(' ', from) - from);
    if (c.percent >= 10) {
        EXPECT_NE(dropped, "0") << "nothing was dropped: " << report;
    }
    std::printf("%d %%: %s\n", c.percent, report.c_str());
}

} // namespace

// Run only as the peer, by the test below.
TEST(RmcastLossBetweenHosts, DISABLED_peer) {
    runPeer();
}

TEST(RmcastLossBetweenHosts, everyMessageArrivesOnceInOrderThroughRealLossAndTheReceiverWithoutLossToo) {
    if (!korvu::test::udpcast::inPrivateNetns()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    if (!shell("nft list ruleset >/dev/null 2>&1")) {
        GTEST_SKIP() << "nft cannot be used here (no nftables, or no CAP_NET_ADMIN)";
    }
    char self[PATH_MAX] = {};
    ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    for (LossCase const c : {LossCase{2, 24601}, LossCase{10, 24602}}) {
        SCOPED_TRACE(std::to_string(c.percent) + " % lost");
        shell("ip link del kv0 2>/dev/null"); // left by a case that failed
        if (!shell("ip link add kv0 type veth peer name kv1 && ip addr add 198.18.0.1/24 dev kv0 && "
                   "ip link set kv0 up && ip route add " +
                   std::string(kGroup) + "/32 dev kv0")) {
            shell("ip link del kv0 2>/dev/null");
            GTEST_SKIP() << "cannot make a veth pair here (no CAP_NET_ADMIN)";
        }
        setenv("KORVU_LOSS_PORT", std::to_string(c.port).c_str(), 1);
        setenv("KORVU_LOSS_PERCENT", std::to_string(c.percent).c_str(), 1);
        Peer peer;
        peer.pid = korvu::test::udpcast::startPeer(
            {self, "--gtest_filter=RmcastLossBetweenHosts.DISABLED_peer", "--gtest_also_run_disabled_tests"}, peer.out,
            korvu::test::udpcast::PeerNet::kOwnNamespace);
        ASSERT_GT(peer.pid, 0);
        PeerOutput output(peer.out);
        auto const readyOrFailed = [](std::string const& t) { return has(t, "READY\n") || has(t, "PEER set-up"); };
        ASSERT_TRUE(output.readUntil(readyOrFailed, 60) && has(output.text(), "READY\n")) << output.text();
        sendToPeer(c, output);
        int status = 0;
        EXPECT_EQ(waitpid(peer.pid, &status, 0), peer.pid);
        peer.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        static_cast<void>(output.readUntil([](std::string const&) { return false; }, 10)); // the rest, to EOF
        checkReport(c, output.text());
        shell("ip link del kv0 2>/dev/null");
    }
}
