// The send core both reliable send engines are made of, instantiated as rmcast and rnetmap would: the burst floor
// and the batch rule at construction, the segment size, the queueing calls' refusals (nothing claimed), the start
// gate, the run consumed unsent once started with no session (every train released exactly once, even when part
// of the run had gone before), the advert tick's culls, and stop.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/reliable/SendCore.hpp"
#include "korvu/time/Time.hpp"

#include "tests/app/reliable/SendCoreFixture.hpp"

using namespace korvu::test::reliable;
namespace rl = korvu::app::reliable;
using korvu::time::SysTime;

namespace {

// Seventy characters, six past the 64 at which a record's topic is cut, so a record queued under
// it also exercises the cut.
std::string const kLongTopic(70, 'x');

/// A refusal that returns: the core throws on its own.
void shrug(rl::SendCoreRefusal const&) {}

// Builds a core of either transport from the fixture's config plus the extra JSON fields, passing
// the fixture's refuse handler; refusalOf below catches the Refused that a refusal leads to.
template <typename Core>
std::unique_ptr<Core> makeCore(std::string const& extra, std::uint64_t maxMessageSize,
                               korvu::time::TimerManager& timers) {
    return std::make_unique<Core>(coreConfig(extra), maxMessageSize, timers, refuse);
}

/// What the core refused when built so, or nothing when it was built.
template <typename Core>
std::unique_ptr<rl::SendCoreRefusal> refusalOf(std::string const& extra, std::uint64_t maxMessageSize) {
    // Each probe gets a timer manager that lives only as long as the core built for it.
    korvu::time::TimerManager timers;
    try {
        (void)makeCore<Core>(extra, maxMessageSize, timers);
    } catch (Refused const& r) {
        // Copies the refusal out of the exception, so the caller can check its kind, least and why
        // after the throw has unwound.
        return std::make_unique<rl::SendCoreRefusal>(r.refusal);
    }
    // Built without a refusal: the core is dropped at once, since only its construction is
    // checked.
    return nullptr;
}

// A config fragment for sendBytesBurst; for example, burst(1026) gives "\"sendBytesBurst\": 1026",
// which is joined to other fields with ", ".
std::string burst(std::uint64_t bytes) {
    return "\"sendBytesBurst\": " + std::to_string(bytes);
}

// One row of the burst-floor table: the transport, the mtu and maxMessageSize the core is built
// with, and the least sendBytesBurst expected to be accepted.
struct FloorCase {
    char const* name;
    bool netmap;
    std::uint64_t mtu;
    std::uint64_t maxMessageSize;
    std::uint64_t floor;
};

// Probes the floor from three sides. floor - 1 must be refused as kSendBytesBurst naming the
// floor. The floor itself must pass, and so must 0, which means no pacing, whatever the floor.
template <typename Core>
void checkFloor(FloorCase const& c) {
    std::string const mtu = "\"mtu\": " + std::to_string(c.mtu);
    korvu::time::TimerManager timers;
    std::unique_ptr<Core> const core = makeCore<Core>(mtu, c.maxMessageSize, timers);
    // The floor is computed from the built core's own segment size, so the mtu reaches it only
    // through the piece length.
    EXPECT_EQ(Core::burstFloor(c.maxMessageSize, core->segmentSize()), c.floor) << c.name;

    std::unique_ptr<rl::SendCoreRefusal> const below =
        refusalOf<Core>(mtu + ", " + burst(c.floor - 1), c.maxMessageSize);
    ASSERT_NE(below, nullptr) << c.name << ": a burst one below the largest record is taken";
    EXPECT_EQ(below->kind, rl::SendCoreRefusal::Kind::kSendBytesBurst) << c.name;
    EXPECT_EQ(below->least, c.floor) << c.name << ": the refusal names the largest record";
    EXPECT_EQ(refusalOf<Core>(mtu + ", " + burst(c.floor), c.maxMessageSize), nullptr) << c.name;
    EXPECT_EQ(refusalOf<Core>(mtu + ", " + burst(0), c.maxMessageSize), nullptr) << c.name << ": 0 is no pacing";
}

} // namespace

