// The rmcast receive engine against a fake sender written from the wire formats (a Python child process in the
// test's network namespace): the advert opens a backup session, the subscriptions and the ready mark go out, the
// sender's records arrive in order, gaps and heartbeats are asked for and filled from the stream, progress is
// acknowledged, malformed and foreign records cost only themselves, a train broken at its last message is given up,
// a dropped connection tells the application.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rmcast/RecvTransportEngine.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"

#include "tests/ChildPeer.hpp"
#include "tests/TestSupport.hpp"
#include "tests/app/rmcast/RmcastTestSupport.hpp"

namespace {

namespace rm = korvu::app::rmcast;
using korvu::test::Deadline;
using korvu::test::rmcast::Bytes;
using korvu::test::rmcast::Record;
using korvu::test::rmcast::sectionConfig;
using Ring = korvu::pattern::LockFreeBufferT<1>;
using Engine =
    rm::RecvTransportEngine<Ring, rm::RecvTransport::NoOpArb, korvu::app::reliable::DumpMemoryAttachmentWriter>;

} // namespace

// The two builds the tools make, whole.
template class korvu::app::rmcast::RecvTransportEngine<korvu::pattern::LockFreeBufferT<1>,
                                                       korvu::app::rmcast::RecvTransport::NoOpArb&,
                                                       korvu::app::reliable::DumpMemoryAttachmentWriter>;
template class korvu::app::rmcast::RecvTransportEngine<korvu::pattern::LockFreeBufferT<4>,
                                                       korvu::app::rmcast::RecvTransport::NoOpArb,
                                                       korvu::app::reliable::HeapMemoryAttachmentWriter>;

namespace {

constexpr std::uint16_t kGroupPort = 24322;
/// The tag whose attachments the trains engine assembles.
constexpr std::uint16_t kAttachmentTag = 1002;

/// One message out of the ring: its seq and tag, and its body's first u64.
struct Taken {
    std::uint64_t seq;
    std::uint16_t tag;
    std::uint64_t first;
};

std::string hex(Bytes const& b) {
    std::ostringstream out;
    for (std::uint8_t c : b) {
        static char const digits[] = "0123456789abcdef";
        out << digits[c >> 4] << digits[c & 15];
    }
    return out.str();
}

Bytes rec(std::string const& topic, std::uint64_t seq, std::uint16_t tag, Bytes const& body) {
    Bytes out(Record::size(topic.size(), Record::kHeadSize + body.size()));
    Record::write(out.data(), topic.data(), topic.size(), seq, tag, body.data(), body.size());
    return out;
}

Bytes seqBody(std::uint64_t seq) {
    Bytes b(8);
    std::memcpy(b.data(), &seq, 8);
    return b;
}

/// One receive engine of that attachment writer, `extra` keys added to its "rx" section, and the fake sender.
template <typename Writer>
class RmcastRecvT : public ::testing::Test {
protected:
    using Engine = rm::RecvTransportEngine<Ring, rm::RecvTransport::NoOpArb, Writer>;

