/*
 * Tests the multicast send transport, instantiated over CoreStub, by capturing send attempts on
 * its socket rather than reading them from a receiver. SendCapture records each attempt's
 * destination, gathered pieces, joined bytes and error, and can answer chosen attempts with an
 * errno. A Rig pairs a stub core with a sender. The core's due flags, queued records, pacing,
 * start and session count decide what one pass sends. Tests cover byte layout, how datagram kinds
 * are kept apart, batch, mtu, piece and rate limits, retry and give-up per errno, train layout,
 * and the texts construction throws.
 */
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/rmcast/McSendTransport.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/time/Time.hpp"

#include "tests/app/rmcast/RmcastTestSupport.hpp"
#include "tests/comm/inet/OptionFaults.hpp"

using korvu::app::engine::SendPacing;
using korvu::app::rmcast::Advert;
using korvu::app::rmcast::McSendTransport;
using korvu::app::rmcast::SeqAlert;
using korvu::test::rmcast::Attempt;
using korvu::test::rmcast::Bytes;
using korvu::test::rmcast::CoreStub;
using korvu::test::rmcast::cutAll;
using korvu::test::rmcast::Record;
using korvu::test::rmcast::sectionConfig;
using korvu::test::rmcast::SendCapture;
using korvu::test::rmcast::trailedText;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

using Sender = McSendTransport<CoreStub>;

// core is declared before tx, so it is constructed first and already exists when the sender's
// constructor receives it.
struct Rig {
    Rig(std::string const& keys, std::uint64_t maxMessageSize, std::uint64_t maxSendBatch, SendPacing const& pacing,
        std::uint16_t power)
        : core(maxMessageSize, power, maxSendBatch, pacing), tx(sectionConfig("tx", keys), maxMessageSize, core) {}
    CoreStub core;
    Sender tx;
};

// n bytes counting up from first and wrapping at 256; body(3, 7) gives 7, 8, 9.
Bytes body(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(first + i);
    }
    return b;
}

class McSend : public ::testing::Test {
protected:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    // Defaults are maxMessageSize 100, batch 60, pacing built from two zeros and power 8. The
    // capture is pointed at the socket of the rig just made.
    std::unique_ptr<Rig> make(std::string const& keys = "", std::uint64_t maxMessageSize = 100,
                              std::uint64_t maxSendBatch = 60, SendPacing const& pacing = SendPacing(0, 0),
                              std::uint16_t power = 8) {
        auto r = std::make_unique<Rig>(keys, maxMessageSize, maxSendBatch, pacing, power);
        capture_.watch(r->tx.socket().fd);
        return r;
    }

    /// What a poll reports once the socket has room.
    static void markWritable(Rig& r) { r.tx.socket().pending.store(1, std::memory_order_release); }
    // One engine pass: an epoll poll marks readiness, then the sender runs once.
    static void pass(Rig& r) {
        korvu::app::utils::EpollTask::instance()->poll();
        r.tx.runOnce();
    }

    // One capture serves every rig a test makes, so test loops clear it before each case.
    SendCapture capture_;
};

// Sequence numbers of all records in one datagram, in order.
std::vector<std::uint64_t> seqsOf(Bytes const& d) {
    std::vector<std::uint64_t> out;
    for (Record::View const& v : cutAll(d)) {
        out.push_back(v.seq());
    }
    return out;
}

} // namespace

