// The gap rule against a fake session and a fake ring: one record at a time as a table, the 48-bit wrap, runs
// that the ring takes only in part, and held records against the stream's fill over several passes; then on a
// real Context ring and with the real backup session type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/reliable/GapRule.hpp"

#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

using namespace korvu::test::reliable;
namespace rl = korvu::app::reliable;

// The real session and the real ring fit the rule.
static_assert(rl::GapSession<RecvSession<rl::DumpMemoryAttachmentWriter>>);
template class korvu::app::reliable::GapRule<RecvSession<rl::DumpMemoryAttachmentWriter>, ContextRing>;

namespace {

constexpr std::uint64_t kUnknown = WireSeq::kUnknown;
constexpr std::uint64_t k48 = std::uint64_t(1) << 48;
constexpr std::uint64_t kNone = ~std::uint64_t(0) - 1; // no gap in flight

using Rule = rl::GapRule<FakeSession, FakeRing>;

/// One sender's session, the ring, the rule and the sender's datagrams as a receive engine holds them.
struct OneSender {
    explicit OneSender(std::uint64_t next, std::size_t maxRecords = 16)
        : s(7, next), rule(ring, maxRecords, counters), q(rule, s, ring) {}

    FakeSession s;
    FakeRing ring;
    korvu::app::engine::DeliveryCounters counters;
    Rule rule;
    DatagramQueue<FakeSession, FakeRing> q;
};

enum Kind { kRecord, kNotSubscribed, kAlert };
constexpr GapStep kDeliver = GapStep::kDeliver;
constexpr GapStep kSkip = GapStep::kSkip;
constexpr GapStep kStop = GapStep::kStop;
constexpr GapStep kFarAhead = GapStep::kFarAhead;
constexpr std::uint64_t kMost = WireSeq::kMostAhead; // the most records any sender's out buffer holds

struct Case {
    char const* name;
    // Before.
    std::uint64_t next;
    std::uint64_t lastFromStream;
    std::uint64_t gapEnd; // kNone: no gap in flight
    bool roomInRing;
    // The record: its 48-bit seq, or what a heartbeat announces.
    Kind kind;
    std::uint64_t value;
    // After.
    GapStep step;
    bool flushed;
    std::uint64_t nextAfter;
    bool gapAfter;
    std::vector<GapReport> requests;
    std::vector<std::uint64_t> delivered;
};

std::vector<Case> const kCases = {
    {"in order", 5, 0, kNone, true, kRecord, 5, kDeliver, true, 6, false, {}, {5}},
    {"in order, topic not subscribed", 5, 0, kNone, true, kNotSubscribed, 5, kDeliver, true, 6, false, {}, {}},
    {"old", 5, 0, kNone, true, kRecord, 3, kSkip, true, 5, false, {}, {}},
    {"old that ends the gap", 5, 0, 3, true, kRecord, 3, kSkip, true, 5, false, {}, {}},
    {"old before the gap's end", 5, 0, 3, true, kRecord, 2, kSkip, true, 5, true, {}, {}},
    {"gap, nothing from the stream", 5, 0, kNone, true, kRecord, 8, kStop, true, 5, true, {{5, 3}}, {}},
    {"gap, the stream ahead of next", 5, 6, kNone, true, kRecord, 8, kStop, true, 6, true, {{6, 2}}, {}},
    {"gap, the stream past the record", 5, 9, kNone, true, kRecord, 8, kStop, true, 8, false, {}, {}},
    {"next unknown", kUnknown, 0, kNone, true, kRecord, 5, kStop, false, kUnknown, false, {}, {}},
    {"gap in flight, record in order", 5, 0, 7, true, kRecord, 5, kStop, false, 5, true, {}, {}},
    {"gap in flight, record ahead", 5, 0, 7, true, kRecord, 9, kStop, false, 5, true, {}, {}},
    {"ring full", 5, 0, kNone, false, kRecord, 5, kDeliver, false, 5, false, {}, {}},
    {"ring full, topic not subscribed", 5, 0, kNone, false, kNotSubscribed, 5, kDeliver, true, 6, false, {}, {}},
    {"alert ahead", 5, 0, kNone, true, kAlert, 8, kSkip, true, 5, true, {{5, 3}}, {}},
    {"alert equal", 5, 0, kNone, true, kAlert, 5, kSkip, true, 5, false, {}, {}},
    {"alert behind", 5, 0, kNone, true, kAlert, 3, kSkip, true, 5, false, {}, {}},
    {"alert, next unknown", kUnknown, 0, kNone, true, kAlert, 3, kSkip, true, kUnknown, false, {}, {}},
    {"alert, gap in flight", 5, 0, 6, true, kAlert, 9, kSkip, true, 5, true, {}, {}},
    {"wrap: 0 is 2 ahead", k48 - 2, 0, kNone, true, kRecord, 0, kStop, true, k48 - 2, true, {{k48 - 2, 2}}, {}},
    {"wrap: 1 is 3 ahead", k48 - 2, 0, kNone, true, kRecord, 1, kStop, true, k48 - 2, true, {{k48 - 2, 3}}, {}},
    {"wrap: in order before", k48 - 2, 0, kNone, true, kRecord, k48 - 2, kDeliver, true, k48 - 1, false, {}, {k48 - 2}},
    {"wrap: 0 in order after", k48, 0, kNone, true, kRecord, 0, kDeliver, true, k48 + 1, false, {}, {0}},
    {"wrap: 2^48-3 behind 5", 5, 0, kNone, true, kRecord, k48 - 3, kSkip, true, 5, false, {}, {}},
    {"wrap: 2^48-3 behind 2^48+7", k48 + 7, 0, kNone, true, kRecord, k48 - 3, kSkip, true, k48 + 7, false, {}, {}},
    {"wrap: alert 1 is 2 ahead", k48 - 1, 0, kNone, true, kAlert, 1, kSkip, true, k48 - 1, true, {{k48 - 1, 2}}, {}},
    {"wrap: alert, 64 bits", k48 + 5, 0, kNone, true, kAlert, k48 + 9, kSkip, true, k48 + 5, true, {{k48 + 5, 4}}, {}},
    // No sender could serve a gap longer than its out buffer: such a number is a forgery, dropped unasked.
    {"as far ahead as an out buffer holds",
     5,
     0,
     kNone,
     true,
     kRecord,
     5 + kMost,
     kStop,
     true,
     5,
     true,
     {{5, kMost}},
     {}},
    {"one further: dropped", 5, 0, kNone, true, kRecord, 5 + kMost + 1, kFarAhead, true, 5, false, {}, {}},
    {"2^47 - 5: dropped", 4042320, 0, kNone, true, kRecord, (k48 >> 1) - 5, kFarAhead, true, 4042320, false, {}, {}},
    {"dropped while a gap is in flight", 5, 0, 7, true, kRecord, 5 + kMost + 1, kFarAhead, true, 5, true, {}, {}},
    {"across the wrap: dropped", k48 - 2, 0, kNone, true, kRecord, kMost, kFarAhead, true, k48 - 2, false, {}, {}},
    {"alert as far as an out buffer holds",
     5,
     0,
     kNone,
     true,
     kAlert,
     5 + kMost,
     kSkip,
     true,
     5,
     true,
     {{5, kMost}},
     {}},
    {"alert of 2^40: dropped",
     4042320,
     0,
     kNone,
     true,
     kAlert,
     std::uint64_t(1) << 40,
     kFarAhead,
     true,
     4042320,
     false,
     {},
     {}},
};

TEST(GapRule, eachCaseOfOneRecord) {
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeSession s(7, c.next);
        s.setLastFromStream(c.lastFromStream);
        if (c.gapEnd != kNone) {
            s.setGap(c.gapEnd);
        }
        FakeRing ring;
        if (!c.roomInRing) {
            ring.switchOff();
        }
        korvu::app::engine::DeliveryCounters counters;
        Rule rule(ring, 16, counters);
        rule.begin(s);
        Bytes const message = messageOf(c.value);
        GapStep const step = c.kind == kAlert ? rule.alert(c.value, 3) : rule.look(c.value, 3);
        EXPECT_EQ(step, c.step);
        if (step == kDeliver) {
            if (c.kind == kNotSubscribed) {
                rule.pass();
            } else {
                EXPECT_TRUE(rule.hold(message.data(), message.size()));
            }
        }
        if (step != GapStep::kStop) {
            EXPECT_EQ(rule.flush(), c.flushed);
        }
        EXPECT_EQ(s.nextSeq(), c.nextAfter);
        EXPECT_EQ(s.gapOutstanding(), c.gapAfter);
        EXPECT_EQ(s.requests, c.requests);
        EXPECT_EQ(ring.seqs(), c.delivered);
        EXPECT_EQ(counters.delivered.get(), c.delivered.size());
        if (step == kFarAhead) {
            EXPECT_EQ(s.lastSeen(), kUnknown) << "a forged number is not seen";
        } else if (c.kind != kAlert) {
            std::uint64_t widened = 0;
            bool const known = c.next != kUnknown && WireSeq::widen(c.value, c.next, widened);
            EXPECT_EQ(s.lastSeen(), known ? widened : c.value) << "every sequenced record is seen, widened";
        }
        if (!c.flushed || step == GapStep::kStop) {
            EXPECT_EQ(rule.resume(), 3u) << "the walk comes back to this record";
        }
    }
}

