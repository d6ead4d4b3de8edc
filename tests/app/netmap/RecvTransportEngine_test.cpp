// The netmap receive engine on software-switch ports, passes run by the test: subscriptions through commands,
// the frame check and record walk over hand-made frames, several RX rings, poll mode, and a destination with
// no room, where the engine holds what does not fit instead of waiting.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/netmap/RecvTransportEngine.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/app/netmap/NetmapTestSupport.hpp"

using korvu::app::netmap::RecvTransport;
using korvu::comm::Topic;
using korvu::test::netmap::Bytes;
using korvu::test::netmap::cat;
using korvu::test::netmap::config;
using korvu::test::netmap::frame;
using korvu::test::netmap::record;
namespace np = korvu::platform::nmport;

namespace {

using Ring = korvu::pattern::LockFreeBufferT<1>;
using Engine = korvu::app::netmap::RecvTransportEngine<Ring, RecvTransport::NoOpArb>;

/// What reached the ring: each message's head and payload, cut to `length` bytes of its slot by its own
/// length field.
std::vector<Bytes> readAll(Ring& ring) {
    // Reads everything reader 0 can see. The first two bytes of each slot are the message's length
    // field (8-byte head plus payload), copied with memcpy because the slot may be unaligned. A
    // message longer than a slot arrives cut, so at most valueSize bytes are kept. For example,
    // tag 1001 with payload {1,2,3} has length 11 and yields 11 bytes. wasteAfterPeek then frees
    // the n slots so the engine can fill them again.
    std::vector<Bytes> out;
    Ring::iterator b, e;
    std::uint64_t const n = ring.peek(0, b, e);
    for (auto it = b; it != e; ++it) {
        auto const* p = static_cast<std::uint8_t const*>(*it);
        std::uint16_t length;
        std::memcpy(&length, p, 2);
        out.emplace_back(p, p + std::min<std::uint64_t>(length, ring.valueSize()));
    }
    ring.wasteAfterPeek(0, n);
    return out;
}

/// The message a record delivers: its head and payload.
Bytes message(std::uint16_t tag, Bytes const& payload) {
    // A record of the empty topic is one topic-length byte, no topic bytes, then the head and
    // payload. Dropping the first byte leaves exactly the head and payload that the engine
    // delivers.
    Bytes const r = record("", tag, payload);
    return Bytes(r.begin() + 1, r.end());
}

bool inject(Engine& rx, Bytes const& slot, std::uint32_t ring = 0) {
    // Places the slot's bytes in RX ring `ring` of the engine's own port through the test hook. It
    // returns false when they could not be placed.
    return np::inject(rx.port(), ring, slot.data(), slot.size());
}

TEST(NetmapRecvTransportEngine, theDefaultPortNameFailsTheOpen) {
    Ring ring(64, 4);
    testing::internal::CaptureStderr();
    try {
        // config() layers the transport defaults under the given keys, and here the port name
        // itself is the unusable one. The message must start with the open failure and the source
        // location.
        Engine rx(config("rx", "netmapPort UNSPECIFIED"), ring, {});
        ADD_FAILURE() << "constructed";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot open netmapPort UNSPECIFIED at ./korvu/app/netmap/"
                                              "RecvTransportEngine.hpp:",
                                              0),
                  0u)
            << e.what();
    }
    testing::internal::GetCapturedStderr();
}

