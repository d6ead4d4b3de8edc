// The backup receive session against the real send server over loopback (subscriptions, minSeq, gaps, stream
// numbering, trains), and against a fake sender for what it sends and for streams that break the format.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/app/engine/SubscriptionRuleCases.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"

using namespace korvu::test::reliable;
using korvu::app::hasMemoryAttachment;
using korvu::app::reliable::DumpMemoryAttachmentWriter;
using korvu::app::reliable::HeapMemoryAttachmentWriter;
using korvu::app::reliable::MemorySegTrain;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

// The session's acknowledgement period; the acknowledgement test moves the receiver's clock by
// whole and half multiples of it to show that an acknowledgement goes out only once a full period
// has passed.
constexpr Duration kPeriod = Duration::fromMilliseconds(1);

/// The message type of the trains: the attachment record and one field of its own.
struct AttachmentMessage : hasMemoryAttachment {
    // putTrain and finalRecord set this to 0xC0FFEE, so a test can check that the message's own
    // field comes through assembly next to the attachment record unchanged.
    std::uint64_t extra;
};

/// One receive session as an engine drives it: its timer in a manager, run once per pass until it fails.
template <typename Writer>
class Receiver {
public:
    using Session = RecvSession<Writer>;

    // arb, delivery and replayed are declared above session, so they are already constructed when
    // the session is built with references to them; moving session above them would hand it
    // unconstructed members. The session gets an empty address, and the default pattern ".*"
    // matches every topic.
    Receiver(korvu::app::config_detail::Config const& cfg, korvu::text::StringTrieSet const& subscriptions,
             std::unordered_set<std::uint16_t> const& accepted, ContextRing& context, Writer& writer,
             std::string const& regex = ".*")
        : session(std::make_shared<Session>(cfg, sockaddr_in{}, subscriptions,
                                            std::make_shared<boost::regex const>(regex), context, arb, writer, kPeriod,
                                            accepted, delivery, replayed)) {}

    // The timer is scheduled only after connect, at the receiver's own clock, so the first timer
    // check in pass fires it at once.
    void connect(std::uint16_t port) {
        session->connect(inet_addr("127.0.0.1"), port);
        timers.schedule(now, *session);
    }

    // One engine pass: poll for socket events, fire due timers at the fixed clock `now`, then run
    // the session. Once runOnce returns false, alive stays false and the session is never run
    // again, which is how tests see a dropped session.
    void pass() {
        poll();
        timers.checkTimers(now);
        if (alive) {
            alive = session->runOnce();
        }
    }

    NoOpArb arb;
    korvu::app::engine::DeliveryCounters delivery;
    korvu::app::engine::Counter replayed;
    std::shared_ptr<Session> session;
    korvu::time::TimerManager timers;
    // The clock starts at one second after the epoch and moves only when a test adds to it, so
    // timer firing depends on the test alone.
    SysTime now = SysTime::fromNanosecondsSinceEpoch(1000000000);
    bool alive = true;
};

class BackupRecvSession : public ::testing::Test {
protected:
    void SetUp() override { withPoller(); }

    /// The real server, with the receivers' records already in its ring up to reader 0 at `start`.
    void serve(std::uint64_t start, std::uint32_t power = 11) {
        // Each ring entry fits the largest record overhead plus 64 bytes of payload. The release
        // queue is sized ten above the ring's capacity.
        ring = std::make_unique<SendRing>(Record::kMaxOverhead + 64, power);
        queue = std::make_unique<korvu::app::reliable::ReleaseQueue>(ring->capacity() + 10);
        server = std::make_unique<Server>(txConfig, *ring, pacing, *queue);
        // Fills seqs 0 to start-1 with throwaway records and hands them to reader 0, so a receiver
        // that connects next is told minSeq == start; for example, serve(1000) makes nextSeq read
        // 1000.
        for (std::uint64_t i = 0; i < start; ++i) {
            put(*ring, "old", 1001, {});
        }
        takeByReaderZero(*ring, *queue, start);
        server->runOnce();
    }

    // Writes one attachment train into the ring as consecutive slots and returns the seq of its
    // first slot. The trains test expects a 2000-byte attachment to take five slots, so nextSeq
    // reaches first + 5.
    std::uint64_t putTrain(std::string const& topic, Bytes const& attachment, std::uint16_t tag = 1002) {
        AttachmentMessage m{};
        m.attachment = const_cast<std::uint8_t*>(attachment.data());
        m.len = attachment.size();
        m.extra = 0xC0FFEE;
        std::uint64_t const n = MemorySegTrain::slots(attachment.size(), 951);
        // The whole train is claimed, written and committed as one batch, then handed to reader 0
        // in full, so the server never sees part of a train.
        SendRing::iterator const first = ring->claimBatch(n);
        MemorySegTrain::write(first, n, topic.data(), topic.size(), tag, m, sizeof(m), 951);
        ring->commitBatch(first, n);
        takeByReaderZero(*ring, *queue, n);
        return first.seq();
    }

    // Each round runs the server once and then the receiver once, until `done` holds; it returns
    // whatever pumpUntil returns, so callers ASSERT on it to stop when the condition is never
    // reached.
    template <typename Writer>
    bool pumpBoth(Receiver<Writer>& r, std::function<bool()> done) {
        return pumpUntil(
            [&] {
                server->runOnce();
                r.pass();
            },
            done);
    }

