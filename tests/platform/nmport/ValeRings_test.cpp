// The ring rules of the port layer on its software switch: names, the open request, free-slot
// arithmetic with the reserved slot and wrap, empty slots never sent, unreleased RX slots kept,
// overflow dropped and counted, several rings, flooding, the header-length query and poll.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/platform/nmport/NmportTestSupport.hpp"

namespace np = korvu::platform::nmport;
using korvu::test::nmport::boundRings;
using korvu::test::nmport::fill;
using korvu::test::nmport::open;
using korvu::test::nmport::Port;
using korvu::test::nmport::request;
using korvu::test::nmport::ScopedEnv;
using korvu::test::nmport::seqsOf;
using korvu::test::nmport::take;
using korvu::test::nmport::testFrame;
using korvu::test::nmport::testFrames;
using korvu::test::nmport::txFree;
using korvu::test::nmport::vnetQuery;

namespace {

// 0 on success, or -1 with errno set, as the tests below check.
int txSync(np::nm_desc* d) {
    return np::ioctl(d, np::NIOCTXSYNC);
}
int rxSync(np::nm_desc* d) {
    return np::ioctl(d, np::NIOCRXSYNC);
}

// The sequence numbers first, first+1, ..., first+count-1 that a run of test frames should carry;
// count 0 gives an empty list.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(first + i);
    }
    return out;
}

} // namespace

// Each name either opens, or fails with a line on stderr that starts "nmport: cannot open <name>:
// ".
TEST(ValeRings, namesOpenOrFailWithADiagnostic) {
    struct Case {
        char const* name;
        bool opens;
    };
    Case const cases[] = {
        {"vale1:a", true},
        {"vale:a", true},
        {"vale_x9:port_1", true},
        {"vale1:a-0", true},
        {"vale1:a-1", false},
        {"vale1:", false},
        {"vale1a", false},
        {"vale1:a^", false},
        {"vale1:a-x", false},
        {"vale1:a-", false},
        {"vale1:a b", false},
        {"vale-1:a", false},
        {"netmap:", false},
        {"netmap:lo^", false},
        {"netmap:lo*", false},
        {"netmap:lo-1", false},
        {"eth0", false},
        {"eth0:1", false},
        {"", false},
        {"netmapPort UNSPECIFIED", false},
        {"netmap:nosuchif0", false},
    };
    for (Case const& c : cases) {
        // Stderr is captured around each single open, so every diagnostic is matched to its own
        // case.
        testing::internal::CaptureStderr();
        Port const p = open(c.name);
        std::string const err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p != nullptr, c.opens) << c.name << ": " << err;
        if (!c.opens) {
            EXPECT_NE(err.find(std::string("nmport: cannot open ") + c.name + ": "), std::string::npos) << err;
        }
    }
}

TEST(ValeRings, openRefusesUnknownFlagsAndParents) {
    np::nmreq bad = request();
    // A bit outside the accepted request flags.
    bad.nr_flags |= 0x1;
    testing::internal::CaptureStderr();
    Port const parent = open("vale2:p");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(open("vale2:q", bad), nullptr);
    // The same bit passed as an open flag is refused as well.
    EXPECT_EQ(open("vale2:q", request(), 0x1), nullptr);
    // An open with a parent descriptor is refused, and so is an open with no name.
    EXPECT_EQ(np::nm_open("vale2:q", nullptr, 0, parent.get()), nullptr);
    EXPECT_EQ(np::nm_open(nullptr, nullptr, 0, nullptr), nullptr);
    // One of the refusals captured above names NR_ACCEPT_VNET_HDR in its diagnostic.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NR_ACCEPT_VNET_HDR"), std::string::npos);
    // NETMAP_NO_TX_POLL is an open flag that is accepted.
    EXPECT_NE(open("vale2:q", request(), np::NETMAP_NO_TX_POLL), nullptr);
    // A null request opens with the default shape.
    Port const defaults(np::nm_open("vale2:r", nullptr, 0, nullptr));
    EXPECT_NE(defaults, nullptr);
    // Closing a null descriptor must return without effect.
    np::nm_close(nullptr); // what an engine does after a failed open
}