TEST(NetmapRecvTransportEngine, subscriptionsComeThroughCommandsAtTheNextPass) {
    Ring ring(64, 6);
    Engine rx(config("rx", "valenr1:a"), ring, {});
    Bytes const p{7};
    Bytes const records =
        cat({record("ping", 1001, p), record("ping1", 1002, p), record("pingpong", 1003, p), record("pong", 1004, p)});
    struct Step {
        char const* change; // "+x" subscribes x, "-x" unsubscribes it
        std::vector<std::uint16_t> delivered;
    };
    // The steps run in order, each on the subscriptions left by the ones before. For example,
    // after +ping and then +ping*, the prefix entry delivers 1001 to 1003 but not pong. After
    // -ping the empty list shows that the exact and prefix subscriptions of ping were a single
    // entry.
    Step const steps[] = {
        {"", {}},          {"+ping", {1001}}, {"+ping*", {1001, 1002, 1003}},
        {"-ping", {}}, // one entry, whatever its kind
        {"+abc", {}},      {"+abc*", {}},     {"-never", {}},
        {"+pong", {1004}}, {"-pong*", {}},    {"+", {}}, // the empty topic: none of these records has it
    };
    for (Step const& s : steps) {
        std::string const change = s.change;
        if (!change.empty()) {
            Topic const t(change.substr(1).c_str());
            // Subscribing and unsubscribing only queue commands; the invokedCb below applies them
            // before it reads the injected frame.
            change[0] == '+' ? rx.listenTo(t) : rx.stopListenTo(t);
        }
        ASSERT_TRUE(inject(rx, frame(0, records))) << change;
        rx.invokedCb(0);
        std::vector<std::uint16_t> tags;
        for (Bytes const& m : readAll(ring)) {
            // The tag is the little-endian 16-bit value in bytes 6 and 7 of the head.
            tags.push_back(static_cast<std::uint16_t>(m[6] | m[7] << 8));
        }
        EXPECT_EQ(tags, s.delivered) << change;
    }
    EXPECT_EQ(rx.subscriptions().size(), 2u) << "abc and abc* are one prefix entry, beside the empty topic";
    // Removes the one abc entry that abc and abc* share.
    rx.stopListenTo(Topic("abc"));
    rx.invokedCb(0);
    EXPECT_EQ(rx.subscriptions().size(), 1u) << "the empty topic is left";
}

// One frame to inject. v is the virtio-net header length in front of it, delivered is the messages
// expected in the ring, and skipped and malformed say whether that counter should rise by one.
struct WalkCase {
    char const* name;
    std::size_t v;
    Bytes slot;
    std::vector<Bytes> delivered;
    bool skipped;
    bool malformed;
};

// Overwrites bytes at offset `at` in a copy of the slot, to break one header field of a good
// frame.
Bytes patched(Bytes slot, std::size_t at, Bytes const& bytes) {
    std::copy(bytes.begin(), bytes.end(), slot.begin() + static_cast<std::ptrdiff_t>(at));
    return slot;
}

// Appends n zero bytes after the IP datagram, as link padding would.
Bytes padded(Bytes slot, std::size_t n) {
    slot.insert(slot.end(), n, 0);
    return slot;
}

/// A record whose 16-bit length field says `length`, with nothing behind its head.
Bytes badLength(std::uint16_t length) {
    // The record is one topic-length byte, one topic byte, then the head, so the 16-bit length
    // field starts at byte 2 and is overwritten there.
    Bytes r = record("t", 1001, {});
    std::memcpy(r.data() + 2, &length, 2);
    return r;
}