// Pass one sends the advert with the heartbeat, then the record. The heartbeat is set due again so
// that pass two sends one naming 1.
TEST_F(McSend, recordAdvertAndSeqAlertBytesOnTheWire) {
    auto r = make();
    r->core.queue("abc", 1001, {'h', 'e', 'l', 'l', 'o'});
    r->core.advertDue = true;
    r->core.seqAlertDue = true;
    pass(*r);
    r->core.seqAlertDue = true;
    pass(*r);
    std::vector<Bytes> const sent = capture_.sent();
    ASSERT_EQ(sent.size(), 3u);

    // The advert is an 11-byte head followed by 184 bytes of fields, 195 bytes in all.
    Bytes advert{0, 192, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x93, 0x01};
    Bytes fields(184, 0);
    std::memcpy(fields.data(), "127.0.0.1", 9);
    std::memcpy(fields.data() + 16, ".*", 2);
    fields[144] = 0xED; // port 24301
    fields[145] = 0x5E;
    std::uint64_t const delay = 1000000, created = 1700000000000000000ull;
    std::memcpy(fields.data() + 152, &delay, 8);
    std::memcpy(fields.data() + 160, &created, 8);
    advert.insert(advert.end(), fields.begin(), fields.end());
    ASSERT_EQ(advert.size(), 195u);
    // alertZero and alertOne differ only in the first of their last eight bytes, where the next
    // number changes from 0 to 1.
    Bytes const alertZero{0, 16, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x96, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes expectedFirst = advert;
    expectedFirst.insert(expectedFirst.end(), alertZero.begin(), alertZero.end());
    EXPECT_EQ(sent[0], expectedFirst) << "the advert and the heartbeat, which carries 0 before any data";

    Bytes const record{3, 13, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0xE9, 0x03, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(sent[1], record) << "topic length, len, topic, 48-bit seq 0, tag 1001, body";
    Bytes const alertOne{0, 16, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x96, 0x01, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sent[2], alertOne) << "the heartbeat names the number after the last record sent";

    // With no keys given, the first attempt goes to the default group on port 4322.
    Attempt const first = capture_.attempts().front();
    EXPECT_EQ(first.to.sin_addr.s_addr, inet_addr("232.43.211.236"));
    EXPECT_EQ(ntohs(first.to.sin_port), 4322);
}

// The four kinds, in their order of precedence: an advert goes without records (with the heartbeat if that is due
// too), records go without the heartbeat, whose due flag they clear, and the heartbeat goes alone otherwise.
TEST_F(McSend, datagramKindsNeverMixAdvertsOrHeartbeatsWithRecords) {
    struct Case {
        char const* name;
        bool advert, alert, records;
        std::vector<std::size_t> sizes; // of the datagrams sent, in order
    };
    // One record for topic t with a 10-byte body: 3 bytes of lengths, 1 of topic, 6 of number and
    // 2 of tag, plus the body. That is 22 bytes, so two records make a 44-byte datagram.
    std::size_t const rec = 3 + 1 + 8 + 10;
    // 214 is the 195-byte advert and the 19-byte heartbeat sharing one datagram.
    std::vector<Case> const cases{
        {"advert alone", true, false, false, {195}},
        {"advert and heartbeat", true, true, false, {214}},
        {"heartbeat alone", false, true, false, {19}},
        {"records", false, false, true, {2 * rec}},
        {"records clear the heartbeat", false, true, true, {2 * rec}},
        {"advert before records", true, false, true, {195, 2 * rec}},
        {"advert and heartbeat before records", true, true, true, {214, 2 * rec}},
        {"nothing due", false, false, false, {}},
    };
    for (Case const& c : cases) {
        capture_.clear();
        auto r = make();
        if (c.records) {
            r->core.queue("t", 1001, body(10));
            r->core.queue("t", 1001, body(10));
        }
        r->core.advertDue = c.advert;
        r->core.seqAlertDue = c.alert;
        pass(*r);
        std::vector<std::size_t> sizes;
        for (Bytes const& d : capture_.sent()) {
            sizes.push_back(d.size());
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        // Whatever was sent, the pass must leave the heartbeat's due flag consumed.
        EXPECT_FALSE(r->core.takeSeqAlertDue()) << c.name;
        // A second pass with nothing newly due must add no datagram.
        pass(*r);
        EXPECT_EQ(capture_.sent().size(), c.sizes.size()) << c.name << ": nothing more is due";
    }
}

// Before the start, the advert and the heartbeat go together as 214 bytes, and the re-armed
// heartbeat goes alone as 19. The queued record is not read, so reader 0 stays at 0.
TEST_F(McSend, beforeTheStartOnlyAdvertsAndHeartbeatsGo) {
    auto r = make();
    r->core.started = false;
    r->core.queue("t", 1001, body(10));
    r->core.advertDue = r->core.seqAlertDue = true;
    pass(*r);
    r->core.seqAlertDue = true;
    pass(*r);
    std::vector<Bytes> const sent = capture_.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 214u);
    EXPECT_EQ(sent[1].size(), 19u);
    EXPECT_EQ(r->core.ring().readSeq(0), 0u) << "the record waits in the out buffer";
}

// Started without sessions, two passes consume all five records without a single send, moving
// reader 0 to 5.
TEST_F(McSend, startedWithoutSessionsConsumesRecordsUnsent) {
    auto r = make();
    r->core.sessions = 0;
    for (int i = 0; i < 5; ++i) {
        r->core.queue("t", 1001, body(10));
    }
    pass(*r);
    pass(*r);
    EXPECT_TRUE(capture_.sent().empty());
    EXPECT_EQ(r->core.ring().readSeq(0), 5u);
}

TEST_F(McSend, recordsPerDatagramStopAtMaxSendBatch) {
    // Seven records split into ceil(7 / batch) datagrams: batch 3 gives 3, 3 and 1 records in
    // three datagrams, and batch 60 gives one.
    for (std::uint64_t const batch : {1u, 3u, 7u, 60u}) {
        capture_.clear();
        auto r = make("", 100, batch);
        for (int i = 0; i < 7; ++i) {
            r->core.queue("t", 1001, body(10));
        }
        pass(*r);
        std::vector<std::uint64_t> all;
        for (Bytes const& d : capture_.sent()) {
            std::vector<std::uint64_t> const seqs = seqsOf(d);
            EXPECT_GE(seqs.size(), 1u) << "batch " << batch;
            EXPECT_LE(seqs.size(), batch) << "batch " << batch;
            all.insert(all.end(), seqs.begin(), seqs.end());
        }
        EXPECT_EQ(capture_.sent().size(), (7 + batch - 1) / batch) << "batch " << batch;
        EXPECT_EQ(all, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6})) << "batch " << batch;
    }
}