TEST_F(SendCoreFixture, sendBytesBurstBelowTheLargestRecordIsRefusedNamingIt) {
    // Worked rows: at mtu 1500 a piece is 951 bytes, so with 75 bytes of record around it the
    // floor is 1026. At rmcast mtu 300 a piece is 300 - 28 - 75 = 197, so the floor is 272.
    // rnetmap at mtu 150 leaves no piece, so only the message record, 100 + 75 = 175, counts.
    FloorCase const cases[] = {
        // The larger of the longest message record and the longest segment record if trains can go; the advert
        // is not paced, so it sets no floor.
        {"rmcast, trains of 951-byte pieces", false, 1500, 64, 75 + 951},
        {"rmcast, a train start does not fit a slot: the message record", false, 1500, 39, 39 + 75},
        {"rmcast, the smallest slot a train fits", false, 1500, 40, 75 + 951},
        {"rmcast, the message record", false, 1500, 1000, 1075},
        {"rmcast, pieces cut by a small mtu", false, 300, 64, 75 + (300 - 28 - 75)},
        {"rnetmap, trains of 951-byte pieces", true, 1500, 64, 75 + 951},
        {"rnetmap, pieces cut by a small mtu", true, 400, 100, 75 + (400 - 82 - 75)},
        {"rnetmap, no piece fits the mtu: the message record", true, 150, 100, 175},
        {"rnetmap, small messages below a train start: the message record", true, 1500, 16, 16 + 75},
    };
    // Each row runs against the core type of its transport, since burstFloor and segmentSizeFor
    // are static members of each.
    for (FloorCase const& c : cases) {
        if (c.netmap) {
            checkFloor<NmCore>(c);
        } else {
            checkFloor<McCore>(c);
        }
    }
}

TEST_F(SendCoreFixture, aRefusalThatReturnsStillStopsTheConstruction) {
    EXPECT_THROW(
        {
            try {
                // A burst of 100 lies below the 1026 floor that the message names. shrug returns
                // without throwing, so the out_of_range can only come from the core itself.
                McCore(coreConfig(burst(100)), 64, timers, shrug);
            } catch (std::out_of_range const& e) {
                EXPECT_NE(std::string(e.what()).find("sendBytesBurst needs to >= 1026"), std::string::npos) << e.what();
                // Rethrown so that EXPECT_THROW still sees the exception once its message has been
                // checked.
                throw;
            }
        },
        std::out_of_range);
}

TEST_F(SendCoreFixture, maxSendBatchGoesThroughTheBatchRule) {
    struct {
        char const* name;
        std::string extra;
        bool refused;
    } const cases[] = {
        {"0 never sends", "\"maxSendBatch\": 0", true},
        {"beyond the out buffer and the shipped default", "\"maxSendBatch\": 65", true},
        {"the shipped default beyond a small out buffer", "\"maxSendBatch\": 60, \"outBufferSizePower2\": 4", false},
        {"within the out buffer", "\"maxSendBatch\": 64", false},
    };
    // 0 and 65 are refused. 64 passes, and so does 60, even with outBufferSizePower2 4, whose ring
    // has only 16 slots.
    for (auto const& c : cases) {
        std::unique_ptr<rl::SendCoreRefusal> const r = refusalOf<McCore>(c.extra, 64);
        EXPECT_EQ(r != nullptr, c.refused) << c.name;
        if (r) {
            EXPECT_EQ(r->kind, rl::SendCoreRefusal::Kind::kMaxSendBatch) << c.name;
            // The why text names the setting with its value, so a refused config points at the
            // field to change.
            EXPECT_NE(r->why.find("maxSendBatch="), std::string::npos) << c.name << ": " << r->why;
        }
    }
}

// Worked from the rows: rmcast leaves mtu - 103 for a piece (1000 → 897, 104 → 1, 103 → 0), and
// rnetmap leaves mtu - 157. At 1500 both stop at 951 rather than the 1397 or 1343 the subtraction
// alone would give.
TEST_F(SendCoreFixture, segmentSizeIsWhatTheLongestSegmentRecordLeavesOfTheMtu) {
    EXPECT_EQ(McCore::segmentSizeFor(1500), 951);
    EXPECT_EQ(McCore::segmentSizeFor(1000), 897);
    EXPECT_EQ(McCore::segmentSizeFor(104), 1);
    EXPECT_EQ(McCore::segmentSizeFor(103), 0) << "no room for a piece, rather than a record longer than the mtu";
    EXPECT_EQ(McCore::segmentSizeFor(50), 0);
    EXPECT_EQ(NmCore::segmentSizeFor(1500), 951);
    EXPECT_EQ(NmCore::segmentSizeFor(1000), 1000 - 82 - 75);
    EXPECT_EQ(NmCore::segmentSizeFor(157), 0);
}