TEST(WireSeq, widensNearTheExpectedNumber) {
    struct W {
        std::uint64_t wire, expected, widened;
        bool ok;
    };
    W const table[] = {
        {5, 5, 5, true},
        {0, k48 - 2, k48, true},
        {1, k48 - 2, k48 + 1, true},
        {k48 - 3, 5, 0, false}, // before 0: no 64-bit number
        {k48 - 3, k48 + 7, k48 - 3, true},
        {3, 2 * k48 + 1, 2 * k48 + 3, true},
        {(WireSeq::kHalf + 4) & WireSeq::kMask, 5, WireSeq::kHalf + 4, true},
        {WireSeq::kHalf + 5, 5, 0, false}, // exactly 2^47 away counts as behind
    };
    for (W const& w : table) {
        SCOPED_TRACE(std::to_string(w.wire) + " near " + std::to_string(w.expected));
        std::uint64_t out = 0;
        EXPECT_EQ(WireSeq::widen(w.wire, w.expected, out), w.ok);
        if (w.ok) {
            EXPECT_EQ(out, w.widened);
        }
    }
    EXPECT_FALSE(WireSeq::sequenced(WireSeq::kMask));
    EXPECT_TRUE(WireSeq::sequenced(WireSeq::kMask - 1));
}

/// The unsequenced mark never goes through the rule: such a record is delivered as it is, and moves nothing.
TEST(GapRule, unsequencedMarkIsNoSequence) {
    OneSender one(5);
    auto& [s, ring, counters, rule, q] = one;
    q.push(concat({record("t", Record::kUnsequenced, 1001, u64Bytes(99)), seqRecord(5)}));
    q.pass();
    EXPECT_EQ(ring.seqs(), (std::vector<std::uint64_t>{Record::kUnsequenced, 5}));
    EXPECT_EQ(s.nextSeq(), 6u);
    EXPECT_TRUE(s.requests.empty());
    EXPECT_EQ(q.left(), 0u);
}

