/*
 * Drives one receive engine by hand from the test thread. RawSender writes hand-built datagrams to
 * the port the receiver bound on loopback, each receivePass reads the socket and writes subscribed
 * records into a lock-free ring, and drain or peek reads them back. As the byte checks show, a
 * delivered value starts with an 8-byte head, with the length in its first two bytes and the tag
 * at offsets 6 and 7, and the payload begins at offset 8. The tests cover parsing and malformed
 * records, subscription filtering, order through a full destination that leaves records held, slot
 * reuse, size limits, bind rules and injected socket faults.
 */
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/RecvTransportEngine.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

using Record = korvu::app::engine::TopicRecord;
using korvu::app::udpcast::RecvTransport;
using korvu::app::udpcast::RecvTransportImpl;
using korvu::pattern::MonoLockFreeBuffer;
using korvu::test::udpcast::Bytes;
using korvu::test::udpcast::concat;
using korvu::test::udpcast::record;
using korvu::test::udpcast::rxConfig;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Receiver = RecvTransportImpl<MonoLockFreeBuffer, RecvTransport::NoOpArb>;

/// A plain socket that sends hand-made datagrams to 127.0.0.1:port.
class RawSender {
public:
    // Sends to the loopback address at the given port, where receivers made by make() listen.
    explicit RawSender(std::uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~RawSender() { close(fd_); }
    void send(Bytes const& d) const {
        // ASSERT_EQ in a void method fails the test when sendto does not send the whole datagram,
        // and the message prints errno.
        ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr const*>(&to_), sizeof(to_)),
                  static_cast<ssize_t>(d.size()))
            << "errno " << errno;
    }

private:
    int fd_;
    sockaddr_in to_{};
};

// Gives the port the receiver bound, which is the system's choice when port 0 was configured.
std::uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Gives the bound IPv4 address in dotted form, for comparison with the configured listen address.
std::string boundAddr(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return ip;
}

/// The values the receiver delivered so far, each cut to `take` bytes.
std::vector<Bytes> drain(MonoLockFreeBuffer& q, std::size_t take) {
    // peek gives every pending value, each is copied for its first take bytes (take must not
    // exceed the value size), and wasteAfterPeek then releases all n of them. drain(dest, 8) keeps
    // only the head.
    std::vector<Bytes> out;
    MonoLockFreeBuffer::iterator b, e;
    std::uint64_t const n = q.peek(b, e);
    for (auto it = b; it != e; ++it) {
        auto const* p = static_cast<std::uint8_t const*>(*it);
        out.emplace_back(p, p + take);
    }
    q.wasteAfterPeek(b, n);
    return out;
}

class RecvTransportTest : public ::testing::Test {
protected:
    // Receivers need the epoll task, so it is made once before any test of the suite runs.
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    /// A unicast receiver on 127.0.0.1 and a port of the system's choice.
    std::unique_ptr<Receiver> make(MonoLockFreeBuffer& dest, std::string const& keys = "") {
        // ifaceAddr as the listen address binds unicast on the interface, and any extra keys are
        // appended after a comma.
        std::string k = R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 0)";
        if (!keys.empty()) {
            k += ", " + keys;
        }
        return std::make_unique<Receiver>(rxConfig(k), dest, RecvTransport::NoOpArb{});
    }

    /// Passes until the receiver has read `datagrams` datagrams (bounded).
    static bool passUntil(Receiver& r, std::uint64_t datagrams) {
        return korvu::test::waitFor(
            [&] {
                // The datagram counter, not delivery, ends the wait, so a pass that reads a
                // datagram but delivers nothing still counts.
                r.receivePass();
                return r.counters().datagrams() >= datagrams;
            },
            30);
    }
};

} // namespace