// A record that would pass mtu - 28 is not skipped: it heads the next datagram.
TEST_F(McSend, recordsPerDatagramStopAtTheMtu) {
    struct Case {
        std::uint64_t mtu;
        std::size_t bodyBytes;
        std::size_t perDatagram;
    };
    // Each record costs 12 bytes plus its body. Bodies of 50 make 62-byte records: 214, 272 and
    // 1472 usable bytes hold 3, 4 and 23 of them. Bodies of 139 make 151-byte records, and 1472
    // bytes hold 9.
    for (Case const& c : {Case{242, 50, 3}, Case{300, 50, 4}, Case{1500, 50, 23}, Case{1500, 139, 9}}) {
        capture_.clear();
        // 139 is the largest maxMessageSize that mtu 242 accepts, so every case can be
        // constructed.
        auto r = make("\"mtu\": " + std::to_string(c.mtu), 139);
        for (int i = 0; i < 100; ++i) {
            r->core.queue("x", 1001, body(c.bodyBytes));
        }
        pass(*r);
        std::vector<Bytes> const sent = capture_.sent();
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_LE(sent[i].size(), c.mtu - 28) << "mtu " << c.mtu;
            std::vector<std::uint64_t> const seqs = seqsOf(sent[i]);
            // Only datagrams before the last must be full; the last may carry fewer records.
            if (i + 1 < sent.size()) {
                EXPECT_EQ(seqs.size(), c.perDatagram) << "mtu " << c.mtu << " datagram " << i;
            }
            for (std::uint64_t const s : seqs) {
                EXPECT_EQ(s, next++) << "mtu " << c.mtu;
            }
        }
        // All 100 records go in one pass, each once and in order.
        EXPECT_EQ(next, 100u) << "mtu " << c.mtu;
    }
}

// Under the largest mtu a datagram could hold thousands of small records; sendmsg takes at most 1024 pieces.
TEST_F(McSend, aDatagramPointsAtNoMorePiecesThanTheSystemTakes) {
    // With mtu 65535 and batch 2000, only the piece limit can end a datagram. Each record with an
    // empty topic and body takes one piece, so the first datagram holds kMaxIovecs records and the
    // second holds the rest.
    auto r = make("\"mtu\": 65535", 100, 2000, SendPacing(0, 0), 12);
    for (int i = 0; i < 2000; ++i) {
        r->core.queue("", 1001, {});
    }
    pass(*r);
    std::vector<Attempt> const a = capture_.attempts();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].pieces.size(), Sender::kMaxIovecs);
    EXPECT_EQ(a[1].pieces.size(), 2000 - Sender::kMaxIovecs);
    EXPECT_EQ(seqsOf(a[1].bytes).front(), Sender::kMaxIovecs) << "the record refused heads the next datagram";
}