/// A full ring holds the run: nothing counts as taken and nothing is asked for; the next pass takes it in order.
TEST(GapRule, ringFullHoldsThenDeliversInOrderNextPass) {
    OneSender one(5);
    auto& [s, ring, counters, rule, q] = one;
    q.push(concat({seqRecord(5), seqRecord(6), seqRecord(7)}));
    q.push(concat({seqRecord(8)}));
    ring.switchOff();
    q.pass();
    EXPECT_EQ(s.nextSeq(), 5u);
    EXPECT_EQ(q.cursor(), 0u);
    EXPECT_TRUE(ring.seqs().empty());
    ring.setRoom(1); // room for one: the rest waits in the datagram
    q.pass();
    EXPECT_EQ(s.nextSeq(), 6u);
    EXPECT_EQ(q.cursor(), seqRecord(5).size());
    ring.switchOn();
    q.pass();
    EXPECT_EQ(ring.seqs(), (std::vector<std::uint64_t>{5, 6, 7, 8}));
    EXPECT_EQ(s.nextSeq(), 9u);
    EXPECT_TRUE(s.requests.empty());
    EXPECT_EQ(q.left(), 0u);
}

/// A record the filter passes between held ones counts as taken once those before it are in the ring.
TEST(GapRule, passedRecordWaitsForTheHeldBeforeIt) {
    OneSender one(5);
    auto& [s, ring, counters, rule, q] = one;
    q.push(concat({seqRecord(5), seqRecord(6, "other"), seqRecord(7), seqRecord(8, "other")}));
    auto const wanted = [](Record::View const& r) { return std::string(r.topic, r.topicLength) == "t"; };
    ring.setRoom(1);
    q.pass(wanted);
    EXPECT_EQ(s.nextSeq(), 7u) << "5 in the ring, 6 passed, 7 left out";
    EXPECT_EQ(q.cursor(), seqRecord(5).size() + seqRecord(6, "other").size());
    ring.switchOn();
    q.pass(wanted);
    EXPECT_EQ(ring.seqs(), (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(s.nextSeq(), 9u);
}

/// One datagram of a sender, the ring full at first: the gap behind the held records is asked for only once
/// they are in, so the stream's fill lands after them.
TEST(GapRule, heldRecordsNeverLandAfterTheStreamFill) {
    OneSender one(5);
    auto& [s, ring, counters, rule, q] = one;
    q.push(concat({seqRecord(5), seqRecord(6), seqRecord(9)}));
    ring.switchOff();
    for (int pass = 0; pass < 6 && q.left() != 0; ++pass) {
        q.pass();
        ring.switchOn();
        s.fillGap(ring); // the session's share of the pass, between two walks
    }
    EXPECT_EQ(q.left(), 0u);
    EXPECT_EQ(ring.seqs(), (std::vector<std::uint64_t>{5, 6, 7, 8, 9})) << "strictly in sequence";
    EXPECT_EQ(s.requests, (std::vector<GapReport>{{7, 2}}));
    EXPECT_EQ(s.nextSeq(), 10u);
}

/// Two walks of one sender's records in one pass (rnetmap's rings): the first holds its records for want of
/// room, the second finds a gap. Held records count as not received, so the request covers them and the stream
/// delivers them in their place; the first walk then finds them old.
TEST(GapRule, heldRecordsOfAnotherWalkAreAskedFor) {
    FakeSession s(7, 5);
    FakeRing ring;
    korvu::app::engine::DeliveryCounters counters;
    Rule rule(ring, 16, counters);
    DatagramQueue<FakeSession, FakeRing> first(rule, s, ring);
    DatagramQueue<FakeSession, FakeRing> second(rule, s, ring);
    first.push(concat({seqRecord(5), seqRecord(6)}));
    second.push(concat({seqRecord(9)}));
    ring.switchOff();
    first.pass();
    second.pass();
    EXPECT_EQ(s.requests, (std::vector<GapReport>{{5, 4}}));
    ring.switchOn();
    s.fillGap(ring);
    first.pass();
    second.pass();
    EXPECT_EQ(ring.seqs(), (std::vector<std::uint64_t>{5, 6, 7, 8, 9})) << "strictly in sequence";
    EXPECT_EQ(s.nextSeq(), 10u);
}

/// A run longer than the rule holds goes in as it fills; the part that fits stays in when the ring fills.
TEST(GapRule, longRunFlushesAsItFills) {
    OneSender one(100, 3);
    auto& [s, ring, counters, rule, q] = one;
    Bytes d;
    for (std::uint64_t k = 100; k != 110; ++k) {
        Bytes const r = seqRecord(k);
        d.insert(d.end(), r.begin(), r.end());
    }
    q.push(d);
    ring.setRoom(5);
    q.pass();
    EXPECT_EQ(s.nextSeq(), 105u);
    EXPECT_EQ(ring.seqs().size(), 5u);
    ring.switchOn();
    q.pass();
    std::vector<std::uint64_t> want;
    for (std::uint64_t k = 100; k != 110; ++k) {
        want.push_back(k);
    }
    EXPECT_EQ(ring.seqs(), want);
    EXPECT_EQ(s.nextSeq(), 110u);
}

/// On a real Context ring that its reader has not emptied: the batch claim halves down to the room there is,
/// what is left waits in the datagram, and a cut message is counted.
TEST(GapRule, realContextRingTakesWhatFits) {
    ContextRing ring(24, 3); // 8 slots of 24 bytes: the 8-byte head and 16 of the 16-byte bodies below
    FakeSession s(7, 0);
    korvu::app::engine::DeliveryCounters counters;
    rl::GapRule<FakeSession, ContextRing> rule(ring, 64, counters);
    Bytes d;
    for (std::uint64_t k = 0; k != 11; ++k) {
        Bytes const r = record("t", k, 1001, concat({u64Bytes(k), u64Bytes(k)}));
        d.insert(d.end(), r.begin(), r.end());
    }
    d = concat({d, record("t", 11, 1001, Bytes(40, 0xAB))}); // longer than a slot
    std::size_t const recordBytes = record("t", 0, 1001, Bytes(16)).size();
    auto walk = [&](std::size_t from) {
        return walkDatagram(rule, s, ring, d, from, [](Record::View const&) { return true; });
    };
    WalkEnd end = walk(0);
    EXPECT_FALSE(end.finished);
    EXPECT_EQ(s.nextSeq(), 8u);
    EXPECT_EQ(end.resume, 8 * recordBytes);
    std::vector<Bytes> got = drain(ring, 24);
    end = walk(end.resume);
    EXPECT_TRUE(end.finished);
    std::vector<Bytes> const rest = drain(ring, 24);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 12u);
    for (std::uint64_t k = 0; k != 12; ++k) {
        EXPECT_EQ(seqOf(got[k]), k);
    }
    EXPECT_EQ(s.nextSeq(), 12u);
    EXPECT_EQ(counters.delivered.get(), 12u);
    EXPECT_EQ(counters.cut.get(), 1u);
}

/// A gap asked for, then the stream fills it: the walk stays on the record that found the gap and takes it
/// once the gap is over.
TEST(GapRule, recordAfterAGapWaitsForTheFill) {
    OneSender one(1000);
    auto& [s, ring, counters, rule, q] = one;
    q.push(concat({seqRecord(1005), seqRecord(1006)}));
    q.pass();
    EXPECT_EQ(s.requests, (std::vector<GapReport>{{1000, 5}}));
    EXPECT_EQ(s.gapEnd(), 1004u);
    q.pass();
    EXPECT_TRUE(ring.seqs().empty()) << "nothing while the gap is in flight";
    EXPECT_EQ(s.streamFill(ring, 3), 3u);
    q.pass();
    EXPECT_EQ(ring.seqs().size(), 3u);
    EXPECT_EQ(s.streamFill(ring, 2), 2u);
    EXPECT_FALSE(s.gapOutstanding());
    q.pass();
    EXPECT_EQ(ring.seqs(), (std::vector<std::uint64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006}));
    EXPECT_EQ(s.nextSeq(), 1007u);
    EXPECT_EQ(s.requests.size(), 1u);
}

} // namespace
