/*
 * Exercises the multicast receive transport with real loopback multicast traffic. A plain bound
 * sender socket, or the multicast send transport itself, sends datagrams to one group port. Each
 * test drives the receiver's runOnce with a Walk functor that copies every offer together with its
 * source address. A pass usually polls the epoll task before runOnce; one test leaves the poll out
 * to show that runOnce reads on its own. Option and socket fault injectors make bind, setsockopt
 * and recvfrom fail so the thrown texts, the closed descriptor and the receivesNoMore flag can be
 * checked.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/rmcast/McRecvTransport.hpp"
#include "korvu/app/rmcast/McSendTransport.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/Socket.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/rmcast/RmcastTestSupport.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"
#include "tests/comm/inet/InetTestSupport.hpp"
#include "tests/comm/inet/OptionFaults.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

using korvu::app::rmcast::McRecvTransport;
using korvu::test::rmcast::Bytes;
using korvu::test::rmcast::CoreStub;
using korvu::test::rmcast::Record;
using korvu::test::rmcast::sectionConfig;

namespace {

constexpr char kGroup[] = "232.43.211.236";

// One offer copied out of the receiver: the bytes handed to the walk and the address they came
// from.
struct Offered {
    Bytes bytes;
    sockaddr_in from;
};

/// Takes what it is offered; `stopAt` bytes into the first offer it holds the rest.
struct Walk {
    std::vector<Offered>* seen;
    // All bits set means no stop. Any smaller value applies once, to the first offer longer than
    // it, and then goes back to no stop.
    std::size_t stopAt = ~std::size_t(0);
    // Records every offer, including a remainder offered after a stop, and returns how many bytes
    // it consumed. Returning less than length leaves the rest held by the receiver, as the
    // split-datagram test checks.
    std::size_t operator()(std::uint8_t const* bytes, std::size_t length, sockaddr_in const& from) {
        seen->push_back(Offered{Bytes(bytes, bytes + length), from});
        // Example: with stopAt 5 and a 20-byte offer, this returns 5, and 15 bytes stay held.
        if (stopAt < length) {
            std::size_t const done = stopAt;
            stopAt = ~std::size_t(0);
            return done;
        }
        return length;
    }
};

/// A plain multicast sender on 127.0.0.1, bound so that its source is known.
class GroupSender {
public:
    // Sends multicast out of the loopback interface with loop on, then binds to port 0 and reads
    // back the port the kernel chose. Tests compare that address and port with the source of each
    // datagram they receive.
    explicit GroupSender(std::uint16_t port) : port_(port) {
        EXPECT_EQ(korvu::comm::inet::openUdp(*fd_.out()), 0);
        in_addr lo{};
        lo.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(korvu::comm::inet::setMulticastIf(fd_.get(), lo), 0);
        EXPECT_EQ(korvu::comm::inet::setMulticastLoop(fd_.get(), true), 0);
        EXPECT_EQ(korvu::comm::inet::bindTo(fd_.get(), lo, 0), 0);
        EXPECT_EQ(korvu::comm::inet::localName(fd_.get(), source_), 0);
    }
    void send(Bytes const& b) {
        in_addr g{};
        g.s_addr = inet_addr(kGroup);
        sockaddr_in const to = korvu::comm::inet::ipv4SockAddr(g, port_);
        // A fatal failure here returns from send alone, not from the calling test, which then
        // waits until its own limit.
        ASSERT_EQ(sendto(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to)),
                  static_cast<ssize_t>(b.size()));
    }
    sockaddr_in const& source() const { return source_; }

private:
    korvu::test::inet::Fd fd_;
    std::uint16_t port_;
    sockaddr_in source_{};
};

class McRecv : public ::testing::Test {
protected:
    // Prepares the shared epoll task once for all tests of the suite; passes then poll its
    // singleton instance.
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }
    void SetUp() override {
        // When loopback multicast cannot be enabled, every test is skipped rather than failed.
        if (!korvu::test::udpcast::enableLoopbackMulticast()) {
            GTEST_SKIP() << "needs a private network namespace (run through ctest)";
        }
    }

    // Builds the key text of a section. Port 24413 with more set to the mtu key gives the port
    // key, a comma, then that key.
    static std::string keys(std::uint16_t port, std::string const& more = "") {
        return "\"mcastPort\": " + std::to_string(port) + (more.empty() ? "" : ", " + more);
    }

    /// Passes until `n` offers were seen; false when they did not come in time.
    static bool passUntil(McRecvTransport& rx, Walk& walk, std::size_t n) {
        // Each round polls epoll first, so readiness is marked, then runs one receive pass. It
        // stops as soon as the walk holds n offers.
        return korvu::test::waitFor(
            [&] {
                korvu::app::utils::EpollTask::instance()->poll();
                rx.runOnce(walk);
                return walk.seen->size() >= n;
            },
            20);
    }
};

} // namespace

// Three datagrams of 3, 200 and 1 bytes must arrive as three separate offers, in send order. Each
// must carry the sender's bound address and port.
TEST_F(McRecv, readsEachDatagramWithItsSource) {
    McRecvTransport rx(sectionConfig("rx", keys(24411)));
    GroupSender tx(24411);
    std::vector<Bytes> const datagrams{Bytes{1, 2, 3}, Bytes(200, 7), Bytes{9}};
    for (Bytes const& d : datagrams) {
        tx.send(d);
    }
    std::vector<Offered> seen;
    Walk walk{&seen};
    ASSERT_TRUE(passUntil(rx, walk, 3));
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].bytes, datagrams[i]) << i;
        EXPECT_EQ(seen[i].from.sin_addr.s_addr, tx.source().sin_addr.s_addr) << i;
        EXPECT_EQ(seen[i].from.sin_port, tx.source().sin_port) << i;
    }
}

// The engine polls only now and then while it waits for nothing else: each pass still reads the socket.
TEST_F(McRecv, readsADatagramThatNoPollHasReported) {
    McRecvTransport rx(sectionConfig("rx", keys(24418)));
    GroupSender tx(24418);
    tx.send(Bytes{4, 5, 6});
    std::vector<Offered> seen;
    Walk walk{&seen};
    ASSERT_TRUE(korvu::test::waitFor(
        [&] {
            rx.runOnce(walk);
            return !seen.empty();
        },
        20))
        << "the datagram was read only after a poll";
    EXPECT_EQ(seen[0].bytes, (Bytes{4, 5, 6}));
}

// With stopAt 5, 5 of the 20-byte datagram's bytes are taken and the pass ends with 15 held. Later
// passes offer those 15 first, under the original source, then the 10-byte datagram.
TEST_F(McRecv, aWalkThatStopsInsideADatagramGetsTheRestFirstAtTheNextPass) {
    McRecvTransport rx(sectionConfig("rx", keys(24412)));
    GroupSender tx(24412);
    tx.send(Bytes(20, 1));
    tx.send(Bytes(10, 2));
    std::vector<Offered> seen;
    Walk walk{&seen, 5};
    ASSERT_TRUE(passUntil(rx, walk, 1));
    ASSERT_EQ(seen.size(), 1u) << "the pass ends where the walk stopped";
    EXPECT_EQ(rx.heldBytes(), 15u);
    ASSERT_TRUE(passUntil(rx, walk, 3));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].bytes, Bytes(15, 1)) << "the rest of the first datagram";
    EXPECT_EQ(seen[1].from.sin_port, tx.source().sin_port);
    EXPECT_EQ(seen[2].bytes, Bytes(10, 2));
    EXPECT_EQ(rx.heldBytes(), 0u);
}

// An mtu of 300 less 28 leaves a 272-byte read, so a 400-byte datagram arrives cut to its first
// 272 bytes.
TEST_F(McRecv, aDatagramIsReadIntoMtuLess28Bytes) {
    McRecvTransport rx(sectionConfig("rx", keys(24413, "\"mtu\": 300")));
    GroupSender tx(24413);
    tx.send(Bytes(400, 3));
    std::vector<Offered> seen;
    Walk walk{&seen};
    ASSERT_TRUE(passUntil(rx, walk, 1));
    EXPECT_EQ(seen[0].bytes, Bytes(272, 3));
}

// Bound to the group and its port, with address reuse: two receivers of one host share the port, each hears all.
TEST_F(McRecv, boundToTheGroupAndSharedByReceiversOfOneHost) {
    McRecvTransport a(sectionConfig("rx", keys(24414)));
    McRecvTransport b(sectionConfig("rx", keys(24414)));
    sockaddr_in bound{};
    // Two receivers on one port must both construct. The bound name shows the socket sits on the
    // group address rather than the wildcard.
    ASSERT_EQ(korvu::comm::inet::localName(a.socket().fd, bound), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, inet_addr(kGroup));
    EXPECT_EQ(ntohs(bound.sin_port), 24414);
    GroupSender tx(24414);
    tx.send(Bytes{4, 5});
    std::vector<Offered> seenA, seenB;
    Walk walkA{&seenA}, walkB{&seenB};
    ASSERT_TRUE(passUntil(a, walkA, 1));
    ASSERT_TRUE(passUntil(b, walkB, 1));
    EXPECT_EQ(seenA[0].bytes, (Bytes{4, 5}));
    EXPECT_EQ(seenB[0].bytes, (Bytes{4, 5}));
}

// Each case makes bind or one option fail. The case then expects either a runtime_error whose text
// trailedText matches against the case's text and file, or, for the reuse and receive-buffer
// options, no exception at all.
TEST_F(McRecv, constructionThrowsItsTexts) {
    struct Case {
        int level, name;  // setsockopt refused, or -1, 0 for bind
        char const* text; // empty: only logged
        char const* file;
    };
    char const* const here = "korvu/app/rmcast/McRecvTransport.hpp";
    for (Case const& c :
         {Case{-1, 0, "failed to bind 232.43.211.236:24415", here},
          Case{IPPROTO_IP, IP_ADD_MEMBERSHIP, "failed to join 232.43.211.236:24415", here},
          Case{IPPROTO_IP, IP_MULTICAST_IF, "failed to set ifaceAddr 127.0.0.1", "korvu/app/rmcast/McSocket.hpp"},
          Case{SOL_SOCKET, SO_REUSEADDR, "", ""}, Case{SOL_SOCKET, SO_RCVBUF, "", ""}}) {
        korvu::test::inet::OptionFaults faults;
        if (c.level < 0) {
            // The bind case fails with EADDRINUSE; every option case fails with EINVAL.
            faults.failBind(EADDRINUSE);
        } else {
            faults.failOption(c.level, c.name, EINVAL);
        }
        std::string const k = keys(24415, "\"udpRecvBufferBytes\": 65536");
        if (*c.text == '\0') {
            // These refusals are only logged, so construction must succeed; c.name tells the
            // failing case apart.
            EXPECT_NO_THROW(McRecvTransport(sectionConfig("rx", k))) << c.name;
            continue;
        }
        try {
            McRecvTransport rx(sectionConfig("rx", k));
            // Reached only when construction did not throw.
            ADD_FAILURE() << c.text;
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(korvu::test::rmcast::trailedText(e.what(), c.text, c.file)) << e.what();
        }
    }
}

TEST_F(McRecv, aReceiveErrorOtherThanNoDataClosesTheSocket) {
    McRecvTransport rx(sectionConfig("rx", keys(24416)));
    std::vector<Offered> seen;
    Walk walk{&seen};
    korvu::app::utils::EpollTask::instance()->poll();
    rx.runOnce(walk); // no datagram: EAGAIN, quietly
    EXPECT_FALSE(rx.receivesNoMore());
    EXPECT_GE(rx.socket().fd, 0);

    // Injects ENOMEM into the next recvfrom on this descriptor. That is an error other than no
    // data, so the pass must give the socket up.
    korvu::test::inet::SocketFaults faults(rx.socket().fd);
    faults.add(korvu::test::inet::IoCall::kRecvfrom, korvu::test::inet::Fault::error(ENOMEM));
    rx.socket().pending.store(1, std::memory_order_release); // a poll's mark
    rx.runOnce(walk);
    EXPECT_TRUE(rx.receivesNoMore());
    EXPECT_EQ(rx.socket().fd, -1);
    EXPECT_TRUE(seen.empty());
}

// The multicast sender's datagrams through the system, with multicast loopback: records whole, a train's segments
// with their pieces from the attachment, the heartbeat naming the number after the last record.
TEST_F(McRecv, theMulticastSendersDatagramsArriveByteForByte) {
    // Sender and receiver share port 24417; the sender's loopback key lets its datagrams reach a
    // receiver on this host.
    McRecvTransport rx(sectionConfig("rx", keys(24417)));
    // Arguments in Rig's order: maximum message size 100, power 8, send batch 60.
    CoreStub core(100, 8, 60);
    korvu::app::rmcast::McSendTransport<CoreStub> tx(sectionConfig("tx", keys(24417, "\"loopback\": true")), 100, core);
    // Each byte is i times 7 cut to eight bits, so a piece that is lost or misplaced changes the
    // joined result.
    Bytes attachment(1500);
    for (std::size_t i = 0; i < attachment.size(); ++i) {
        attachment[i] = static_cast<std::uint8_t>(i * 7);
    }
    korvu::app::hasMemoryAttachment message{};
    message.attachment = attachment.data();
    message.len = attachment.size();
    core.queue("abc", 1001, Bytes{1, 2, 3});
    // The train is cut into pieces of at most 951 bytes, so the 1500-byte attachment gives
    // segments of 951 and 549.
    core.queueTrain("abc", 1002, message, sizeof(message), 951);
    // The first run sends records, which clears the heartbeat's due flag. The flag is set again so
    // the second run sends the heartbeat on its own.
    core.seqAlertDue = true;
    korvu::app::utils::EpollTask::instance()->poll();
    tx.runOnce();
    core.seqAlertDue = true;
    tx.runOnce();

    std::vector<Offered> seen;
    Walk walk{&seen};
    ASSERT_TRUE(passUntil(rx, walk, 3));
    std::vector<Record::View> records;
    for (Offered const& o : seen) {
        // cutAll splits one datagram into its records. Appending them across datagrams in arrival
        // order gives the six records in sending order.
        std::vector<Record::View> const rs = korvu::test::rmcast::cutAll(o.bytes);
        records.insert(records.end(), rs.begin(), rs.end());
    }
    ASSERT_EQ(records.size(), 6u) << "the record, the train of 4, the heartbeat";
    EXPECT_EQ(Bytes(records[0].body(), records[0].body() + records[0].bodyLength()), (Bytes{1, 2, 3}));
    Bytes joined;
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(records[i].tag(), Record::kSegmentTag);
        joined.insert(joined.end(), records[i].body(), records[i].body() + records[i].bodyLength());
    }
    EXPECT_EQ(joined, attachment);
    EXPECT_EQ(records[4].tag(), 1002);
    std::uint64_t next = 0;
    ASSERT_TRUE(korvu::app::rmcast::SeqAlert::read(records[5], next));
    // The record, the train start, two segments and the message take numbers 0 to 4, so the
    // heartbeat names 5.
    EXPECT_EQ(next, 5u);
    // The source shows that the sender's datagrams left through the loopback interface.
    EXPECT_EQ(seen.back().from.sin_addr.s_addr, inet_addr("127.0.0.1"));
}
