// The seam: the table starts as the system's calls, a guard replaces and restores it, and faults injected
// through it (EAGAIN, an error, a short write, a lost datagram) reach the callers of the layer's calls
// while real loopback sockets carry everything else.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"
#include "korvu/comm/inet/SocketIo.hpp"

#include "tests/TestSupport.hpp"
#include "tests/comm/inet/InetTestSupport.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

namespace inet = korvu::comm::inet;
using korvu::test::inet::addressOf;
using korvu::test::inet::Fault;
using korvu::test::inet::Fd;
using korvu::test::inet::IoCall;
using korvu::test::inet::SocketFaults;
using korvu::test::inet::tcpPair;
using korvu::test::inet::udpOnLoopback;
using korvu::test::inet::waitFor;

namespace {

// Compares the current table byte for byte with the system's, so it holds only when every entry is
// back to the system call. A guard that left any single entry replaced makes it false.
bool isSystemTable() {
    return std::memcmp(&inet::socketCalls(), &inet::systemSocketCalls(), sizeof(inet::SocketCalls)) == 0;
}

/// The next datagram on `fd`, waited for within bounds; empty when none came.
std::string nextDatagram(int fd) {
    // waitFor bounds the wait, so a datagram that never comes yields an empty string that
    // EXPECT_EQ reports, instead of a read that hangs.
    if (!waitFor(fd, POLLIN)) {
        return {};
    }
    char buf[256];
    // MSG_DONTWAIT keeps the read from waiting even after poll said readable. A failed read also
    // gives the empty string, and the null address means the sender is not asked for.
    inet::IoResult const r = inet::recvFrom(fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
    return r.ok() ? std::string(buf, static_cast<std::size_t>(r.n)) : std::string();
}

// True only when a non-blocking read reports would-block. If a datagram is still queued, this
// reads and consumes it and returns false.
bool nothingQueued(int fd) {
    char buf[256];
    return inet::recvFrom(fd, buf, sizeof(buf), MSG_DONTWAIT, nullptr).wouldBlock();
}

// Counts the calls that reach refusingSetsockopt and exhaustedDup. The test that checks it sets it
// to 0 first.
int setupCalls = 0;

// Fails the way the system does, with -1 and errno, and uses EPERM so the layer's returned errno
// can be traced to this replacement.
int refusingSetsockopt(int, int, int, void const*, socklen_t) {
    ++setupCalls;
    errno = EPERM;
    return -1;
}

// EMFILE, like the descriptor table being full, so duplicate's error path can be seen without
// exhausting real descriptors.
int exhaustedDup(int) {
    ++setupCalls;
    errno = EMFILE;
    return -1;
}

// Fails every send with EAGAIN and counts nothing, so it needs none of the SocketFaults
// bookkeeping.
ssize_t blockedSend(int, void const*, std::size_t, int) {
    errno = EAGAIN;
    return -1;
}

// Ignores the descriptor and always names the same IPv4 peer on port 4000. Any socket, even an
// unconnected one, then appears connected to that address.
int namedPeer(int, sockaddr* address, socklen_t* length) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xC6120007); // 198.18.0.7
    a.sin_port = htons(4000);
    std::memcpy(address, &a, sizeof(a));
    *length = sizeof(a);
    return 0;
}

} // namespace

// With no guard alive, the whole table equals the system table, and two entries point straight at
// the global functions.
TEST(SocketCalls, tableStartsAsTheSystemCalls) {
    EXPECT_TRUE(isSystemTable());
    EXPECT_EQ(inet::socketCalls().sendmmsg, &::sendmmsg);
    EXPECT_EQ(inet::socketCalls().recvfrom, &::recvfrom);
}

