// The rnetmap receive engine on the port layer's in-process switch, with frames injected into its RX rings and
// backup servers written from the wire formats on loopback: malformed frames and records cost only themselves
// (each counted), records in order delivered and a gap asked for with the ring held at its frame until the
// stream fills it, a heartbeat asking for what it shows missing, rings of different senders each resumed against
// its own sender's session, adverts followed from another source with one notice, a flood of adverts and a bad
// pattern costing only those adverts.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "korvu/app/reliable/BackupCommands.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rnetmap/RecvTransportEngine.hpp"

#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/app/rnetmap/FakeBackupServer.hpp"
#include "tests/app/rnetmap/RnetmapTestSupport.hpp"

namespace rn = korvu::app::rnetmap;
namespace rl = korvu::app::reliable;
namespace rt = korvu::test::reliable;
namespace np = korvu::platform::nmport;
using korvu::app::engine::FrameCheck;
using korvu::test::rnetmap::Bytes;
using korvu::test::rnetmap::engineConfig;
using korvu::test::rnetmap::FakeBackupServer;
using korvu::test::rnetmap::frame;
using korvu::test::rnetmap::freshSwitch;
using korvu::test::rnetmap::Record;

namespace {

using ContextRing = korvu::pattern::LockFreeBufferT<1>;
using Engine = rn::RecvTransportEngine<ContextRing, rn::RecvTransport::NoOpArb&, rl::DumpMemoryAttachmentWriter>;

constexpr std::size_t kHandOff = Engine::HandOff::kCapacity;
constexpr char kS1[] = "198.18.0.11";
constexpr char kS2[] = "198.18.0.12";

Bytes advert(std::uint16_t port, std::string const& regex = ".*", std::string const& ip = "127.0.0.1") {
    rn::Advert a{};
    std::memcpy(a.ip, ip.data(), std::min(ip.size(), sizeof a.ip));
    std::memcpy(a.topicRegex, regex.data(), std::min(regex.size(), sizeof a.topicRegex - 1));
    a.tcpPort = port;
    a.recvReportDelay = 1000000000; // acknowledgements stay out of the way
    Bytes r(rn::Advert::kRecordSize);
    a.writeRecord(r.data());
    return r;
}

/// A sequenced record of topic t whose body is the sender's mark and the number.
Bytes seqRecord(std::uint64_t seq, std::uint64_t mark = 0) {
    std::uint64_t const body[2] = {mark, seq};
    return rt::record(
        "t", seq, 1001,
        Bytes(reinterpret_cast<std::uint8_t const*>(body), reinterpret_cast<std::uint8_t const*>(body) + sizeof body));
}

Bytes alert(std::uint64_t next) {
    rn::SeqAlert a;
    a.setNext(next);
    return Bytes(a.data(), a.data() + rn::SeqAlert::kRecordSize);
}

std::string gap(std::uint64_t seq, std::uint64_t count) {
    char text[rl::BackupCommands::kGapReportBytes];
    return std::string(text, rl::BackupCommands::formatGap(text, seq, count));
}

class RnetmapRecv : public ::testing::Test {
protected:
    void SetUp() override { rt::withPoller(); }

    void build(std::string const& extra = "") {
        engine = std::make_unique<Engine>(engineConfig(freshSwitch() + ":rx", "rx", extra), ring, arb, writer);
    }

    void inject(std::string const& src, Bytes const& payload, std::uint32_t r = 0) {
        std::string const f = frame(src, payload);
        ASSERT_TRUE(np::inject(engine->netmap().port().desc(), r, f.data(), f.size()));
    }
    void injectRaw(std::string const& f, std::uint32_t r = 0) {
        ASSERT_TRUE(np::inject(engine->netmap().port().desc(), r, f.data(), f.size()));
    }

    void pass() { engine->runOnce(); }