    // Captures the log lines that tests check with has and count.
    CapturedLog log;
    korvu::app::config_detail::Config txConfig = config();
    // The receiver's config is separate from the server's, so a test can change one without
    // touching the other.
    korvu::app::config_detail::Config rxConfig = config();
    korvu::text::StringTrieSet subscriptions;
    std::unordered_set<std::uint16_t> accepted;
    // Every receiver in a test shares this ring; tests drain it after each case so the next case
    // starts from an empty ring.
    ContextRing context{120, 6};
    HeapMemoryAttachmentWriter heap;
    DumpMemoryAttachmentWriter dump;
    korvu::app::engine::SendPacing pacing{0, 0};
    std::unique_ptr<SendRing> ring;
    std::unique_ptr<korvu::app::reliable::ReleaseQueue> queue;
    std::unique_ptr<Server> server;
};

/// A sender played by the test: a listener, and the connection the session makes to it.
class FakeSender {
public:
    // Listens on a loopback port that the session connects to in place of a real server.
    FakeSender() : listener_(korvu::test::inet::listener()) {}

    std::uint16_t port() const { return korvu::test::inet::boundPort(listener_.get()); }

    /// Accepts the session's connection, pumping it meanwhile.
    template <typename Writer>
    std::unique_ptr<Peer> accept(Receiver<Writer>& r) {
        // The peer keeps pumping the receiver while it waits, and its callback holds r by
        // reference, so r must outlive the peer; in every test the peer is declared after the
        // receiver and is destroyed first.
        auto peer = std::make_unique<Peer>([&r] { r.pass(); });
        int fd = -1;
        sockaddr_in from{};
        // The session's connect moves forward only while it is passed, so the receiver is pumped
        // until the listener accepts it.
        pumpUntil([&] { r.pass(); }, [&] { return korvu::comm::inet::acceptPeer(listener_.get(), fd, from) == 0; });
        peer->adopt(fd);
        return peer;
    }

private:
    korvu::test::inet::Fd listener_;
};

// A train start record always carries seq 0 and names the real tag, the attachment length and the
// segment count.
Bytes trainStartRecord(std::string const& topic, std::uint16_t realTag, std::uint64_t length, std::uint64_t segments) {
    return startRecord(topic, 0, realTag, length, segments);
}

// The body is bodyBytes long and begins with an AttachmentMessage whose attachment fields are
// zero. A shorter body cuts that message short (8 bytes gives the "too short for the attachment
// record" case), and a longer one is padded with zeros.
Bytes finalRecord(std::string const& topic, std::uint16_t tag, std::size_t bodyBytes = sizeof(AttachmentMessage)) {
    AttachmentMessage m{};
    m.extra = 0xC0FFEE;
    Bytes body(bodyBytes);
    std::memcpy(body.data(), &m, std::min(bodyBytes, sizeof(m)));
    return record(topic, 0, tag, body);
}

} // namespace

TEST_F(BackupRecvSession, subscriptionBurstCarriesWhatTheSenderCoversThenTheReadyMark) {
    // The pattern "a|b.*" below covers a and b* but not c, so c must not appear in the burst.
    subscriptions.add("a");
    subscriptions.add("b*");
    subscriptions.add("c");
    FakeSender sender;
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump, "a|b.*");
    r.connect(sender.port());
    auto peer = sender.accept(r);
    // Each subscription is written with "+" and a tab; the lone "+\t" at the end is the ready
    // mark.
    std::string const burst = "+a\t+b*\t+\t";
    Bytes const got = peer->read(burst.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), burst);
    EXPECT_TRUE(r.session->connected());
    std::string const id = "127.0.0.1:" + std::to_string(sender.port());
    EXPECT_EQ(r.session->id(), id);
    // The only record in the ring so far is SessionStarted, tag 404, which carries the session id
    // at offset 8 as a NUL-terminated string.
    std::vector<Bytes> const delivered = drain(context, 24);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(tagOf(delivered[0]), 404);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(delivered[0].data() + 8)), id.substr(0, 15));
    // Later changes travel one by one; "-" for an unsubscription.
    r.session->sendSubscribe("d*");
    r.session->sendUnsubscribe("a");
    // Seven bytes is exactly "+d*\t" (4) followed by "-a\t" (3).
    Bytes const more = peer->read(7);
    EXPECT_EQ(std::string(more.begin(), more.end()), "+d*\t-a\t");
    // tryPutDropped adds a tag 405 record to the ring.
    ASSERT_TRUE(r.session->tryPutDropped());
    std::vector<Bytes> const dropped = drain(context, 24);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(tagOf(dropped[0]), 405);
}