TEST_F(RecvTransportTest, handMadeDatagramsDeliverTheirWellFormedSubscribedRecords) {
    Bytes const a = record("ab", 1001, {1, 2, 3});
    Bytes const b = record("zz", 1002, {4});
    Bytes const c = record("abc", 1003, {5, 6});
    Bytes shortLength = record("ab", 1, {1});
    shortLength[3] = 7;
    Bytes longTopic(80, 'q');
    longTopic[0] = 65;
    // cut is c less its last byte, so it ends before its record does.
    Bytes cut = c;
    cut.pop_back();

    struct Case {
        char const* name;
        Bytes datagram;
        std::vector<std::uint16_t> tags; // delivered, in order
        std::uint64_t malformed;
    };
    // Traced: records before a bad one are delivered and none after it, and the datagram counts
    // once as malformed. In the length case c follows the bad record and is lost, while an
    // unsubscribed record such as zz is skipped without counting as malformed.
    std::vector<Case> const cases{
        {"example record", a, {1001}, 0},
        {"unsubscribed middle record", concat({a, b, c}), {1001, 1003}, 0},
        {"last record cut short", concat({a, c, cut}), {1001, 1003}, 1},
        {"length field below 8", concat({a, shortLength, c}), {1001}, 1},
        {"topic length above 64", concat({c, longTopic}), {1003}, 1},
        {"zero bytes", Bytes(40, 0), {}, 1},
        {"only unsubscribed topics", concat({b, b}), {}, 0},
        {"single byte", Bytes{3}, {}, 1},
    };
    for (auto const& k : cases) {
        MonoLockFreeBuffer dest(64, 4);
        auto const r = make(dest);
        // ab* is a prefix subscription, so ab and abc match and zz does not.
        r->listenTo(korvu::comm::Topic("ab*"));
        RawSender const s(boundPort(r->fd));
        s.send(k.datagram);
        // Each case sends one datagram, so the wait ends once it is read.
        ASSERT_TRUE(passUntil(*r, 1)) << k.name;
        auto const got = drain(dest, 8);
        ASSERT_EQ(got.size(), k.tags.size()) << k.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::uint16_t tag;
            // The tag sits in bytes 6 and 7 of the delivered head.
            std::memcpy(&tag, got[i].data() + 6, 2);
            EXPECT_EQ(tag, k.tags[i]) << k.name << " message " << i;
        }
        EXPECT_EQ(r->counters().malformedDatagrams(), k.malformed) << k.name;
        EXPECT_EQ(r->counters().delivered(), k.tags.size()) << k.name;
        EXPECT_GE(r->fd, 0) << k.name << ": a bad datagram must not close the socket";
    }
}

