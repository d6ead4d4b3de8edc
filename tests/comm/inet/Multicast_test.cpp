/*
 * Checks the multicast set-up of UDP sockets, on the send side (interface, TTL, loop, send buffer)
 * and the receive side (reuse, buffer, bind to the group, join). OptionFaults counts setsockopt
 * calls and makes chosen options or binds fail, which shows which steps ran and which failure
 * stops the set-up. Results are read back through getsockopt and localName. The last test checks
 * that the sockaddr_in hash and equality use only the port and address.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/Multicast.hpp"
#include "korvu/comm/inet/SockAddrInKey.hpp"
#include "korvu/comm/inet/Socket.hpp"

#include "tests/comm/inet/InetTestSupport.hpp"
#include "tests/comm/inet/OptionFaults.hpp"

using korvu::comm::inet::MulticastRecvOptions;
using korvu::comm::inet::MulticastSendOptions;
using korvu::comm::inet::MulticastSetup;
using korvu::comm::inet::MulticastStep;
using korvu::test::inet::Fd;
using korvu::test::inet::OptionFaults;

namespace {

in_addr ip(char const* text) {
    in_addr a{};
    a.s_addr = inet_addr(text);
    return a;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions returning
// void.
Fd udp() {
    Fd fd;
    EXPECT_EQ(korvu::comm::inet::openUdp(*fd.out()), 0);
    return fd;
}

// On failure this records a test failure and returns 0.
int intOption(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

// A ttl of 0 or below and a sendBuffer of 0 mean "leave alone", as the second test checks.
MulticastSendOptions sendOptions(int ttl, bool loop, int sendBuffer) {
    MulticastSendOptions o;
    o.iface = ip("127.0.0.1");
    o.ttl = ttl;
    o.loop = loop;
    o.sendBufferBytes = sendBuffer;
    return o;
}

MulticastRecvOptions recvOptions(std::uint16_t port, int recvBuffer = 0) {
    MulticastRecvOptions o;
    o.group = ip("232.43.211.237");
    o.port = port;
    o.iface = ip("127.0.0.1");
    o.recvBufferBytes = recvBuffer;
    return o;
}

} // namespace

TEST(Multicast, sendSetUpSetsWhatIsAsked) {
    Fd const fd = udp();
    // No faults are set, so every call passes through and is only counted.
    OptionFaults counts;
    MulticastSetup const s = korvu::comm::inet::setUpMulticastSend(fd.get(), sendOptions(7, true, 65536));
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.bufferErr, 0);
    EXPECT_EQ(intOption(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL), 7);
    unsigned char loop = 0;
    socklen_t len = sizeof(loop);
    ASSERT_EQ(getsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
    EXPECT_EQ(loop, 1);
    // GE because the system may report a larger buffer than was asked for.
    EXPECT_GE(intOption(fd.get(), SOL_SOCKET, SO_SNDBUF), 65536);
    EXPECT_EQ(counts.calls(IPPROTO_IP, IP_MULTICAST_IF), 1);
}

TEST(Multicast, sendSetUpLeavesTtlAndSendBufferAloneWhenNotAsked) {
    // Both 0 and -1 count as "not asked".
    for (int const ttl : {0, -1}) {
        Fd const fd = udp();
        int const sendBuffer = intOption(fd.get(), SOL_SOCKET, SO_SNDBUF);
        OptionFaults counts;
        EXPECT_TRUE(korvu::comm::inet::setUpMulticastSend(fd.get(), sendOptions(ttl, false, 0)).ok());
        EXPECT_EQ(counts.calls(IPPROTO_IP, IP_MULTICAST_TTL), 0) << ttl;
        EXPECT_EQ(counts.calls(SOL_SOCKET, SO_SNDBUF), 0) << ttl;
        // The loop option is set even when loop is false.
        EXPECT_EQ(counts.calls(IPPROTO_IP, IP_MULTICAST_LOOP), 1) << ttl;
        EXPECT_EQ(intOption(fd.get(), SOL_SOCKET, SO_SNDBUF), sendBuffer);
    }
}

TEST(Multicast, sendSetUpStopsAtTheFirstRefusedStep) {
    struct Case {
        int level, name;
        MulticastStep failed;
        int bufferErr;
        // A refused interface or TTL ends the set-up before the loop step. A refused loop still
        // counts its one call. A refused send buffer comes after the loop and stops nothing:
        // failed stays kNone and only bufferErr holds EPERM.
        int loopCalls; // whether the set-up went on to the loop
    };
    for (Case const& c : {Case{IPPROTO_IP, IP_MULTICAST_IF, MulticastStep::kInterface, 0, 0},
                          Case{IPPROTO_IP, IP_MULTICAST_TTL, MulticastStep::kTtl, 0, 0},
                          Case{IPPROTO_IP, IP_MULTICAST_LOOP, MulticastStep::kLoop, 0, 1},
                          Case{SOL_SOCKET, SO_SNDBUF, MulticastStep::kNone, EPERM, 1}}) {
        Fd const fd = udp();
        OptionFaults faults;
        faults.failOption(c.level, c.name, EPERM);
        MulticastSetup const s = korvu::comm::inet::setUpMulticastSend(fd.get(), sendOptions(3, true, 4096));
        EXPECT_EQ(s.failed, c.failed) << c.name;
        // err belongs to the failed step alone; a buffer refusal is reported in bufferErr instead.
        EXPECT_EQ(s.err, c.failed == MulticastStep::kNone ? 0 : EPERM) << c.name;
        EXPECT_EQ(s.bufferErr, c.bufferErr) << c.name;
        EXPECT_EQ(faults.calls(IPPROTO_IP, IP_MULTICAST_LOOP), c.loopCalls) << c.name;
    }
}

TEST(Multicast, recvSetUpBindsToTheGroupAndJoinsIt) {
    Fd const fd = udp();
    // Each receive test uses its own port (24421 here, 24422 below), so the binds do not clash.
    MulticastSetup const s = korvu::comm::inet::setUpMulticastRecv(fd.get(), recvOptions(24421, 65536));
    ASSERT_TRUE(s.ok()) << s.err;
    EXPECT_EQ(s.reuseAddrErr, 0);
    EXPECT_EQ(s.bufferErr, 0);
    sockaddr_in bound{};
    ASSERT_EQ(korvu::comm::inet::localName(fd.get(), bound), 0);
    // The socket is bound to the group address, not to INADDR_ANY.
    EXPECT_EQ(bound.sin_addr.s_addr, ip("232.43.211.237").s_addr);
    EXPECT_EQ(ntohs(bound.sin_port), 24421);
    EXPECT_EQ(intOption(fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_GE(intOption(fd.get(), SOL_SOCKET, SO_RCVBUF), 65536);
    // A member already: the system refuses a second join of the group on that interface.
    EXPECT_EQ(korvu::comm::inet::joinGroup(fd.get(), ip("232.43.211.237"), ip("127.0.0.1")), EADDRINUSE);
}

TEST(Multicast, recvSetUpGoesOnPastTheOptionalStepsAndStopsAtTheOthers) {
    struct Case {
        // A level of -1 marks the bind case, which is failed through failBind rather than through
        // an option.
        int level, name; // -1, 0: bind
        MulticastStep failed;
        bool reuseRefused, bufferRefused;
    };
    // A refused interface, bind or join stops the set-up. A refused SO_REUSEADDR or SO_RCVBUF only
    // sets reuseAddrErr or bufferErr and leaves failed as kNone.
    for (Case const& c : {Case{IPPROTO_IP, IP_MULTICAST_IF, MulticastStep::kInterface, false, false},
                          Case{SOL_SOCKET, SO_REUSEADDR, MulticastStep::kNone, true, false},
                          Case{SOL_SOCKET, SO_RCVBUF, MulticastStep::kNone, false, true},
                          Case{-1, 0, MulticastStep::kBind, false, false},
                          Case{IPPROTO_IP, IP_ADD_MEMBERSHIP, MulticastStep::kJoin, false, false}}) {
        Fd const fd = udp();
        OptionFaults faults;
        if (c.level < 0) {
            faults.failBind(EADDRINUSE);
        } else {
            faults.failOption(c.level, c.name, ENOBUFS);
        }
        MulticastSetup const s = korvu::comm::inet::setUpMulticastRecv(fd.get(), recvOptions(24422, 4096));
        EXPECT_EQ(s.failed, c.failed) << c.name;
        int const expectedErr = c.level < 0 ? EADDRINUSE : ENOBUFS;
        EXPECT_EQ(s.err, c.failed == MulticastStep::kNone ? 0 : expectedErr) << c.name;
        EXPECT_EQ(s.reuseAddrErr, c.reuseRefused ? ENOBUFS : 0) << c.name;
        EXPECT_EQ(s.bufferErr, c.bufferRefused ? ENOBUFS : 0) << c.name;
    }
}

TEST(SockAddrInKey, hashesPortAndAddressAsStoredAndIgnoresTheRest) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("198.18.0.1");
    a.sin_port = htons(4322);
    korvu::comm::inet::HashSockAddrIn<sockaddr_in> const hash;
    korvu::comm::inet::SockAddrInEqual<sockaddr_in> const equal;
    // The hash takes both fields in network byte order as stored, with no conversion: the port
    // goes into the upper 32 bits and the address into the lower.
    EXPECT_EQ(hash(a), (static_cast<std::size_t>(a.sin_port) << 32) + a.sin_addr.s_addr);

    // sin_family and sin_zero count for neither equality nor hash.
    sockaddr_in b = a;
    b.sin_family = AF_UNSPEC;
    std::memset(b.sin_zero, 0xAB, sizeof(b.sin_zero));
    EXPECT_TRUE(equal(a, b));
    EXPECT_EQ(hash(a), hash(b));

    sockaddr_in otherPort = a;
    otherPort.sin_port = htons(4323);
    sockaddr_in otherAddr = a;
    otherAddr.sin_addr.s_addr = inet_addr("198.18.0.2");
    EXPECT_FALSE(equal(a, otherPort));
    EXPECT_FALSE(equal(a, otherAddr));
    EXPECT_NE(hash(a), hash(otherPort));
    EXPECT_NE(hash(a), hash(otherAddr));
}