// 1 ns a byte with a burst of 150: two records of 62 bytes a pass, the third refused until time passes.
TEST_F(McSend, aRecordTheRateRefusesHeadsTheNextDatagramAndTheFirstRefusedEndsThePass) {
    auto r = make("", 100, 60, SendPacing(1000000000, 150));
    for (int i = 0; i < 6; ++i) {
        r->core.queue("x", 1001, body(50));
    }
    SysTime const t0 = SysTime::fromNanosecondsSinceEpoch(1'700'000'000'000'000'000);
    // beginPass sets the pacing clock. Nothing moves it between passes, so a second pass at t0
    // gains no credit.
    r->core.pacing().beginPass(t0);
    pass(*r);
    ASSERT_EQ(capture_.sent().size(), 1u) << "the pass ends at the first record refused";
    EXPECT_EQ(seqsOf(capture_.sent()[0]), (std::vector<std::uint64_t>{0, 1}));
    pass(*r);
    EXPECT_EQ(capture_.sent().size(), 1u) << "no time passed, nothing goes";

    // 62 ns add 62 bytes of credit, enough for seq 2 alone.
    r->core.pacing().beginPass(t0 + Duration::fromNanoseconds(62));
    pass(*r);
    ASSERT_EQ(capture_.sent().size(), 2u);
    EXPECT_EQ(seqsOf(capture_.sent()[1]), (std::vector<std::uint64_t>{2})) << "the refused record goes first";

    // No time has passed, so seq 3 is refused first and the due heartbeat goes in a datagram of
    // its own.
    r->core.seqAlertDue = true;
    pass(*r);
    ASSERT_EQ(capture_.sent().size(), 3u) << "with the first record refused, a due heartbeat goes alone";
    EXPECT_EQ(capture_.sent()[2].size(), SeqAlert::kRecordSize);

    // 1000 more ns would pay for far more than the burst, yet only two 62-byte records go, because
    // the burst of 150 caps the credit.
    r->core.pacing().beginPass(t0 + Duration::fromNanoseconds(62 + 1000));
    pass(*r);
    ASSERT_EQ(capture_.sent().size(), 4u);
    EXPECT_EQ(seqsOf(capture_.sent()[3]), (std::vector<std::uint64_t>{3, 4}));
}

TEST_F(McSend, afterEagainTheIdenticalDatagramGoesNext) {
    auto r = make();
    for (int i = 0; i < 3; ++i) {
        r->core.queue("t", 1001, body(20, static_cast<std::uint8_t>(i)));
    }
    // EAGAIN keeps the built datagram pending and hands nothing back to the core. Until a poll
    // reports room, passes try nothing, even with a new record and a due advert.
    capture_.answer({EAGAIN});
    pass(*r);
    ASSERT_EQ(capture_.attempts().size(), 1u);
    EXPECT_TRUE(r->tx.pending());
    EXPECT_EQ(r->core.ring().readSeq(0), 0u) << "nothing is handed back while the datagram waits";

    r->core.queue("t", 1001, body(20, 9));
    r->core.advertDue = true;
    pass(*r);
    EXPECT_EQ(capture_.attempts().size(), 1u) << "no room reported: nothing is tried";

    // Once the socket is marked writable, one pass resends the pending datagram first, then the
    // advert, then the record queued meanwhile.
    markWritable(*r);
    r->tx.runOnce();
    std::vector<Attempt> const a = capture_.attempts();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[1].bytes, a[0].bytes) << "byte for byte";
    EXPECT_EQ(a[1].err, 0);
    EXPECT_EQ(a[2].bytes.size(), Advert::kRecordSize);
    EXPECT_EQ(seqsOf(a[3].bytes), (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(r->tx.pending());
}

// Once the engine stops, the datagram waiting for room points at slots that are no longer the engine's.
TEST_F(McSend, aForgottenDatagramIsNeverSent) {
    auto r = make();
    r->core.queue("t", 1001, body(20));
    capture_.answer({EAGAIN});
    pass(*r);
    ASSERT_TRUE(r->tx.pending());
    // forget drops the pending datagram, so the later writable pass has nothing to resend and,
    // with nothing queued, sends nothing.
    r->tx.forget();
    EXPECT_FALSE(r->tx.pending());
    markWritable(*r);
    r->tx.runOnce();
    EXPECT_EQ(capture_.attempts().size(), 1u);
}

TEST_F(McSend, anInterruptedSendGoesAgainAtTheNextPass) {
    auto r = make();
    r->core.queue("t", 1001, body(20));
    // EINTR neither drops the datagram nor waits for room: the same bytes go at the very next
    // pass, with no writable mark, and nothing counts as dropped.
    capture_.answer({EINTR});
    pass(*r);
    pass(*r);
    std::vector<Attempt> const a = capture_.attempts();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].bytes, a[0].bytes);
    EXPECT_EQ(r->tx.droppedDatagrams(), 0u);
}