// The rule's table: what a session starts with, and which later changes the engine sends it.
TEST_F(BackupRecvSession, theSubscriptionRuleTableHolds) {
    namespace rule = korvu::test::subscriptionrule;
    // Each case builds its own trie and receiver; what is read is the case's opening items plus
    // the ready mark.
    for (rule::Case const& c : rule::cases()) {
        SCOPED_TRACE(c.name);
        korvu::text::StringTrieSet trie;
        for (std::string const& s : c.subscriptions) {
            trie.add(s);
        }
        FakeSender sender;
        Receiver<DumpMemoryAttachmentWriter> r(rxConfig, trie, accepted, context, dump, c.pattern);
        r.connect(sender.port());
        auto peer = sender.accept(r);
        std::string const opening = c.opening + "+\t";
        Bytes const got = peer->read(opening.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), opening);
        std::vector<rule::Change> changes = c.changes;
        // A sentinel change goes last, so the final read ends at a known item, kSentinelItem, and
        // any change sent wrongly before it shows up as a mismatch.
        changes.push_back(rule::kSentinel);
        for (rule::Change const& change : changes) {
            auto const applied = korvu::app::engine::SubscriptionChange::apply(trie, change.written, change.add);
            // Just like the engine, only changes whose result sendsTo the session's pattern are
            // passed to it, as a subscribe or an unsubscribe.
            if (!applied.sendsTo(r.session->topicRegex())) {
                continue;
            }
            if (applied.adds()) {
                r.session->sendSubscribe(applied.written());
            } else {
                r.session->sendUnsubscribe(applied.written());
            }
        }
        std::string const items = c.changeItems + rule::kSentinelItem;
        Bytes const sent = peer->read(items.size());
        EXPECT_EQ(std::string(sent.begin(), sent.end()), items);
        // Throws away this case's SessionStarted so the shared ring is empty for the next case.
        drain(context, 24);
    }
}

// A prefix goes to a sender whose pattern does not match the prefix's text, so the sender's replay of a gap on a
// topic under it carries the record, not a blank.
TEST_F(BackupRecvSession, aGapUnderAPrefixIsReplayedAsTheRecord) {
    serve(0);
    subscriptions.add("b*");
    // The pattern b[0-9]+ does not match the text "b*", yet b* is still subscribed, and both b1
    // and b22 fall under it.
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump, "b[0-9]+");
    r.connect(server->listener().boundPort());
    ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 0; }));
    put(*ring, "b1", 1001, {7});
    put(*ring, "b22", 1001, {8});
    takeByReaderZero(*ring, *queue, 2);
    // Asks for the two entries from seq 0; they must come back as the records, not as blanks.
    r.session->sendGapReport(0, 2);
    ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 2; }));
    std::vector<Bytes> const delivered = drain(context, 9);
    ASSERT_EQ(delivered.size(), 3u) << "SessionStarted and both records";
    EXPECT_EQ(tagOf(delivered[0]), 404);
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(tagOf(delivered[k]), 1001);
        // Worked example: k = 1 gives seq 0 and payload byte 7, and k = 2 gives seq 1 and byte 8.
        EXPECT_EQ(seqOf(delivered[k]), k - 1);
        EXPECT_EQ(delivered[k][8], 6 + k);
    }
}

TEST_F(BackupRecvSession, minSeqStartsTheSequenceOnlyOnceAllEightBytesAreThere) {
    FakeSender sender;
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(sender.port());
    auto peer = sender.accept(r);
    // The subscription set is empty, so the burst is only the ready mark.
    peer->read(2); // "+\t"
    EXPECT_EQ(r.session->lastFromStream(), 0u) << "nothing taken yet must not read as all ones";
    Bytes const minSeq = u64Bytes(1000);
    // Seven of the eight minSeq bytes: the sequence must stay kUnknown, and nothing may come back
    // to the sender.
    peer->sendBytes(Bytes(minSeq.begin(), minSeq.begin() + 7));
    EXPECT_TRUE(peer->quietFor(50));
    EXPECT_EQ(r.session->nextSeq(), r.session->kUnknown);
    peer->sendBytes(Bytes(minSeq.begin() + 7, minSeq.end()));
    // The eighth byte completes minSeq, and only then does nextSeq become 1000.
    EXPECT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == 1000; }));
    EXPECT_EQ(r.session->minSeq(), 1000u);
    EXPECT_TRUE(log.has("BackupRecvSession started " + r.session->id() + " with minSeq=1000 "));
}

TEST_F(BackupRecvSession, oneGapInFlightIsFilledInOrderFromTheRealServer) {
    serve(1000);
    subscriptions.add("a");
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(server->listener().boundPort());
    ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 1000; }));
    for (std::uint8_t i = 0; i < 10; ++i) {
        put(*ring, "a", 1001, {i});
    }
    takeByReaderZero(*ring, *queue, 10);
    // A gap from 1000 of length 5 ends at 1004 inclusive, which is the value gapEnd reports.
    r.session->sendGapReport(1000, 5);
    EXPECT_TRUE(r.session->gapOutstanding());
    EXPECT_EQ(r.session->gapEnd(), 1004u);
    // This second report is ignored: after the first gap is filled nextSeq is 1005 rather than
    // 1007, and the twenty extra passes check that nothing more arrives.
    r.session->sendGapReport(1005, 2); // not while one is in flight
    ASSERT_TRUE(pumpBoth(r, [&] { return !r.session->gapOutstanding(); }));
    for (int i = 0; i < 20; ++i) {
        server->runOnce();
        r.pass();
    }
    EXPECT_EQ(r.session->nextSeq(), 1005u);
    EXPECT_EQ(r.session->lastFromStream(), 1004u);
    std::vector<Bytes> delivered = drain(context, 9);
    ASSERT_EQ(delivered.size(), 6u);
    EXPECT_EQ(tagOf(delivered[0]), 404);
    for (std::size_t k = 1; k < 6; ++k) {
        // Worked example: k = 1 to 5 gives seqs 1000 to 1004 with payload bytes 0 to 4, in order.
        EXPECT_EQ(seqOf(delivered[k]), 999 + k);
        EXPECT_EQ(tagOf(delivered[k]), 1001);
        EXPECT_EQ(delivered[k][8], k - 1);
    }
    // With no gap in flight, a new report is taken, and it moves nextSeq on to 1010.
    r.session->sendGapReport(1005, 5);
    ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 1010; }));
    EXPECT_EQ(drain(context, 9).size(), 5u);
}