    /// A fake sender's session opened from an advert in a frame of `src`, subscribed, started at minSeq.
    std::unique_ptr<FakeBackupServer> sender(std::string const& src, std::uint64_t minSeq, std::uint32_t r = 0) {
        auto s = std::make_unique<FakeBackupServer>([this] { pass(); });
        inject(src, advert(s->port()), r);
        EXPECT_TRUE(s->accept()) << src;
        EXPECT_TRUE(s->heard("+t\t")) << src << " subscriptions: " << s->text();
        s->sendMinSeq(minSeq);
        in_addr a{};
        inet_pton(AF_INET, src.c_str(), &a);
        EXPECT_TRUE(rt::pumpUntil([this] { pass(); },
                                  [&] {
                                      auto* session = engine->sessionBySource(a.s_addr);
                                      return session && session->nextSeq() == minSeq;
                                  }))
            << src;
        return s;
    }

    /// (mark, seq) of every message delivered since the last call.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> delivered() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (Bytes const& m : rt::drain(ring, 8 + 16)) {
            if (rt::tagOf(m) != 1001) {
                continue;
            }
            std::uint64_t body[2];
            std::memcpy(body, m.data() + 8, sizeof body);
            EXPECT_EQ(body[1], rt::seqOf(m)) << "the head carries the sender's number";
            out.emplace_back(body[0], body[1]);
        }
        return out;
    }

    using Got = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

    rt::CapturedLog log;
    ContextRing ring{64, 10};
    rn::RecvTransport::NoOpArb arb;
    rl::DumpMemoryAttachmentWriter writer;
    std::unique_ptr<Engine> engine;
};

} // namespace

TEST_F(RnetmapRecv, malformedFramesAndRecordsCostOnlyThemselvesEachCounted) {
    build();
    Bytes const good = advert(1);
    Bytes topic65 = good;
    topic65[0] = 65;
    Bytes shortLen = seqRecord(0);
    shortLen[1] = 7;
    shortLen[2] = 0;
    Bytes alert15 = alert(3);
    alert15[1] = 15;
    Bytes advert175 = good;
    advert175[1] = 175;
    advert175.pop_back();
    Bytes const pastEnd(good.begin(), good.end() - 1);
    struct Case {
        char const* name;
        std::string frame;
        FrameCheck skipped;                                             // kAccepted: read as records
        korvu::app::engine::Counter const rl::WalkCounters::*walkCount; // null: none
        bool advertWrongLength;
    };
    std::string runt = frame(kS1, good).substr(0, 40);
    std::string longer = frame(kS1, good);
    longer[16] = static_cast<char>(0x7f); // an IPv4 total length past the slot
    Case const cases[] = {
        {"not UDP", frame(kS1, good, 0x4000, 6), FrameCheck::kNotUdp, nullptr, false},
        {"don't-fragment clear, a whole datagram", frame(kS1, good, 0x0000), FrameCheck::kFlags, nullptr, false},
        {"don't-fragment and the reserved bit", frame(kS1, good, 0xc000), FrameCheck::kFlags, nullptr, false},
        {"more fragments, don't-fragment clear", frame(kS1, good, 0x2000), FrameCheck::kFragment, nullptr, false},
        {"a fragment", frame(kS1, good, 0x6000), FrameCheck::kFragment, nullptr, false},
        {"a runt", runt, FrameCheck::kRunt, nullptr, false},
        {"a length past the slot", longer, FrameCheck::kBadLength, nullptr, false},
        {"a topic above 64", frame(kS1, rt::concat({topic65, good})), FrameCheck::kAccepted,
         &rl::WalkCounters::malformed, false},
        {"a len below 8", frame(kS1, rt::concat({shortLen, good})), FrameCheck::kAccepted, &rl::WalkCounters::malformed,
         false},
        {"a record past the frame's end", frame(kS1, pastEnd), FrameCheck::kAccepted, &rl::WalkCounters::malformed,
         false},
        {"a heartbeat of another length", frame(kS1, rt::concat({alert15})), FrameCheck::kAccepted,
         &rl::WalkCounters::unknownSource, false},
        {"an advert of another length", frame(kS1, rt::concat({advert175})), FrameCheck::kAccepted, nullptr, true},
    };
    for (Case const& c : cases) {
        std::uint64_t const skippedBefore = engine->netmap().skipped(c.skipped);
        std::uint64_t const walkBefore = c.walkCount ? (engine->walkCounters().*c.walkCount).get() : 0;
        std::uint64_t const wrongBefore = engine->adverts().counters().wrongLength.get();
        std::uint64_t const keptBefore = engine->adverts().counters().kept.get();
        injectRaw(c.frame);
        inject(kS2, advert(2)); // the next frame is read whatever came before
        pass();
        if (c.skipped != FrameCheck::kAccepted) {
            EXPECT_EQ(engine->netmap().skipped(c.skipped), skippedBefore + 1) << c.name;
        }
        if (c.walkCount) {
            EXPECT_EQ((engine->walkCounters().*c.walkCount).get(), walkBefore + 1) << c.name;
        }
        EXPECT_EQ(engine->adverts().counters().wrongLength.get(), wrongBefore + (c.advertWrongLength ? 1 : 0))
            << c.name;
        EXPECT_EQ(engine->adverts().counters().kept.get(), keptBefore + 1)
            << c.name << ": only the good frame's advert is kept; nothing after a malformed record is read";
    }
    EXPECT_EQ(engine->counters().passErrors.get(), 0u);
}

