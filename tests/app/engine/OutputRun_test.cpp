/*
 * Tests OutputRun, which takes a run of records from a queue reader, hands them out one at a time
 * through record, cursor and advance, and gives the run's slots back only once all of it is past.
 * It runs over a MonoLockFreeBuffer and over reader 0 of a LockFreeBufferT<2> whose reader 1 is
 * retired. Other cases check the power autoQueuePower picks, forget after a reset, and that a run
 * given back unsent through skipRest lets each memory train be released exactly once.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/engine/OutputRun.hpp"
#include "korvu/app/reliable/MemorySegTrain.hpp"
#include "korvu/app/reliable/ReleaseQueue.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

using korvu::app::engine::autoQueuePower;
using korvu::app::engine::MonoReader;
using korvu::app::engine::OutputRun;
using korvu::app::engine::RingReader0;

TEST(OutputRun, autoQueuePowerTable) {
    struct Case {
        std::uint64_t lowBound, maxMessageSize, head;
        std::uint16_t power;
    };
    // Rows near the slot size mark the boundary: 8184 + 8 is 8192 and gives 0, 8185 + 8 is one
    // past and gives 1. Sums that wrap, to 0 or to 7, give 1 like the zero sum at 131072.
    for (Case const k : {
             Case{8192, 1000, 8, 3},
             Case{8192, 0, 8, 10},
             Case{8192, 4089, 8, 0},
             Case{8192, 8185, 8, 1},
             Case{8192, 8184, 8, 0},
             Case{8192, ~std::uint64_t(0) - 7, 8, 1}, // the sum would wrap to 0
             Case{8192, ~std::uint64_t(0), 8, 1},
             Case{131072, 1000, 0, 8},
             Case{131072, 0, 0, 1},
             Case{131072, 131072, 0, 0},
             Case{131072, 16, 8, 13},
             Case{131072, 1000, 8, 8},
         }) {
        EXPECT_EQ(autoQueuePower(k.lowBound, k.maxMessageSize, k.head), k.power)
            << k.lowBound << " / (" << k.maxMessageSize << " + " << k.head << ")";
    }
}

namespace {

template <typename Run, typename Put>
std::vector<std::uint64_t> sendAll(Run& run, Put&& put, std::uint64_t total, std::uint64_t batch) {
    std::vector<std::uint64_t> sent;
    for (std::uint64_t k = 0; k < total; ++k) {
        put(k);
        if (run.exhausted() && run.takeNext(batch) == 0) {
            continue;
        }
        while (!run.exhausted()) {
            std::uint64_t v;
            std::memcpy(&v, run.record(), sizeof v);
            sent.push_back(v);
            run.advance();
        }
    }
    return sent;
}

} // namespace

TEST(OutputRun, slotsGoBackOnlyOnceTheWholeRunHasLeft) {
    // 8-byte slots, four of them at power 2, as the fourth slot below shows.
    korvu::pattern::MonoLockFreeBuffer q(8, 2);
    OutputRun<MonoReader> run{MonoReader(q)};
    for (std::uint64_t v : {1, 2, 3}) {
        q.put(&v, sizeof v);
    }
    ASSERT_EQ(run.takeNext(2), 2u);
    run.advance(); // one record left, one still in the run
    korvu::pattern::MonoLockFreeBuffer::iterator it;
    ASSERT_TRUE(q.tryClaimBatch(1, it)); // the fourth slot was never used
    q.commit(it);
    EXPECT_FALSE(q.tryClaimBatch(1, it)) << "the run's first slot is not handed back while the run is in hand";
    run.advance();
    // The new run holds the third record and the slot claimed and committed above, hence 2.
    ASSERT_EQ(run.takeNext(8), 2u);
    EXPECT_TRUE(q.tryClaimBatch(2, it)) << "both slots of the first run are free again";
    q.commitBatch(it, 2);
}

TEST(OutputRun, monoQueueAndReaderZeroOfARingCarryEveryRecordOnceInOrder) {
    korvu::pattern::MonoLockFreeBuffer q(8, 3);
    OutputRun<MonoReader> mono{MonoReader(q)};
    auto const a = sendAll(
        mono, [&](std::uint64_t k) { q.put(&k, sizeof k); }, 1000, 3);

    korvu::pattern::LockFreeBufferT<2> ring(8, 3);
    ring.retireReader(1); // the backup server's reader, absent here
    OutputRun<RingReader0<korvu::pattern::LockFreeBufferT<2>>> reader0{RingReader0(ring)};
    auto const b = sendAll(
        reader0, [&](std::uint64_t k) { ring.put(&k, sizeof k); }, 1000, 3);

    std::vector<std::uint64_t> expected(1000);
    for (std::uint64_t k = 0; k < 1000; ++k) {
        expected[k] = k;
    }
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

TEST(OutputRun, forgetAfterAResetHandsNothingBack) {
    korvu::pattern::MonoLockFreeBuffer q(8, 2);
    OutputRun<MonoReader> run{MonoReader(q)};
    for (std::uint64_t v : {1, 2}) {
        q.put(&v, sizeof v);
    }
    ASSERT_EQ(run.takeNext(2), 2u);
    // The queue is emptied under the run; forget drops the run without giving its slots back, so
    // the next take sees only the record put after the reset.
    q.reset();
    run.forget();
    std::uint64_t const v = 7;
    q.put(&v, sizeof v);
    EXPECT_TRUE(run.exhausted());
    ASSERT_EQ(run.takeNext(4), 1u);
    std::uint64_t got;
    std::memcpy(&got, run.record(), sizeof got);
    EXPECT_EQ(got, 7u);
}

namespace {

using SendRing = korvu::pattern::LockFreeBufferT<2>;
using Record = korvu::app::reliable::TransportMessageHeader;

// Release callback: counts one release in the int the attachment points to.
void countRelease(korvu::app::hasMemoryAttachment* a) noexcept {
    ++*static_cast<int*>(a->attachment);
}

void putRecord(SendRing& ring) {
    SendRing::iterator const it = ring.claim();
    std::uint8_t const body[1] = {1};
    // A one-byte record, taking one slot.
    Record::write(*it, "t", 1, it.seq(), 1001, body, sizeof body);
    ring.commit(it);
}

/// A train of one segment (3 slots) whose attachment is `count`, released by counting.
void putTrain(SendRing& ring, int& count) {
    korvu::app::hasMemoryAttachment m{&countRelease, &count, sizeof count};
    // The slot count and the write use the same 951, so the batch claimed fits the train written.
    std::uint64_t const n = korvu::app::reliable::MemorySegTrain::slots(m.len, 951);
    SendRing::iterator const first = ring.claimBatch(n);
    korvu::app::reliable::MemorySegTrain::write(first, n, "t", 1, 1002, m, sizeof m, 951);
    ring.commitBatch(first, n);
}

} // namespace

// A reliable sender with nobody to send to consumes its run unsent: each record is seen once, by what was sent or
// by what was given back, so every train enters the release queue once and is released once.
TEST(OutputRun, aRunGivenBackUnsentIsSeenOnceAndEveryTrainIsReleasedOnce) {
    SendRing ring(Record::kMaxOverhead + 64, 5); // 32 slots, wrapped many times
    ring.retireReader(1);                        // the backup reader: the test releases in its place
    korvu::app::reliable::ReleaseQueue queue(ring.capacity() + 10);
    OutputRun<RingReader0<SendRing>> run{RingReader0(ring)};
    constexpr int kRounds = 200;
    std::vector<int> released(kRounds, 0);
    std::vector<int> seen;
    auto see = [&](SendRing::iterator it) {
        // Counts are kept by sequence number; a 2 would mean a record both sent and given back.
        seen.resize(std::max<std::size_t>(seen.size(), it.seq() + 1), 0);
        ++seen[it.seq()];
        queue.noteTaken(ring, it);
    };
    for (int round = 0; round < kRounds; ++round) {
        putRecord(ring);
        putTrain(ring, released[round]);
        putRecord(ring);
        for (;;) {
            // Loops until the reader has nothing left, so each round's records are all consumed
            // before the next round puts more.
            if (run.exhausted() && run.takeNext(4) == 0) {
                break;
            }
            for (int sent = 0; sent < 2 && !run.exhausted(); ++sent) { // a datagram's worth goes out
                see(run.cursor());
                run.advance();
            }
            auto const skipped = run.skipRest(); // then the sessions are gone
            // skipRest reports the skipped span and its count, which must equal the iterator
            // distance, and the span ends where the run ends.
            EXPECT_EQ(skipped.count, static_cast<std::uint64_t>(skipped.end - skipped.begin));
            EXPECT_EQ(skipped.end.seq(), run.end().seq());
            EXPECT_TRUE(run.exhausted());
            for (auto it = skipped.begin; it != skipped.end; ++it) {
                see(it);
            }
            // Everything below the run's end has been seen, sent or skipped, so the trains noted
            // there can be released.
            queue.releaseBelow(run.end().seq());
        }
    }
    // Each round puts a record, a three-slot train and a record: five sequence numbers.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRounds) * 5);
    for (std::size_t s = 0; s < seen.size(); ++s) {
        EXPECT_EQ(seen[s], 1) << "record " << s;
    }
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(released[round], 1) << "train " << round;
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(ring.readSeq(0), static_cast<std::uint64_t>(kRounds) * 5) << "reader 0 passed every record";
}