// request(3, 2, 64, 32) asks for 3 TX rings, 2 RX rings, 64 TX slots and 32 RX slots; boundRings
// gives the first and last bound TX ring, then RX ring: TX 0..2, RX 0..1.
TEST(ValeRings, openedRingsAreEmptyAndShapedByTheRequest) {
    Port const a = open("vale3:a", request(3, 2, 64, 32));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(boundRings(a.get()), (std::array<int, 4>{0, 2, 0, 1}));
    EXPECT_STREQ(a->req.nr_name, "vale3:a");
    EXPECT_GE(a->fd, 0);
    for (std::uint32_t i = 0; i < 3; ++i) {
        np::netmap_ring const* r = np::NETMAP_TXRING(a->nifp, i);
        EXPECT_EQ(r->num_slots, 64u);
        // Buffers are 2048 bytes whatever the request asks.
        EXPECT_EQ(r->nr_buf_size, 2048u);
        EXPECT_EQ(r->head, 0u);
        EXPECT_EQ(r->cur, 0u);
        EXPECT_EQ(r->tail, 63u); // one slot always stays back
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
        np::netmap_ring const* r = np::NETMAP_RXRING(a->nifp, i);
        EXPECT_EQ(r->num_slots, 32u);
        // An RX ring opens with head equal to tail: nothing to read.
        EXPECT_EQ(r->head, r->tail);
    }
    // A second open of the port keeps the port's shape; "-N" binds ring pair N only.
    Port const one = open("vale3:a-1", request(7, 7, 8, 8));
    // The 7, 7, 8, 8 asked for here are ignored: ring 1 keeps 64 slots, and the name is reported
    // without its ring suffix.
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(boundRings(one.get()), (std::array<int, 4>{1, 1, 1, 1}));
    EXPECT_EQ(np::NETMAP_TXRING(one->nifp, 1)->num_slots, 64u);
    EXPECT_STREQ(one->req.nr_name, "vale3:a");
    Port const dflt = open("vale3:b");
    // Default shape: 1024 slots and a single TX ring (last_tx_ring 0).
    EXPECT_EQ(np::NETMAP_TXRING(dflt->nifp, 0)->num_slots, 1024u);
    EXPECT_EQ(dflt->last_tx_ring, 0);
}

// 33 rings, 1 slot and 65537 slots are refused; 32 rings with 2 or 65536 slots are the accepted
// edges.
TEST(ValeRings, shapesOutOfRangeAreRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open("vale4:a", request(33, 1)), nullptr);
    EXPECT_EQ(open("vale4:a", request(1, 1, 1, 8)), nullptr);
    EXPECT_EQ(open("vale4:a", request(1, 1, 8, 65537)), nullptr);
    // The refusal diagnostics are read only to clear the capture.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(open("vale4:a", request(32, 32, 2, 65536)), nullptr);
}