TEST_F(RnetmapRecv, recordsInOrderAreDeliveredAndAGapHoldsTheSendersFramesUntilTheStreamFillsIt) {
    build();
    engine->listenTo("t");
    pass();
    auto const s = sender(kS1, 5);
    inject(kS1, rt::concat({seqRecord(5), seqRecord(6), seqRecord(7)}));
    pass();
    EXPECT_EQ(delivered(), (Got{{0, 5}, {0, 6}, {0, 7}}));
    EXPECT_EQ(engine->sessionBySource(inet_addr(kS1))->nextSeq(), 8u);

    inject(kS1, rt::concat({seqRecord(9), seqRecord(10)}));
    inject(kS1, rt::concat({seqRecord(11)}));
    ASSERT_TRUE(s->heard(gap(8, 1))) << s->text();
    pass();
    EXPECT_TRUE(delivered().empty()) << "the sender's frames wait: 9 and 10, and 11 behind them";
    EXPECT_EQ(engine->netmap().rxRing(0).head, engine->netmap().rxRing(0).tail) << "the ring went on";
    EXPECT_EQ(engine->sessionBySource(inet_addr(kS1))->held().chunks(), 2u) << "the sender holds its frames";

    s->send(seqRecord(8)); // the stream's entry numbered 8
    ASSERT_TRUE(
        rt::pumpUntil([this] { pass(); }, [&] { return engine->sessionBySource(inet_addr(kS1))->nextSeq() == 12; }));
    EXPECT_EQ(delivered(), (Got{{0, 8}, {0, 9}, {0, 10}, {0, 11}})) << "the held frames read again from 9";
    EXPECT_EQ(engine->held().inUse(), 0u);
    EXPECT_EQ(engine->counters().delivery.delivered.get(), 7u) << "the record the stream replayed among them";
    EXPECT_EQ(engine->counters().replayed.get(), 1u);

    inject(kS1, rt::concat({seqRecord(11), alert(14)}));
    ASSERT_TRUE(s->heard(gap(12, 2))) << "a duplicate skipped, then the heartbeat asks: " << s->text();
    EXPECT_TRUE(delivered().empty());
}

TEST_F(RnetmapRecv, ringsOfDifferentSendersResumeAgainstTheirOwnSendersSession) {
    build(R"("nmRxRings": 2)");
    ASSERT_EQ(engine->netmap().port().desc()->last_rx_ring, 1);
    engine->listenTo("t");
    pass();
    auto const s1 = sender(kS1, 0, 0);
    auto const s2 = sender(kS2, 0, 1);
    // Sender 1 misses 1: its frame's rest, from the record numbered 2, waits with sender 1.
    inject(kS1, rt::concat({seqRecord(0, 1), seqRecord(2, 1)}), 0);
    inject(kS2, rt::concat({seqRecord(0, 2), seqRecord(1, 2)}), 1);
    ASSERT_TRUE(s1->heard(gap(1, 1)));
    EXPECT_EQ(delivered(), (Got{{1, 0}, {2, 0}, {2, 1}}));
    EXPECT_EQ(engine->netmap().resumePosition(0), 0u) << "the Context ring had room: nothing waits in the RX ring";
    // Sender 2 now expects 2, as sender 1's held record is numbered: checked against its own sender, it waits.
    for (int k = 0; k != 5; ++k) {
        pass();
    }
    EXPECT_TRUE(delivered().empty()) << "the held record is sender 1's, whose gap is still open";
    EXPECT_EQ(engine->sessionBySource(inet_addr(kS1))->held().chunks(), 1u) << "sender 1 holds its frame";
    EXPECT_EQ(engine->netmap().rxRing(0).cur, engine->netmap().rxRing(0).tail) << "ring 0 went on";
    EXPECT_EQ(engine->netmap().rxRing(1).cur, engine->netmap().rxRing(1).tail) << "ring 1 went on";
    s1->send(seqRecord(1, 1));
    ASSERT_TRUE(
        rt::pumpUntil([this] { pass(); }, [&] { return engine->sessionBySource(inet_addr(kS1))->nextSeq() == 3; }));
    EXPECT_EQ(delivered(), (Got{{1, 1}, {1, 2}}));
    EXPECT_EQ(engine->sessionBySource(inet_addr(kS2))->nextSeq(), 2u);
}