// A datagram refused for itself or its route is given up and counted; reader 0 passes it (receivers repair it over
// the backup stream) and the records after it go.
TEST_F(McSend, aDatagramOrRouteErrorGivesTheDatagramUp) {
    for (int const err :
         {EPERM, EACCES, EMSGSIZE, ENOBUFS, ENETUNREACH, EHOSTUNREACH, ENETDOWN, EHOSTDOWN, ECONNREFUSED}) {
        capture_.clear();
        // Batch 1 puts each record in its own datagram. The first is refused and counted dropped,
        // the second goes, and reader 0 reaches 2 because the dropped record is consumed too.
        auto r = make("", 100, 1);
        r->core.queue("t", 1001, body(20));
        r->core.queue("t", 1001, body(20));
        capture_.answer({err});
        pass(*r);
        std::vector<Attempt> const a = capture_.attempts();
        ASSERT_EQ(a.size(), 2u) << strerror(err);
        EXPECT_EQ(seqsOf(a[0].bytes), (std::vector<std::uint64_t>{0})) << strerror(err);
        EXPECT_EQ(seqsOf(a[1].bytes), (std::vector<std::uint64_t>{1})) << strerror(err);
        EXPECT_EQ(r->tx.droppedDatagrams(), 1u) << strerror(err);
        EXPECT_FALSE(r->tx.sendsNoMore()) << strerror(err);
        EXPECT_EQ(r->core.ring().readSeq(0), 2u) << strerror(err);
    }
}

// The core hears of sent records once per datagram the socket took: not of one waiting for room, nor of one given up.
TEST_F(McSend, sentIsReportedForTheRecordsOfDatagramsTheSocketTookOnly) {
    auto r = make("", 100, 1);
    for (int i = 0; i < 3; ++i) {
        r->core.queue("t", 1001, body(20, static_cast<std::uint8_t>(i)));
    }
    // Answers apply one per attempt: EPERM to the first datagram, success to the second, EAGAIN to
    // the third.
    capture_.answer({EPERM, 0, EAGAIN});
    pass(*r);
    EXPECT_EQ(r->core.sentRecords, 1u) << "the first given up, the second taken, the third waits";
    markWritable(*r);
    r->tx.runOnce();
    // The resent third datagram is taken, so the count of sent records reaches 2, while the first
    // stays dropped.
    EXPECT_EQ(r->core.sentRecords, 2u);
    EXPECT_EQ(r->tx.droppedDatagrams(), 1u);
}

// Any other error is the socket's: it is closed, the sender says it sends no more, and nothing is tried again.
TEST_F(McSend, anyOtherErrorClosesTheSocketForGood) {
    // After the close, neither new records nor a due advert and heartbeat lead to an attempt, and
    // the close is not counted as a dropped datagram.
    for (int const err : {EBADF, EINVAL, ENOTSOCK, EFAULT, EDESTADDRREQ, EOPNOTSUPP}) {
        capture_.clear();
        auto r = make();
        r->core.queue("t", 1001, body(20));
        capture_.answer({err});
        pass(*r);
        EXPECT_TRUE(r->tx.sendsNoMore()) << strerror(err);
        EXPECT_EQ(r->tx.socket().fd, -1) << strerror(err);
        r->core.queue("t", 1001, body(20));
        r->core.advertDue = r->core.seqAlertDue = true;
        markWritable(*r);
        pass(*r);
        EXPECT_EQ(capture_.attempts().size(), 1u) << strerror(err);
        EXPECT_EQ(r->tx.droppedDatagrams(), 0u) << strerror(err);
    }
}

namespace {
// A message with data after its attachment header; the train's message record carries all
// sizeof(m) bytes of it.
struct WithAttachment {
    korvu::app::hasMemoryAttachment attachment;
    std::uint64_t extra;
};
} // namespace

