// AF_PACKET ports with several ring pairs, on a veth pair of two queues inside private namespaces: the
// rings a name binds, every TX ring sending, every frame received once with the frames of one TX ring in
// order, and a ring opened alone receiving exactly what that ring of an all-rings port receives.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/TestSupport.hpp"
#include "tests/platform/nmport/NmportTestSupport.hpp"
#include "tests/platform/nmport/UdpFrame.hpp"
#include "tests/platform/nmport/VethPair.hpp"

namespace np = korvu::platform::nmport;
using namespace korvu::test::nmport;

namespace {

constexpr unsigned kQueues = 2;

/// TX syncs until every filled slot of every bound TX ring is handed to the link.
void flushAll(np::nm_desc* d) {
    korvu::test::Deadline const deadline(30);
    for (bool pending = true; pending && !deadline.passed();) {
        ASSERT_EQ(np::ioctl(d, np::NIOCTXSYNC), 0);
        pending = false;
        for (std::uint32_t r = d->first_tx_ring; r <= d->last_tx_ring; ++r) {
            np::netmap_ring const* ring = np::NETMAP_TXRING(d->nifp, r);
            pending = pending || txFree(ring) != ring->num_slots - 1;
        }
    }
}

/// What one port received, ring by ring: the frames of the test writers, and UDP payloads to `udpPort`.
struct Arrivals {
    std::map<std::uint32_t, std::vector<FrameId>> frames; // by RX ring
    std::map<std::uint32_t, std::vector<std::string>> udp;
    std::size_t total = 0;
};

void collect(np::nm_desc* d, Arrivals& into, std::uint16_t udpPort) {
    for (std::uint32_t r = d->first_rx_ring; r <= d->last_rx_ring; ++r) {
        for (std::string const& f : take(d, r)) {
            FrameId const id = readTestFrame(f.data(), f.size());
            std::string payload;
            if (id.ok) {
                into.frames[r].push_back(id);
                ++into.total;
            } else if (udpPort != 0 && udpPayload(f, udpPort, payload)) {
                into.udp[r].push_back(payload);
                ++into.total;
            }
        }
    }
}

/// Polls every port until each holds `want` frames (or the time is up).
void receiveAll(std::vector<np::nm_desc*> const& ports, std::vector<Arrivals>& out, std::size_t want,
                std::uint16_t udpPort = 0) {
    out.assign(ports.size(), Arrivals{});
    korvu::test::Deadline const deadline(30);
    for (bool done = false; !done && !deadline.passed();) {
        done = true;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (out[i].total < want) {
                EXPECT_GE(np::poll(ports[i], POLLIN, 50), 0);
                collect(ports[i], out[i], udpPort);
                done = done && out[i].total >= want;
            }
        }
    }
}

/// Per writer: the sequences received, over all rings; and whether each ring holds them in order.
std::map<std::uint32_t, std::multiset<std::uint32_t>> perWriter(Arrivals const& a, bool& inOrder) {
    std::map<std::uint32_t, std::multiset<std::uint32_t>> out;
    inOrder = true;
    for (auto const& [ring, ids] : a.frames) {
        std::map<std::uint32_t, std::uint32_t> next;
        for (FrameId const& id : ids) {
            inOrder = inOrder && (next.count(id.writer) == 0 || id.seq >= next[id.writer]);
            next[id.writer] = id.seq + 1;
            out[id.writer].insert(id.seq);
        }
    }
    return out;
}

std::multiset<std::uint32_t> seqSet(std::uint32_t count) {
    std::multiset<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        out.insert(i);
    }
    return out;
}

class PacketRings : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !inPrivateNetns()) {
            GTEST_SKIP() << "AF_PACKET needs root inside a private network namespace (scripts/in-netns)";
        }
        veth_ = std::make_unique<VethPair>(kQueues);
        ASSERT_TRUE(veth_->ok());
    }

    Port openFar(std::string const& name) {
        Port p;
        EXPECT_TRUE(veth_->runOnFar([&] {
            p = open(name);
            return p != nullptr && np::ioctl(p.get(), np::NIOCRXSYNC) == 0; // the RX side exists from here on
        })) << name;
        return p;
    }

    std::unique_ptr<VethPair> veth_;
};

} // namespace

TEST_F(PacketRings, aNameBindsAllRingPairsOrOne) {
    struct Case {
        std::string suffix;
        std::array<int, 4> bound; // first/last TX, first/last RX
    };
    for (Case const& c : {Case{"", {0, 1, 0, 1}}, Case{"-0", {0, 0, 0, 0}}, Case{"-1", {1, 1, 1, 1}}}) {
        Port const p = open(std::string("netmap:") + VethPair::kNear + c.suffix);
        ASSERT_NE(p, nullptr) << c.suffix;
        EXPECT_EQ(p->nifp->ni_tx_rings, kQueues) << c.suffix;
        EXPECT_EQ(p->nifp->ni_rx_rings, kQueues) << c.suffix;
        EXPECT_EQ(boundRings(p.get()), c.bound) << c.suffix;
        EXPECT_EQ(p->req.nr_tx_rings, kQueues) << c.suffix;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(std::string("netmap:") + VethPair::kNear + "-2"), nullptr);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ring pair 2 out of range (the port has 2 TX and 2 RX rings)"), std::string::npos) << err;
}

