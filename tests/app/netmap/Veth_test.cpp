// The netmap engines on AF_PACKET ports of a veth pair between two network namespaces, against the kernel's
// own UDP on the far side: frames the send engine checksums are datagrams a plain socket takes, and a plain
// socket's datagrams are frames the receive engine walks. Needs root in a private namespace (ctest runs it so).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/netmap/RecvTransportEngine.hpp"
#include "korvu/app/netmap/SendTransportEngine.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/MacAddress.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/netmap/NetmapTestSupport.hpp"
#include "tests/platform/nmport/VethPair.hpp"

using korvu::app::netmap::RecvTransport;
using korvu::app::netmap::SendTransportEngine;
using korvu::comm::Topic;
using korvu::comm::inet::MacAddress;
using korvu::test::netmap::Bytes;
using korvu::test::netmap::cat;
using korvu::test::netmap::record;
using korvu::test::nmport::VethPair;

namespace {

using Ring = korvu::pattern::LockFreeBufferT<1>;

/// A kernel UDP socket bound to (ip, port); what it sends carries don't-fragment unless `dontFragment` is false.
int udpSocket(char const* ip, std::uint16_t port, bool dontFragment = true) {
    int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    // IP_PMTUDISC_DO makes the kernel set don't-fragment on every datagram this socket sends, and
    // IP_PMTUDISC_DONT leaves it clear; the second test uses the cleared case to send a datagram
    // the receive engine must skip.
    int const discover = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    // If either call fails, the socket is closed and -1 is returned; if socket() itself failed, s
    // is already -1, the condition short-circuits and that -1 is returned below.
    if (s >= 0 && (::setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover) != 0 ||
                   ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
        ::close(s);
        return -1;
    }
    return s;
}

/// A configuration on this side's veth end, the frames addressed to the far end.
korvu::app::config_detail::Config vethConfig(char const* section, std::string const& extra) {
    // The result reads {"<section>": {<extra>, "netmapPort": "netmap:<near>", ...}}, so `extra`
    // must be one or more key-value pairs with no trailing comma.
    std::string const json = std::string(R"({")") + section + R"(": {)" + extra + R"(, "netmapPort": "netmap:)" +
                             VethPair::kNear + R"(", "nmResetWaitSec": 0, "srcIp": ")" + VethPair::kNearIp +
                             R"(", "dstIp": ")" + VethPair::kFarIp + R"("}})";
    korvu::app::config_detail::Config cfg(json.c_str(), section);
    cfg.setDefaultUserConfig(korvu::app::config_detail::Config(korvu::app::netmap::kDefaultConfig, section));
    return cfg;
}

class NetmapVeth : public testing::Test {
protected:
    void SetUp() override {
        // Building the veth pair and entering the far namespace need root in a namespace of its
        // own, so without them the test is skipped rather than failed.
        if (::geteuid() != 0 || !korvu::test::nmport::inPrivateNetns()) {
            GTEST_SKIP() << "needs root inside a private network namespace (run through ctest)";
        }
    }
};

} // namespace