TEST_F(BackupRecvSession, everyStreamEntryCountsOneSeqAndOnlySubscribedOnesAreDelivered) {
    serve(0);
    subscriptions.add("a");
    subscriptions.add("c*");
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(server->listener().boundPort());
    ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 0; }));
    // Four stream entries, seqs 0 to 3; only "a" (seq 0) and "cd" (seq 2) match the subscriptions
    // a and c*.
    put(*ring, "a", 1001, {1});
    put(*ring, "b", 1001, {2});
    put(*ring, "cd", 1001, {3});
    put(*ring, "a", 900, {4}); // a library tag never goes to the application from the stream
    takeByReaderZero(*ring, *queue, 4);
    r.session->sendGapReport(0, 4);
    ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 4; }));
    EXPECT_FALSE(r.session->gapOutstanding());
    std::vector<Bytes> const delivered = drain(context, 9);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(seqOf(delivered[1]), 0u);
    EXPECT_EQ(seqOf(delivered[2]), 2u);
    // All four entries are counted as received and each one advances the sequence, even the two
    // that are not delivered.
    EXPECT_EQ(r.session->lifetimeReceived(), 4u);
    EXPECT_EQ(r.delivery.delivered.get(), 2u) << "the two records the application got; SessionStarted is no message";
    // The replay counter reads two here, the same as the delivered records, not the four entries
    // the gap covered.
    EXPECT_EQ(r.replayed.get(), 2u);
}

TEST_F(BackupRecvSession, acknowledgementsArePacedByTheTimerAndWithheldWhileAGapIsOpen) {
    FakeSender sender;
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(sender.port());
    auto peer = sender.accept(r);
    EXPECT_EQ(peer->read(2).size(), 2u);
    // Until minSeq arrives the session sends no acknowledgement.
    EXPECT_TRUE(peer->quietFor(20)) << "no acknowledgement before minSeq is known";
    peer->sendBytes(u64Bytes(5));
    ASSERT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == 5; }));
    auto expect = [&](std::string const& text) {
        Bytes const got = peer->read(text.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), text);
        EXPECT_TRUE(peer->quietFor(20)) << text;
    };
    auto step = [&](Duration d) {
        r.now += d;
        r.pass();
    };
    // Acknowledgements are written "=nextSeq,gap length\t"; one full period after minSeq 5 gives
    // "=5,0\t".
    step(kPeriod);
    expect("=5,0\t");
    // Half a period after an acknowledgement is too early for the next one.
    step(kPeriod / 2);
    EXPECT_TRUE(peer->quietFor(20));
    step(kPeriod);
    expect("=5,0\t");
    // A gap report is itself written at once as an acknowledgement carrying the gap's length.
    r.session->sendGapReport(5, 3);
    expect("=5,3\t");
    step(kPeriod);
    step(kPeriod);
    EXPECT_TRUE(peer->quietFor(20)) << "withheld while the gap is open";
    // Three blanks fill seqs 5 to 7, closing the gap and moving nextSeq to 8, after which the
    // paced acknowledgements start again.
    peer->sendBytes(concat({blank(), blank(), blank()}));
    ASSERT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == 8; }));
    EXPECT_FALSE(r.session->gapOutstanding());
    step(kPeriod);
    expect("=8,0\t");
    // A dropped session's timer, taken out, stops firing while the session is still held.
    ASSERT_TRUE(r.timers.unschedule(*r.session));
    for (int i = 0; i < 5; ++i) {
        step(kPeriod);
    }
    EXPECT_TRUE(peer->quietFor(20));
}