TEST_F(PacketRings, everyTxRingSendsAndEveryFrameArrivesOnceInOrderOfItsRing) {
    Port const all = open(std::string("netmap:") + VethPair::kNear);
    Port const one = open(std::string("netmap:") + VethPair::kNear + "-1");
    Port const far = openFar(std::string("netmap:") + VethPair::kFar);
    ASSERT_TRUE(all && one && far);
    constexpr std::uint32_t kCount = 600; // more than a TX ring holds: every ring wraps
    std::uint32_t sent[3] = {0, 0, 0};
    // Writers 0 and 1 on rings 0 and 1 of the all-rings port, writer 2 on the ring opened alone; rounds
    // of 100 frames each, the far port read between them so that its RX rings never overflow.
    np::nm_desc* const ports[3] = {all.get(), all.get(), one.get()};
    Arrivals early;
    for (korvu::test::Deadline d(30); (sent[0] < kCount || sent[1] < kCount || sent[2] < kCount) && !d.passed();) {
        for (std::uint32_t w = 0; w < 3; ++w) {
            std::uint32_t const n = std::min<std::uint32_t>(100, kCount - sent[w]);
            sent[w] += static_cast<std::uint32_t>(fill(ports[w], w == 2 ? 1 : w, testFrames(w, sent[w], n)));
        }
        flushAll(all.get());
        flushAll(one.get());
        ASSERT_EQ(np::ioctl(far.get(), np::NIOCRXSYNC), 0);
        collect(far.get(), early, 0);
    }
    std::vector<Arrivals> got;
    receiveAll({far.get()}, got, 3 * kCount - early.total);
    for (auto& [ring, ids] : early.frames) {
        auto& later = got[0].frames[ring];
        later.insert(later.begin(), ids.begin(), ids.end());
    }
    bool inOrder = false;
    auto const byWriter = perWriter(got[0], inOrder);
    EXPECT_TRUE(inOrder) << "frames of one TX ring out of order on an RX ring";
    for (std::uint32_t w = 0; w < 3; ++w) {
        EXPECT_EQ(byWriter.count(w) != 0 ? byWriter.at(w) : std::multiset<std::uint32_t>{}, seqSet(kCount))
            << "writer " << w;
    }
    EXPECT_EQ(np::counters(all.get()).txFrames, 2 * kCount);
    EXPECT_EQ(np::counters(one.get()).txFrames, kCount);
}

TEST_F(PacketRings, aRingAloneReceivesWhatThatRingOfAllRingsReceives) {
    Port const all = openFar(std::string("netmap:") + VethPair::kFar);
    Port const ring0 = openFar(std::string("netmap:") + VethPair::kFar + "-0");
    Port const ring1 = openFar(std::string("netmap:") + VethPair::kFar + "-1");
    ASSERT_TRUE(all && ring0 && ring1);
    // Kernel UDP datagrams of many flows, which the near end spreads over its TX queues by flow.
    constexpr std::uint16_t kDst = 6100;
    constexpr int kFlows = 64;
    std::vector<std::string> payloads;
    for (int i = 0; i < kFlows; ++i) {
        int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_port = htons(static_cast<std::uint16_t>(20000 + i));
        to.sin_port = htons(kDst);
        inet_aton(VethPair::kNearIp, &from.sin_addr);
        inet_aton(VethPair::kFarIp, &to.sin_addr);
        payloads.push_back("flow " + std::to_string(i));
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(
            ::sendto(s, payloads.back().data(), payloads.back().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payloads.back().size()));
        ::close(s);
    }
    std::vector<Arrivals> got;
    ASSERT_TRUE(veth_->runOnFar([&] {
        receiveAll({all.get()}, got, kFlows, kDst);
        return true;
    }));
    Arrivals const whole = got[0];
    ASSERT_EQ(whole.total, std::size_t{kFlows});
    // Every packet socket had its copy of a frame by the time the last one reached the all-rings port;
    // one more sync after the expected count catches any frame of the other ring.
    std::vector<Arrivals> alone(kQueues);
    ASSERT_TRUE(veth_->runOnFar([&] {
        np::nm_desc* const ring[kQueues] = {ring0.get(), ring1.get()};
        for (std::uint32_t r = 0; r < kQueues; ++r) {
            std::vector<Arrivals> a;
            receiveAll({ring[r]}, a, whole.udp.count(r) != 0 ? whole.udp.at(r).size() : 0, kDst);
            alone[r] = a[0];
            EXPECT_EQ(np::ioctl(ring[r], np::NIOCRXSYNC), 0);
            collect(ring[r], alone[r], kDst);
        }
        return true;
    }));
    for (std::uint32_t r = 0; r < kQueues; ++r) {
        auto const expect = whole.udp.count(r) != 0 ? whole.udp.at(r) : std::vector<std::string>{};
        auto const actual = alone[r].udp.count(r) != 0 ? alone[r].udp.at(r) : std::vector<std::string>{};
        EXPECT_EQ(actual, expect) << "ring " << r;
        EXPECT_EQ(alone[r].total, expect.size()) << "ring " << r << " alone got frames of the other ring";
    }
}