TEST_F(SendCoreFixture, queueBytesWritesTheSlotsSequenceAndRefusesLongerThanMaxMessageSize) {
    // The 65-byte refusal below shows that the default build takes messages of up to 64 bytes.
    build();
    std::vector<std::uint8_t> body(64, 7);
    std::uint64_t const first = core->ring().nextToClaim();
    EXPECT_EQ(core->queueBytes(kLongTopic.c_str(), 1001, body.data(), 64), rl::QueueStatus::kQueued);
    EXPECT_EQ(core->queueBytes("t", 1001, body.data(), 65), rl::QueueStatus::kTooLong);
    EXPECT_EQ(core->ring().nextToClaim(), first + 1) << "a refusal claims nothing";

    Record::View const r = slot(first);
    EXPECT_EQ(r.topicLength, 64u) << "the topic is cut at 64 characters";
    EXPECT_EQ(r.seq(), first);
    EXPECT_EQ(r.tag(), 1001);
    // len counts 8 bytes ahead of the 64-byte body: 72 in all.
    EXPECT_EQ(r.len, 8u + 64u);
}

TEST_F(SendCoreFixture, anAttachmentMessageNoLongerThanMaxMessageSizeGoesAsATrain) {
    int released = 0;
    struct {
        char const* name;
        std::uint64_t mtu;
        std::uint64_t maxMessageSize;
        std::uint64_t length;
        bool noMemory;
        rl::QueueStatus status;
        std::uint64_t slots;
    } const cases[] = {
        {"the message fills its slot", 1500, 48, 0, false, rl::QueueStatus::kQueued, 2},
        {"the message is a byte longer than a slot holds", 1500, 47, 0, false, rl::QueueStatus::kTooLong, 0},
        {"a train start does not fit a slot", 1500, 39, 0, false, rl::QueueStatus::kNoRoomForTrain, 0},
        {"no piece fits the mtu", 103, 64, 0, false, rl::QueueStatus::kNoRoomForTrain, 0},
        {"three whole pieces", 1500, 64, 3 * 951, false, rl::QueueStatus::kQueued, 5},
        {"more pieces than the out buffer has slots", 1500, 64, 62 * 951 + 1, false, rl::QueueStatus::kBufferTooSmall,
         65},
        {"attachment bytes without an address", 1500, 64, 10, true, rl::QueueStatus::kNoAttachmentMemory, 0},
    };
    // Slot counts are pieces + 2. An empty attachment takes 2 slots and 3 × 951 bytes take 5. 62 ×
    // 951 + 1 needs 63 pieces, so 65 slots, one past the 64 the out buffer holds: kBufferTooSmall,
    // with the count still reported.
    for (auto const& c : cases) {
        // The previous core is destroyed before the next one is built on the same timers and
        // refuse handler.
        core.reset();
        core =
            std::make_unique<McCore>(coreConfig("\"mtu\": " + std::to_string(c.mtu)), c.maxMessageSize, timers, refuse);
        std::vector<std::uint8_t> memory(c.length);
        AttachedMessage m = attached(&released, c.length);
        // With noMemory, ten attachment bytes are named but no address is given, which must be
        // refused before any slot is claimed.
        m.attachment = c.noMemory ? nullptr : memory.data();
        std::uint64_t const first = core->ring().nextToClaim();
        rl::QueueResult const r = core->queueWithAttachment(kLongTopic.c_str(), m);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.slots, c.slots) << c.name;
        EXPECT_EQ(core->ring().nextToClaim(), first + (r.queued() ? c.slots : 0)) << c.name;
        if (r.queued()) {
            // The last slot of a queued train holds the AttachedMessage itself, tagged typeTag, at
            // seq first + slots - 1.
            Record::View const last = slot(first + c.slots - 1);
            EXPECT_EQ(last.seq(), first + c.slots - 1) << c.name;
            EXPECT_EQ(last.tag(), AttachedMessage::typeTag) << c.name;
            EXPECT_EQ(last.len, 8u + sizeof(AttachedMessage)) << c.name;
        }
    }
}