// A NIOCREGIF query with vnetQuery's request writes the header length into nr_arg1: 0 on a switch
// opened without the environment setting.
TEST(ValeRings, headerLengthQuery) {
    Port const a = open("vale5:a");
    np::nmreq q = vnetQuery(a.get());
    ASSERT_EQ(np::ioctl(a.get(), np::NIOCREGIF, &q), 0);
    EXPECT_EQ(q.nr_arg1, 0);
    struct Bad {
        char const* what;
        np::nmreq q;
        int err;
    };
    // Each copy breaks one field of an otherwise valid query.
    np::nmreq version = q, cmd = q, name = q;
    version.nr_version = 13;
    cmd.nr_cmd = 0;
    std::snprintf(name.nr_name, sizeof name.nr_name, "vale5:b");
    // A wrong version or command gives EINVAL; the name of a port that is not open gives ENXIO.
    for (Bad b : {Bad{"version", version, EINVAL}, Bad{"cmd", cmd, EINVAL}, Bad{"name", name, ENXIO}}) {
        errno = 0;
        EXPECT_EQ(np::ioctl(a.get(), np::NIOCREGIF, &b.q), -1) << b.what;
        EXPECT_EQ(errno, b.err) << b.what;
    }
    // A null request, an unknown ioctl (ENOTTY) and a null descriptor (EBADF) all fail with -1.
    EXPECT_EQ(np::ioctl(a.get(), np::NIOCREGIF, nullptr), -1);
    EXPECT_EQ(np::ioctl(a.get(), 0x1234), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(np::ioctl(nullptr, np::NIOCTXSYNC), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ValeRings, headerLengthOfASwitchComesFromTheEnvironment) {
    // Each value gets its own switch name, so every switch is opened with that header length.
    for (char const* v : {"10", "12"}) {
        std::string const sw = std::string("valeh") + v;
        ScopedEnv const env(np::kVnetHdrLenEnv, v);
        np::nmreq plain = request();
        // With nr_flags cleared, the request does not accept the switch's header and the open
        // fails.
        plain.nr_flags = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open(sw + ":a", plain), nullptr) << "a header the request does not accept";
        EXPECT_NE(testing::internal::GetCapturedStderr().find("virtio-net header"), std::string::npos);
        Port const a = open(sw + ":a");
        Port const b = open(sw + ":b");
        ASSERT_NE(b, nullptr);
        np::nmreq q = vnetQuery(b.get());
        ASSERT_EQ(np::ioctl(b.get(), np::NIOCREGIF, &q), 0);
        EXPECT_EQ(q.nr_arg1, std::stoi(v));
        // The header travels in front of the frame, as the sender wrote it.
        std::string const slot = std::string(q.nr_arg1, '\0') + testFrame(1, 5);
        fill(a.get(), 0, {slot});
        ASSERT_EQ(txSync(a.get()), 0);
        ASSERT_EQ(rxSync(b.get()), 0);
        EXPECT_EQ(take(b.get(), 0), std::vector<std::string>{slot});
    }
    // 7 is not an accepted length: the open fails and the diagnostic names the environment
    // variable.
    ScopedEnv const bad(np::kVnetHdrLenEnv, "7");
    testing::internal::CaptureStderr();
    EXPECT_EQ(open("valeh7:a"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(np::kVnetHdrLenEnv), std::string::npos);
}

// A ring of N slots has N-1 free; e.g. 2 slots send 1 of a batch of 5, and 16 slots send 15 of 20.
TEST(ValeRings, freeSlotsKeepOneBackAndWrap) {
    struct Case {
        std::uint32_t slots;
        std::vector<std::uint32_t> batches; // frames offered per round
    };
    Case const cases[] = {
        {2, {1, 1, 1, 2, 5}}, {8, {7, 7, 7}}, {8, {3, 5, 6, 1, 7, 2}}, {16, {20, 15, 1, 15, 9}}, {1024, {1000, 1000}},
    };
    // A new switch for each case, so earlier cases leave no ports or shapes behind.
    int sw = 0;
    for (Case const& c : cases) {
        std::string const name = "valef" + std::to_string(sw++);
        Port const a = open(name + ":a", request(1, 1, c.slots, c.slots));
        Port const b = open(name + ":b", request(1, 1, c.slots, c.slots));
        np::netmap_ring* const tx = np::NETMAP_TXRING(a->nifp, 0);
        std::uint32_t seq = 0;
        for (std::uint32_t batch : c.batches) {
            std::string const what = "slots " + std::to_string(c.slots) + " batch " + std::to_string(batch);
            // After each sync every slot but the reserved one is free again.
            ASSERT_EQ(txFree(tx), c.slots - 1) << what;
            std::size_t const sent = fill(a.get(), 0, testFrames(0, seq, batch));
            // fill stops when the free slots run out.
            EXPECT_EQ(sent, std::min(batch, c.slots - 1)) << what;
            EXPECT_EQ(txFree(tx), c.slots - 1 - sent) << what;
            // cur reaches tail only when the batch filled the ring.
            EXPECT_EQ(tx->cur == tx->tail, sent == c.slots - 1) << what;
            ASSERT_EQ(txSync(a.get()), 0) << what;
            // After the sync, tail sits one behind head, wrapping: with 8 slots, 7 sent leaves
            // head 7 and tail 6, then 7 more leave head 6 and tail 5.
            EXPECT_EQ(tx->tail, tx->head == 0 ? c.slots - 1 : tx->head - 1) << what;
            ASSERT_EQ(rxSync(b.get()), 0) << what;
            // The RX ring has the same size, so every frame sent arrives in order, with seqs going
            // on from the last round.
            EXPECT_EQ(seqsOf(take(b.get(), 0), 0), range(seq, static_cast<std::uint32_t>(sent))) << what;
            seq += static_cast<std::uint32_t>(sent);
        }
        EXPECT_EQ(np::counters(a.get()).txFrames, seq);
        EXPECT_EQ(np::counters(b.get()).rxFrames, seq);
    }
}

// Of six frames, slots 1 and 3 become empty and slot 4 longer than its buffer.
TEST(ValeRings, emptyAndOversizedSlotsAreNeverSent) {
    Port const a = open("vale6:a", request(1, 1, 16, 16));
    Port const b = open("vale6:b");
    np::netmap_ring* const tx = np::NETMAP_TXRING(a->nifp, 0);
    fill(a.get(), 0, testFrames(0, 0, 6));
    tx->slot[1].len = 0;
    tx->slot[3].len = 0;
    tx->slot[4].len = static_cast<std::uint16_t>(tx->nr_buf_size + 1);
    ASSERT_EQ(txSync(a.get()), 0);
    // Tail 5 is one behind head 6: all six slots come back, sent or skipped.
    EXPECT_EQ(tx->tail, 5u); // every slot freed, sent or not
    ASSERT_EQ(rxSync(b.get()), 0);
    // Only 0, 2 and 5 go out; the two empty slots and the one oversized slot are counted apart.
    EXPECT_EQ(seqsOf(take(b.get(), 0), 0), (std::vector<std::uint32_t>{0, 2, 5}));
    np::PortCounters const c = np::counters(a.get());
    EXPECT_EQ(c.txFrames, 3u);
    EXPECT_EQ(c.txSkippedEmpty, 2u);
    EXPECT_EQ(c.txSkippedBad, 1u);
}

// Syncs with no new head send nothing again: three frames, five syncs, three frames sent.
TEST(ValeRings, nothingNewIsNotSentAgain) {
    Port const a = open("vale7:a");
    Port const b = open("vale7:b");
    fill(a.get(), 0, testFrames(0, 0, 3));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(txSync(a.get()), 0);
    }
    ASSERT_EQ(rxSync(b.get()), 0);
    EXPECT_EQ(take(b.get(), 0).size(), 3u);
    EXPECT_EQ(np::counters(a.get()).txFrames, 3u);
}

TEST(ValeRings, unreleasedRxSlotsStayIntactAcrossSyncs) {
    Port const a = open("vale8:a", request(1, 1, 16, 16));
    Port const b = open("vale8:b", request(1, 1, 16, 16));
    np::netmap_ring* const rx = np::NETMAP_RXRING(b->nifp, 0);
    auto send = [&](std::uint32_t first, std::uint32_t count) {
        fill(a.get(), 0, testFrames(0, first, count));
        ASSERT_EQ(txSync(a.get()), 0);
        ASSERT_EQ(rxSync(b.get()), 0);
    };
    send(0, 5);
    // take with false leaves the slots unreleased, so the ring keeps filling across sends.
    std::vector<std::string> held = take(b.get(), 0, false);
    ASSERT_EQ(held.size(), 5u);
    for (std::uint32_t round = 0; round < 4; ++round) {
        send(5 + 4 * round, 4);
        std::vector<std::string> const now = take(b.get(), 0, false);
        // A 16-slot ring holds at most 15: 5+4 = 9, 13, then 17 and 19 are cut to 15, dropping 2
        // and then 4.
        ASSERT_EQ(now.size(), std::min(9 + 4 * round, 15u)) << "round " << round;
        // Slots held across syncs keep their frames; new frames only go behind them.
        EXPECT_TRUE(std::equal(held.begin(), held.end(), now.begin())) << "round " << round;
        held = now;
    }
    EXPECT_EQ(seqsOf(held, 0), range(0, 15));
    // The 2 + 4 frames that did not fit.
    EXPECT_EQ(np::counters(b.get()).rxDropOverflow, 6u);
    // Two released: two of the next four fit behind the thirteen still held.
    rx->head = rx->cur = rx->head + 2;
    send(21, 4);
    std::vector<std::uint32_t> expect = range(2, 13);
    expect.push_back(21);
    expect.push_back(22);
    EXPECT_EQ(seqsOf(take(b.get(), 0), 0), expect);
    EXPECT_EQ(np::counters(b.get()).rxDropOverflow, 8u);
    // take above released everything, so all three fit.
    send(25, 3);
    EXPECT_EQ(seqsOf(take(b.get(), 0), 0), range(25, 3));
}

// The 8-slot RX ring holds 7 of 10; the other 3 are dropped at the receiver, while the sender
// counts all 10 as sent.
TEST(ValeRings, overflowIsDroppedAndCounted) {
    Port const a = open("vale9:a", request(1, 1, 64, 64));
    Port const b = open("vale9:b", request(1, 1, 8, 8));
    fill(a.get(), 0, testFrames(0, 0, 10));
    ASSERT_EQ(txSync(a.get()), 0);
    ASSERT_EQ(rxSync(b.get()), 0);
    EXPECT_EQ(seqsOf(take(b.get(), 0), 0), range(0, 7));
    EXPECT_EQ(np::counters(b.get()).rxDropOverflow, 3u);
    EXPECT_EQ(np::counters(b.get()).rxFrames, 7u);
    EXPECT_EQ(np::counters(a.get()).txFrames, 10u); // a switch holds no sender back
}

TEST(ValeRings, headsBeyondTailAreRefused) {
    Port const a = open("vale10:a", request(1, 1, 8, 8));
    Port const b = open("vale10:b", request(1, 1, 8, 8));
    np::netmap_ring* const tx = np::NETMAP_TXRING(a->nifp, 0);
    fill(a.get(), 0, testFrames(0, 0, 3));
    ASSERT_EQ(txSync(a.get()), 0);
    // Head must name a slot of the 8-slot ring, 0..7.
    tx->head = 8; // no slot of the ring
    EXPECT_EQ(txSync(a.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    // Back to where the three sent frames left head and cur.
    tx->head = tx->cur = 3;
    ASSERT_EQ(rxSync(b.get()), 0);
    np::netmap_ring* const rx = np::NETMAP_RXRING(b->nifp, 0);
    rx->head = 5; // beyond tail (3)
    EXPECT_EQ(rxSync(b.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    // After the refused sync the three frames are still in the ring from slot 0.
    rx->head = 0;
    EXPECT_EQ(seqsOf(take(b.get(), 0), 0), range(0, 3));
}

// TX ring t of a reaches RX ring t % 2 of b: ring 0 gets TX rings 0 and 2, ring 1 gets 1 and 3,
// five frames each, in order.
TEST(ValeRings, ringsMapTxRingToRxRingModuloAndKeepOrder) {
    Port const a = open("vale11:a", request(4, 1, 32, 32));
    Port const b = open("vale11:b", request(2, 2, 32, 32));
    // Binds ring 1 of port b only, and gets the same frames as b's ring 1.
    Port const b1 = open("vale11:b-1");
    ASSERT_NE(b1, nullptr);
    for (std::uint32_t t = 0; t < 4; ++t) {
        fill(a.get(), t, testFrames(t, 0, 5));
    }
    ASSERT_EQ(txSync(a.get()), 0);
    ASSERT_EQ(rxSync(b.get()), 0);
    ASSERT_EQ(rxSync(b1.get()), 0);
    for (std::uint32_t r = 0; r < 2; ++r) {
        std::vector<std::string> const got = take(b.get(), r);
        EXPECT_EQ(got.size(), 10u) << "ring " << r;
        for (std::uint32_t t = 0; t < 4; ++t) {
            EXPECT_EQ(seqsOf(got, t), t % 2 == r ? range(0, 5) : std::vector<std::uint32_t>{}) << r << " " << t;
        }
    }
    std::vector<std::string> const only1 = take(b1.get(), 1);
    EXPECT_EQ(seqsOf(only1, 1), range(0, 5));
    EXPECT_EQ(seqsOf(only1, 3), range(0, 5));
    EXPECT_EQ(only1.size(), 10u);
}

// Two opens of one name share a port; the sending port's descriptors get nothing, every other port
// of vale12 gets each frame, and vale13 nothing.
TEST(ValeRings, framesFloodToEveryOtherPortOfTheSwitchOnly) {
    Port const a = open("vale12:a");
    Port const a2 = open("vale12:a");
    Port const b = open("vale12:b");
    Port const b2 = open("vale12:b");
    Port const c = open("vale12:c");
    Port const other = open("vale13:b");
    fill(a.get(), 0, testFrames(7, 0, 4));
    ASSERT_EQ(txSync(a.get()), 0);
    for (np::nm_desc* d : {a.get(), a2.get(), b.get(), b2.get(), c.get(), other.get()}) {
        ASSERT_EQ(rxSync(d), 0);
    }
    EXPECT_TRUE(take(a.get(), 0).empty()) << "a port never sees its own frames";
    EXPECT_TRUE(take(a2.get(), 0).empty()) << "nor do other descriptors of the port";
    EXPECT_EQ(seqsOf(take(b.get(), 0), 7), range(0, 4));
    EXPECT_EQ(seqsOf(take(b2.get(), 0), 7), range(0, 4));
    EXPECT_EQ(seqsOf(take(c.get(), 0), 7), range(0, 4));
    EXPECT_TRUE(take(other.get(), 0).empty());
}

TEST(ValeRings, aSwitchEndsWithItsLastPort) {
    {
        Port const a = open("vale14:a", request(1, 1, 8, 8));
        Port const b = open("vale14:b");
        // While the switch has ports, a new open of a keeps 8 slots; that descriptor closes at the
        // end of this line.
        EXPECT_EQ(np::NETMAP_TXRING(open("vale14:a", request(1, 1, 32, 32))->nifp, 0)->num_slots, 8u);
    }
    // All ports closed at the end of the block, so the switch starts over and takes the new shape.
    Port const again = open("vale14:a", request(1, 1, 32, 32));
    EXPECT_EQ(np::NETMAP_TXRING(again->nifp, 0)->num_slots, 32u);
}

// inject puts a frame on the port's own RX ring; it shows only after the next RX sync.
TEST(ValeRings, injectedFramesArriveAtTheNextSync) {
    Port const a = open("vale15:a", request(2, 2, 8, 8));
    std::string const f = testFrame(3, 9);
    ASSERT_TRUE(np::inject(a.get(), 1, f.data(), f.size()));
    // Ring 2 is not bound (the port has rings 0 and 1), and 3000 bytes exceed the 2048-byte
    // buffer.
    EXPECT_FALSE(np::inject(a.get(), 2, f.data(), f.size())) << "not a bound ring";
    std::string const big(3000, 'x');
    EXPECT_FALSE(np::inject(a.get(), 0, big.data(), big.size())) << "longer than a buffer";
    EXPECT_TRUE(take(a.get(), 1).empty()) << "nothing before the sync";
    ASSERT_EQ(rxSync(a.get()), 0);
    EXPECT_EQ(take(a.get(), 1), std::vector<std::string>{f});
    EXPECT_TRUE(take(a.get(), 0).empty());
}

// poll returns 0 when nothing arrives within the timeout, and 1 when frames are there.
TEST(ValeRings, pollSyncsAndWaitsAtMostItsTimeout) {
    Port const a = open("vale16:a");
    Port const b = open("vale16:b", request(), np::NETMAP_NO_TX_POLL);
    EXPECT_EQ(np::poll(b.get(), POLLIN, 0), 0);
    EXPECT_EQ(np::poll(b.get(), POLLIN, 5), 0);
    // Only POLLIN is accepted; POLLOUT fails with EINVAL.
    EXPECT_EQ(np::poll(b.get(), POLLOUT, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    fill(a.get(), 0, testFrames(0, 0, 2));
    // a's own poll runs the TX sync that sends its two frames to b.
    EXPECT_EQ(np::poll(a.get(), POLLIN, 0), 0) << "a's poll ran its TX sync";
    EXPECT_EQ(np::poll(b.get(), POLLIN, 1000), 1);
    EXPECT_EQ(seqsOf(take(b.get(), 0, false), 0), range(0, 2));
    // Frames not released keep poll ready.
    EXPECT_EQ(np::poll(b.get(), POLLIN, 0), 1) << "frames not released are still there";
    take(b.get(), 0);
    // Opened with NETMAP_NO_TX_POLL: poll leaves the TX ring alone.
    fill(b.get(), 0, testFrames(1, 0, 1));
    // b's poll does not send the frame just filled; only the explicit TX sync below does.
    EXPECT_EQ(np::poll(b.get(), POLLIN, 0), 0);
    EXPECT_EQ(np::counters(b.get()).txFrames, 0u);
    ASSERT_EQ(txSync(b.get()), 0);
    EXPECT_EQ(np::poll(a.get(), POLLIN, 1000), 1);
}

TEST(ValeRings, theEnginesOpeningSequenceSendsNothingAndDropsWhatCameEarly) {
    // Open, one sync, then head = cur = tail on every ring of the engine's direction.
    Port const tx = open("vale17:tx", request(1, 1, 32, 32), np::NETMAP_NO_TX_POLL);
    Port const early = open("vale17:early");
    Port const rx = open("vale17:rx", request(1, 1, 32, 32));
    fill(early.get(), 0, testFrames(9, 0, 5));
    ASSERT_EQ(txSync(early.get()), 0);
    ASSERT_EQ(txSync(tx.get()), 0);
    ASSERT_EQ(rxSync(rx.get()), 0);
    np::netmap_ring* const t = np::NETMAP_TXRING(tx->nifp, 0);
    np::netmap_ring* const r = np::NETMAP_RXRING(rx->nifp, 0);
    // After the first sync tail is 31; moving head there hands 31 unfilled slots to the next sync,
    // which counts them as skipped empty.
    t->head = t->cur = t->tail;
    // Moving head to tail on RX drops the five frames from early.
    r->head = r->cur = r->tail;
    ASSERT_EQ(txSync(tx.get()), 0);
    EXPECT_EQ(np::counters(tx.get()).txFrames, 0u) << "the slots skipped over were never filled";
    EXPECT_EQ(np::counters(tx.get()).txSkippedEmpty, 31u);
    // After the sync all 31 slots are free again.
    EXPECT_EQ(txFree(t), 31u);
    fill(tx.get(), 0, testFrames(1, 0, 3));
    ASSERT_EQ(txSync(tx.get()), 0);
    ASSERT_EQ(rxSync(rx.get()), 0);
    EXPECT_EQ(seqsOf(take(rx.get(), 0), 1), range(0, 3));
    // Nothing of early's frames (seq source 9) is left to read.
    EXPECT_TRUE(seqsOf(take(rx.get(), 0), 9).empty());
}
