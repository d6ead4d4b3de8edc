// The AF_PACKET backend inside private network namespaces: opening, frames built here reaching a kernel
// UDP socket across a veth pair (the far kernel's counters say which checksums it refused), kernel UDP
// datagrams arriving whole on the RX ring, no port seeing its own frames, two processes on lo, and
// scripted drops observed by another process.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/TestSupport.hpp"
#include "tests/platform/nmport/NmportTestSupport.hpp"
#include "tests/platform/nmport/ToolProcess.hpp"
#include "tests/platform/nmport/UdpFrame.hpp"
#include "tests/platform/nmport/VethPair.hpp"

namespace np = korvu::platform::nmport;
using namespace korvu::test::nmport;

namespace {

/// A counter of the calling thread's namespace: `table` "Udp:" in snmp, "IpExt:" in netstat.
long netCounter(char const* file, std::string const& table, std::string const& name) {
    // /proc/thread-self/net shows the network namespace of the calling thread, so inside runOnFar
    // it reads the far end's counters.
    std::ifstream f(std::string("/proc/thread-self/net/") + file);
    std::string names, values;
    // These files come as pairs of lines, a line of names and then a line of values with the same
    // prefix, so the lines are read two at a time.
    while (std::getline(f, names) && std::getline(f, values)) {
        // A prefix test: it skips the pairs of other tables.
        if (names.rfind(table, 0) != 0) {
            continue;
        }
        std::istringstream n(names), v(values);
        std::string key, value;
        // Names and values are walked in step. The leading "Udp:" token sits on both lines and
        // never matches a counter name.
        while (n >> key && v >> value) {
            if (key == name) {
                return std::stol(value);
            }
        }
    }
    // -1 means the table or counter is missing; callers check for ≥ 0.
    return -1;
}

int udpSocket(char const* ip, std::uint16_t port) {
    // Non-blocking, so a recv loop can drain the socket until recv returns -1.
    int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_aton(ip, &a.sin_addr);
    // When socket itself fails, s is -1 and is returned unchanged.
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

/// TX syncs until every filled slot of ring 0 is handed to the link.
void flush(np::nm_desc* d) {
    np::netmap_ring const* const r = np::NETMAP_TXRING(d->nifp, 0);
    korvu::test::Deadline const deadline(30);
    // An idle TX ring has num_slots − 1 free slots, because one slot always stays between tail and
    // cur; with 512 slots it is done at 511.
    while (txFree(r) != r->num_slots - 1 && !deadline.passed()) {
        // ASSERT returns from this void function, so one failed sync stops the flush.
        ASSERT_EQ(np::ioctl(d, np::NIOCTXSYNC), 0);
    }
}

/// Polls d until `want` test frames of `writer` arrived (or the time is up); returns their sequences.
std::vector<std::uint32_t> receiveTestFrames(np::nm_desc* d, std::uint32_t writer, std::size_t want) {
    std::vector<std::uint32_t> got;
    korvu::test::Deadline const deadline(30);
    while (got.size() < want && !deadline.passed()) {
        // A poll failure is recorded without stopping the loop. take releases every slot, and
        // frames of other writers or broken frames are passed over.
        EXPECT_GE(np::poll(d, POLLIN, 100), 0);
        for (std::uint32_t s : seqsOf(take(d, 0), writer)) {
            got.push_back(s);
        }
    }
    return got;
}

/// Datagram i of the checksum test.
std::string datagram(int i) {
    std::string s = "datagram ";
    s += std::to_string(i);
    // Lengths grow by 13 bytes for each i: datagram 0 is 10 bytes, and datagram 34 is 11 + 442 =
    // 453.
    s.append(static_cast<std::size_t>(i) * 13, 'x');
    return s;
}

std::vector<std::uint32_t> upTo(std::uint32_t n) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < n; ++i) {
        out.push_back(i);
    }
    return out;
}

class PacketPort : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "AF_PACKET needs root: run as root, inside a private network namespace";
        }
        if (!inPrivateNetns()) {
            GTEST_SKIP() << "not inside a private network namespace (run through scripts/in-netns)";
        }
    }
};

} // namespace