TEST_F(SendCoreFixture, recordsWaitForTheStartGateAndFlowOnceEnoughReceiversAreReady) {
    build();
    // The three records are queued before any receiver exists, so all they can do is wait at the
    // gate.
    for (int k = 0; k != 3; ++k) {
        queuePlain();
    }
    std::unique_ptr<Peer> const unready = receiver(false);
    ASSERT_TRUE(waitFor([this] { return core->sessionCount() == 1; }));
    // Twenty pumps give the engine its chances to start; with only the unready session it must
    // not.
    for (int k = 0; k != 20; ++k) {
        pump();
    }
    EXPECT_FALSE(core->started()) << "a session that is not ready does not count";
    EXPECT_TRUE(sent.empty());

    std::unique_ptr<Peer> const ready = receiver(true);
    ASSERT_TRUE(waitFor([this] { return sent.size() == 3; }));
    EXPECT_TRUE(core->started());
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(core->seqAlert().next(), 3u) << "the heartbeat announces the number after the last taken";
}

TEST_F(SendCoreFixture, startedWithNoSessionTheRunIsConsumedAndEveryTrainReleasedOnce) {
    build("\"minRecvToStart\": 0");
    int b0 = 0;
    std::vector<int> memory(500, 0); // 2000 bytes, whose first int counts the releases
    int* const released[2] = {&memory[0], &b0};
    // Slots are claimed in order: 1 plain, 5 for the 2000-byte train (three 951-byte pieces plus
    // two), 1 plain, and 2 for the empty train, so end lies nine past the first claim.
    queuePlain();
    AttachedMessage a = attached(released[0], memory.size() * sizeof(int));
    ASSERT_TRUE(core->queueWithAttachment("t", a).queued()); // 5 slots
    queuePlain();
    AttachedMessage b = attached(released[1], 0);
    ASSERT_TRUE(core->queueWithAttachment("t", b).queued()); // 2 slots
    std::uint64_t const end = core->ring().nextToClaim();

    // Reader 1 reaching end means the run was consumed; reader 0 must also stand at end.
    ASSERT_TRUE(waitFor([&] { return core->ring().readSeq(1) == end; }));
    EXPECT_TRUE(core->started());
    EXPECT_TRUE(sent.empty()) << "nothing is sent to nobody";
    EXPECT_EQ(core->ring().readSeq(0), end);
    EXPECT_EQ(*released[0], 1);
    EXPECT_EQ(*released[1], 1);
    core->stop();
    EXPECT_EQ(*released[0], 1) << "stop releases nothing twice";
    EXPECT_EQ(*released[1], 1);
}

TEST_F(SendCoreFixture, theRestOfARunPartlySentIsConsumedOnceTheLastSessionGoes) {
    build("\"minRecvToStart\": 0");
    std::unique_ptr<Peer> peer = receiver(true);
    int released[2] = {0, 0};
    AttachedMessage a = attached(&released[0], 0);
    AttachedMessage b = attached(&released[1], 0);
    ASSERT_TRUE(core->queueWithAttachment("t", a).queued()); // seqs 0, 1
    ASSERT_TRUE(core->queueWithAttachment("t", b).queued()); // seqs 2, 3
    // perPass = 1 lets one pump send a single record, so only seq 0, the first train's start, goes
    // out before the peer leaves.
    perPass = 1;
    pump();
    ASSERT_EQ(sent, (std::vector<std::uint64_t>{0})) << "the first train's start went, the rest of the run waits";
    perPass = 0;
    // Once the last session has gone from an engine already started, seqs 1 to 3 are consumed
    // without being sent.
    peer.reset();
    ASSERT_TRUE(waitFor([this] { return core->sessionCount() == 0; }));
    ASSERT_TRUE(waitFor([this] { return core->ring().readSeq(1) == 4; }));
    EXPECT_EQ(core->ring().readSeq(0), 4u);
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(released[0], 1) << "the train whose start went is noted once";
    EXPECT_EQ(released[1], 1) << "the train consumed unsent is noted too";
    core->stop();
    EXPECT_EQ(released[0], 1);
    EXPECT_EQ(released[1], 1);
}

