// Receivers that stop acknowledging, for real, in a network namespace of the test's own: nftables drops every
// packet a peer sends once it is set up (its host died without a FIN), or a peer reads nothing more with its
// window shut. The system gives each up within three advert periods (of 1 s here), the server drops it, and
// reader 1 moves on so that producers can claim again; a peer that only idles, its host answering, stays.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "tests/app/reliable/BackupSendServerFixture.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"

using namespace korvu::test::reliable;

namespace {

class BackupSendServer : public BackupSendServerFixture {};

bool shell(std::string const& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// From now on the server hears nothing from the peer bound to `port`, not even its acknowledgements.
bool silence(std::uint16_t port) {
    return shell("nft add rule inet korvu_test in tcp sport " + std::to_string(port) + " drop");
}

/// Bytes sent on `fd` that the other end has not acknowledged yet.
int unacknowledged(int fd) {
    int n = -1;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

} // namespace

TEST_F(BackupSendServer, receiversThatAcknowledgeNothingGoWithinThreeAdvertPeriodsAndReaderOneMovesOn) {
    korvu::test::inet::PrivateNetworkNamespace const ns;
    ASSERT_TRUE(ns.entered()) << "drops packets, so it needs a network namespace of its own";
    ASSERT_TRUE(shell("ip link set lo up && nft add table inet korvu_test && "
                      "nft add chain inet korvu_test in '{ type filter hook input priority 0; }'"));
    constexpr int kPeriod = 1;
    build("\"topicAdvertisePeriodSeconds\": " + std::to_string(kPeriod), 6, Record::kMaxOverhead + 1500);
    auto idle = receiver();              // goes quiet with nothing in flight: keepalive finds it
    auto replaying = receiver();         // goes quiet with a replay in flight: its retransmissions time out
    auto shut = receiver(nullptr, 4096); // reads nothing more, its window shut: the window probes time out
    auto alive = receiver();             // idles as long, but its host answers: it stays
    idle->send("+\t");
    replaying->send("+a\t+\t");
    shut->send("+a\t+\t");
    alive->send("+\t");
    ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 4; }));
    std::uint64_t const n = ring->capacity();
    for (std::uint64_t i = 0; i < n; ++i) {
        put(*ring, "a", 1001, Bytes(1500, static_cast<std::uint8_t>(i)));
    }
    takeByReaderZero(*ring, *queue, n);
    ASSERT_TRUE(ring->isFull());
    alive->send("=" + std::to_string(n) + ",0\t");
    shut->send("=0," + std::to_string(n) + "\t");
    // The request reaches the server's socket, but the server reads it only after its peer has gone quiet.
    replaying->send("=0," + std::to_string(n) + "\t");
    korvu::test::Deadline const taken(20);
    while (unacknowledged(replaying->fd()) != 0 && !taken.passed()) {
    }
    ASSERT_EQ(unacknowledged(replaying->fd()), 0);
    ASSERT_TRUE(silence(korvu::test::inet::boundPort(idle->fd())));
    ASSERT_TRUE(silence(korvu::test::inet::boundPort(replaying->fd())));
    std::vector<std::string> const dead = {idOf(*idle), idOf(*replaying), idOf(*shut)};

    auto const quiet = std::chrono::steady_clock::now();
    int const bound = korvu::app::reliable::DeadPeerTimeout::kPeriods * kPeriod;
    bool const gone = waitFor([&] { return server->sessionCount() == 1; }, bound + 15);
    auto const passed = std::chrono::steady_clock::now() - quiet;
    ASSERT_TRUE(gone) << server->sessionCount() << " sessions left "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(passed).count()
                      << " ms after three went quiet";
    EXPECT_EQ(log.count("recv failed errno=110 "), dead.size()) << "each by the system's timeout";
    for (std::string const& id : dead) {
        EXPECT_TRUE(log.has("BackupSendSessionT retired: " + id + " ")) << id;
    }
    EXPECT_FALSE(log.has("BackupSendSessionT retired: " + idOf(*alive) + " "));
    EXPECT_TRUE(waitFor([&] { return ring->readSeq(1) == n; })) << "reader 1 follows the receiver that is left";
    SendRing::iterator it;
    ASSERT_TRUE(ring->tryClaimBatch(1, it)) << "a producer goes on";
    ring->commitBatch(it, 1);
    EXPECT_EQ(server->sessionCount(), 1u);
}