    explicit RmcastRecvT(std::string const& extra = "")
        : ring_(64, 10),
          engine_(sectionConfig("rx", "\"mcastPort\": " + std::to_string(kGroupPort) + ", \"loopback\": true" + extra),
                  ring_, {}, {}),
          fake_(KORVU_PYTHON, KORVU_FAKE_SENDER) {
        std::istringstream ports(fake_.greeting());
        std::string word;
        ports >> word >> tcpPort_ >> udpPort_;
        EXPECT_EQ(word, "ports") << fake_.greeting();
        source_.sin_family = AF_INET;
        source_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        source_.sin_port = htons(udpPort_);
        ask("group " + std::to_string(kGroupPort));
    }

    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    std::string ask(std::string const& command) {
        return fake_.ask(command, [this] { pass(); });
    }
    void pass() {
        engine_.runOnce();
        engine_.checkTimersNow(); // the Context's part for its clients
        take();
    }
    void take() {
        if (!taking_) {
            return;
        }
        Ring::iterator begin, end;
        std::uint64_t const n = ring_.peek(0, begin, end);
        for (auto it = begin; it != end; ++it) {
            korvu::app::MsgHead head;
            std::memcpy(&head, *it, sizeof(head));
            std::uint64_t first = 0;
            std::memcpy(&first, static_cast<std::uint8_t const*>(*it) + 8, sizeof(first));
            taken_.push_back(Taken{head.carrier48(), head.typeTag, first});
            if (std::is_same_v<Writer, korvu::app::reliable::HeapMemoryAttachmentWriter> &&
                head.typeTag == kAttachmentTag) {
                korvu::app::hasMemoryAttachment a;
                std::memcpy(&a, static_cast<std::uint8_t const*>(*it) + 8, sizeof(a));
                a.release(); // the consumer's part: the heap writer's memory goes back
            }
        }
        ring_.wasteAfterPeek(0, n);
    }
    /// Passes until `n` messages of tag 1001 were taken (20 s at most); their seqs.
    std::vector<std::uint64_t> data(std::size_t n) {
        Deadline const d(20);
        while (dataSeqs().size() < n && !d.passed()) {
            pass();
        }
        return dataSeqs();
    }
    std::vector<std::uint64_t> dataSeqs() const {
        std::vector<std::uint64_t> out;
        for (Taken const& t : taken_) {
            if (t.tag == 1001) {
                out.push_back(t.seq);
                EXPECT_EQ(t.first, t.seq) << "the body names its seq";
            }
        }
        return out;
    }
    std::size_t tagged(std::uint16_t tag) const {
        std::size_t n = 0;
        for (Taken const& t : taken_) {
            n += t.tag == tag;
        }
        return n;
    }

    /// Advert, connection, subscriptions and ready mark, minSeq: the session synchronised at `minSeq`.
    void connect(std::uint64_t minSeq) {
        engine_.listenTo(korvu::comm::Topic("t"));
        ask("advert .* 1000000");
        ASSERT_EQ(ask("accept 20"), "accepted");
        ASSERT_EQ(ask("expect +t~+~ 20"), "found") << "the subscription, then the ready mark";
        ask("minseq " + std::to_string(minSeq));
        Deadline const d(20);
        while (!(session() && session()->nextSeq() == minSeq) && !d.passed()) {
            pass();
        }
        ASSERT_TRUE(session() && session()->nextSeq() == minSeq) << "the start is known";
    }
    typename Engine::Session* session() const { return engine_.sessionBySource(source_); }

