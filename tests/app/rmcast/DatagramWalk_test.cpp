// The receive engine's walk of a datagram over a stand-in session: malformed and foreign records cost only
// themselves or the rest of their datagram, only application tags reach the ring, records go in order, a gap is
// asked for and filled from the stream, a full ring holds the datagram (or a train's last record) for later.
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/TrainAssembler.hpp"
#include "korvu/app/rmcast/DatagramWalk.hpp"
#include "korvu/app/rmcast/Formats.hpp"
#include "korvu/text/StringTrieSet.hpp"

#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

namespace {

namespace rl = korvu::app::reliable;
using korvu::test::concat;
using korvu::test::reliable::Bytes;
using korvu::test::reliable::FakeRing;
using korvu::test::reliable::FakeSessionT;
using korvu::test::reliable::GapReport;
using korvu::test::reliable::Record;
using korvu::test::reliable::record;
using korvu::test::reliable::seqRecord;
using korvu::test::reliable::u64Bytes;
using HandOff = rl::AdvertHandOffT<korvu::app::rmcast::Advert, sockaddr_in>;

// Builds the walk's source key from dotted text and a host-order port; inet_addr gives network
// order and the port goes through htons, so two keys built by this helper compare equal field by
// field in OneSender.
sockaddr_in source(char const* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

using WalkSession = korvu::test::reliable::WalkSessionT<sockaddr_in>;

// The sender table the walk is handed, holding one session under one key; bySource compares only
// address and port, so any other source gets null, which is how a stranger's datagram reaches the
// walk's unknown-source path, and forEach visits that one session.
struct OneSender {
    WalkSession* session;
    sockaddr_in key;
    WalkSession* bySource(sockaddr_in const& s) const {
        return s.sin_addr.s_addr == key.sin_addr.s_addr && s.sin_port == key.sin_port ? session : nullptr;
    }
    template <typename F>
    void forEach(F&& f) {
        f(*session);
    }
};

using Walk = korvu::app::rmcast::DatagramWalkT<WalkSession, FakeRing, OneSender, HandOff>;

// Members are initialised in declaration order, so from, ring, subs, tags, held and delivery all
// exist before session, senders and walk take them by reference; next is the session's expected
// number (10 unless a test gives another, possibly kUnknown), accepted the attachment tags let
// through.
struct Fixture {
    explicit Fixture(std::uint64_t next = 10, std::unordered_set<std::uint16_t> accepted = {})
        : tags(std::move(accepted)), session(ring, subs, tags, delivery, from, next), senders{&session, from},
          walk(ring, 1472, senders, handOff, held, subs, tags, delivery) {
        subs.add("t");
        subs.add("train");
        // Ties the session's held queue to the shared pool, so held().chunks() and held.inUse() in
        // the tests count the same chunks.
        session.held().attach(held);
    }
    // Walks d from offset at and returns where the walk stopped in d's own terms, so a datagram
    // stopped by a full ring resumes with run(d, stop); d.size() means every byte was walked or
    // taken into the sender's held queue.
    std::size_t run(Bytes const& d, std::size_t at = 0) { return walk(d.data() + at, d.size() - at, from) + at; }

    sockaddr_in from = source("198.18.0.7", 4000);
    FakeRing ring;
    korvu::text::StringTrieSet subs;
    std::unordered_set<std::uint16_t> tags;
    rl::HeldDatagrams held{1472, 8, 4};
    korvu::app::engine::DeliveryCounters delivery;
    WalkSession session;
    OneSender senders;
    HandOff handOff;
    Walk walk;
};

// Unsequenced tag-403 record whose body starts with the sender's address text, zero-padded; a
// 184-byte body is the size the tests expect to be handed off, 183 and 185 are counted as wrong
// lengths.
Bytes advertRecord(std::size_t bodyBytes) {
    Bytes body(bodyBytes, 0);
    std::strcpy(reinterpret_cast<char*>(body.data()), "198.18.0.7");
    return record("", Record::kUnsequenced, 403, body);
}

// Unsequenced tag-406 record whose body starts with next as 8 bytes, padded to bodyBytes; 8 is the
// length the heartbeat tests use, while 16 and 0 are counted as refused.
Bytes alertOfLen(std::size_t bodyBytes, std::uint64_t next) {
    Bytes body = u64Bytes(next);
    body.resize(bodyBytes, 0);
    return record("", Record::kUnsequenced, 406, body);
}

/// A record whose prefix says topic length `topic` and len `len`, with room behind it.
Bytes rawPrefix(std::uint8_t topic, std::uint16_t len) {
    // One topic-length byte, then len copied in host order, then 200 zero bytes, so a bad prefix
    // is judged on its values rather than on the datagram running out.
    Bytes out(3 + 200, 0);
    out[0] = topic;
    std::memcpy(out.data() + 1, &len, sizeof(len));
    return out;
}

// An ordinary topic-"t" record, tag 1001, whose body is a memory attachment naming the heap
// release function with an address and length that came off the wire; the walk must count it as
// forged and not hand that pointer to the ring.
Bytes forgedRecord(std::uint64_t seq) {
    korvu::app::hasMemoryAttachment forged{&rl::HeapMemoryAttachmentWriter::releaseHeap,
                                           reinterpret_cast<void*>(0x1000), 64};
    Bytes body(sizeof(forged));
    std::memcpy(body.data(), &forged, sizeof(forged));
    return record("t", seq, 1001, body);
}

Bytes trainStart(std::uint64_t seq, std::uint16_t realTag, std::uint64_t segments, std::uint64_t bytes) {
    // startRecord takes bytes before segments, the reverse of this helper's parameters.
    return korvu::test::reliable::startRecord("train", seq, realTag, bytes, segments);
}

Bytes trainEnd(std::uint64_t seq, std::uint16_t tag) {
    // Only segments carry a train's payload here: the aligned test finds the four segment bytes in
    // the delivered attachment, none of this 0xAB filler.
    Bytes body(sizeof(korvu::app::hasMemoryAttachment), 0xAB); // the sender's own record, meaningless here
    return record("train", seq, tag, body);
}

std::vector<std::uint64_t> seqsOf(FakeRing const& ring) {
    return ring.seqs();
}

// Each case sits between record 10 and the next sequenced record; the datagram must always be
// finished, 10 delivered and, unless the middle ends the walk, the record after it as well, with
// nothing asked for and nothing handed off.
TEST(DatagramWalk, malformedAndForeignRecordsCostOnlyThemselvesOrTheRestOfTheirDatagram) {
    struct Case {
        char const* name;
        Bytes middle;             // between record 10 and the next sequenced one
        std::uint64_t middleSeqs; // sequence numbers the middle takes
        bool endsDatagram;        // nothing after it is walked
        std::function<std::uint64_t(Fixture&)> counted;
        std::uint64_t count = 1;
    };
    // Turns a pointer to one of the walk's counters into a reader of it on a fixture, so each case
    // names its counter in one expression.
    auto walkCounter = [](korvu::app::engine::Counter const korvu::app::rmcast::WalkCounters::*c) {
        return [c](Fixture& f) { return (f.walk.counters().*c).get(); };
    };
    using WC = korvu::app::rmcast::WalkCounters;
    // A malformed prefix (topic length 65, len 7 or 0) ends the datagram; the foreign train uses
    // tag 1001, which the default fixture does not accept, so its two records take numbers 11 and
    // 12 and count twice as not delivered.
    std::vector<Case> const cases = {
        {"short advert", advertRecord(183), 0, false,
         [](Fixture& f) { return f.handOff.counters().wrongLength.get(); }},
        {"long advert", advertRecord(185), 0, false, [](Fixture& f) { return f.handOff.counters().wrongLength.get(); }},
        {"SeqAlert of len 24", alertOfLen(16, 15), 0, false, walkCounter(&WC::alertsRefused)},
        {"SeqAlert of len 8", alertOfLen(0, 15), 0, false, walkCounter(&WC::alertsRefused)},
        {"topic length 65", rawPrefix(65, 8), 0, true, walkCounter(&WC::malformed)},
        {"length 7", rawPrefix(0, 7), 0, true, walkCounter(&WC::malformed)},
        {"blank", rawPrefix(0, 0), 0, true, walkCounter(&WC::malformed)},
        {"foreign train", concat({trainStart(11, 1001, 1, 4), record("train", 12, Record::kSegmentTag, Bytes(4, 1))}),
         2, false, walkCounter(&WC::notDelivered), 2},
        {"forged release pointer", forgedRecord(11), 1, false, walkCounter(&WC::forged)},
    };
    for (Case const& c : cases) {
        Fixture f;
        // The record after the middle takes the next free number: 11 for most cases, 13 after the
        // foreign train's 11 and 12, 12 after the forged record's 11.
        std::uint64_t const after = 11 + c.middleSeqs;
        Bytes const d = concat({seqRecord(10), c.middle, seqRecord(after)});
        EXPECT_EQ(f.run(d), d.size()) << c.name << ": the datagram is done with";
        std::vector<std::uint64_t> const want =
            c.endsDatagram ? std::vector<std::uint64_t>{10} : std::vector<std::uint64_t>{10, after};
        EXPECT_EQ(seqsOf(f.ring), want) << c.name;
        // When the middle ends the datagram only 10 went in, so the session expects 11.
        EXPECT_EQ(f.session.nextSeq(), want.back() + 1) << c.name;
        EXPECT_EQ(c.counted(f), c.count) << c.name << ": counted";
        EXPECT_TRUE(f.session.requests.empty()) << c.name;
        EXPECT_EQ(f.handOff.size(), 0u) << c.name;
    }
}

TEST(DatagramWalk, aRecordCutShortAndATrailingFragmentAreLeftOut) {
    Bytes const whole = seqRecord(11);
    // Tails of 1 and 2 bytes are too short to count as a record and are dropped without a count;
    // 19 bytes is a record cut short and counts as malformed once.
    for (std::size_t tail : {1, 2, 19}) {
        Fixture f;
        Bytes const d = concat({seqRecord(10), Bytes(whole.begin(), whole.begin() + tail)});
        EXPECT_EQ(f.run(d), d.size()) << tail << " bytes";
        EXPECT_EQ(seqsOf(f.ring), std::vector<std::uint64_t>{10}) << tail << " bytes";
        EXPECT_EQ(f.walk.counters().malformed.get(), tail > 2 ? 1u : 0u) << tail << " bytes";
    }
}

TEST(DatagramWalk, onlyApplicationTagsAreDeliveredAndLibraryTagsTakeTheirNumbers) {
    // Every tag in this list is one the walk keeps from the ring: record 10 still takes its
    // number, so 11 follows with no gap asked and is the only message delivered, being tag 1000.
    for (std::uint16_t tag : {0, 1, 6, 403, 404, 405, 406, 998, 999}) {
        Fixture f;
        Bytes const d = concat({seqRecord(10, "t", tag), seqRecord(11, "t", 1000)});
        EXPECT_EQ(f.run(d), d.size()) << "tag " << tag;
        ASSERT_EQ(f.ring.committed().size(), 1u) << "tag " << tag;
        EXPECT_EQ(seqsOf(f.ring), std::vector<std::uint64_t>{11}) << "tag " << tag;
        EXPECT_EQ(f.session.nextSeq(), 12u) << "tag " << tag;
        EXPECT_TRUE(f.session.requests.empty()) << "tag " << tag;
    }
}

// Topic "other" is not among the fixture's subscriptions, yet 10 still advances the session so 11
// is not seen as a gap.
TEST(DatagramWalk, unsubscribedTopicsTakeTheirNumbersUndelivered) {
    Fixture f;
    Bytes const d = concat({seqRecord(10, "other"), seqRecord(11)});
    EXPECT_EQ(f.run(d), d.size());
    EXPECT_EQ(seqsOf(f.ring), std::vector<std::uint64_t>{11});
    EXPECT_EQ(f.session.nextSeq(), 12u);
}

// The second datagram repeats 11 and 12, which the session already passed, so only 13 and 14 are
// added and five messages in all are delivered.
TEST(DatagramWalk, recordsGoInOrderAcrossDatagramsAndRepeatsAreSkipped) {
    Fixture f;
    Bytes const a = concat({seqRecord(10), seqRecord(11), seqRecord(12)});
    Bytes const b = concat({seqRecord(11), seqRecord(12), seqRecord(13), seqRecord(14)});
    EXPECT_EQ(f.run(a), a.size());
    EXPECT_EQ(f.run(b), b.size());
    EXPECT_EQ(seqsOf(f.ring), (std::vector<std::uint64_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(f.session.nextSeq(), 15u);
    EXPECT_EQ(f.delivery.delivered.get(), 5u);
}

// 13 after 10 shows 11 and 12 missing, asked for once as {11, 2}; the datagram's rest from 13 is
// held as one chunk, a later datagram is held behind it, and only after the stream fills the gap
// does a drain deliver 13 to 15, returning every chunk without a second request.
TEST(DatagramWalk, aGapIsAskedForAndTheSendersDatagramsHeldUntilTheStreamFilledIt) {
    Fixture f;
    Bytes const d = concat({seqRecord(10), seqRecord(13), seqRecord(14)});
    EXPECT_EQ(f.run(d), d.size()) << "the socket goes on: the rest is the sender's to hold";
    EXPECT_EQ(f.session.requests, (std::vector<GapReport>{{11, 2}}));
    EXPECT_EQ(f.session.held().chunks(), 1u);
    Bytes const next = concat({seqRecord(15)});
    EXPECT_EQ(f.run(next), next.size());
    EXPECT_EQ(f.session.held().chunks(), 2u) << "behind the first, while the gap is in flight";
    f.walk.drainHeld();
    EXPECT_EQ(seqsOf(f.ring), std::vector<std::uint64_t>{10}) << "nothing moves while the gap is in flight";
    EXPECT_EQ(f.session.fillGap(f.ring), 2u);
    f.walk.drainHeld();
    EXPECT_EQ(seqsOf(f.ring), (std::vector<std::uint64_t>{10, 11, 12, 13, 14, 15}));
    EXPECT_TRUE(f.session.held().empty());
    EXPECT_EQ(f.held.inUse(), 0u) << "every chunk given back";
    EXPECT_EQ(f.session.requests.size(), 1u);
}

// The stream closes the gap with 11, but 12 is still in the held queue; if 13 were walked at once
// it would reach the ring before 12, so it queues and a drain delivers 12 then 13.
TEST(DatagramWalk, aNewDatagramQueuesBehindWhatItsSenderHoldsSoThatOrderIsKept) {
    Fixture f;
    Bytes const gap = concat({seqRecord(10), seqRecord(12)});
    EXPECT_EQ(f.run(gap), gap.size());
    EXPECT_EQ(f.session.fillGap(f.ring), 1u);
    Bytes const later = concat({seqRecord(13)});
    EXPECT_EQ(f.run(later), later.size()) << "the gap is filled, but 12 is still held: 13 waits behind it";
    EXPECT_EQ(seqsOf(f.ring), (std::vector<std::uint64_t>{10, 11}));
    f.walk.drainHeld();
    EXPECT_EQ(seqsOf(f.ring), (std::vector<std::uint64_t>{10, 11, 12, 13}));
}

// 12 to 15 fill the four held chunks and 16 is dropped by the pool; after the gap fills and a
// drain delivers up to 15, record 17 reveals 16 missing and a new request {16, 1} follows the
// first.
TEST(DatagramWalk, aSenderHoldsAtMostItsShareAndWhatFindsNoRoomIsAskedForLater) {
    Fixture f; // a share of 4 datagrams
    Bytes const gap = concat({seqRecord(10), seqRecord(12)});
    EXPECT_EQ(f.run(gap), gap.size());
    for (std::uint64_t q = 13; q != 17; ++q) {
        Bytes const d = seqRecord(q);
        EXPECT_EQ(f.run(d), d.size()) << q;
    }
    EXPECT_EQ(f.session.held().chunks(), 4u);
    EXPECT_EQ(f.held.counters().dropped.get(), 1u) << "16 found the sender's share full";
    EXPECT_EQ(f.session.fillGap(f.ring), 1u);
    f.walk.drainHeld();
    EXPECT_EQ(seqsOf(f.ring), (std::vector<std::uint64_t>{10, 11, 12, 13, 14, 15}));
    Bytes const d = seqRecord(17);
    EXPECT_EQ(f.run(d), d.size());
    EXPECT_EQ(f.session.requests, (std::vector<GapReport>{{11, 1}, {16, 1}})) << "the dropped one is asked for";
}

// After 10 the session expects 11, so record 12 + most would need most + 1 numbers asked at once;
// each forged number is counted far ahead and skipped, the walk goes on to 11, and nothing is
// requested.
TEST(DatagramWalk, numbersFurtherAheadThanAnySenderCouldServeAreDroppedUnasked) {
    std::uint64_t const most = rl::WireSeq::kMostAhead;
    struct Case {
        char const* name;
        Bytes forged;
    };
    Case const cases[] = {
        {"a record 2^47 - 5", seqRecord((std::uint64_t(1) << 47) - 5)},
        {"a record one past an out buffer", seqRecord(12 + most)}, // 11 is expected after 10
        {"a heartbeat of 2^40", alertOfLen(8, std::uint64_t(1) << 40)},
        {"a heartbeat one past an out buffer", alertOfLen(8, 12 + most)},
    };
    for (Case const& c : cases) {
        Fixture f;
        Bytes const d = concat({seqRecord(10), c.forged, seqRecord(11)});
        EXPECT_EQ(f.run(d), d.size()) << c.name;
        EXPECT_EQ(seqsOf(f.ring), (std::vector<std::uint64_t>{10, 11})) << c.name;
        EXPECT_TRUE(f.session.requests.empty()) << c.name << ": nothing asked for";
        EXPECT_EQ(f.walk.counters().farAhead.get(), 1u) << c.name;
        EXPECT_EQ(f.session.nextSeq(), 12u) << c.name;
    }
    // From an expected 10, record 10 + most needs exactly most numbers, 10 to 9 + most, which is
    // still asked for.
    Fixture f;
    Bytes const edge = seqRecord(10 + most);
    EXPECT_EQ(f.run(edge), edge.size());
    EXPECT_EQ(f.session.requests, (std::vector<GapReport>{{10, most}})) << "what an out buffer can hold is asked for";
}

// A heartbeat value equal to the session's next number of 10 shows nothing missing; a value of 12
// shows 10 and 11 missing, asked for as {10, 2}.
TEST(DatagramWalk, aHeartbeatAsksForWhatItShowsMissingAndAnEqualOneNothing) {
    Fixture f;
    Bytes const same = alertOfLen(8, 10);
    EXPECT_EQ(f.run(same), same.size());
    EXPECT_TRUE(f.session.requests.empty()) << "v = n";
    Bytes const ahead = alertOfLen(8, 12);
    EXPECT_EQ(f.run(ahead), ahead.size());
    EXPECT_EQ(f.session.requests, (std::vector<GapReport>{{10, 2}}));
}

// A stranger's key misses the one-sender table: its sequenced and heartbeat records leave the ring
// and the session alone, the datagram counts once as unknown source, and its advert is still
// handed off.
TEST(DatagramWalk, anUnknownSenderIsSkippedButItsAdvertKept) {
    Fixture f;
    Bytes const d = concat({seqRecord(10), advertRecord(184), alertOfLen(8, 20)});
    sockaddr_in const stranger = source("198.18.0.9", 4000);
    EXPECT_EQ(f.walk(d.data(), d.size(), stranger), d.size());
    EXPECT_TRUE(f.ring.committed().empty());
    EXPECT_EQ(f.session.nextSeq(), 10u);
    EXPECT_EQ(f.handOff.size(), 1u);
    EXPECT_EQ(f.walk.counters().unknownSource.get(), 1u);
}

// The advert before the first sequenced record is walked, while the rest waits in the held queue;
// once the start becomes 11, a drain skips 10 as earlier than the sender's first number, delivers
// 11 and asks for nothing.
TEST(DatagramWalk, anUnknownStartHoldsTheSendersRecordsUntilItIsKnown) {
    Fixture f(WalkSession::kUnknown);
    Bytes const d = concat({advertRecord(184), seqRecord(10), seqRecord(11)});
    EXPECT_EQ(f.run(d), d.size()) << "the socket goes on";
    EXPECT_TRUE(f.ring.committed().empty());
    EXPECT_EQ(f.handOff.size(), 1u) << "what came before the first sequenced record was walked";
    EXPECT_EQ(f.session.held().chunks(), 1u);
    f.walk.drainHeld();
    EXPECT_TRUE(f.ring.committed().empty()) << "still unknown";
    f.session.setNextSeq(11); // the stream's minSeq came
    f.walk.drainHeld();
    EXPECT_EQ(seqsOf(f.ring), std::vector<std::uint64_t>{11}) << "10 came before the sender's minSeq";
    EXPECT_TRUE(f.session.requests.empty());
    EXPECT_TRUE(f.session.held().empty());
}

// With room for one message, 10 goes in and 11 does not: the walk stops at 11's offset, counts the
// ring full once, leaves the session expecting 11, and the resumed run from stop delivers 11 and
// 12.
TEST(DatagramWalk, aFullRingHoldsTheDatagramFromTheFirstRecordNotTaken) {
    Fixture f;
    f.ring.setRoom(1);
    Bytes const d = concat({seqRecord(10), seqRecord(11), seqRecord(12)});
    std::size_t const stop = f.run(d);
    EXPECT_EQ(stop, seqRecord(10).size());
    EXPECT_EQ(seqsOf(f.ring), std::vector<std::uint64_t>{10});
    EXPECT_EQ(f.session.nextSeq(), 11u) << "only what went in counts as received";
    EXPECT_EQ(f.walk.counters().ringFull.get(), 1u);
    f.ring.switchOn();
    EXPECT_EQ(f.run(d, stop), d.size());
    EXPECT_EQ(seqsOf(f.ring), (std::vector<std::uint64_t>{10, 11, 12}));
    EXPECT_TRUE(f.session.requests.empty());
}

// With tag 1001 accepted and the ring off, start 10 and segment 11 are taken (next becomes 12) but
// the last record 12 is held; resuming after the ring opens commits one message whose attachment
// holds the segment's four bytes, and the test releases it.
TEST(DatagramWalk, aFullRingHoldsATrainsLastRecordAndTheTrainArrivesWhole) {
    Fixture f(10, {1001});
    f.ring.switchOff();
    Bytes const d = concat(
        {trainStart(10, 1001, 1, 4), record("train", 11, Record::kSegmentTag, Bytes{1, 2, 3, 4}), trainEnd(12, 1001)});
    std::size_t const stop = f.run(d);
    EXPECT_EQ(stop, d.size() - trainEnd(12, 1001).size()) << "held on the last record";
    EXPECT_EQ(f.session.nextSeq(), 12u);
    f.ring.switchOn();
    EXPECT_EQ(f.run(d, stop), d.size());
    ASSERT_EQ(f.ring.committed().size(), 1u);
    korvu::app::hasMemoryAttachment got;
    std::memcpy(&got, f.ring.committed()[0].data() + Record::kHeadSize, sizeof(got));
    EXPECT_EQ(got.len, 4u);
    EXPECT_EQ(std::memcmp(got.attachment, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(f.session.nextSeq(), 13u);
    got.release();
}

// Both records still take their numbers, so the session expects 12 and asks for no gap.
TEST(DatagramWalk, aTrainThatThrowsCostsOnlyItsOwnRecord) {
    Fixture f(10, {1001});
    f.session.throwOnTrain = true;
    Bytes const d = concat({trainStart(10, 1001, 1, 4), seqRecord(11)});
    EXPECT_EQ(f.run(d), d.size());
    EXPECT_EQ(f.walk.counters().trainsFailed.get(), 2u) << "each record the assembly threw on";
    EXPECT_EQ(f.session.nextSeq(), 12u);
    EXPECT_TRUE(f.session.requests.empty());
}

} // namespace
