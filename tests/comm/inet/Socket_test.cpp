// Set-up calls against real sockets on loopback, inside the test's own network namespace.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"

#include "tests/comm/inet/InetTestSupport.hpp"

namespace inet = korvu::comm::inet;
using korvu::test::inet::addressOf;
using korvu::test::inet::boundPort;
using korvu::test::inet::Fd;
using korvu::test::inet::loopbackAddr;
using korvu::test::inet::tcpPair;
using korvu::test::inet::udpOnLoopback;
using korvu::test::inet::waitFor;

namespace {

// Parses with inet_aton. A bad literal fails the current test but still returns the zero address.
in_addr ip(char const* text) {
    in_addr a{};
    EXPECT_EQ(inet_aton(text, &a), 1) << text;
    return a;
}

// Starts at -1, so a getsockopt failure, recorded by the EXPECT, returns a value no check here
// expects.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// Reads the option into a single byte. The initial 0xFF shows up as 255 if nothing was written.
int byteOption(int fd, int level, int name) {
    std::uint8_t value = 0xFF;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// O_NONBLOCK lives in the file status flags, which a descriptor and its duplicate share.
bool nonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// openUdp writes the new descriptor through out(), so the returned Fd owns it and closes it.
Fd udp() {
    Fd u;
    EXPECT_EQ(inet::openUdp(*u.out()), 0);
    return u;
}

} // namespace

TEST(Socket, parseIpv4IsStrictWhereInetAddrIsNot) {
    struct Case {
        char const* text;
        int err;
        std::uint32_t hostOrder;
    };
    std::vector<Case> const cases = {
        {"1.2.3.4", 0, 0x01020304u},
        {"232.43.211.235", 0, 0xE82BD3EBu},
        {"255.255.255.255", 0, 0xFFFFFFFFu}, // inet_addr's error value, a good address here
        {"host", EINVAL, 0},
        {"1.2.3.256", EINVAL, 0},
        {"", EINVAL, 0},
    };
    for (Case const& c : cases) {
        // Filled with a value none of the good cases expects, so a success that wrote nothing
        // would not match.
        in_addr a{};
        a.s_addr = 0x5A5A5A5A;
        // Cleared so the errno check shows that parseIpv4 set it on failure.
        errno = 0;
        // Returns 0 or the errno. The parsed address is in network order and is compared in host
        // order.
        EXPECT_EQ(inet::parseIpv4(std::string(c.text), a), c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(ntohl(a.s_addr), c.hostOrder) << c.text;
        } else {
            EXPECT_EQ(errno, c.err) << c.text;
        }
    }
}

TEST(Socket, multicastGroupsAre224To239) {
    struct Case {
        char const* text;
        bool group;
    };
    for (Case const& c : std::vector<Case>{{"224.0.0.0", true},
                                           {"232.43.211.234", true},
                                           {"239.255.255.255", true},
                                           {"240.0.0.1", false},
                                           {"223.255.255.255", false},
                                           {"127.0.0.1", false}}) {
        EXPECT_EQ(inet::isMulticastGroup(ip(c.text)), c.group) << c.text;
    }
}

TEST(Socket, formatIpv4GivesDottedQuad) {
    char text[INET_ADDRSTRLEN];
    // Writes into a buffer of INET_ADDRSTRLEN bytes and returns 0 on success.
    ASSERT_EQ(inet::formatIpv4(ip("198.18.0.17"), text), 0);
    EXPECT_STREQ(text, "198.18.0.17");
}

// Each refusal comes back as the errno the system gave, and errno holds it too.
TEST(Socket, refusedSetUpReportsTheErrno) {
    // A pipe supplies a descriptor that is not a socket, for the ENOTSOCK case. The two Fd objects
    // close both ends.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Fd const pipeRead(pipeFds[0]);
    Fd const pipeWrite(pipeFds[1]);
    // Holds a loopback port for the whole loop, so binding a second socket to it gives EADDRINUSE.
    Fd taken = udpOnLoopback();
    std::uint16_t const takenPort = boundPort(taken.get());

    struct Case {
        char const* what;
        std::function<int(int)> call;
        int err;
    };
    // Each case gets the fresh UDP socket, though some ignore it and use the pipe or a descriptor
    // number far above those in use.
    std::vector<Case> const cases = {
        {"bind to an address not on the host", [](int fd) { return inet::bindTo(fd, ip("198.18.5.5"), 0); },
         EADDRNOTAVAIL},
        {"bind to a port in use", [&](int fd) { return inet::bindTo(fd, loopbackAddr(), takenPort); }, EADDRINUSE},
        {"join a unicast address", [](int fd) { return inet::joinGroup(fd, ip("127.0.0.1"), loopbackAddr()); }, EINVAL},
        {"multicast interface not on the host", [](int fd) { return inet::setMulticastIf(fd, ip("198.18.5.5")); },
         EADDRNOTAVAIL},
        {"TTL above 255", [](int fd) { return inet::setMulticastTtl(fd, 256); }, EINVAL},
        {"TTL below -1", [](int fd) { return inet::setMulticastTtl(fd, -2); }, EINVAL},
        {"send buffer of a pipe", [&](int) { return inet::setSendBuffer(pipeRead.get(), 4096); }, ENOTSOCK},
        {"receive buffer of a closed descriptor", [](int) { return inet::setRecvBuffer(1 << 20, 4096); }, EBADF},
        {"TCP_NODELAY on a datagram socket", [](int fd) { return inet::setNoDelay(fd, true); }, ENOPROTOOPT},
    };
    for (Case const& c : cases) {
        Fd const s = udp();
        // Cleared so the second check shows that errno was set by this call.
        errno = 0;
        EXPECT_EQ(c.call(s.get()), c.err) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
}

TEST(Socket, acceptedOptionsReadBack) {
    Fd const s = udp();
    ASSERT_EQ(inet::setReuseAddr(s.get()), 0);
    EXPECT_EQ(intOption(s.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    ASSERT_EQ(inet::setSendBuffer(s.get(), 4096), 0);
    // The system doubles the requested buffer size.
    EXPECT_EQ(intOption(s.get(), SOL_SOCKET, SO_SNDBUF), 8192); // the system doubles it
    ASSERT_EQ(inet::setRecvBuffer(s.get(), 4096), 0);
    EXPECT_EQ(intOption(s.get(), SOL_SOCKET, SO_RCVBUF), 8192);
    ASSERT_EQ(inet::setMulticastTtl(s.get(), 7), 0);
    EXPECT_EQ(intOption(s.get(), IPPROTO_IP, IP_MULTICAST_TTL), 7);
    ASSERT_EQ(inet::setMulticastLoop(s.get(), false), 0);
    // The loop option is read back one byte wide, through byteOption.
    EXPECT_EQ(byteOption(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP), 0);
    ASSERT_EQ(inet::setMulticastLoop(s.get(), true), 0);
    EXPECT_EQ(byteOption(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP), 1);
    ASSERT_EQ(inet::setMulticastIf(s.get(), loopbackAddr()), 0);
    in_addr iface{};
    socklen_t length = sizeof(iface);
    // The multicast interface reads back as the in_addr that was set.
    ASSERT_EQ(getsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &iface, &length), 0);
    EXPECT_EQ(iface.s_addr, loopbackAddr().s_addr);
}

// A member on this host hears the group only from a sender whose loop is on. Loopback itself hands every
// packet back, so the group goes out through one end of a veth pair whose other end has joined nothing.
// The loop-off datagram goes first: had it been delivered, it would be read before the loop-on one.
TEST(Socket, multicastLoopDecidesWhetherThisHostHears) {
    korvu::test::inet::PrivateNetworkNamespace const ns;
    ASSERT_TRUE(ns.entered()) << "adds interfaces, so it needs a network namespace of its own";
    // Creates a veth pair, gives mc0 an address, and brings both ends up, all inside the private
    // namespace.
    ASSERT_EQ(std::system("ip link add mc1 type veth peer name mc0 && ip addr add 198.18.7.1/24 dev mc0 && "
                          "ip link set mc0 up && ip link set mc1 up"),
              0);
    in_addr const iface = ip("198.18.7.1");
    in_addr const group = ip("239.7.7.7");
    Fd const member = udp();
    ASSERT_EQ(inet::setReuseAddr(member.get()), 0);
    // The member binds the group address on an ephemeral port; boundPort reads that port so the
    // sender can address it.
    ASSERT_EQ(inet::bindTo(member.get(), group, 0), 0);
    std::uint16_t const port = boundPort(member.get());
    // Joins on mc0's address, so the membership is on mc0 and not on loopback.
    ASSERT_EQ(inet::joinGroup(member.get(), group, iface), 0);

    Fd const sender = udp();
    // Binding the sender to mc0's address makes that the source checked below.
    ASSERT_EQ(inet::bindTo(sender.get(), iface, 0), 0);
    ASSERT_EQ(inet::setMulticastIf(sender.get(), iface), 0);
    sockaddr_in const to = inet::ipv4SockAddr(group, port);
    // The loop option is read at each send, so switching it between the two sends changes only the
    // second.
    ASSERT_EQ(inet::setMulticastLoop(sender.get(), false), 0);
    EXPECT_EQ(inet::sendTo(sender.get(), "off", 3, MSG_DONTWAIT, to).n, 3);
    ASSERT_EQ(inet::setMulticastLoop(sender.get(), true), 0);
    EXPECT_EQ(inet::sendTo(sender.get(), "on", 2, MSG_DONTWAIT, to).n, 2);

    ASSERT_TRUE(waitFor(member.get(), POLLIN));
    char buf[16] = {};
    sockaddr_in from{};
    inet::IoResult const r = inet::recvFrom(member.get(), buf, sizeof(buf), MSG_DONTWAIT, &from);
    ASSERT_EQ(r.n, 2);
    EXPECT_EQ(std::string(buf, 2), "on");
    EXPECT_EQ(from.sin_port, addressOf(sender.get()).sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, iface.s_addr);
    // The loop-off datagram was never delivered: nothing is left to read.
    EXPECT_TRUE(inet::recvFrom(member.get(), buf, sizeof(buf), MSG_DONTWAIT, nullptr).wouldBlock());
}

TEST(Socket, nonBlockingConnectCompletesThroughSoError) {
    Fd const l = korvu::test::inet::listener();
    sockaddr_in pending{};
    Fd none;
    errno = 0;
    // Returns EAGAIN without waiting and sets the output descriptor to -1.
    EXPECT_EQ(inet::acceptPeer(l.get(), *none.out(), pending), EAGAIN); // nothing pending, no wait
    EXPECT_EQ(none.get(), -1);

    Fd c;
    ASSERT_EQ(inet::openTcp(*c.out()), 0);
    ASSERT_EQ(inet::setNonBlocking(c.get(), true), 0);
    // A non-blocking connect reports EINPROGRESS instead of waiting for the handshake.
    ASSERT_EQ(inet::startConnect(c.get(), loopbackAddr(), boundPort(l.get())), EINPROGRESS);
    // Writability means the connect has finished. Its outcome is then read with connectError, 0 on
    // success.
    ASSERT_TRUE(waitFor(c.get(), POLLOUT));
    EXPECT_EQ(inet::connectError(c.get()), 0);

    ASSERT_TRUE(waitFor(l.get(), POLLIN));
    Fd a;
    sockaddr_in peer{};
    // The accepted peer address is the client's own local address and port.
    ASSERT_EQ(inet::acceptPeer(l.get(), *a.out(), peer), 0);
    sockaddr_in const client = addressOf(c.get());
    EXPECT_EQ(peer.sin_addr.s_addr, client.sin_addr.s_addr);
    EXPECT_EQ(peer.sin_port, client.sin_port);
    EXPECT_FALSE(nonBlocking(a.get())) << "an accepted socket is blocking, whatever its listener is";

    sockaddr_in server{};
    // Once connected, the client's peer name carries the listener's port.
    ASSERT_EQ(inet::peerName(c.get(), server), 0);
    EXPECT_EQ(server.sin_port, addressOf(l.get()).sin_port);
}

TEST(Socket, connectToClosedPortIsRefusedThroughSoError) {
    Fd closed;
    ASSERT_EQ(inet::openTcp(*closed.out()), 0);
    ASSERT_EQ(inet::bindTo(closed.get(), loopbackAddr(), 0), 0); // bound, never listening: connects are reset
    std::uint16_t const port = boundPort(closed.get());

    Fd c;
    ASSERT_EQ(inet::openTcp(*c.out()), 0);
    ASSERT_EQ(inet::setNonBlocking(c.get(), true), 0);
    ASSERT_EQ(inet::startConnect(c.get(), loopbackAddr(), port), EINPROGRESS);
    ASSERT_TRUE(waitFor(c.get(), POLLOUT));
    errno = 0;
    // The refusal is returned and also left in errno.
    EXPECT_EQ(inet::connectError(c.get()), ECONNREFUSED);
    EXPECT_EQ(errno, ECONNREFUSED);
    sockaddr_in peer{};
    // A refused connect leaves the socket unconnected, so it has no peer name.
    EXPECT_EQ(inet::peerName(c.get(), peer), ENOTCONN);
}

TEST(Socket, noDelayReadsBack) {
    korvu::test::inet::TcpPair const p = tcpPair();
    ASSERT_EQ(inet::setNoDelay(p.server.get(), true), 0);
    EXPECT_EQ(intOption(p.server.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    ASSERT_EQ(inet::setNoDelay(p.server.get(), false), 0);
    EXPECT_EQ(intOption(p.server.get(), IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST(Socket, keepAliveAndUserTimeoutReadBack) {
    korvu::test::inet::TcpPair const p = tcpPair();
    int const fd = p.server.get();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    // Arguments are idle, interval and probe count, read back as 2, 3 and 4 seconds and probes.
    // Keepalive itself is turned on too.
    ASSERT_EQ(inet::setKeepAlive(fd, 2, 3, 4), 0);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    ASSERT_EQ(inet::setUserTimeout(fd, 3000), 0);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 3000);
    // A user timeout of 0 reads back as 0.
    ASSERT_EQ(inet::setUserTimeout(fd, 0), 0);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);

    struct Case {
        char const* what;
        std::function<int(int)> call;
        int err;
    };
    // The system rejects these values with EINVAL. Each case runs on the same connection.
    std::vector<Case> const cases = {
        {"idle 0", [](int s) { return inet::setKeepAlive(s, 0, 1, 1); }, EINVAL},
        {"idle above 32767", [](int s) { return inet::setKeepAlive(s, 32768, 1, 1); }, EINVAL},
        {"interval 0", [](int s) { return inet::setKeepAlive(s, 1, 0, 1); }, EINVAL},
        {"probes above 127", [](int s) { return inet::setKeepAlive(s, 1, 1, 128); }, EINVAL},
        {"user timeout above INT_MAX", [](int s) { return inet::setUserTimeout(s, 0x80000000u); }, EINVAL},
        {"keepalive on a datagram socket", [](int) { return inet::setKeepAlive(udp().get(), 1, 1, 1); }, ENOPROTOOPT},
        {"user timeout of a closed descriptor", [](int) { return inet::setUserTimeout(1 << 20, 1); }, EBADF},
    };
    // errno is cleared per case so its value comes from that case's call.
    for (Case const& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(fd), c.err) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
}

TEST(Socket, acceptErrorsOfTheMomentMayBeRetriedThoseOfTheListenerNot) {
    // Errors of one accepted connection or of the moment; a later accept may succeed.
    for (int const err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EINTR, ECONNABORTED, EPROTO, EPERM, ENETDOWN, ENETUNREACH,
                          EHOSTUNREACH, ETIMEDOUT}) {
        EXPECT_TRUE(inet::acceptMayRetry(err)) << err;
    }
    // Errors of the listener descriptor itself, which retrying cannot cure.
    for (int const err : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
        EXPECT_FALSE(inet::acceptMayRetry(err)) << err;
    }
}

// The read side through the copy, the write side through the original, each on its own; O_NONBLOCK is one
// flag for both, so reads that must not wait say MSG_DONTWAIT.
TEST(Socket, duplicateServesTheReadSideIndependently) {
    korvu::test::inet::TcpPair p = tcpPair();
    Fd readSide;
    ASSERT_EQ(inet::duplicate(p.server.get(), *readSide.out()), 0);
    // The copy is a new descriptor number for the same connection.
    ASSERT_NE(readSide.get(), p.server.get());

    char buf[8] = {};
    // Nothing has been sent yet, so the read reports would-block.
    EXPECT_TRUE(inet::recvBytes(readSide.get(), buf, sizeof(buf), MSG_DONTWAIT).wouldBlock());
    ASSERT_EQ(inet::sendBytes(p.client.get(), "ping", 4, MSG_NOSIGNAL).n, 4);
    ASSERT_TRUE(waitFor(readSide.get(), POLLIN));
    ASSERT_EQ(inet::recvBytes(readSide.get(), buf, sizeof(buf), MSG_DONTWAIT).n, 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // O_NONBLOCK is shared: setting it on the original shows on the copy, and clearing it on the
    // copy clears the original.
    ASSERT_EQ(inet::setNonBlocking(p.server.get(), true), 0);
    EXPECT_TRUE(nonBlocking(readSide.get()));
    ASSERT_EQ(inet::setNonBlocking(readSide.get(), false), 0);
    EXPECT_FALSE(nonBlocking(p.server.get()));

    // The connection stays open while the original descriptor does.
    readSide.reset(); // closing the copy leaves the connection to the original
    ASSERT_EQ(inet::sendBytes(p.server.get(), "pong", 4, MSG_NOSIGNAL).n, 4);
    ASSERT_TRUE(waitFor(p.client.get(), POLLIN));
    ASSERT_EQ(inet::recvBytes(p.client.get(), buf, sizeof(buf), MSG_DONTWAIT).n, 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(Socket, descriptorCallsOnABadDescriptor) {
    // A descriptor number far above those the test opens, so every call gets EBADF.
    int const bad = 1 << 20;
    int copy = 0;
    EXPECT_EQ(inet::duplicate(bad, copy), EBADF);
    // Failing calls that produce a descriptor set it to -1.
    EXPECT_EQ(copy, -1);
    EXPECT_EQ(inet::setNonBlocking(bad, true), EBADF);
    EXPECT_EQ(inet::listenOn(bad), EBADF);
    EXPECT_EQ(inet::connectError(bad), EBADF);
    int s = 0;
    sockaddr_in peer{};
    EXPECT_EQ(inet::acceptPeer(bad, s, peer), EBADF);
    EXPECT_EQ(s, -1);
}

TEST(Socket, namesOfSocketsThatHaveNone) {
    int pair[2];
    // A Unix-domain pair has no IPv4 names, so both name calls give EAFNOSUPPORT.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd const a(pair[0]);
    Fd const b(pair[1]);
    sockaddr_in out{};
    EXPECT_EQ(inet::localName(a.get(), out), EAFNOSUPPORT);
    EXPECT_EQ(inet::peerName(a.get(), out), EAFNOSUPPORT);
    Fd const lone = udp();
    // An unconnected UDP socket has no peer, so peerName gives ENOTCONN.
    EXPECT_EQ(inet::peerName(lone.get(), out), ENOTCONN);
}