TEST(SocketCalls, guardsNestAndRestoreWhatTheyFound) {
    {
        // A copy of the current table, so the outer guard changes setsockopt only.
        inet::SocketCalls outer = inet::socketCalls();
        outer.setsockopt = &refusingSetsockopt;
        inet::ScopedSocketCalls const first(outer);
        {
            // Copied while the outer guard is in force, so this table already carries
            // refusingSetsockopt and changes dup on top of it.
            inet::SocketCalls inner = inet::socketCalls();
            inner.dup = &exhaustedDup;
            inet::ScopedSocketCalls const second(inner);
            EXPECT_EQ(inet::socketCalls().setsockopt, &refusingSetsockopt) << "the inner table keeps the outer's";
            EXPECT_EQ(inet::socketCalls().dup, &exhaustedDup);
            // saved() is the table the guard found when built, here the outer one, whose dup is
            // still the system's.
            EXPECT_EQ(second.saved().dup, &::dup);
        }
        // Destroying the inner guard puts back exactly the outer table, not the system table.
        EXPECT_EQ(inet::socketCalls().dup, &::dup);
        EXPECT_EQ(inet::socketCalls().setsockopt, &refusingSetsockopt);
    }
    // Once both guards are gone, every entry is the system's again.
    EXPECT_TRUE(isSystemTable());
}

TEST(SocketCalls, setUpCallsGoThroughTheTable) {
    Fd const u = udpOnLoopback();
    inet::SocketCalls t = inet::socketCalls();
    t.setsockopt = &refusingSetsockopt;
    t.dup = &exhaustedDup;
    setupCalls = 0;
    {
        inet::ScopedSocketCalls const guard(t);
        // setSendBuffer and setMulticastLoop both go through setsockopt, so each bumps setupCalls.
        // They return the errno (EPERM) rather than -1.
        EXPECT_EQ(inet::setSendBuffer(u.get(), 4096), EPERM);
        EXPECT_EQ(inet::setMulticastLoop(u.get(), true), EPERM);
        int copy = 0;
        // On failure duplicate reports EMFILE and sets the output descriptor to -1, overwriting
        // the 0 it held.
        EXPECT_EQ(inet::duplicate(u.get(), copy), EMFILE);
        EXPECT_EQ(copy, -1);
    }
    // Three calls: two setsockopt and one dup.
    EXPECT_EQ(setupCalls, 3);
    // After the guard, the real setsockopt accepts the same request and returns 0.
    EXPECT_EQ(inet::setSendBuffer(u.get(), 4096), 0);
}

// A session names its peer through the table too, so that a test's stand-in for a connection has a name.
TEST(SocketCalls, thePeersNameIsAskedOfTheTable) {
    Fd const u = udpOnLoopback();
    inet::SocketCalls t = inet::socketCalls();
    t.getpeername = &namedPeer;
    inet::ScopedSocketCalls const guard(t);
    // The UDP socket is not connected, so the address and port can only come from namedPeer
    // through the table. The port comes back in host order.
    auto const [ip, port] = inet::getPeerIpPort(u.get());
    EXPECT_EQ(ip, "198.18.0.7");
    EXPECT_EQ(port, 4000);
}

// EAGAIN and an error leave nothing on the wire and keep their errno; a dropped datagram is reported sent
// and never arrives; the first datagram that gets through is the first one read.
TEST(SocketCalls, faultsReachSendToAndLeaveOtherSocketsAlone) {
    Fd const rx = udpOnLoopback();
    Fd const tx = udpOnLoopback();
    Fd const other = udpOnLoopback();
    sockaddr_in const to = addressOf(rx.get());
    {
        // Installs the fault table for its lifetime and applies faults and counts only to tx.
        SocketFaults faults(tx.get());
        // The three faults are used in order, one per sendTo on tx.
        faults.add(IoCall::kSendto, Fault::wouldBlock());
        faults.add(IoCall::kSendto, Fault::error(ENOBUFS));
        faults.add(IoCall::kSendto, Fault::drop());

        // errno is cleared first, so the check below shows that the fault itself set EAGAIN.
        errno = 0;
        inet::IoResult const blocked = inet::sendTo(tx.get(), "1", 1, MSG_DONTWAIT, to);
        EXPECT_TRUE(blocked.wouldBlock());
        EXPECT_EQ(blocked.n, -1);
        EXPECT_EQ(errno, EAGAIN);
        inet::IoResult const failed = inet::sendTo(tx.get(), "2", 1, MSG_DONTWAIT, to);
        EXPECT_EQ(failed.err, ENOBUFS);
        EXPECT_FALSE(failed.wouldBlock());
        // The drop fault reports the byte as sent while nothing leaves, so "3" never reaches rx.
        EXPECT_EQ(inet::sendTo(tx.get(), "3", 1, MSG_DONTWAIT, to).n, 1);
        // other is not watched, so this goes straight to the real call and is neither faulted nor
        // counted. "x" becomes the first datagram rx receives.
        EXPECT_EQ(inet::sendTo(other.get(), "x", 1, MSG_DONTWAIT, to).n, 1);
        // The script is empty by now, so "4" really goes out.
        EXPECT_EQ(inet::sendTo(tx.get(), "4", 1, MSG_DONTWAIT, to).n, 1);

        // Four calls on tx: the "1", "2", "3" and "4" sends.
        EXPECT_EQ(faults.calls(IoCall::kSendto), 4u) << "the other socket is not counted";
        EXPECT_EQ(faults.faultsLeft(), 0u);
    }
    // Destroying faults restores the table it replaced.
    EXPECT_TRUE(isSystemTable());
    EXPECT_EQ(nextDatagram(rx.get()), "x");
    EXPECT_EQ(nextDatagram(rx.get()), "4");
    // Only "x" and "4" arrived; the faulted "1", "2" and "3" left nothing behind.
    EXPECT_TRUE(nothingQueued(rx.get()));
}