// A sender whose gap is never filled holds only its own frames: another sender's, behind them in the same ring,
// flow on; and the stalled session goes after three advert periods without a replayed entry, no other one.
TEST_F(RnetmapRecv, aGapNeverFilledHoldsOnlyItsOwnSendersFramesAndEndsOnlyItsSession) {
    build();
    engine->listenTo("t");
    pass();
    auto const real = sender(kS1, 0);
    auto const fake = sender(kS2, 0);
    inject(kS2, rt::concat({seqRecord(5, 2)})); // 0 to 4 never come
    ASSERT_TRUE(fake->heard(gap(0, 5))) << fake->text();
    Got got;
    for (std::uint64_t q = 0; q != 20; ++q) {
        inject(kS2, rt::concat({seqRecord(6 + q, 2)}));
        inject(kS1, rt::concat({seqRecord(q, 1)}));
        pass();
        for (auto const& m : delivered()) {
            got.push_back(m);
        }
    }
    Got want;
    for (std::uint64_t q = 0; q != 20; ++q) {
        want.emplace_back(1, q);
    }
    EXPECT_EQ(got, want) << "the other sender's frames, in the same ring behind the held ones, flow";
    EXPECT_EQ(engine->netmap().rxRing(0).cur, engine->netmap().rxRing(0).tail);
    auto const* const stalled = engine->sessionBySource(inet_addr(kS2));
    ASSERT_NE(stalled, nullptr);
    EXPECT_GT(stalled->held().chunks(), 0u);
    ASSERT_TRUE(
        rt::pumpUntil([this] { pass(); }, [&] { return engine->sessionBySource(inet_addr(kS2)) == nullptr; }, 10))
        << "the stalled session goes";
    EXPECT_EQ(engine->sessions().counters().stalled.get(), 1u);
    EXPECT_EQ(log.count("replayed nothing of an open gap for 3s, dropping"), 1u) << log.text();
    EXPECT_EQ(engine->held().inUse(), 0u) << "its frames given back";
    inject(kS1, rt::concat({seqRecord(20, 1)}));
    pass();
    EXPECT_EQ(delivered(), (Got{{1, 20}})) << "the real sender's session is untouched";
}

// Numbers no sender could reach, forged from a real sender's source address, are dropped unasked: the sender's
// session asks for nothing and goes on.
TEST_F(RnetmapRecv, aFarAheadNumberForgedFromASendersSourceCostsThatSenderNothing) {
    build();
    engine->listenTo("t");
    pass();
    auto const s = sender(kS1, 4042320);
    auto const* const session = engine->sessionBySource(inet_addr(kS1));
    inject(kS1, rt::concat({seqRecord(4042320)}));
    inject(kS1, rt::concat({seqRecord((std::uint64_t(1) << 47) - 5)}));
    inject(kS1, rt::concat({alert(std::uint64_t(1) << 40)}));
    inject(kS1, rt::concat({seqRecord(4042321)}));
    pass();
    EXPECT_EQ(delivered(), (Got{{0, 4042320}, {0, 4042321}}));
    EXPECT_EQ(engine->walkCounters().farAhead.get(), 2u);
    EXPECT_EQ(engine->sessionBySource(inet_addr(kS1)), session);
    EXPECT_FALSE(session->gapOutstanding());
    EXPECT_FALSE(s->heard("=40423", 1)) << "no gap asked for: " << s->text();
}