TEST_F(SendCoreFixture, theFirstTimerCheckMakesTheAdvertAndTheHeartbeatDue) {
    build();
    EXPECT_FALSE(core->advertDue());
    EXPECT_FALSE(core->seqAlertDue());
    // Neither flag is set before any timer check. The first check sets both, and each take call
    // clears only its own flag.
    timers.checkTimers(SysTime::now());
    EXPECT_TRUE(core->takeAdvertDue());
    EXPECT_FALSE(core->advertDue());
    EXPECT_TRUE(core->takeSeqAlertDue());
    EXPECT_FALSE(core->seqAlertDue());
    Record::View const advert = Record::viewOfWritten(core->advertRecord());
    EXPECT_EQ(advert.tag(), 403);
    EXPECT_EQ(advert.size, McCore::kAdvertRecordSize);
    EXPECT_EQ(core->seqAlert().next(), 0u) << "before any record is taken";
}

TEST_F(SendCoreFixture, everyAdvertTickDropsASessionNotReadyForAWholePeriod) {
    build(); // waitForSlowReceivers true, and the gate shut
    std::unique_ptr<Peer> const peer = receiver(false);
    ASSERT_TRUE(waitFor([this] { return core->sessionCount() == 1; }));
    // The callback is driven by hand. The first tick only starts the unready session's period; the
    // second finds it still not ready after a whole one.
    core->advertiseTimerCb(timers, now);
    EXPECT_TRUE(core->takeAdvertDue());
    EXPECT_EQ(core->sessionCount(), 1u) << "a session gets a whole period";
    core->advertiseTimerCb(timers, now);
    EXPECT_EQ(core->sessionCount(), 0u);
    EXPECT_TRUE(log.has("not ready within an advert period, dropping"));
}

namespace {

// gateOpen picks minRecvToStart 1, which the one ready receiver meets, or 2, which keeps the gate
// shut.
struct SlowCase {
    char const* name;
    bool waitForSlowReceivers;
    bool gateOpen;
    bool dropped;
};

} // namespace

TEST_F(SendCoreFixture, theSlowestSessionGoesOnlyAfterTheGateAndWhenNotWaitingForSlowReceivers) {
    SlowCase const cases[] = {
        {"started, not waiting", false, true, true},
        {"started, waiting for slow receivers", true, true, false},
        {"not started: nobody is judged before records flow", false, false, false},
    };
    for (SlowCase const& c : cases) {
        core.reset();
        sent.clear();
        std::string const extra = std::string("\"waitForSlowReceivers\": ") +
                                  (c.waitForSlowReceivers ? "true" : "false") +
                                  ", \"minRecvToStart\": " + (c.gateOpen ? "1" : "2");
        build(extra);
        std::unique_ptr<Peer> const peer = receiver(true); // never acknowledges: reader 1 stays at 0
        ASSERT_TRUE(waitFor([this] { return core->server().readySessionCount() == 1; })) << c.name;
        // Queuing exactly capacity records fills the out buffer, because reader 1 never moves.
        // With the gate open, all of them are sent first, so the session holds the whole buffer.
        std::uint64_t const capacity = core->ring().capacity();
        for (std::uint64_t k = 0; k != capacity; ++k) {
            queuePlain();
        }
        ASSERT_TRUE(core->ring().isFull()) << c.name;
        if (c.gateOpen) {
            ASSERT_TRUE(waitFor([&] { return sent.size() == capacity; })) << c.name;
        }
        EXPECT_EQ(core->started(), c.gateOpen) << c.name;
        // Three ticks with pumps between them. The single log line counted after the loop shows
        // that only the first row, gate open and not waiting, drops anyone.
        for (int tick = 0; tick != 3; ++tick) {
            core->advertiseTimerCb(timers, now);
            pump();
        }
        EXPECT_EQ(core->sessionCount(), c.dropped ? 0u : 1u) << c.name;
    }
    EXPECT_EQ(log.count("too slow, dropping"), 1u);
}