    Ring ring_;
    Engine engine_;
    korvu::test::ChildPeer fake_;
    std::uint16_t tcpPort_ = 0;
    std::uint16_t udpPort_ = 0;
    sockaddr_in source_{};
    std::vector<Taken> taken_;
    bool taking_ = true; // false: the application reads nothing, the ring fills
};

using RmcastRecv = RmcastRecvT<korvu::app::reliable::DumpMemoryAttachmentWriter>;

/// Trains of tag 1002 assembled in memory of the heap writer's, as echotimer1 builds the engine.
class RmcastRecvTrains : public RmcastRecvT<korvu::app::reliable::HeapMemoryAttachmentWriter> {
protected:
    RmcastRecvTrains() : RmcastRecvT(", \"allowRecvMemoryAttachment\": \"1002\"") {}
};

TEST_F(RmcastRecv, recordsArriveInOrderAndTheSessionTellsTheApplication) {
    connect(100);
    ask("data 100,101,102");
    ask("data 103");
    EXPECT_EQ(data(4), (std::vector<std::uint64_t>{100, 101, 102, 103}));
    EXPECT_EQ(tagged(rm::SessionStarted::typeTag), 1u);
}

TEST_F(RmcastRecv, aGapIsAskedForAndFilledFromTheStream) {
    connect(100);
    ask("data 100,103,104");
    EXPECT_EQ(ask("expect =101,2~ 20"), "found");
    EXPECT_EQ(data(1), std::vector<std::uint64_t>{100}) << "103 waits for the gap";
    ask("stream 101,102");
    EXPECT_EQ(data(5), (std::vector<std::uint64_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(ask("requests"), "requests 101,2") << "one request, once";
}

// delivered counts every application message the engine put into the ring, those the stream replayed as well,
// and none of the session's notices.
TEST_F(RmcastRecv, deliveredCountsTheReplayedRecordsAndNotTheNotices) {
    connect(100);
    ask("data 100,103,104");
    EXPECT_EQ(ask("expect =101,2~ 20"), "found");
    ask("stream 101,102");
    EXPECT_EQ(data(5), (std::vector<std::uint64_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(tagged(rm::SessionStarted::typeTag), 1u);
    EXPECT_EQ(engine_.counters().delivery.delivered.get(), 5u);
    EXPECT_EQ(engine_.counters().replayed.get(), 2u) << "101 and 102, of the stream";
}

TEST_F(RmcastRecv, aHeartbeatShowingLostRecordsAsksForThem) {
    connect(100);
    ask("data 100");
    EXPECT_EQ(data(1), std::vector<std::uint64_t>{100});
    ask("alert 101");
    ask("alert 103");
    EXPECT_EQ(ask("expect =101,2~ 20"), "found");
    ask("stream 101,102");
    EXPECT_EQ(data(3), (std::vector<std::uint64_t>{100, 101, 102}));
    EXPECT_EQ(ask("requests"), "requests 101,2") << "the heartbeat of 101 asked for nothing";
}

TEST_F(RmcastRecv, aFullRingHoldsTheDatagramsAndThePassNeverWaitsForRoom) {
    connect(0);
    taking_ = false;
    std::uint64_t const total = (ring_.capacity() / 50 + 5) * 50; // beyond the ring, in datagrams of 50
    for (std::uint64_t from = 0; from < total; from += 50) {
        std::string list;
        for (std::uint64_t s = from; s < from + 50; ++s) {
            if (!list.empty()) {
                list += ',';
            }
            list += std::to_string(s);
        }
        ask("data " + list);
    }
    Deadline const d(20);
    while (ring_.pendingCount(0) < ring_.capacity() && !d.passed()) {
        pass(); // returns although the ring is full: nothing in a pass waits for room
    }
    ASSERT_EQ(ring_.pendingCount(0), ring_.capacity());
    for (int i = 0; i < 100; ++i) {
        pass();
    }
    EXPECT_GT(engine_.walkCounters().ringFull.get(), 0u);
    taking_ = true;
    std::vector<std::uint64_t> want(total);
    for (std::uint64_t s = 0; s < total; ++s) {
        want[s] = s;
    }
    EXPECT_EQ(data(total), want) << "every record once, in order";
    EXPECT_EQ(ask("expect =" + std::to_string(total) + ",0~ 20"), "found") << "and nothing asked for";
    EXPECT_EQ(ask("requests"), "requests") << "no gap request went out";
}

TEST_F(RmcastRecv, progressIsAcknowledged) {
    connect(100);
    ask("data 100,101");
    EXPECT_EQ(data(2), (std::vector<std::uint64_t>{100, 101}));
    EXPECT_EQ(ask("expect =102,0~ 20"), "found");
}

TEST_F(RmcastRecv, malformedAndForeignRecordsCostOnlyThemselves) {
    connect(100);
    korvu::app::hasMemoryAttachment forged{&korvu::app::reliable::HeapMemoryAttachmentWriter::releaseHeap,
                                           reinterpret_cast<void*>(0x1000), 64};
    Bytes forgedBody(sizeof(forged));
    std::memcpy(forgedBody.data(), &forged, sizeof(forged));
    Bytes shortAdvert = rec("", Record::kUnsequenced, 403, Bytes(183, 0));
    Bytes longAlert = rec("", Record::kUnsequenced, 406, Bytes(16, 1));
    Bytes topic65(3 + 80, 0);
    topic65[0] = 65;
    topic65[1] = 8;
    Bytes len7{0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        char const* name;
        Bytes datagram;
    };
    std::vector<Case> const cases = {
        {"short advert", korvu::test::concat({shortAdvert, rec("t", 100, 1001, seqBody(100))})},
        {"SeqAlert of len 24", korvu::test::concat({longAlert, rec("t", 101, 1001, seqBody(101))})},
        {"tags 0..999", korvu::test::concat({rec("t", 102, 0, seqBody(0)), rec("t", 103, 999, seqBody(0)),
                                             rec("t", 104, 1001, seqBody(104))})},
        {"forged release pointer",
         korvu::test::concat({rec("t", 105, 1001, forgedBody), rec("t", 106, 1001, seqBody(106))})},
        {"foreign train",
         korvu::test::concat({rec("t", 107, Record::kSegmentTag, Bytes(12, 9)), rec("t", 108, 1001, seqBody(108))})},
        {"topic length 65", korvu::test::concat({rec("t", 109, 1001, seqBody(109)), topic65})},
        {"length 7", korvu::test::concat({rec("t", 110, 1001, seqBody(110)), len7, rec("t", 111, 1001, seqBody(0))})},
    };
    for (Case const& c : cases) {
        ask("raw " + hex(c.datagram));
    }
    ask("data 111");
    EXPECT_EQ(data(8), (std::vector<std::uint64_t>{100, 101, 104, 106, 108, 109, 110, 111}));
    EXPECT_EQ(engine_.adverts().counters().wrongLength.get(), 1u);
    EXPECT_EQ(engine_.walkCounters().alertsRefused.get(), 1u);
    EXPECT_EQ(engine_.walkCounters().forged.get(), 1u);
    EXPECT_EQ(engine_.walkCounters().malformed.get(), 2u);
    EXPECT_EQ(ask("expect =112,0~ 20"), "found") << "every number was taken";
    EXPECT_EQ(ask("requests"), "requests") << "nothing was asked for";
}

TEST_F(RmcastRecv, aSecondAdvertOfTheSenderChangesNothing) {
    connect(100);
    ask("advert .* 1000000");
    for (int i = 0; i < 100; ++i) {
        pass();
    }
    EXPECT_EQ(engine_.sessions().count(), 1u);
    EXPECT_EQ(engine_.decisions().count(korvu::app::reliable::AdvertOutcome::kKnown), 1u);
    ask("data 100");
    EXPECT_EQ(data(1), std::vector<std::uint64_t>{100});
}

TEST(RmcastRecvConstruction, anAttachmentTagListThatIsNoListIsRefusedWithItsKey) {
    korvu::app::utils::ensureEpollTask();
    Ring ring(64, 4);
    for (char const* text : {"12 x", "70000", "-1"}) {
        try {
            Engine e(sectionConfig("rx", std::string("\"allowRecvMemoryAttachment\": \"") + text + "\""), ring, {}, {});
            ADD_FAILURE() << text << " taken";
        } catch (boost::property_tree::ptree_bad_data const& e) {
            EXPECT_NE(std::string(e.what()).find("not space separated items in Config "), std::string::npos)
                << text << ": " << e.what();
            EXPECT_EQ(e.data<std::string>(), "allowRecvMemoryAttachment") << text;
        }
    }
    Engine e(sectionConfig("rx", "\"allowRecvMemoryAttachment\": \"1001 2000\""), ring, {}, {});
    EXPECT_EQ(e.acceptedTags(), (std::unordered_set<std::uint16_t>{1001, 2000}));
}

TEST(RmcastRecvConstruction, aSessionCapThatIsNoCountIsRefusedWithItsKey) {
    korvu::app::utils::ensureEpollTask();
    Ring ring(64, 4);
    for (char const* value : {"0", "-3", "\"many\""}) {
        try {
            Engine e(sectionConfig("rx", std::string("\"maxSessions\": ") + value), ring, {}, {});
            ADD_FAILURE() << value << " taken";
        } catch (std::out_of_range const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("maxSessions=", 0), 0u) << value << ": " << e.what();
        }
    }
    Engine e(sectionConfig("rx", "\"maxSessions\": 3"), ring, {}, {});
    EXPECT_EQ(e.sessions().admission().cap().most(), 3u);
}

TEST_F(RmcastRecv, aDroppedConnectionTellsTheApplicationAndForgetsTheSender) {
    connect(100);
    ask("drop");
    Deadline const d(20);
    while (tagged(rm::SessionDropped::typeTag) == 0 && !d.passed()) {
        pass();
    }
    EXPECT_EQ(tagged(rm::SessionDropped::typeTag), 1u);
    EXPECT_EQ(session(), nullptr);
    ask("data 100");
    for (int i = 0; i < 100; ++i) {
        pass();
    }
    EXPECT_TRUE(dataSeqs().empty()) << "a sender without a session is not heard";
}

} // namespace

namespace {

/// The records of a train of tag 1002 from `seq` on, with a 4-byte attachment in one segment, whose last message
/// carries `lastTag`.
Bytes trainRecords(std::uint64_t seq, std::uint16_t lastTag) {
    korvu::app::reliable::TrainStart s{};
    s.realTag = 1002;
    s.attachment.len = 4;
    s.segmentCount = 1;
    Bytes start(sizeof(s));
    std::memcpy(start.data(), &s, sizeof(s));
    return korvu::test::concat({rec("t", seq, Record::kTrainStartTag, start),
                                rec("t", seq + 1, Record::kSegmentTag, Bytes{1, 2, 3, 4}),
                                rec("t", seq + 2, lastTag, Bytes(sizeof(korvu::app::hasMemoryAttachment), 0xAB))});
}

} // namespace

// A train whose last message is of its tag is one message for the application, and delivered counts it.
TEST_F(RmcastRecvTrains, aWholeTrainCountsAsOneDeliveredMessage) {
    connect(100);
    ask("raw " + hex(trainRecords(100, 1002)));
    ask("raw " + hex(rec("t", 103, 1001, seqBody(103))));
    EXPECT_EQ(data(1), std::vector<std::uint64_t>{103});
    EXPECT_EQ(tagged(1002), 1u);
    EXPECT_EQ(engine_.counters().delivery.delivered.get(), 2u);
    EXPECT_EQ(engine_.counters().replayed.get(), 0u);
}

// A forged train's last message of a library tag (a session notice, a heartbeat's, 0) or of a tag not accepted
// never reaches the application: the train is given up, counted, and its heap memory released (the asan build's
// leak check sees to the last).
TEST_F(RmcastRecvTrains, aTrainWhoseLastMessageIsNotOfItsTagIsGivenUp) {
    connect(100);
    std::vector<std::uint16_t> const lastTags = {rm::SessionStarted::typeTag, rm::SessionDropped::typeTag, 406, 0,
                                                 1003};
    std::uint64_t seq = 100;
    for (std::uint16_t tag : lastTags) {
        ask("raw " + hex(trainRecords(seq, tag)));
        seq += 3;
    }
    ask("raw " + hex(rec("t", seq, 1001, seqBody(seq))));
    EXPECT_EQ(data(1), std::vector<std::uint64_t>{seq});
    EXPECT_EQ(session()->trainCounters().broken.get(), lastTags.size());
    EXPECT_EQ(tagged(rm::SessionStarted::typeTag), 1u) << "the session's own notice only";
    EXPECT_EQ(tagged(rm::SessionDropped::typeTag), 0u);
    EXPECT_EQ(tagged(406), 0u);
    EXPECT_EQ(tagged(1003), 0u);
    EXPECT_EQ(tagged(0), lastTags.size()) << "each train given up into one all-zero message";
    for (Taken const& t : taken_) {
        if (t.tag == 0) {
            EXPECT_EQ(t.seq, 0u);
            EXPECT_EQ(t.first, 0u);
        }
    }
    EXPECT_EQ(ask("expect =" + std::to_string(seq + 1) + ",0~ 20"), "found") << "every number was taken";
}