// Offsets are counted from v. The Ethernet header is 14 bytes, with the ethertype at 12 and 13.
// The IPv4 header starts at 14, holding version and IHL at 14, total length at 16 and 17, flags
// and fragment offset at 20 and 21, and the protocol at 23. With UDP that makes 42 header bytes.
// So a "runt" of v + 41 bytes is one byte short of the headers, and 0x0100 is a total length of
// 256, past the slot.
std::vector<WalkCase> walkCases(std::size_t v) {
    Bytes const a = record("t", 1001, {1, 2, 3});
    Bytes const b = record("t", 1002, {});
    Bytes const ma = message(1001, {1, 2, 3}), mb = message(1002, {});
    // Record a is 1 + 1 + 8 + 3 = 13 bytes and record b is 10 bytes, so the good frame carries 23
    // bytes after its headers.
    Bytes const good = frame(v, cat({a, b}));
    // The topic-length byte says 65, followed by 65 topic bytes and an 8-byte head, all zero. It
    // is one byte over the 64 the engine accepts.
    Bytes longTopic(1 + 65 + 8, 0);
    longTopic[0] = 65;
    std::vector<WalkCase> cases = {
        {"two records", v, good, {ma, mb}, false, false},
        {"runt", v, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(v + 41)), {}, true, false},
        {"IPv6 ethertype", v, patched(good, v + 12, {0x86, 0xdd}), {}, true, false},
        {"IHL 6", v, patched(good, v + 14, {0x46}), {}, true, false},
        {"TCP", v, patched(good, v + 23, {6}), {}, true, false},
        {"DF clear, a whole datagram", v, patched(good, v + 20, {0, 0}), {}, true, false},
        {"DF and the reserved bit", v, patched(good, v + 20, {0xc0, 0}), {}, true, false},
        {"more fragments", v, patched(good, v + 20, {0x20, 0}), {}, true, false},
        {"fragment offset", v, patched(good, v + 20, {0x40, 0x08}), {}, true, false},
        {"IP length past the slot", v, patched(good, v + 16, {0x01, 0x00}), {}, true, false},
        {"link padding is not read", v, padded(frame(v, a), 30), {ma}, false, false},
        {"record past the IP length", v, frame(v, cat({a, Bytes(b.begin(), b.end() - 1)})), {ma}, false, true},
        {"record ending at the IP length", v, frame(v, cat({a, b})), {ma, mb}, false, false},
        {"topic longer than 64", v, frame(v, cat({a, longTopic, b})), {ma}, false, true},
        {"empty payload", v, frame(v, {}), {}, false, false},
    };
    // Each length from 0 to 7 is below the 8-byte head it sits in. The walk delivers a, stops at
    // the bad record, never reaches b, and counts the frame as malformed.
    for (std::uint16_t length = 0; length < 8; ++length) {
        cases.push_back({"length below the head", v, frame(v, cat({a, badLength(length), b})), {ma}, false, true});
    }
    return cases;
}

TEST(NetmapRecvTransportEngine, onlyWellFormedFramesAreWalkedAndABadRecordEndsTheWalk) {
    // The header length comes from the environment when the port opens. It is set just before the
    // engine is built and unset right after, so later ports use the default.
    for (char const* v : {"0", "10", "12"}) {
        ::setenv(np::kVnetHdrLenEnv, v, 1);
        Ring ring(64, 6);
        std::string const sw = std::string("valenr2") + v;
        Engine rx(config("rx", sw + ":a"), ring, {});
        ::unsetenv(np::kVnetHdrLenEnv);
        ASSERT_EQ(rx.vnetHdrLen(), std::stoul(v));
        rx.listenTo(Topic("t"));
        rx.listenTo(Topic("")); // zero bytes of link padding would read as records of the empty topic
        for (WalkCase const& c : walkCases(rx.vnetHdrLen())) {
            // The counters accumulate over all cases, so each case compares the difference between
            // its before and after values.
            std::uint64_t const skipped = rx.counters().skippedFrames.get();
            std::uint64_t const malformed = rx.counters().malformedFrames.get();
            ASSERT_TRUE(inject(rx, c.slot)) << c.name;
            rx.invokedCb(0);
            EXPECT_EQ(readAll(ring), c.delivered) << "v=" << v << " " << c.name;
            EXPECT_EQ(rx.counters().skippedFrames.get() - skipped, c.skipped ? 1u : 0u) << "v=" << v << " " << c.name;
            EXPECT_EQ(rx.counters().malformedFrames.get() - malformed, c.malformed ? 1u : 0u)
                << "v=" << v << " " << c.name;
        }
    }
}

// A 16-byte ring slot is smaller than the 28-byte message (8-byte head plus 20 payload bytes).
TEST(NetmapRecvTransportEngine, aMessageLongerThanTheSlotArrivesCut) {
    Ring ring(16, 4);
    Engine rx(config("rx", "valenr3:a"), ring, {});
    rx.listenTo(Topic("t"));
    Bytes payload(20);
    // payload[7] lands at byte 8 + 7 = 15, the last byte that fits, so the comparison checks the
    // cut at its exact edge.
    payload[7] = 9;
    ASSERT_TRUE(inject(rx, frame(0, record("t", 1001, payload))));
    rx.invokedCb(0);
    auto const got = readAll(ring);
    ASSERT_EQ(got.size(), 1u);
    Bytes const whole = message(1001, payload);
    ASSERT_LT(ring.valueSize(), whole.size());
    EXPECT_EQ(got[0], Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(ring.valueSize())));
    EXPECT_EQ(rx.counters().delivery.cut.get(), 1u);
}