// An advert forged from a real sender's source address, naming a server that accepts and never starts the
// session: the real sender's records go on being checked against its own session, while the forged one waits and
// after it goes.
TEST_F(RnetmapRecv, anAdvertForgedFromASendersSourceNeverCutsThatSenderOff) {
    build();
    engine->listenTo("t");
    pass();
    auto const real = sender(kS1, 0);
    auto const* const session = engine->sessionBySource(inet_addr(kS1));
    FakeBackupServer silent([this] { pass(); });
    inject(kS1, advert(silent.port()));
    ASSERT_TRUE(silent.accept()); // connected; its minSeq never comes
    ASSERT_TRUE(silent.heard("+\t"));
    inject(kS1, rt::concat({seqRecord(0), seqRecord(1)}));
    pass();
    EXPECT_EQ(delivered(), (Got{{0, 0}, {0, 1}})) << "checked against the started session";
    EXPECT_EQ(engine->sessionBySource(inet_addr(kS1)), session);
    silent.hangUp();
    ASSERT_TRUE(rt::pumpUntil([this] { pass(); }, [&] { return engine->sessions().count() == 1; }))
        << "the forged session goes";
    inject(kS1, rt::concat({seqRecord(2)}));
    pass();
    EXPECT_EQ(delivered(), (Got{{0, 2}})) << "and the real sender is found again";
    EXPECT_EQ(engine->sessionBySource(inet_addr(kS1)), session);
}

TEST_F(RnetmapRecv, anAdvertFromAnotherSourceIsFollowedWithOneNotice) {
    build();
    engine->listenTo("t");
    pass();
    auto const s = sender(kS1, 0);
    EXPECT_EQ(engine->advertSources().differing(), 1u) << "127.0.0.1 advertised in frames of " << kS1;
    inject(kS1, advert(s->port()));
    pass();
    EXPECT_EQ(engine->sessions().count(), 1u) << "the same endpoint: one session";
    EXPECT_EQ(log.count("came in frames from 198.18.0.11"), 1u);
}

TEST_F(RnetmapRecv, aFloodOfAdvertsAndABadPatternCostOnlyThoseAdverts) {
    build(R"("cmdBufferSizePower2": 2)");
    engine->listenTo("t");
    pass();
    // More adverts in one scan than the command queue and the hand-off hold: the pass ends, the rest is dropped.
    for (std::uint16_t p = 1; p != 101; ++p) {
        inject(kS2, rt::concat({advert(p, "(")}));
    }
    pass();
    EXPECT_EQ(engine->adverts().counters().kept.get(), kHandOff);
    EXPECT_EQ(engine->adverts().counters().dropped.get(), 100u - kHandOff);
    pass();
    EXPECT_GT(engine->decisions().count(rl::AdvertOutcome::kPatternFailed) +
                  engine->decisions().count(rl::AdvertOutcome::kPatternRefused),
              0u);
    auto const s = sender(kS1, 0);
    EXPECT_EQ(engine->sessions().count(), 1u) << "a good advert after them opens its session";
    engine->listenTo("u"); // commands still flow
    EXPECT_TRUE(s->heard("+u\t"));
}

TEST_F(RnetmapRecv, anAdvertCommandCarriesItsSourceAtItsBytes168To171) {
    build();
    engine->listenTo("t");
    pass();
    FakeBackupServer s([this] { pass(); });
    std::uint8_t item[rn::kCommandBytes] = {};
    korvu::app::MsgHead head{};
    head.typeTag = 503;
    std::memcpy(item, &head, sizeof head);
    Bytes const a = advert(s.port());
    std::memcpy(item + 8, a.data() + 11, rn::Advert::kBodySize);
    std::uint32_t const source = inet_addr(kS2);
    std::memcpy(item + 168, &source, sizeof source);
    engine->commandQueue().put(item, sizeof item);
    ASSERT_TRUE(s.accept());
    EXPECT_NE(engine->sessionBySource(source), nullptr);
}