TEST_F(PacketPort, openNeedsTheInterfaceAndTheCapability) {
    testing::internal::CaptureStderr();
    // The first open fails on the name; the second fails because pair 1 is out of range on lo,
    // which has pair 0 only.
    EXPECT_EQ(open("netmap:nosuch0"), nullptr);
    EXPECT_EQ(open("netmap:lo-1"), nullptr);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open netmap:nosuch0: no interface named nosuch0"), std::string::npos) << err;
    EXPECT_NE(err.find("ring pair 1 out of range"), std::string::npos) << err;
    Port const lo = open("netmap:lo-0");
    ASSERT_NE(lo, nullptr);
    // Buffers stay 2048 bytes even where the interface MTU is larger.
    EXPECT_EQ(np::NETMAP_TXRING(lo->nifp, 0)->nr_buf_size, 2048u) << "lo's MTU is larger than a buffer";
    EXPECT_STREQ(lo->req.nr_name, "lo");
    // The query asks for the header length with nr_arg1 = 0xffff; the reply of 0 means frames
    // carry no vnet header.
    np::nmreq q = vnetQuery(lo.get());
    ASSERT_EQ(np::ioctl(lo.get(), np::NIOCREGIF, &q), 0);
    EXPECT_EQ(q.nr_arg1, 0);
    // Without CAP_NET_RAW (a process that gave up root) the open fails and says why.
    int err2[2];
    // The child's stderr goes into this pipe so the parent can read the reason for the failure.
    ASSERT_EQ(::pipe(err2), 0);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(err2[1], STDERR_FILENO);
        // The group ids are dropped first, because after setresuid the process may no longer
        // change them.
        bool const dropped = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
        ::_exit(dropped && np::nm_open("netmap:lo", nullptr, 0, nullptr) == nullptr ? 0 : 1);
    }
    ::close(err2[1]);
    char buf[512] = {};
    // One read of at most 511 bytes; n may be -1, which the search below treats as empty.
    ssize_t const n = ::read(err2[0], buf, sizeof buf - 1);
    ::close(err2[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).find("AF_PACKET needs root or CAP_NET_RAW"),
              std::string::npos)
        << buf;
}

TEST_F(PacketPort, framesReachAKernelUdpSocketAndBadChecksumsAreRefusedThere) {
    VethPair veth;
    ASSERT_TRUE(veth.ok());
    // Each address gives its MAC, its IPv4 address and its UDP port; the MACs are filled in below.
    UdpAddress near{{}, VethPair::kNearIp, 4000}, far{{}, VethPair::kFarIp, 5000};
    ASSERT_TRUE(macOf(VethPair::kNear, near.mac));
    int sock = -1;
    long udpErrors = 0, ipErrors = 0;
    // The socket and both baselines are taken in the far namespace before anything is sent, since
    // only the change in each counter is checked.
    ASSERT_TRUE(veth.runOnFar([&] {
        sock = udpSocket(VethPair::kFarIp, 5000);
        udpErrors = netCounter("snmp", "Udp:", "InCsumErrors");
        ipErrors = netCounter("netstat", "IpExt:", "InCsumErrors");
        return macOf(VethPair::kFar, far.mac) && sock >= 0 && udpErrors >= 0 && ipErrors >= 0;
    }));
    Port const port = open(std::string("netmap:") + VethPair::kNear);
    ASSERT_NE(port, nullptr);
    std::vector<std::string> frames;
    for (int i = 0; i < 35; ++i) {
        // Over 35 frames, i % 7 == 3 gives 5 wrong IP checksums, i % 7 of 5 or 6 gives 10 wrong
        // UDP checksums, and the other 20 frames are right.
        Checksums const sums = i % 7 == 3                 ? Checksums::kWrongIp
                               : i % 7 == 5 || i % 7 == 6 ? Checksums::kWrongUdp
                                                          : Checksums::kRight;
        frames.push_back(udpFrame(near, far, datagram(i), sums));
    }
    // All 35 frames must fit in ring 0 at once, because a single flush sends them.
    ASSERT_EQ(fill(port.get(), 0, frames), frames.size());
    flush(port.get());
    std::vector<std::string> got;
    korvu::test::Deadline const deadline(30);
    // Only the 20 right frames can arrive.
    while (got.size() < 20 && !deadline.passed()) {
        pollfd p{sock, POLLIN, 0};
        ::poll(&p, 1, 100);
        char buf[2048];
        // Drains every queued datagram until the non-blocking recv returns -1.
        for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, 0)) >= 0;) {
            got.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string> expect;
    for (int i = 0; i < 35; ++i) {
        if (i % 7 != 3 && i % 7 != 5 && i % 7 != 6) {
            expect.push_back(datagram(i));
        }
    }
    // Equality also checks that the 20 datagrams arrive in the order they were sent.
    EXPECT_EQ(got, expect);
    long udpNow = 0, ipNow = 0;
    // Counters may lag behind delivery, so they are read again until they match or 30 seconds
    // pass. udpNow starts at 0, so the loop runs at least once.
    for (korvu::test::Deadline d(30); !d.passed() && (udpNow != udpErrors + 10 || ipNow != ipErrors + 5);) {
        veth.runOnFar([&] {
            udpNow = netCounter("snmp", "Udp:", "InCsumErrors");
            ipNow = netCounter("netstat", "IpExt:", "InCsumErrors");
            return true;
        });
    }
    EXPECT_EQ(udpNow - udpErrors, 10);
    EXPECT_EQ(ipNow - ipErrors, 5);
    // txFrames counts every frame handed to the link, bad checksums included.
    EXPECT_EQ(np::counters(port.get()).txFrames, 35u);
    ::close(sock);
}