// 2000 bytes cut at 951 (mtu 1500): the start, three segments, the message, five consecutive numbers; each segment
// travels as its head and then the piece, gathered straight from the attachment's memory.
TEST_F(McSend, trainLayoutOnTheWire) {
    auto r = make();
    Bytes attachment = body(2000, 7);
    WithAttachment m{};
    m.attachment.attachment = attachment.data();
    m.attachment.len = attachment.size();
    m.extra = 42;
    // With 951-byte pieces, 2000 bytes cut into 951, 951 and 98. queueTrain returns the train
    // start's number.
    std::uint64_t const start = r->core.queueTrain("t", 1002, m.attachment, sizeof(m), 951);
    pass(*r);

    std::vector<Attempt> const a = capture_.attempts();
    // The first datagram holds the start and the first segment; the second holds the other two
    // segments and the message.
    ASSERT_EQ(a.size(), 2u) << "start and first segment, then the rest";
    std::vector<std::uint64_t> seqs = seqsOf(a[0].bytes);
    std::vector<std::uint64_t> const more = seqsOf(a[1].bytes);
    seqs.insert(seqs.end(), more.begin(), more.end());
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{start, start + 1, start + 2, start + 3, start + 4}));

    std::vector<Record::View> const first = cutAll(a[0].bytes);
    std::vector<Record::View> const second = cutAll(a[1].bytes);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(first[0].tag(), Record::kTrainStartTag);
    EXPECT_EQ(first[0].len, 48u);
    EXPECT_EQ(Record::trainStart(first[0]).segmentCount, 3u);
    EXPECT_EQ(Record::trainStart(first[0]).realTag, 1002);
    std::vector<std::size_t> pieces;
    Bytes joined;
    for (Record::View const& v : {first[1], second[0], second[1]}) {
        EXPECT_EQ(v.tag(), Record::kSegmentTag);
        pieces.push_back(v.bodyLength());
        joined.insert(joined.end(), v.body(), v.body() + v.bodyLength());
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{951, 951, 98}));
    EXPECT_EQ(joined, attachment);
    EXPECT_EQ(second[2].tag(), 1002);
    EXPECT_EQ(second[2].bodyLength(), sizeof(m));

    // The pieces point into the attachment: start, segment head, segment piece.
    ASSERT_EQ(a[0].pieces.size(), 3u);
    // Piece 2 of the first datagram points at the attachment's own memory, not at a copy.
    EXPECT_EQ(a[0].pieces[2].iov_base, attachment.data());
    EXPECT_EQ(a[0].pieces[2].iov_len, 951u);
    ASSERT_EQ(a[1].pieces.size(), 5u);
    // In the second datagram, pieces 1 and 3 follow their segment heads; the fifth piece holds the
    // message record.
    EXPECT_EQ(a[1].pieces[1].iov_base, attachment.data() + 951);
    EXPECT_EQ(a[1].pieces[3].iov_base, attachment.data() + 1902);

    // Only the train start enters the release queue, due at the message's number, start + 4.
    ASSERT_EQ(r->core.releaseQueue().size(), 1u) << "the start entered the release queue";
    EXPECT_EQ(r->core.releaseQueue().front().seq, start + 4) << "released after the message";
}

TEST_F(McSend, constructionRefusesAnMtuThatCannotCarryTheLargestRecord) {
    // Under the default mtu of 1500, the largest maxMessageSize accepted is 1397 and 1398 throws
    // out_of_range. mtu 241 is below the range, while 242 accepts maxMessageSize 139.
    EXPECT_NO_THROW(make("", 1397));
    try {
        make("", 1398);
        ADD_FAILURE() << "maxMessageSize 1398 accepted under mtu 1500";
    } catch (std::out_of_range const& e) {
        EXPECT_TRUE(trailedText(e.what(), "maxMessageSize need <= 1397", "korvu/app/rmcast/McSendTransport.hpp"))
            << e.what();
    }
    try {
        make("\"mtu\": 241", 10);
        ADD_FAILURE() << "mtu 241 accepted";
    } catch (std::out_of_range const& e) {
        EXPECT_TRUE(trailedText(e.what(), "mtu=241 is outside 242..65535", "korvu/app/rmcast/Transport.hpp"))
            << e.what();
    }
    EXPECT_NO_THROW(make("\"mtu\": 242", 139));
}