TEST(SocketCalls, sendMmsgTakesFewerOrLosesThem) {
    Fd const rx = udpOnLoopback();
    Fd const tx = udpOnLoopback();
    sockaddr_in to = addressOf(rx.get());
    char payload[3] = {'a', 'b', 'c'};
    iovec vectors[3];
    mmsghdr messages[3] = {};
    // Three one-byte messages "a", "b" and "c", each addressed to rx with its own iovec.
    for (int i = 0; i < 3; ++i) {
        vectors[i] = iovec{&payload[i], 1};
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof(to);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    SocketFaults faults(tx.get());
    // cut(1) lets only the first message through to the system. The drop then reports every
    // message it is given as sent.
    faults.add(IoCall::kSendmmsg, Fault::cut(1));
    faults.add(IoCall::kSendmmsg, Fault::drop());
    // Of three messages only "a" goes out, and the call returns 1.
    EXPECT_EQ(inet::sendMmsg(tx.get(), messages, 3, MSG_DONTWAIT).n, 1);
    // The drop returns the count given (2) without sending "b" or "c".
    EXPECT_EQ(inet::sendMmsg(tx.get(), &messages[1], 2, MSG_DONTWAIT).n, 2);
    // The drop fills each msg_len from its iovec total, here one byte.
    EXPECT_EQ(messages[2].msg_len, 1u);
    // The script is empty, so "c" really goes out.
    EXPECT_EQ(inet::sendMmsg(tx.get(), &messages[2], 1, MSG_DONTWAIT).n, 1);
    EXPECT_EQ(nextDatagram(rx.get()), "a");
    EXPECT_EQ(nextDatagram(rx.get()), "c");
    EXPECT_TRUE(nothingQueued(rx.get()));
}

TEST(SocketCalls, receivesLoseADatagramOrReadLess) {
    Fd const rx = udpOnLoopback();
    Fd const tx = udpOnLoopback();
    sockaddr_in const to = addressOf(rx.get());
    for (char const* d : {"first", "second", "third"}) {
        ASSERT_EQ(inet::sendTo(tx.get(), d, std::strlen(d), MSG_DONTWAIT, to).n, static_cast<ssize_t>(std::strlen(d)));
    }
    // Waits until data is queued, so the would-block fault below is the injected one and not an
    // empty queue.
    ASSERT_TRUE(waitFor(rx.get(), POLLIN));
    SocketFaults faults(rx.get());
    faults.add(IoCall::kRecvfrom, Fault::wouldBlock());
    faults.add(IoCall::kRecvfrom, Fault::drop());
    faults.add(IoCall::kRecvfrom, Fault::cut(2));
    char buf[64];
    sockaddr_in from{};
    // The would-block fault returns EAGAIN without reading, so all three datagrams stay queued.
    EXPECT_TRUE(inet::recvFrom(rx.get(), buf, sizeof(buf), MSG_DONTWAIT, &from).wouldBlock());
    // The drop reads and discards "first", then the real call reads "second" and its sender's
    // address.
    inet::IoResult r = inet::recvFrom(rx.get(), buf, sizeof(buf), MSG_DONTWAIT, &from);
    ASSERT_EQ(r.n, 6);
    EXPECT_EQ(std::string(buf, 6), "second");
    EXPECT_EQ(from.sin_port, addressOf(tx.get()).sin_port);
    // cut(2) limits the buffer to 2 bytes. A UDP read shorter than the datagram keeps "th" and
    // discards the rest of "third".
    r = inet::recvFrom(rx.get(), buf, sizeof(buf), MSG_DONTWAIT, nullptr);
    ASSERT_EQ(r.n, 2);
    EXPECT_EQ(std::string(buf, 2), "th");
    EXPECT_TRUE(inet::recvFrom(rx.get(), buf, sizeof(buf), MSG_DONTWAIT, nullptr).wouldBlock());
}

TEST(SocketCalls, batchReceivesLoseADatagramReadLessAndReportWholeLengthsWithTrunc) {
    Fd const rx = udpOnLoopback();
    Fd const tx = udpOnLoopback();
    sockaddr_in const to = addressOf(rx.get());
    for (char const* d : {"first", "second", "third", "fourth", "fifth", "sixth"}) {
        ASSERT_EQ(inet::sendTo(tx.get(), d, std::strlen(d), MSG_DONTWAIT, to).n, static_cast<ssize_t>(std::strlen(d)));
    }
    ASSERT_TRUE(waitFor(rx.get(), POLLIN));
    constexpr unsigned kBatch = 8;
    char bufs[kBatch][64];
    iovec vs[kBatch];
    mmsghdr ms[kBatch];
    // Rebuilds every header with one buffer of bufLen bytes and zeroes msg_len and flags left by
    // the previous call.
    auto const reset = [&](std::size_t bufLen) {
        for (unsigned i = 0; i < kBatch; ++i) {
            vs[i] = iovec{bufs[i], bufLen};
            ms[i] = mmsghdr{};
            ms[i].msg_hdr.msg_iov = &vs[i];
            ms[i].msg_hdr.msg_iovlen = 1;
        }
    };
    // Caps msg_len at 64 because with MSG_TRUNC it can be the datagram's full length, larger than
    // its buffer.
    auto const text = [&](unsigned i) { return std::string(bufs[i], std::min<std::size_t>(ms[i].msg_len, 64)); };
    {
        SocketFaults faults(rx.get());
        faults.add(IoCall::kRecvmmsg, Fault::wouldBlock());
        faults.add(IoCall::kRecvmmsg, Fault::drop());
        faults.add(IoCall::kRecvmmsg, Fault::cut(2));
        reset(sizeof bufs[0]);
        // Nothing is read; all six datagrams stay queued.
        EXPECT_TRUE(inet::recvMmsg(rx.get(), ms, kBatch, MSG_DONTWAIT).wouldBlock());
        // The drop discards "first" through recvfrom, then the real batch read of at most 2 takes
        // "second" and "third".
        inet::IoResult r = inet::recvMmsg(rx.get(), ms, 2, MSG_DONTWAIT);
        ASSERT_EQ(r.n, 2) << "the drop took the first datagram only";
        EXPECT_EQ(text(0), "second");
        EXPECT_EQ(text(1), "third");
        reset(sizeof bufs[0]);
        // cut(2) shortens each message's first buffer to 2 bytes, so "fourth" and "fifth" arrive
        // as "fo" and "fi".
        r = inet::recvMmsg(rx.get(), ms, 2, MSG_DONTWAIT);
        ASSERT_EQ(r.n, 2);
        EXPECT_EQ(text(0), "fo");
        EXPECT_EQ(text(1), "fi");
        // Three recvmmsg calls are counted. The drop's own read goes to the saved recvfrom and is
        // not counted.
        EXPECT_EQ(faults.calls(IoCall::kRecvmmsg), 3u);
    }
    reset(3); // the system's own call: a datagram longer than its buffer says how long it was
    // With MSG_TRUNC, msg_len is the datagram's real length: "sixth" is 5 bytes, though only 3 fit
    // in the buffer.
    inet::IoResult const r = inet::recvMmsg(rx.get(), ms, kBatch, MSG_DONTWAIT | MSG_TRUNC);
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(ms[0].msg_len, 5u);
    EXPECT_NE(ms[0].msg_hdr.msg_flags & MSG_TRUNC, 0);
    EXPECT_EQ(std::string(bufs[0], 3), "six");
    // All six datagrams are consumed.
    EXPECT_TRUE(inet::recvMmsg(rx.get(), ms, kBatch, MSG_DONTWAIT).wouldBlock());
}

TEST(SocketCalls, streamCallsWriteShortAndFail) {
    korvu::test::inet::TcpPair const p = tcpPair();
    SocketFaults faults(p.client.get());
    // The short write lets through only the first 3 bytes of sendmsg. The next send then fails
    // with EPIPE.
    faults.add(IoCall::kSendmsg, Fault::cut(3));
    faults.add(IoCall::kSend, Fault::error(EPIPE));
    char text[] = "abcdef";
    iovec v{text, 6};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    // sendMsg returns 3 of 6 bytes: "abc" went out and "def" did not.
    EXPECT_EQ(inet::sendMsg(p.client.get(), m, MSG_DONTWAIT | MSG_NOSIGNAL).n, 3);
    // The error fault sends nothing, so "zz" never reaches the server.
    EXPECT_EQ(inet::sendBytes(p.client.get(), "zz", 2, MSG_NOSIGNAL).err, EPIPE);
    EXPECT_EQ(faults.calls(IoCall::kSendmsg), 1u);

    // From here on, faults and counts apply only to the server end. The client's sendmsg queue is
    // already empty.
    faults.watch(p.server.get());
    faults.add(IoCall::kRecv, Fault::wouldBlock());
    ASSERT_TRUE(waitFor(p.server.get(), POLLIN));
    char buf[16];
    // The injected EAGAIN, although "abc" is already readable.
    EXPECT_TRUE(inet::recvBytes(p.server.get(), buf, sizeof(buf), MSG_DONTWAIT).wouldBlock());
    // Reads only the bytes of the short write, with no "def" and no "zz".
    inet::IoResult const r = inet::recvBytes(p.server.get(), buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_EQ(r.n, 3) << "only the short write's bytes were sent";
    EXPECT_EQ(std::string(buf, 3), "abc");
}

// An engine thread started after the replacement sees it; faults scripted while it runs reach it.
TEST(SocketCalls, aThreadStartedAfterTheGuardUsesIt) {
    Fd const rx = udpOnLoopback();
    Fd const tx = udpOnLoopback();
    sockaddr_in const to = addressOf(rx.get());
    SocketFaults faults(tx.get());
    std::atomic<bool> seen{false};
    std::thread sender([&] {
        // The bounded loop ends the thread even if the fault never arrives, so join cannot hang
        // forever.
        for (int i = 0; i < 10'000'000; ++i) {
            // Results other than EHOSTDOWN are ignored; the loop just keeps sending until the
            // scripted fault appears.
            if (inet::sendTo(tx.get(), "t", 1, MSG_DONTWAIT, to).err == EHOSTDOWN) {
                seen.store(true, std::memory_order_relaxed); // read after join
                return;
            }
        }
    });
    // Waits until the thread has gone through the fault table at least once, which shows it uses
    // the replacement before the fault is scripted.
    EXPECT_TRUE(korvu::test::waitFor([&] { return faults.calls(IoCall::kSendto) > 0; }));
    // Added while the thread runs; SocketFaults' lock orders it against the thread's calls.
    faults.add(IoCall::kSendto, Fault::error(EHOSTDOWN));
    sender.join();
    EXPECT_TRUE(seen.load(std::memory_order_relaxed));
    // The thread used up the one fault it was given.
    EXPECT_EQ(faults.faultsLeft(), 0u);
}

TEST(SocketCalls, aPlainReplacementNeedsNoHelper) {
    Fd const tx = udpOnLoopback();
    inet::SocketCalls t = inet::socketCalls();
    t.send = &blockedSend;
    inet::ScopedSocketCalls const guard(t);
    // sendBytes goes through the table's send entry, so blockedSend's EAGAIN reaches the caller.
    inet::IoResult const r = inet::sendBytes(tx.get(), "x", 1, MSG_DONTWAIT);
    EXPECT_TRUE(r.wouldBlock());
    // The result holds the errno as well as reporting would-block.
    EXPECT_EQ(r.err, EAGAIN);
}