TEST_F(PacketPort, kernelUdpDatagramsArriveWholeOnTheRxRing) {
    VethPair veth;
    ASSERT_TRUE(veth.ok());
    Port const port = open(std::string("netmap:") + VethPair::kNear);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(np::ioctl(port.get(), np::NIOCRXSYNC), 0); // the RX side exists from here on
    // The sizes run from 1 byte to 1472, which is 1500 − 20 − 8, the largest UDP payload in 1500
    // bytes of IPv4.
    std::vector<std::string> const payloads = {"a", std::string(18, 'b'), std::string(100, 'c'), std::string(1000, 'd'),
                                               std::string(1472, 'e')};
    // The sender is bound to port 6001 in the far namespace and sends to the near address on 6000.
    ASSERT_TRUE(veth.runOnFar([&] {
        int const s = udpSocket(VethPair::kFarIp, 6001);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6000);
        inet_aton(VethPair::kNearIp, &to.sin_addr);
        bool ok = s >= 0;
        for (auto const& p : payloads) {
            ok = ok && ::sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                           static_cast<ssize_t>(p.size());
        }
        ::close(s);
        return ok;
    }));
    std::vector<std::string> frames, got;
    korvu::test::Deadline const deadline(30);
    while (got.size() < payloads.size() && !deadline.passed()) {
        ASSERT_GE(np::poll(port.get(), POLLIN, 100), 0);
        for (std::string const& f : take(port.get(), 0)) {
            std::string payload;
            // Only datagrams to port 6000 count, so other frames on the ring, ARP among them, are
            // skipped.
            if (udpPayload(f, 6000, payload)) {
                got.push_back(payload);
                frames.push_back(f);
            }
        }
    }
    ASSERT_EQ(got, payloads);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // 42 = 14 Ethernet + 20 IPv4 + 8 UDP bytes; the payload "a" gives 43.
        EXPECT_EQ(frames[i].size(), 42 + payloads[i].size()) << "whole, nothing after the datagram (no FCS)";
        // Offset 16 is 14 + 2, the IPv4 total length, which is 28 + payload.
        EXPECT_EQ(get16(frames[i], 16), 28 + payloads[i].size());
        EXPECT_EQ(fold(sum16(frames[i].data() + 14, 20)), 0) << "the IPv4 header as the kernel sent it";
    }
}

TEST_F(PacketPort, aPortDoesNotSeeItsOwnFramesOnVeth) {
    VethPair veth;
    ASSERT_TRUE(veth.ok());
    // Two ports on the same interface, so each can show whether it sees the other's frames or its
    // own.
    Port const a = open(std::string("netmap:") + VethPair::kNear);
    Port const b = open(std::string("netmap:") + VethPair::kNear);
    Port far;
    ASSERT_TRUE(veth.runOnFar([&] {
        far = open(std::string("netmap:") + VethPair::kFar);
        return far != nullptr && np::ioctl(far.get(), np::NIOCRXSYNC) == 0;
    }));
    ASSERT_TRUE(a && b);
    // Both RX sides exist before a sends, so any copy of a's frames would reach them.
    ASSERT_EQ(np::ioctl(a.get(), np::NIOCRXSYNC), 0);
    ASSERT_EQ(np::ioctl(b.get(), np::NIOCRXSYNC), 0);
    fill(a.get(), 0, testFrames(0, 0, 50));
    flush(a.get());
    EXPECT_EQ(receiveTestFrames(far.get(), 0, 50), upTo(50)) << "the frames went out";
    // Writer 2 from the far end must reach both a and b, each with its own copy.
    fill(far.get(), 0, testFrames(2, 0, 10));
    flush(far.get());
    EXPECT_EQ(receiveTestFrames(a.get(), 2, 10), upTo(10));
    EXPECT_EQ(receiveTestFrames(b.get(), 2, 10), upTo(10));
    ASSERT_EQ(np::ioctl(a.get(), np::NIOCRXSYNC), 0);
    ASSERT_EQ(np::ioctl(b.get(), np::NIOCRXSYNC), 0);
    // These syncs come after every frame has settled; neither ring holds a single writer-0 frame.
    EXPECT_TRUE(seqsOf(take(a.get(), 0), 0).empty()) << "a saw its own frames";
    EXPECT_TRUE(seqsOf(take(b.get(), 0), 0).empty()) << "b saw frames sent on its interface";
}