TEST_F(BackupRecvSession, trainsAreAssembledWithTheHeapWriterAndEmptiedByTheDumpWriter) {
    serve(0);
    subscriptions.add("t");
    // 1002 is the tag that putTrain uses, so the train is accepted.
    accepted.insert(1002);
    Bytes attachment(2000);
    for (std::size_t i = 0; i < attachment.size(); ++i) {
        attachment[i] = static_cast<std::uint8_t>(i * 13);
    }
    {
        // Each block has its own receiver, which is destroyed at the end of the block; the server
        // and ring carry over to the next block.
        Receiver<HeapMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, heap);
        r.connect(server->listener().boundPort());
        ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 0; }));
        std::uint64_t const first = putTrain("t", attachment);
        r.session->sendGapReport(first, 5);
        ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == first + 5; }));
        // Records are read as an 8-byte head followed by the body, so the message is copied out
        // from offset 8 here and below.
        std::vector<Bytes> const delivered = drain(context, 8 + sizeof(AttachmentMessage));
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(tagOf(delivered[1]), 1002);
        AttachmentMessage m;
        std::memcpy(&m, delivered[1].data() + 8, sizeof(m));
        ASSERT_EQ(m.len, 2000u);
        ASSERT_NE(m.attachment, nullptr);
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(m.attachment), static_cast<std::uint8_t*>(m.attachment) + 2000),
                  attachment);
        EXPECT_EQ(m.extra, 0xC0FFEEu);
        // Releasing the message frees the buffer the heap writer assembled.
        m.release();
    }
    {
        Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
        r.connect(server->listener().boundPort());
        // The first train has already moved the ring on, so this waits for any minSeq rather than
        // a fixed one.
        ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() != r.session->kUnknown; }));
        std::uint64_t const first = putTrain("t", attachment);
        r.session->sendGapReport(first, 5);
        ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == first + 5; }));
        std::vector<Bytes> const delivered = drain(context, 8 + sizeof(AttachmentMessage));
        ASSERT_EQ(delivered.size(), 2u);
        AttachmentMessage m;
        std::memcpy(&m, delivered[1].data() + 8, sizeof(m));
        // The dump writer still delivers the message, but with no attachment and zero length.
        EXPECT_EQ(m.attachment, nullptr);
        EXPECT_EQ(m.len, 0u);
        m.release();
    }
}

TEST_F(BackupRecvSession, aTrainClaimsItsContextSlotOnlyAtItsLastMessage) {
    subscriptions.add("t");
    accepted.insert(1002);
    FakeSender sender;
    Receiver<HeapMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, heap);
    r.connect(sender.port());
    auto peer = sender.accept(r);
    // minSeq 0; the SessionStarted record is then drained so that nextToClaim can be compared
    // against this point.
    peer->sendBytes(u64Bytes(0));
    ASSERT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == 0; }));
    drain(context, 8);
    std::uint64_t const claimed = context.nextToClaim();
    // Start (seq 0, a 4-byte attachment in 2 segments) and the first segment (seq 1): both count
    // toward the sequence, but neither claims a ring slot.
    peer->sendBytes(concat({trainStartRecord("t", 1002, 4, 2), record("t", 1, 6, {1, 2})}));
    ASSERT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == 2; }));
    EXPECT_TRUE(r.session->trainOpen());
    EXPECT_EQ(context.nextToClaim(), claimed) << "readers must not wait for a train still arriving";
    // The second segment (seq 2) and the last message (seq 3) complete the train, which then takes
    // exactly one slot.
    peer->sendBytes(concat({record("t", 2, 6, {3, 4}), finalRecord("t", 1002)}));
    ASSERT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == 4; }));
    EXPECT_EQ(context.nextToClaim(), claimed + 1);
    std::vector<Bytes> const delivered = drain(context, 8 + sizeof(AttachmentMessage));
    ASSERT_EQ(delivered.size(), 1u);
    AttachmentMessage m;
    std::memcpy(&m, delivered[0].data() + 8, sizeof(m));
    ASSERT_EQ(m.len, 4u);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(m.attachment), static_cast<std::uint8_t*>(m.attachment) + 4),
              (Bytes{1, 2, 3, 4}));
    m.release();
}