TEST(NetmapRecvTransportEngine, readsEveryRxRingLowestFirst) {
    Ring ring(64, 6);
    Engine rx(config("rx", "valenr4:a", R"("nmRxRings": 3, "nmTxRings": 3)"), ring, {});
    // last_rx_ring 2 means the port opened rings 0, 1 and 2.
    EXPECT_EQ(rx.port()->last_rx_ring, 2);
    rx.listenTo(Topic("t"));
    // Frames are injected into rings 2, 0 and 1 in that order, yet they must arrive as 0, 1, 2,
    // because the pass reads rings from the lowest up.
    for (std::uint32_t r : {2u, 0u, 1u}) {
        ASSERT_TRUE(inject(rx, frame(0, record("t", static_cast<std::uint16_t>(1000 + r), {})), r));
    }
    rx.invokedCb(0);
    auto const got = readAll(ring);
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(got[r], message(static_cast<std::uint16_t>(1000 + r), {})) << "ring " << r;
    }
}

TEST(NetmapRecvTransportEngine, pollModeWaitsAtMostItsTimeAndReads) {
    Ring ring(64, 6);
    // With busyWait false the pass polls the port and waits at most pollWaitTimeMillisec, here 1
    // ms.
    Engine rx(config("rx", "valenr5:a", R"("busyWait": false, "pollWaitTimeMillisec": 1)"), ring, {});
    rx.listenTo(Topic("t"));
    rx.invokedCb(0); // nothing arrived: the wait ends by itself
    EXPECT_TRUE(readAll(ring).empty());
    ASSERT_TRUE(inject(rx, frame(0, record("t", 1001, {}))));
    rx.invokedCb(0);
    EXPECT_EQ(readAll(ring).size(), 1u);
}

TEST(NetmapRecvTransportEngine, framesThatFindNoRoomAreHeldWithTheirSlotUntilTheyFit) {
    Ring ring(16, 2); // 4 slots, one reader that reads only when the test says
    Engine rx(config("rx", "valenr6:a", R"("nmRxSlots": 8)"), ring, {});
    rx.listenTo(Topic("t"));
    std::vector<Bytes> sent;
    // Five frames of three records give 15 messages. sent keeps them in order, each payload being
    // the frame index and the record index.
    for (int f = 0; f < 5; ++f) {
        std::vector<Bytes> records;
        for (int i = 0; i < 3; ++i) {
            Bytes const p{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(i)};
            records.push_back(record("t", 1001, p));
            sent.push_back(message(1001, p));
        }
        ASSERT_TRUE(inject(rx, frame(0, cat(records))));
    }
    // The port's RX ring 0, watched to see which slots the engine gives back.
    np::netmap_ring const* const in = np::NETMAP_RXRING(rx.port()->nifp, 0);
    std::uint32_t const first = in->head;
    rx.invokedCb(0); // frame 0 and one record of frame 1 fill the ring; the pass does not wait for room
    EXPECT_TRUE(rx.holdsUndelivered());
    // head has moved one slot past frame 0. Frame 1's slot stays with the engine while three of
    // its records are still undelivered.
    EXPECT_EQ(in->head, np::ringNext(first, in->num_slots)) << "frame 1's slot is kept while its records wait";
    std::vector<Bytes> got = readAll(ring);
    // The 4 ring slots hold frame 0's three records and the first of frame 1.
    EXPECT_EQ(got.size(), 4u);
    // Each later pass delivers what fits in the slots readAll freed. The 100-pass bound only stops
    // a stuck engine from hanging the test.
    for (int pass = 0; pass < 100 && got.size() < sent.size(); ++pass) {
        rx.invokedCb(0);
        for (Bytes& m : readAll(ring)) {
            got.push_back(std::move(m));
        }
    }
    EXPECT_EQ(got, sent) << "every record once, in order";
    EXPECT_FALSE(rx.holdsUndelivered());
    EXPECT_EQ(np::counters(rx.port()).rxDropOverflow, 0u);
}

} // namespace