TEST_F(McSend, constructionRefusesABadDestination) {
    struct Case {
        char const* keys;
        char const* text;
        char const* file;
    };
    // Every case must throw runtime_error with its text. An empty address and an address followed
    // by junk are refused like a malformed one.
    for (Case const& c :
         {Case{"\"mcastAddr\": \"232.43.211.x\"", "mcastAddr=232.43.211.x is no IPv4 address",
               "korvu/app/rmcast/McSocket.hpp"},
          Case{"\"mcastAddr\": \"\"", "mcastAddr= is no IPv4 address", "korvu/app/rmcast/McSocket.hpp"},
          Case{"\"mcastAddr\": \"232.43.211.236 junk\"", "mcastAddr=232.43.211.236 junk is no IPv4 address",
               "korvu/app/rmcast/McSocket.hpp"},
          Case{"\"mcastPort\": 0", "mcastPort=0 is no port to send to", "korvu/app/rmcast/McSendTransport.hpp"}}) {
        try {
            make(c.keys);
            ADD_FAILURE() << c.keys;
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(trailedText(e.what(), c.text, c.file)) << e.what();
        }
    }
}

TEST_F(McSend, socketOptionsAsConfigured) {
    struct Case {
        char const* keys;
        int ttl;
        unsigned char loop;
    };
    // In these cases, a ttl of 0 or below ends up as 1, loopback stays off unless enabled, and the
    // interface is loopback every time.
    for (Case const& c : {Case{"\"ttl\": 5, \"loopback\": true", 5, 1}, Case{"\"ttl\": 0", 1, 0},
                          Case{"\"ttl\": -3, \"loopback\": false", 1, 0}}) {
        auto r = make(c.keys);
        int const fd = r->tx.socket().fd;
        int ttl = 0;
        socklen_t len = sizeof(ttl);
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
        EXPECT_EQ(ttl, c.ttl) << c.keys;
        unsigned char loop = 9;
        len = sizeof(loop);
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
        EXPECT_EQ(loop, c.loop) << c.keys;
        in_addr iface{};
        len = sizeof(iface);
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, &len), 0);
        EXPECT_EQ(iface.s_addr, inet_addr("127.0.0.1")) << c.keys;
    }
    auto r = make("\"udpSendBufferBytes\": 65536");
    int bytes = 0;
    socklen_t len = sizeof(bytes);
    ASSERT_EQ(getsockopt(r->tx.socket().fd, SOL_SOCKET, SO_SNDBUF, &bytes, &len), 0);
    // The check is a lower bound because the kernel may grant more than the requested size.
    EXPECT_GE(bytes, 65536);
}

TEST_F(McSend, constructionThrowsItsTextsForRefusedOptions) {
    struct Case {
        int level, name;
        char const* keys;
        char const* text; // empty: only logged
        char const* file;
    };
    char const* const here = "korvu/app/rmcast/McSendTransport.hpp";
    // A refused ttl or loopback throws with the configured value, and a refused interface throws
    // from the socket code. A refused send buffer, whether or not its key is given, is only
    // logged; errno 22 is the injected EINVAL.
    for (Case const& c :
         {Case{IPPROTO_IP, IP_MULTICAST_TTL, "\"ttl\": 3", "failed to set set ttl=3 errno=22", here},
          Case{IPPROTO_IP, IP_MULTICAST_LOOP, "\"loopback\": true", "failed to set loopback=1", here},
          Case{IPPROTO_IP, IP_MULTICAST_IF, "", "failed to set ifaceAddr 127.0.0.1", "korvu/app/rmcast/McSocket.hpp"},
          Case{SOL_SOCKET, SO_SNDBUF, "\"udpSendBufferBytes\": 4096", "", ""},
          Case{SOL_SOCKET, SO_SNDBUF, "", "", ""}}) {
        korvu::test::inet::OptionFaults faults;
        faults.failOption(c.level, c.name, EINVAL);
        if (*c.text == '\0') {
            EXPECT_NO_THROW(make(c.keys)) << c.keys;
            continue;
        }
        try {
            make(c.keys);
            ADD_FAILURE() << c.text;
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(trailedText(e.what(), c.text, c.file)) << e.what();
        }
    }
}