TEST_F(BackupRecvSession, streamsThatBreakTheFormatCostTheSessionAndOthersAreSkippedSafely) {
    struct Case {
        char const* name;
        // Every case is sent after minSeq 0 and before a good record, so the good record's arrival
        // shows the session got past the case's stream.
        Bytes stream;                    // after minSeq 0, before one good record
        bool drops;                      // the session goes, with a CRITICAL line
        std::vector<std::uint16_t> tags; // what reaches the Context after SessionStarted, the good record last
        std::string extraKeys = "";
        std::uint64_t refused = 0; // train starts no sender could send
    };
    Bytes const good = record("a", 0, 1001, {7});
    Bytes bigBody(300);
    // Cases ending the session must log bad data; the others must deliver exactly their listed
    // tags. A tag of 0 is an aborted train whose slot is all zero.
    std::vector<Case> const cases = {
        {"blank for a '*' subscriber", blank(), false, {1001}},
        {"topic of 65", {65, 20, 0}, true, {}},
        {"len 7", {1, 7, 0, 'a', 0, 0, 0, 0, 0, 0, 0}, true, {}},
        {"len 0 with a topic", {1, 0, 0, 'a'}, true, {}},
        {"train start of len 47", record("t", 0, 5, Bytes(39)), true, {}},
        {"record beyond maxTcpReadBytes", record("a", 0, 1001, bigBody), true, {}, "\"maxTcpReadBytes\": 256"},
        {"train of a tag not accepted",
         concat({trainStartRecord("t", 1003, 2, 1), record("t", 0, 6, {1, 2}), finalRecord("t", 1003)}),
         false,
         {1003, 1001}},
        {"train start while a train is open",
         concat({trainStartRecord("t", 1002, 2, 1), trainStartRecord("t", 1002, 2, 1), record("t", 0, 6, {1, 2}),
                 finalRecord("t", 1002)}),
         false,
         {0, 1002, 1001}},
        {"more segments than announced",
         concat({trainStartRecord("t", 1002, 4, 1), record("t", 0, 6, {1, 2}), record("t", 0, 6, {3, 4}),
                 finalRecord("t", 1002)}),
         false,
         {0, 1001}},
        {"more bytes than announced",
         concat({trainStartRecord("t", 1002, 4, 1), record("t", 0, 6, Bytes(10)), finalRecord("t", 1002)}),
         false,
         {0, 1001}},
        {"an attachment longer than any train",
         concat(
             {trainStartRecord("t", 1002, std::uint64_t(1) << 62, 1), record("t", 0, 6, {1}), finalRecord("t", 1002)}),
         false,
         {1001},
         "",
         1},
        {"a start of pieces without bytes",
         concat({trainStartRecord("t", 1002, 0, 1), record("t", 0, 6, {1}), finalRecord("t", 1002)}),
         false,
         {1001},
         "",
         1},
        {"a segment missing at the last message",
         concat({trainStartRecord("t", 1002, 4, 2), record("t", 0, 6, {1, 2}), finalRecord("t", 1002)}),
         false,
         {0, 1001}},
        {"a last message too short for the attachment record",
         concat({trainStartRecord("t", 1002, 0, 0), finalRecord("t", 1002, 8)}),
         false,
         {0, 1001}},
        {"a last message of a library tag",
         concat({trainStartRecord("t", 1002, 2, 1), record("t", 0, 6, {1, 2}), finalRecord("t", 404)}),
         false,
         {0, 1001}},
        {"a last message of a tag not accepted",
         concat({trainStartRecord("t", 1002, 2, 1), record("t", 0, 6, {1, 2}), finalRecord("t", 1003)}),
         false,
         {0, 1001}},
        {"a blank while a train is open",
         concat({trainStartRecord("t", 1002, 2, 1), blank(), record("t", 0, 6, {1, 2}), finalRecord("t", 1002)}),
         false,
         {0, 1001}},
    };
    // The "*" subscription covers every topic, including the blank case's.
    subscriptions.add("*");
    accepted.insert(1002);
    for (auto const& c : cases) {
        // Each case gets its own config; for example "maxTcpReadBytes": 256 makes the good record
        // with its 300-byte body too long to read.
        korvu::app::config_detail::Config const cfg = config(c.extraKeys);
        FakeSender sender;
        Receiver<HeapMemoryAttachmentWriter> r(cfg, subscriptions, accepted, context, heap);
        r.connect(sender.port());
        auto peer = sender.accept(r);
        peer->sendBytes(concat({u64Bytes(0), c.stream, good}));
        std::string const id = "127.0.0.1:" + std::to_string(sender.port());
        if (c.drops) {
            EXPECT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return !r.alive; })) << c.name;
            EXPECT_TRUE(log.has(id + ", received bad data ")) << c.name;
        } else {
            // Waits for SessionStarted plus every expected tag; the twenty extra passes that
            // follow show that nothing further arrives and that no train was left open.
            EXPECT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return context.pendingCount(0) == 1 + c.tags.size(); }))
                << c.name;
            for (int i = 0; i < 20; ++i) {
                r.pass();
            }
            EXPECT_TRUE(r.alive) << c.name;
            EXPECT_FALSE(r.session->trainOpen()) << c.name;
        }
        std::vector<Bytes> const delivered = drain(context, 8 + sizeof(AttachmentMessage));
        ASSERT_FALSE(delivered.empty()) << c.name;
        EXPECT_EQ(tagOf(delivered[0]), 404) << c.name;
        std::vector<std::uint16_t> tags;
        for (std::size_t k = 1; k < delivered.size(); ++k) {
            tags.push_back(tagOf(delivered[k]));
            if (tags.back() == 0) {
                EXPECT_EQ(delivered[k], Bytes(delivered[k].size(), 0)) << c.name << ": an aborted train is all zero";
            }
            // In every case here an accepted train carries a 2-byte attachment, and releasing it
            // frees the heap buffer.
            if (tags.back() == 1002) {
                AttachmentMessage m;
                std::memcpy(&m, delivered[k].data() + 8, sizeof(m));
                EXPECT_EQ(m.len, 2u) << c.name;
                m.release();
            }
        }
        EXPECT_EQ(tags, c.tags) << c.name;
        // Every aborted train delivered as a zero slot is matched by exactly one count of broken
        // trains.
        EXPECT_EQ(r.session->trainCounters().broken.get(),
                  static_cast<std::uint64_t>(std::count(tags.begin(), tags.end(), 0)))
            << c.name << ": each train given up is counted";
        EXPECT_EQ(r.session->trainCounters().refused.get(), c.refused) << c.name;
    }
}