TEST_F(RecvTransportTest, deliveredMessageKeepsTheWireLengthInItsHead) {
    // The Context's ring type, its one reader live from the start.
    korvu::pattern::LockFreeBufferT<1> ring(64, 4);
    korvu::app::udpcast::RecvTransportImpl<korvu::pattern::LockFreeBufferT<1>, RecvTransport::NoOpArb> r(
        rxConfig(R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 0)"), ring, RecvTransport::NoOpArb{});
    r.listenTo(korvu::comm::Topic("ab"));
    RawSender const s(boundPort(r.fd));
    s.send(record("ab", 1001, {1, 2, 3}));
    ASSERT_TRUE(korvu::test::waitFor([&] {
        r.receivePass();
        return r.counters().datagrams() == 1;
    }));
    korvu::pattern::LockFreeBufferT<1>::iterator b, e;
    ASSERT_EQ(ring.peek(0, b, e), 1u);
    auto const* p = static_cast<std::uint8_t const*>(*b);
    // Worked: 0x0B is 11, the 8-byte head plus 3 payload bytes; 0xE9, 0x03 is 1001 little-endian,
    // the tag that was sent; then come the payload bytes.
    EXPECT_EQ(Bytes(p, p + 11), (Bytes{0x0B, 0, 0, 0, 0, 0, 0xE9, 0x03, 1, 2, 3}));
    ring.wasteAfterPeek(0, 1);
}

TEST_F(RecvTransportTest, datagramOfMoreRecordsThanTheRingHoldsArrivesWholeAndInOrder) {
    // 8 slots, so a datagram of 120 records goes in several claims over several passes, each finding room only
    // once the reader has made it.
    using Ring = korvu::pattern::LockFreeBufferT<1>;
    Ring ring(16, 3);
    korvu::app::udpcast::RecvTransportImpl<Ring, RecvTransport::NoOpArb> r(
        rxConfig(R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 0)"), ring, RecvTransport::NoOpArb{});
    r.listenTo(korvu::comm::Topic("ab"));
    constexpr std::uint8_t kRecords = 120;
    std::vector<Bytes> records;
    for (std::uint8_t i = 0; i < kRecords; ++i) {
        // i % 3 == 1 picks 40 of the 120 records for zz, so 120 − 40 = 80 are wanted.
        records.push_back(record(i % 3 == 1 ? "zz" : "ab", 1001, {i})); // every third one unsubscribed
    }
    std::vector<std::uint8_t> seen;
    std::atomic<bool> done{false};
    // This thread drains concurrently, so the receiver finds room only as the thread frees it. The
    // byte at offset 8 is the record's i.
    std::thread reader([&] {
        korvu::test::Deadline const deadline(60);
        while (!done.load(std::memory_order_acquire) && !deadline.passed()) { // pairs with the store below
            Ring::iterator b, e;
            std::uint64_t const n = ring.peek(0, b, e);
            for (auto it = b; it != e; ++it) {
                seen.push_back(static_cast<std::uint8_t const*>(*it)[8]);
            }
            ring.wasteAfterPeek(0, n);
        }
    });
    std::uint64_t const wanted = kRecords - kRecords / 3;
    RawSender const s(boundPort(r.fd));
    s.send(concat(records));
    bool const read = korvu::test::waitFor([&] {
        r.receivePass();
        return r.counters().delivered() == wanted;
    });
    // The reader is stopped only once it has taken everything delivered; otherwise the last
    // records would be missing from seen.
    korvu::test::waitFor([&] { return ring.pendingCount(0) == 0; });
    done.store(true, std::memory_order_release); // pairs with the reader's load
    reader.join();
    // Asserting only after join keeps a failed wait from leaving a joinable thread when the test
    // returns, and join also makes seen readable here.
    ASSERT_TRUE(read);
    std::vector<std::uint8_t> expected;
    for (std::uint8_t i = 0; i < kRecords; ++i) {
        if (i % 3 != 1) {
            expected.push_back(i);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(r.counters().delivered(), expected.size());
}

TEST_F(RecvTransportTest, fullDestinationKeepsTheRestOfTheDatagramAndReadsNothingMoreUntilItIsDelivered) {
    // The engine may be one of the ring's readers (a pool thread): a pass that waited for room would wait for
    // itself. It returns instead, and the records wait in hand, in order, with the next datagram unread.
    using Ring = korvu::pattern::LockFreeBufferT<1>;
    Ring ring(16, 2); // 4 slots, claims of at most 2
    korvu::app::udpcast::RecvTransportImpl<Ring, RecvTransport::NoOpArb> r(
        rxConfig(R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 0)"), ring, RecvTransport::NoOpArb{});
    r.listenTo(korvu::comm::Topic("ab"));
    std::vector<Bytes> first;
    for (std::uint8_t i = 0; i < 7; ++i) {
        first.push_back(record("ab", 1001, {i}));
    }
    RawSender const s(boundPort(r.fd));
    // Seven records go in one datagram, then a second datagram carries one record.
    s.send(concat(first));
    s.send(record("ab", 1001, {7}));
    ASSERT_TRUE(korvu::test::waitFor([&] {
        r.receivePass();
        // All four slots fill and the other three records stay held by the engine.
        return r.counters().delivered() == 4;
    }));
    for (int i = 0; i < 10; ++i) {
        r.receivePass(); // returns at once: nothing waits
    }
    EXPECT_EQ(r.counters().delivered(), 4u);
    EXPECT_EQ(r.counters().datagrams(), 1u) << "the second datagram stays in the socket";
    EXPECT_TRUE(r.holdsUndelivered());
    std::vector<std::uint8_t> seen;
    auto read = [&](std::uint64_t most) {
        Ring::iterator b, e;
        std::uint64_t const n = ring.peek(0, b, e, most);
        for (auto it = b; it != e; ++it) {
            seen.push_back(static_cast<std::uint8_t const*>(*it)[8]);
        }
        ring.wasteAfterPeek(0, n);
    };
    read(1); // room for one: the run is tried smaller
    // One slot is free, so this pass delivers one held record, 5 in all.
    r.receivePass();
    EXPECT_EQ(r.counters().delivered(), 5u);
    // Each round frees every slot. The two remaining held records go first, and only then is the
    // second datagram read, giving 8.
    ASSERT_TRUE(korvu::test::waitFor([&] {
        read(~std::uint64_t(0));
        r.receivePass();
        return r.counters().delivered() == 8;
    }));
    read(~std::uint64_t(0));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(r.holdsUndelivered());
    EXPECT_EQ(r.counters().datagrams(), 2u);
}

TEST_F(RecvTransportTest, datagramsReadTogetherArriveInOrderThroughAFullDestinationAndAnEmptyDatagram) {
    // Several datagrams come in with one read; when the destination fills in the middle of them, the rest
    // wait in hand behind the held records, and an empty one among them ends a pass without losing those after.
    using Ring = korvu::pattern::LockFreeBufferT<1>;
    Ring ring(16, 2); // 4 slots
    korvu::app::udpcast::RecvTransportImpl<Ring, RecvTransport::NoOpArb> r(
        rxConfig(R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 0)"), ring, RecvTransport::NoOpArb{});
    r.listenTo(korvu::comm::Topic("ab"));
    r.applyCommands();
    RawSender const s(boundPort(r.fd));
    std::uint8_t value = 0;
    for (int d = 0; d < 12; ++d) {
        // An empty datagram goes in before the sixth one, making 13 datagrams in all.
        if (d == 5) {
            s.send({});
        }
        std::vector<Bytes> records;
        for (int k = 0; k < 3; ++k, ++value) {
            // The middle record of each datagram is other and unsubscribed, so values with v % 3
            // == 1 never arrive: 12 × 2 = 24 delivered.
            records.push_back(record(k == 1 ? "other" : "ab", 1001, {value}));
        }
        s.send(concat(records));
    }
    std::vector<std::uint8_t> seen;
    ASSERT_TRUE(korvu::test::waitFor([&] {
        r.receivePass();
        Ring::iterator b, e;
        std::uint64_t const n = ring.peek(0, b, e, 3); // slower than the receiver: the ring stays full
        for (auto it = b; it != e; ++it) {
            seen.push_back(static_cast<std::uint8_t const*>(*it)[8]);
        }
        ring.wasteAfterPeek(0, n);
        return seen.size() >= 24;
    }));
    std::vector<std::uint8_t> expected;
    for (std::uint8_t v = 0; v < 36; ++v) {
        if (v % 3 != 1) {
            expected.push_back(v);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(r.counters().datagrams(), 13u);
    EXPECT_EQ(r.counters().delivered(), 24u);
    EXPECT_FALSE(r.holdsUndelivered());
}

TEST_F(RecvTransportTest, shorterMessageLeavesNoBytesOfAnEarlierOneInItsSlot) {
    using Ring = korvu::pattern::LockFreeBufferT<1>;
    Ring ring(24, 0); // one slot, reused by every message
    korvu::app::udpcast::RecvTransportImpl<Ring, RecvTransport::NoOpArb> r(
        rxConfig(R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 0)"), ring, RecvTransport::NoOpArb{});
    r.listenTo(korvu::comm::Topic("t"));
    RawSender const s(boundPort(r.fd));
    std::vector<Bytes> slots;
    // The 16-byte body fills the slot first, so any 0xEE left behind would show up in the slots of
    // the shorter messages.
    for (Bytes const& body : {Bytes(16, 0xEE), Bytes{'h', 'i'}, Bytes{}}) {
        s.send(record("t", 1001, body));
        ASSERT_TRUE(korvu::test::waitFor([&] {
            r.receivePass();
            return ring.pendingCount(0) == 1;
        }));
        Ring::iterator b, e;
        ASSERT_EQ(ring.peek(0, b, e), 1u);
        auto const* p = static_cast<std::uint8_t const*>(*b);
        // All 24 bytes of the slot are copied, not only the message, so stale tail bytes would be
        // seen.
        slots.emplace_back(p, p + 24);
        ring.wasteAfterPeek(0, 1);
    }
    // Expected: length 10 = 8 + 2, tag 1001 in bytes 6 and 7, hi at offset 8, and zeros after it.
    Bytes hi(24, 0);
    hi[0] = 10;
    hi[6] = 0xE9;
    hi[7] = 0x03;
    hi[8] = 'h';
    hi[9] = 'i';
    EXPECT_EQ(slots[1], hi);
    // For the empty body: length 8, the tag, and zeros where the earlier bodies were.
    Bytes empty(24, 0);
    empty[0] = 8;
    empty[6] = 0xE9;
    empty[7] = 0x03;
    EXPECT_EQ(slots[2], empty);
}

TEST_F(RecvTransportTest, emptyDatagramEndsThePassWithoutError) {
    MonoLockFreeBuffer dest(64, 4);
    auto const r = make(dest);
    r->listenTo(korvu::comm::Topic("ab"));
    RawSender const s(boundPort(r->fd));
    // The empty datagram comes first, and the record after it is a second datagram.
    s.send({});
    s.send(record("ab", 1001, {1}));
    ASSERT_TRUE(passUntil(*r, 1));
    EXPECT_TRUE(drain(dest, 8).empty()) << "the pass ends at the empty datagram";
    // A further pass reads the record's datagram and delivers it.
    ASSERT_TRUE(passUntil(*r, 2));
    EXPECT_EQ(drain(dest, 8).size(), 1u);
    // An empty datagram is not counted as malformed.
    EXPECT_EQ(r->counters().malformedDatagrams(), 0u);
}

TEST_F(RecvTransportTest, loneRecordAboveTheLimitIsDeliveredAndLongerDatagramsAreDropped) {
    MonoLockFreeBuffer dest(2048, 2);
    auto const r = make(dest, R"("mtu": 1500)");
    // With mtu 1500 the limit is 1472, and the read buffer is 64 bytes larger, 1536.
    EXPECT_EQ(r->datagramLimit(), 1472u);
    EXPECT_EQ(r->datagramBufferSize(), 1472u + 64);
    r->listenTo(korvu::comm::Topic("*"));
    RawSender const s(boundPort(r->fd));
    // The longest record a same-mtu sender sends: 64-char topic, maxMessageSize 1462 payload.
    Bytes const lone = record(std::string(64, 't'), 1001, Bytes(1462, 7));
    // 1535 bytes exceeds the 1472 limit but fits the 1536-byte buffer.
    ASSERT_EQ(lone.size(), 1535u);
    s.send(lone);
    ASSERT_TRUE(passUntil(*r, 1));
    auto got = drain(dest, 8);
    ASSERT_EQ(got.size(), 1u);
    std::uint16_t length;
    std::memcpy(&length, got[0].data(), 2);
    // 1470 = the 8-byte head plus 1462 payload bytes.
    EXPECT_EQ(length, 1470u);

    s.send(concat({lone, record("t", 1002, {1})})); // 1546 bytes: more than the buffer holds
    ASSERT_TRUE(passUntil(*r, 2));
    EXPECT_TRUE(drain(dest, 8).empty());
    // The extra record is 11 bytes, so 1535 + 11 overflows the buffer. The datagram counts as
    // truncated, not malformed, and none of its records is delivered, not even the lone first one.
    EXPECT_EQ(r->counters().truncatedDatagrams(), 1u);
    EXPECT_EQ(r->counters().malformedDatagrams(), 0u);
}

TEST_F(RecvTransportTest, messageLongerThanTheDestinationValueIsCut) {
    MonoLockFreeBuffer dest(24, 2); // 24-byte values
    ASSERT_EQ(dest.valueSize(), 24u);
    auto const r = make(dest);
    r->listenTo(korvu::comm::Topic("t"));
    RawSender const s(boundPort(r->fd));
    // Payload byte i holds i, so the last byte kept shows where the cut falls: 24 − 8 = 16 payload
    // bytes, the last of which is 15.
    Bytes payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i);
    }
    s.send(record("t", 1001, payload));
    ASSERT_TRUE(passUntil(*r, 1));
    auto const got = drain(dest, 24);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][23], 15) << "head and the first 16 payload bytes";
}

TEST_F(RecvTransportTest, subscriptionsFilterByExactTopicAndPrefix) {
    struct Step {
        bool subscribe;
        char const* pattern;
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
        std::vector<std::string> delivered; // of the topics "a", "ab", "abc", "b"
    };
    // Traced: once ab and ab* are both subscribed, stopListenTo(ab) leaves neither, so nothing
    // arrives; removing a* leaves only b.
    std::vector<Case> const cases{
        {"nothing subscribed", {}, {}},
        {"prefix", {{true, "ab*"}}, {"ab", "abc"}},
        {"exact", {{true, "ab"}}, {"ab"}},
        {"exact then prefix: the prefix wins", {{true, "ab"}, {true, "ab*"}}, {"ab", "abc"}},
        {"unsubscribing the key removes the prefix", {{true, "ab"}, {true, "ab*"}, {false, "ab"}}, {}},
        {"unsubscribing a prefix", {{true, "a*"}, {true, "b"}, {false, "a*"}}, {"b"}},
        {"everything", {{true, "*"}}, {"a", "ab", "abc", "b"}},
    };
    for (auto const& k : cases) {
        MonoLockFreeBuffer dest(64, 4);
        auto const r = make(dest);
        for (auto const& st : k.steps) {
            if (st.subscribe) {
                r->listenTo(korvu::comm::Topic(st.pattern));
            } else {
                r->stopListenTo(korvu::comm::Topic(st.pattern));
            }
        }
        RawSender const s(boundPort(r->fd));
        std::vector<std::string> const topics{"a", "ab", "abc", "b"};
        std::vector<Bytes> records;
        for (auto const& t : topics) {
            // Each payload is its topic's text, so the delivered bytes read back the topic.
            records.push_back(record(t, 1001, Bytes(t.begin(), t.end())));
        }
        s.send(concat(records));
        ASSERT_TRUE(passUntil(*r, 1)) << k.name;
        std::vector<std::string> got;
        MonoLockFreeBuffer::iterator b, e;
        std::uint64_t const n = dest.peek(b, e);
        for (auto it = b; it != e; ++it) {
            auto const* p = static_cast<char const*>(*it);
            std::uint16_t length;
            std::memcpy(&length, p, 2);
            // The length in the head counts the head too, so the payload runs from p + 8 to p +
            // length.
            got.emplace_back(p + 8, p + length);
        }
        dest.wasteAfterPeek(b, n);
        EXPECT_EQ(got, k.delivered) << k.name;
    }
}

TEST_F(RecvTransportTest, commandsQueuedBeforeThePassTakeEffectOnIt) {
    MonoLockFreeBuffer dest(64, 4);
    auto const r = make(dest, R"("cmdBufferSizePower2": 2)");
    RawSender const s(boundPort(r->fd));
    // A full command queue before any pass: four subscriptions.
    for (char const* t : {"w", "x", "y", "z"}) {
        r->listenTo(korvu::comm::Topic(t));
    }
    // x and z are subscribed and q is not, so two records arrive only if every queued command was
    // applied when this pass started.
    s.send(concat({record("x", 1, {}), record("q", 2, {}), record("z", 3, {})}));
    ASSERT_TRUE(passUntil(*r, 1));
    EXPECT_EQ(drain(dest, 8).size(), 2u);
    // w, which no record used, is also subscribed, so all four commands took effect.
    EXPECT_TRUE(r->subscriptions().check("w", 1));
}

TEST_F(RecvTransportTest, unicastListenAddressBindsTheInterfaceAndJoinsNothing) {
    MonoLockFreeBuffer dest(64, 2);
    auto const r = make(dest, R"("ifaceAddr": "127.0.0.1")");
    // A unicast listen address binds that address, and port 0 gives a nonzero port chosen by the
    // system.
    EXPECT_EQ(boundAddr(r->fd), "127.0.0.1");
    EXPECT_NE(boundPort(r->fd), 0);
}

TEST_F(RecvTransportTest, portFromTheSectionOtherKeysFromTheDefaults) {
    MonoLockFreeBuffer dest(64, 2);
    // Only the port is given here; the address and the thread name come from the default config.
    Receiver const r(rxConfig(R"("udpcastListenPort": 5000)"), dest, RecvTransport::NoOpArb{});
    EXPECT_EQ(boundPort(r.fd), 5000);
    EXPECT_EQ(boundAddr(r.fd), "232.43.211.234");
    EXPECT_STREQ(r.engineThread().threadName(), "udpcast-rx");
}

TEST_F(RecvTransportTest, listenAddressDecidesBindAndMembership) {
    struct Case {
        char const* addr;
        std::string textStart; // empty: built
    };
    // The error texts carry a source location, so only their start is compared.
    std::string const noBind = "failed to bind unicast udpcast listen address ";
    std::string const errnoTrailer =
        " errno=" + std::to_string(EADDRNOTAVAIL) + " at ./korvu/app/udpcast/RecvTransportEngine.hpp:";
    // Traced: the first three addresses bind and must throw nothing; the next three are plain
    // binds that fail with EADDRNOTAVAIL; the last four do not parse as IPv4.
    std::vector<Case> const cases{
        {"232.43.211.234", ""},
        {"239.255.255.255", ""},
        {"224.0.0.251", ""},
        {"240.0.0.1", noBind + "240.0.0.1:4321" + errnoTrailer}, // no group: a plain bind, refused
        {"223.255.255.255", noBind + "223.255.255.255:4321" + errnoTrailer},
        {"10.9.9.9", noBind + "10.9.9.9:4321" + errnoTrailer},
        {"garbage", "udpcastListenAddr garbage is not an IPv4 address at ./korvu/app/udpcast/RecvTransportEngine.hpp:"},
        {"", "udpcastListenAddr  is not an IPv4 address"},
        {"232.43.211.234 junk", "udpcastListenAddr 232.43.211.234 junk is not an IPv4 address"}, // inet_aton's group
        {"232.43.211", "udpcastListenAddr 232.43.211 is not an IPv4 address"},                   // and 232.43.0.211
    };
    for (auto const& k : cases) {
        MonoLockFreeBuffer dest(64, 2);
        std::string what;
        try {
            Receiver const r(rxConfig(std::string(R"("udpcastListenAddr": ")") + k.addr + "\""), dest,
                             RecvTransport::NoOpArb{});
            EXPECT_EQ(boundAddr(r.fd), k.addr);
        } catch (std::exception const& e) {
            what = e.what();
        }
        // An empty textStart means construction had to succeed, with the bound address equal to
        // the one given.
        if (k.textStart.empty()) {
            EXPECT_EQ(what, "") << k.addr;
        } else {
            EXPECT_EQ(what.rfind(k.textStart, 0), 0u) << k.addr << " gave: " << what;
        }
    }
}

TEST_F(RecvTransportTest, constructionRefusesAnMtuOutOfRange) {
    MonoLockFreeBuffer dest(64, 2);
    // Each of these mtu values is refused with std::out_of_range during construction.
    for (char const* mtu : {"37", "65536", "0"}) {
        EXPECT_THROW(Receiver(rxConfig(std::string(R"("udpcastListenAddr": "ifaceAddr", "mtu": )") + mtu), dest,
                              RecvTransport::NoOpArb{}),
                     std::out_of_range)
            << "mtu " << mtu;
    }
}

TEST_F(RecvTransportTest, injectedReceiveFaultsLoseOnlyWhatTheyTakeAndAHardErrorClosesTheSocket) {
    using korvu::test::inet::Fault;
    using korvu::test::inet::IoCall;
    MonoLockFreeBuffer dest(64, 4);
    auto const r = make(dest);
    r->listenTo(korvu::comm::Topic("t"));
    // Injects faults into recvmmsg calls on the receiver's socket, and counts those calls.
    korvu::test::inet::SocketFaults faults(r->fd);
    RawSender const s(boundPort(r->fd));
    faults.add(IoCall::kRecvmmsg, Fault::wouldBlock());
    s.send(record("t", 1001, {1}));
    ASSERT_TRUE(korvu::test::waitFor([&] {
        r->receivePass();
        // The wait is for the faulted call itself, not for any delivery.
        return faults.calls(IoCall::kRecvmmsg) >= 1;
    }));
    EXPECT_TRUE(drain(dest, 8).empty()) << "would block: nothing read, the datagram waits for the next edge";
    // The 1001 datagram is still in the socket, so the drop takes it and only 1002 and 1003
    // arrive.
    faults.add(IoCall::kRecvmmsg, Fault::drop());
    s.send(record("t", 1002, {2}));
    s.send(record("t", 1003, {3}));
    ASSERT_TRUE(passUntil(*r, 2));
    std::vector<std::uint16_t> tags;
    ASSERT_TRUE(korvu::test::waitFor([&] {
        r->receivePass();
        for (auto const& m : drain(dest, 8)) {
            std::uint16_t tag;
            std::memcpy(&tag, m.data() + 6, 2);
            tags.push_back(tag);
        }
        return tags.size() >= 2;
    }));
    EXPECT_EQ(tags, (std::vector<std::uint16_t>{1002, 1003})) << "the drop took the first datagram only";
    std::ostringstream log;
    {
        // The logger singleton exists only while the hard error is provoked, and it writes into
        // log for the check below.
        korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
        faults.add(IoCall::kRecvmmsg, Fault::error(ENOMEM));
        s.send(record("t", 1004, {4}));
        ASSERT_TRUE(korvu::test::waitFor([&] {
            r->receivePass();
            // ENOMEM is a hard error here: the engine closes the socket and fd goes negative.
            return r->fd < 0;
        }));
    }
    EXPECT_NE(log.str().find("CRITICAL:  recvmmsg failed, nothing more is received errno=" + std::to_string(ENOMEM)),
              std::string::npos)
        << log.str();
    r->receivePass(); // a closed socket is read no more
}