TEST_F(PacketPort, framesTheKernelHoldsWaitWhileTheRxRingIsFull) {
    VethPair veth;
    ASSERT_TRUE(veth.ok());
    Port const port = open(std::string("netmap:") + VethPair::kNear);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(np::ioctl(port.get(), np::NIOCRXSYNC), 0); // the RX side exists from here on
    np::netmap_ring* const ring = np::NETMAP_RXRING(port->nifp, 0);
    // Half as many again as the ring's slots; with 512 slots that is 768 frames.
    std::uint32_t const count = ring->num_slots + ring->num_slots / 2; // more than the RX ring holds
    ASSERT_TRUE(veth.runOnFar([&] {
        Port const far = open(std::string("netmap:") + VethPair::kFar);
        // fill may place fewer frames than asked, so the loop refills from `sent` until count
        // frames have gone.
        for (std::uint32_t sent = 0; far != nullptr && sent < count;) {
            sent += static_cast<std::uint32_t>(fill(far.get(), 0, testFrames(3, sent, count - sent)));
            flush(far.get());
        }
        return far != nullptr;
    }));
    // Sync without releasing anything until the ring is full: what arrives meanwhile stays with the kernel.
    korvu::test::Deadline const deadline(30);
    // The ring is full when tail stands one slot before head. head never moves here because
    // nothing is taken.
    while (np::ringNext(ring->tail, ring->num_slots) != ring->head && !deadline.passed()) {
        ASSERT_EQ(np::ioctl(port.get(), np::NIOCRXSYNC), 0);
    }
    ASSERT_EQ(np::ioctl(port.get(), np::NIOCRXSYNC), 0);
    // Taking frames frees the ring, and what the kernel held arrives next, so all count frames
    // arrive in order with none lost.
    EXPECT_EQ(receiveTestFrames(port.get(), 3, count), upTo(count));
    EXPECT_EQ(np::counters(port.get()).rxDropOverflow, 0u);
}

TEST_F(PacketPort, twoProcessesOnLoSeeEachOther) {
    ToolProcess receiver({"recv", "netmap:lo", "200", "30"});
    // The sender starts only after READY, when the receiver's RX side exists, so no frame goes out
    // before it.
    ASSERT_TRUE(receiver.readUntil("READY\n")) << receiver.text();
    ToolProcess sender({"send", "netmap:lo", "200", "300"});
    ASSERT_TRUE(sender.readUntil("sent 200\n")) << sender.text();
    // rxDropOverflow is on the tool's last line, so the whole report has been read.
    ASSERT_TRUE(receiver.readUntil("rxDropOverflow")) << receiver.text();
    EXPECT_NE(receiver.text().find("got 200\n"), std::string::npos) << receiver.text();
    EXPECT_EQ(receiver.wait(), 0);
    EXPECT_EQ(sender.wait(), 0);
}

TEST_F(PacketPort, scriptedDropsAreExactInAnotherProcess) {
    // Dropping every fourth frame removes seq 3, 7, …, 199: 50 frames, leaving 150 in this line.
    std::string everyFourth = "seqs";
    for (std::uint32_t s = 0; s < 200; ++s) {
        if ((s + 1) % 4 != 0) {
            everyFourth += ' ';
            everyFourth += std::to_string(s);
        }
    }
    // The second argument is passed to the child as an environment entry of the form NAME=faults.
    ToolProcess exact({"recv", "netmap:lo", "200", "30"}, std::string(np::kFaultsEnv) + "=rxDropEvery=4");
    ToolProcess percentA({"recv", "netmap:lo", "200", "30"}, std::string(np::kFaultsEnv) + "=rxDropPercent=25,seed=3");
    ToolProcess percentB({"recv", "netmap:lo", "200", "30"}, std::string(np::kFaultsEnv) + "=rxDropPercent=25,seed=3");
    for (ToolProcess* r : {&exact, &percentA, &percentB}) {
        ASSERT_TRUE(r->readUntil("READY\n")) << r->text();
    }
    ToolProcess sender({"send", "netmap:lo", "200"});
    ASSERT_TRUE(sender.readUntil("sent 200\n")) << sender.text();
    for (ToolProcess* r : {&exact, &percentA, &percentB}) {
        ASSERT_TRUE(r->readUntil("rxDropOverflow")) << r->text();
    }
    // The tool's loop also counts dropped frames, so it stops after 200 arrivals and reports 150
    // kept.
    EXPECT_NE(exact.text().find("got 150\n" + everyFourth + "\n"), std::string::npos) << exact.text();
    EXPECT_NE(exact.text().find("rxDropFault 50 rxDropOverflow 0"), std::string::npos) << exact.text();
    // The same seed gives the same drops, so the two whole reports must be identical.
    EXPECT_EQ(percentA.text(), percentB.text());
    // A 25 percent drop rate must lose at least one of the 200 frames.
    EXPECT_EQ(percentA.text().find("got 200\n"), std::string::npos) << percentA.text();
}