// A peer that puts a writer's release function at the start of a body would have the consumer release a pointer
// of the peer's: such records are dropped and counted, each one still counting as its seq.
TEST_F(BackupRecvSession, aRecordForgingAWritersMarkIsDroppedAndCounted) {
    // Builds a body whose release function is f and whose attachment is a made-up pointer of
    // length 4, as a peer could send it.
    auto const startingWith = [](korvu::app::hasMemoryAttachment::ReleaseFunc f) {
        AttachmentMessage m{};
        m.releaseFunc = f;
        m.attachment = reinterpret_cast<void*>(std::uintptr_t(0xDEAD0000));
        m.len = 4;
        Bytes body(sizeof(m));
        std::memcpy(body.data(), &m, sizeof(m));
        return body;
    };
    subscriptions.add("a");
    FakeSender sender;
    Receiver<HeapMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, heap);
    r.connect(sender.port());
    auto peer = sender.accept(r);
    // The five bytes are "+a\t+\t".
    EXPECT_EQ(peer->read(5).size(), 5u); // "+a\t+\t"
    // Records 10 and 11 carry the heap writer's and the dump writer's release functions and are
    // dropped; record 12 carries hasMemoryAttachment::free, which is not a writer's mark, so it is
    // delivered along with record 13.
    peer->sendBytes(concat({u64Bytes(10), record("a", 10, 1002, startingWith(&HeapMemoryAttachmentWriter::releaseHeap)),
                            record("a", 11, 1002, startingWith(&DumpMemoryAttachmentWriter::releaseNothing)),
                            record("a", 12, 1002, startingWith(&korvu::app::hasMemoryAttachment::free)),
                            record("a", 13, 1001, {7})}));
    // The dropped records still count as their seqs, so nextSeq reaches 14.
    ASSERT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == 14; }));
    EXPECT_EQ(r.session->forgedMarks(), 2u);
    std::vector<Bytes> const delivered = drain(context, 8 + sizeof(AttachmentMessage));
    ASSERT_EQ(delivered.size(), 3u) << "SessionStarted, then what carries no writer's mark";
    EXPECT_EQ(tagOf(delivered[0]), 404);
    EXPECT_EQ(tagOf(delivered[1]), 1002);
    EXPECT_EQ(seqOf(delivered[1]), 12u);
    EXPECT_EQ(tagOf(delivered[2]), 1001);
    EXPECT_EQ(seqOf(delivered[2]), 13u);
}

TEST_F(BackupRecvSession, aFullContextRingHoldsTheStreamBackAndLosesNothing) {
    // A ring far smaller than the ten records sent, so the session must wait for the drains here
    // before it can go on.
    ContextRing small(24, 2);
    subscriptions.add("a");
    FakeSender sender;
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, small, dump);
    r.connect(sender.port());
    auto peer = sender.accept(r);
    std::vector<Bytes> stream{u64Bytes(0)};
    for (std::uint8_t i = 0; i < 10; ++i) {
        stream.push_back(record("a", i, 1001, {i}));
    }
    peer->sendBytes(concat(stream));
    std::vector<std::uint8_t> seen;
    korvu::test::Deadline const d(20);
    // Passes and drains in turn until all ten payloads are seen or the deadline passes; the
    // session must stay alive through every round.
    while (seen.size() < 10 && !d.passed()) {
        for (int i = 0; i < 10; ++i) {
            r.pass();
        }
        ASSERT_TRUE(r.alive);
        for (Bytes const& m : drain(small, 9)) {
            if (tagOf(m) == 1001) {
                seen.push_back(m[8]);
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(r.session->nextSeq(), 10u);
}

TEST_F(BackupRecvSession, aSenderThatStopsReadingCostsOnlyItsSession) {
    FakeSender sender;
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(sender.port());
    // The peer never reads, so the sender's socket buffers fill up.
    auto peer = sender.accept(r); // and never read again
    ASSERT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->connected(); }));
    std::string const topic(64, 'x');
    int sends = 0;
    // Sends 64-character subscriptions until the session marks itself dropped, giving up after two
    // million attempts.
    while (!r.session->dropped() && sends < 2000000) {
        r.session->sendSubscribe(topic); // each returns at once, whatever the sender does
        ++sends;
    }
    EXPECT_TRUE(r.session->dropped());
    EXPECT_TRUE(log.has("error when sending subscribe to " + r.session->id() + " "));
    // A dropped session's next runOnce returns false.
    r.pass();
    EXPECT_FALSE(r.alive);
}

TEST_F(BackupRecvSession, aRefusedConnectOrAPeerThatLeavesDropsTheSession) {
    std::uint16_t closedPort;
    {
        // Letting the sender go out of scope closes its listener, which leaves a loopback port
        // that refuses connections.
        FakeSender gone;
        closedPort = gone.port();
    }
    Receiver<DumpMemoryAttachmentWriter> refused(rxConfig, subscriptions, accepted, context, dump);
    // The refusal may show up either as an exception from connect or on a later pass; both paths
    // must carry the same connect-fail message.
    try {
        refused.connect(closedPort); // loopback may refuse at once, or once the connect has gone on
        EXPECT_TRUE(pumpUntil([&] { refused.pass(); }, [&] { return !refused.alive; }));
        EXPECT_TRUE(log.has("connect fail, errno=111 at "));
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("connect fail, errno=111 at ", 0), 0u) << e.what();
    }

    FakeSender sender;
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(sender.port());
    auto peer = sender.accept(r);
    // Reading everything first lets the peer's close end the stream in order, so the session sees
    // the peer leave.
    EXPECT_EQ(peer->read(2).size(), 2u); // read all, so that the close is an orderly one
    peer.reset();
    EXPECT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return !r.alive; }));
    EXPECT_TRUE(log.has("peer dropped:" + r.session->id() + " "));
}