// A receiver that says it is ready, takes its minSeq and then says nothing holds reader 1: with writers waiting for
// room, the sender and every other receiver would stop for as long as its connection is held, its kernel answering
// keepalives. It is not slow but silent: once it has held the full out buffer through three whole advert periods
// without a word it goes, even though slow receivers are waited for.
TEST_F(SendCoreFixture, aSessionSilentForThreeWholeAdvertPeriodsWhileItHoldsTheFullOutBufferGoes) {
    build(); // waitForSlowReceivers true
    std::unique_ptr<Peer> const silent = receiver(true);
    std::unique_ptr<Peer> const other = receiver(true);
    ASSERT_TRUE(waitFor([this] { return core->server().readySessionCount() == 2; }));
    std::uint64_t const capacity = core->ring().capacity();
    for (std::uint64_t k = 0; k != capacity; ++k) {
        queuePlain();
    }
    ASSERT_TRUE(waitFor([&] { return sent.size() == capacity; }));
    ASSERT_TRUE(core->ring().isFull());
    // The other session answers so that, once the silent one goes, reader 1 can move up to
    // capacity.
    other->send("=0,1\t=" + std::to_string(capacity) + ",0\t");
    ASSERT_EQ(other->read(3), blank()) << "subscribed to nothing; its reply read, both commands were";
    std::string const id = "127.0.0.1:" + std::to_string(korvu::test::inet::boundPort(silent->fd()));
    // Ticks 1 to 3 must keep both sessions; the silent one goes only at the fourth tick, after
    // three whole periods.
    for (int tick = 1; tick <= 3; ++tick) { // the first period is the one it started in
        core->advertiseTimerCb(timers, now);
        pump();
        ASSERT_EQ(core->sessionCount(), 2u) << "tick " << tick;
    }
    core->advertiseTimerCb(timers, now);
    EXPECT_EQ(core->sessionCount(), 1u);
    EXPECT_TRUE(log.has(id + " acknowledged nothing for 3 advert periods while the out buffer is full, dropping "));
    EXPECT_TRUE(silent->closedBy());
    // With the silent session gone, reader 1 is held only by the session that answered, so the
    // buffer stops being full.
    EXPECT_TRUE(waitFor([&] { return core->ring().readSeq(1) == capacity; })) << "reader 1 follows the one left";
    EXPECT_FALSE(core->ring().isFull()) << "writers go on";
    EXPECT_EQ(log.count("dropping"), 1u);
}

TEST_F(SendCoreFixture, stopReleasesWhatIsHeldAndFreesTheOutBuffer) {
    build(); // the gate stays shut: nothing is ever taken
    int released = 0;
    AttachedMessage m = attached(&released, 0);
    ASSERT_TRUE(core->queueWithAttachment("t", m).queued());
    // The ring is filled behind the held train, so stop must both release the attachment and free
    // a full ring.
    while (!core->ring().isFull()) {
        queuePlain();
    }
    core->stop();
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(core->ring().isFull()) << "a writer waiting for room goes on";
    EXPECT_TRUE(core->run().exhausted());
    EXPECT_TRUE(core->server().stopped());
}

TEST_F(SendCoreFixture, anOutBufferSizePower2OfZeroIsChosenForTheTransportsPayloadBound) {
    struct {
        char const* name;
        bool netmap;
        std::uint64_t maxMessageSize;
        std::uint16_t power;
    } const cases[] = {
        {"rmcast, 16-byte messages: 5461 of them", false, 16, 13},
        {"rmcast, 1000-byte messages: 130 of them", false, 1000, 8},
        {"rnetmap, 1000-byte messages: 520 of them", true, 1000, 10},
        {"rnetmap, 40-byte messages: 10922 of them", true, 40, 14},
    };
    // Each message count is rounded up to a power of two: 5461 → 8192 = 2^13, 130 → 256 = 2^8, 520
    // → 1024 = 2^10, 10922 → 16384 = 2^14.
    for (auto const& c : cases) {
        EXPECT_EQ(c.netmap ? NmCore::autoOutBufferSizePower2(c.maxMessageSize)
                           : McCore::autoOutBufferSizePower2(c.maxMessageSize),
                  c.power)
            << c.name;
    }
    // A power of 0 in the config asks for the automatic choice. With 16-byte messages it gives 13,
    // so the ring has 8192 slots, and the choice is logged once.
    build("\"outBufferSizePower2\": 0", 16);
    EXPECT_EQ(core->outBufferSizePower2(), 13);
    EXPECT_EQ(core->ring().capacity(), 1u << 13);
    EXPECT_EQ(log.count("auto set --outBufferSizePower2=13"), 1u);
}