TEST_F(NetmapVeth, checksummedFramesAreDatagramsOfAKernelSocketAndTheSourceMacIsTheInterfaces) {
    VethPair veth;
    ASSERT_TRUE(veth.ok());
    MacAddress near{}, far{};
    ASSERT_TRUE(korvu::test::nmport::macOf(VethPair::kNear, near.data()));
    int sock = -1;
    // The lambda runs in the far namespace, so the socket is bound and the MAC is read there; its
    // result is whether both succeeded.
    ASSERT_TRUE(veth.runOnFar([&] {
        sock = udpSocket(VethPair::kFarIp, 5000);
        return korvu::test::nmport::macOf(VethPair::kFar, far.data()) && sock >= 0;
    }));
    // With maxSendBatch 3, records are packed three to a frame, and addressing the far end's MAC
    // lets its kernel accept the frames.
    std::string const keys =
        R"("doChecksum": true, "srcPort": 4000, "dstPort": 5000, "maxSendBatch": 3, "dstEthAddr": ")" +
        korvu::comm::inet::toText(far) + "\"";
    SendTransportEngine tx(vethConfig("tx", keys), 1000);
    EXPECT_EQ(tx.srcMac(), near) << "a netmap: port sends from its interface's own address";
    std::vector<Bytes> expected;
    std::vector<Bytes> records;
    // Payload lengths are i*37+1, which gives 1, 38, 75 and so on up to 334, so odd and even
    // lengths alternate through the checksum code.
    for (int i = 0; i < 10; ++i) {
        Bytes const payload(static_cast<std::size_t>(i * 37 + 1), static_cast<std::uint8_t>(i)); // odd and even
        records.push_back(record("veth", 1001, payload));
        tx.queueBytes(Topic("veth"), 1001, payload.data(), payload.size());
        // Ten records cut at every third give four datagrams, carrying three, three, three and one
        // record; the check at i == 9 closes the last, short batch.
        if (records.size() == 3 || i == 9) {
            expected.push_back(cat(records));
            records.clear();
        }
    }
    std::vector<Bytes> got;
    korvu::test::Deadline const deadline(30);
    while (got.size() < expected.size() && !deadline.passed()) {
        // Each pass gives the send engine the chance to put queued batches on the wire, so it runs
        // in the loop until every datagram is seen.
        tx.invokedCb(0);
        pollfd p{sock, POLLIN, 0};
        ::poll(&p, 1, 10);
        std::uint8_t buf[2048];
        // The socket is non-blocking, so recv returns -1 once its queue is empty, and the loop
        // ends there.
        for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, 0)) >= 0;) {
            got.emplace_back(buf, buf + n);
        }
    }
    EXPECT_EQ(got, expected);
    ::close(sock);
}

TEST_F(NetmapVeth, kernelDatagramsAreWalkedAsRecords) {
    VethPair veth;
    ASSERT_TRUE(veth.ok());
    Ring ring(64, 6);
    korvu::app::netmap::RecvTransportEngine<Ring, RecvTransport::NoOpArb> rx(vethConfig("rx", R"("busyWait": true)"),
                                                                             ring, {});
    // The prefix "k*" matches the topics k1, k2 and k, but not x, so only three of the five
    // records below are wanted.
    rx.listenTo(Topic("k*"));
    // A first pass before any datagram lets the subscription take effect.
    rx.invokedCb(0);
    std::vector<Bytes> const datagrams = {record("k1", 1001, {1, 2, 3}),
                                          cat({record("k2", 1002, {}), record("x", 1003, {4}), record("k", 1004, {5})}),
                                          record("x", 1005, {})};
    // First a datagram without don't-fragment, which is no frame of ours and skipped, then the others.
    Bytes const loose = record("k9", 1009, {9});
    ASSERT_TRUE(veth.runOnFar([&] {
        int const s = udpSocket(VethPair::kFarIp, 6001);
        int const l = udpSocket(VethPair::kFarIp, 6002, false);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6000);
        inet_pton(AF_INET, VethPair::kNearIp, &to.sin_addr);
        auto sent = [&](int from, Bytes const& d) {
            return ::sendto(from, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                   static_cast<ssize_t>(d.size());
        };
        // The datagram without don't-fragment goes out first, so the skipped frame comes before
        // the wanted ones.
        bool ok = s >= 0 && l >= 0 && sent(l, loose);
        for (Bytes const& d : datagrams) {
            ok = ok && sent(s, d);
        }
        ::close(s);
        ::close(l);
        return ok;
    }));
    std::vector<std::uint16_t> tags;
    korvu::test::Deadline const deadline(30);
    while (tags.size() < 3 && !deadline.passed()) {
        rx.invokedCb(0);
        Ring::iterator b, e;
        // peek returns how many messages reader 0 can see and their range; wasteAfterPeek below
        // gives exactly that many back.
        std::uint64_t const n = ring.peek(0, b, e);
        for (auto it = b; it != e; ++it) {
            std::uint16_t tag;
            // The two bytes at offset 6 of each delivered message are read as the record's tag, in
            // host order.
            std::memcpy(&tag, static_cast<std::uint8_t const*>(*it) + 6, 2);
            tags.push_back(tag);
        }
        ring.wasteAfterPeek(0, n);
    }
    // 1003 and 1005 belong to topic x and are filtered out, while the others keep the order they
    // were sent in.
    EXPECT_EQ(tags, (std::vector<std::uint16_t>{1001, 1002, 1004}));
    EXPECT_EQ(rx.counters().malformedFrames.get(), 0u);
    EXPECT_GE(rx.counters().skippedFrames.get(), 1u) << "the datagram without don't-fragment";
}