TEST_F(BackupRecvSession, aFixedTcpPortHoldsOneSessionOnly) {
    FakeSender sender;
    // Takes a free loopback port number from a short-lived UDP socket that is closed when the
    // lambda returns.
    std::uint16_t const port = [] {
        korvu::test::inet::Fd probe = korvu::test::inet::udpOnLoopback();
        return korvu::test::inet::boundPort(probe.get());
    }();
    korvu::app::config_detail::Config const cfg = config("\"tcpPort\": " + std::to_string(port));
    Receiver<DumpMemoryAttachmentWriter> first(cfg, subscriptions, accepted, context, dump);
    try {
        // Building the session is what binds its fixed TCP port, so the second constructor throws
        // the bind failure while the first session holds the port.
        Receiver<DumpMemoryAttachmentWriter> second(cfg, subscriptions, accepted, context, dump);
        ADD_FAILURE() << "a second session bound the same port";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to bind, errno=98 at ", 0), 0u) << e.what();
    }
}

TEST_F(BackupRecvSession, aMinSeqThatReadsAsUnknownEndsTheSession) {
    FakeSender sender;
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(sender.port());
    auto peer = sender.accept(r);
    // A minSeq of all ones reads as the unknown value, so it is bad data and ends the session.
    peer->sendBytes(u64Bytes(~std::uint64_t(0)));
    EXPECT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return !r.alive; }));
    EXPECT_TRUE(log.has(r.session->id() + ", received bad data minSeq=18446744073709551615 stopping connection "));
}

// From a minSeq of 2^64 - 2, one entry later the next number would read as unknown and the next eight stream bytes
// as a second minSeq. No stream advances 2^63 entries: a minSeq at or above 2^63 is bad data, below it is taken.
TEST_F(BackupRecvSession, aMinSeqFromWhichTheStreamCouldReachTheUnknownValueEndsTheSession) {
    // Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
    auto const fromHex = [](std::string const& hex) {
        Bytes out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        return out;
    };
    // 2^63: a minSeq at or above this value is refused, while anything below it is taken.
    std::uint64_t const half = std::uint64_t(1) << 63;
    struct Case {
        char const* name;
        Bytes stream;
        std::uint64_t minSeq;
        bool drops;
    };
    std::vector<Case> const cases = {
        {"2^64 - 2, a blank, then eight bytes that would read as minSeq 64256",
         fromHex("feffffffffffffff00000000fb000000000000"), ~std::uint64_t(1), true},
        {"the fuzzer's input as found", fromHex("3301feffffffffffffff00000000fb000000000000"), 0xFFFFFFFFFFFE0133,
         true},
        {"2^63", concat({u64Bytes(half), blank()}), half, true},
        {"2^63 - 1", concat({u64Bytes(half - 1), blank()}), half - 1, false},
        {"0", concat({u64Bytes(0), blank()}), 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSender sender;
        Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
        r.connect(sender.port());
        auto peer = sender.accept(r);
        peer->sendBytes(c.stream);
        std::string const id = "127.0.0.1:" + std::to_string(sender.port());
        // A refused minSeq must log bad data and must never log the session as started.
        if (c.drops) {
            EXPECT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return !r.alive; }));
            EXPECT_TRUE(
                log.has(id + ", received bad data minSeq=" + std::to_string(c.minSeq) + " stopping connection "));
            EXPECT_FALSE(log.has("BackupRecvSession started " + id + " "));
        } else {
            // The one blank after minSeq counts as a seq, so nextSeq ends up one above minSeq.
            EXPECT_TRUE(pumpUntil([&] { r.pass(); }, [&] { return r.session->nextSeq() == c.minSeq + 1; }));
            EXPECT_TRUE(r.alive);
            EXPECT_TRUE(log.has("BackupRecvSession started " + id + " with minSeq=" + std::to_string(c.minSeq) + " "));
        }
        drain(context, 24);
    }
}

// The sender stops in order: it shuts its side of the stream, waits a moment for the receiver to close, then
// closes. A receiver that did not read the end in that moment (here nobody pumps it) and reports after the close is
// answered with a reset; that is the sender leaving, not a fault: the session goes with "peer dropped:".
TEST_F(BackupRecvSession, aReportSentAfterTheSenderLeftInOrderIsAPeerLeaving) {
    serve(5);
    Receiver<DumpMemoryAttachmentWriter> r(rxConfig, subscriptions, accepted, context, dump);
    r.connect(server->listener().boundPort());
    ASSERT_TRUE(pumpBoth(r, [&] { return r.session->nextSeq() == 5; }));
    // The server stops in order while nothing pumps the receiver, so the session has not yet read
    // the end of the stream.
    server->stop();
    for (int k = 0; k != 100 && !r.session->dropped(); ++k) {
        // Gap reports of length 0 go to the closed connection until the session marks itself
        // dropped, giving up after 100 attempts.
        r.session->sendGapReport(r.session->nextSeq(), 0);
    }
    EXPECT_TRUE(r.session->dropped());
    r.pass();
    EXPECT_FALSE(r.alive);
    // Exactly one "peer dropped:" line and no CRITICAL line: the reset is treated as the peer
    // leaving, not as bad data.
    EXPECT_EQ(log.count("peer dropped:" + r.session->id() + " "), 1u) << log.text();
    EXPECT_FALSE(log.has("CRITICAL")) << log.text();
}
