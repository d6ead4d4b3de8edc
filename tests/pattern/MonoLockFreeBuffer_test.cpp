/*
 * Checks a queue of fixed-size slots that writers fill by sequence number and consumers take in
 * runs. A writer waits when its sequence lands on a slot that a consumer has taken but not yet
 * handed back. peek hands out a run, wasteAfterPeek hands those slots back, and reset skips the
 * reader past everything already claimed. Batch claims are refused before claiming anything, and
 * under concurrency each value must be taken exactly once, in order within each writer.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/pattern/MonoLockFreeBuffer.hpp"

#include "tests/TestSupport.hpp"

using korvu::pattern::MonoLockFreeBuffer;
using It = MonoLockFreeBuffer::iterator;

namespace {

// Copies the first eight bytes out of the slot with memcpy, so the slot's alignment does not
// matter.
std::uint64_t valueAt(It it) {
    std::uint64_t v;
    std::memcpy(&v, *it, sizeof v);
    return v;
}

// With a value size of 8 the 64-bit value's bytes fill the slot exactly.
void putValue(MonoLockFreeBuffer& q, std::uint64_t v) {
    q.put(&v, sizeof v);
}

/// Waits until a writer has claimed up to `claimed` (it is then in its wait), and gives it many chances to
/// run on.
void letTheWriterTry(MonoLockFreeBuffer const& q, std::uint64_t claimed) {
    // An ASSERT failure here returns only from this helper, so the calling test goes on to its
    // next check.
    ASSERT_TRUE(korvu::test::waitFor([&] { return q.nextToClaim() == claimed; }));
    korvu::test::yieldAWhile();
}

} // namespace

// Capacity 4 holds values 0 to 3 in sequences 0 to 3. Value 4 gets sequence 4, which maps to slot
// 0 (4 mod 4), so the writer claims it, moving next-to-claim to 5, and waits. It finishes only
// once the peeked slots of 0 and 1 are handed back, leaving 2, 3 and 4 to peek.
TEST(MonoLockFreeBuffer, fifthPutWaitsUntilAValueIsHandedBack) {
    MonoLockFreeBuffer q(8, 2);
    EXPECT_EQ(q.capacity(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i) {
        putValue(q, i);
    }
    EXPECT_TRUE(q.isFull());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        putValue(q, 4);
        done = true;
    });
    It b, e;
    // The third argument caps the run, so only values 0 and 1 are taken.
    ASSERT_EQ(q.peek(b, e, 2), 2u);
    letTheWriterTry(q, 5);
    EXPECT_FALSE(done.load()) << "the slot of 0 is taken but not yet handed back";
    q.wasteAfterPeek(b, 2);
    writer.join();
    ASSERT_EQ(q.peek(b, e), 3u);
    EXPECT_EQ(valueAt(b), 2u);
    EXPECT_EQ(valueAt(b + 2), 4u);
}

// A peek capped at 0 takes nothing and leaves the read sequence alone. reset then moves it to 3,
// where the next claim starts, dropping 0 to 2 unseen, so only the later 9 is peeked.
TEST(MonoLockFreeBuffer, peekAndResetBookkeeping) {
    MonoLockFreeBuffer q(8, 3);
    It b, e;
    EXPECT_EQ(q.peek(b, e), 0u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        putValue(q, i);
    }
    EXPECT_EQ(q.peek(b, e, 0), 0u);
    EXPECT_EQ(q.readSeq(), 0u);
    q.reset();
    EXPECT_EQ(q.readSeq(), 3u);
    EXPECT_EQ(q.peek(b, e), 0u);
    putValue(q, 9);
    ASSERT_EQ(q.peek(b, e), 1u);
    EXPECT_EQ(valueAt(b), 9u);
    q.wasteAfterPeek(b, 1);
}

// With the last argument true, the read sequence moves by the count handed back: 0 leaves it at 0,
// and 2 moves it to 2 and clears the committed mark of slot 0.
TEST(MonoLockFreeBuffer, wasteWithIncReadMovesTheReadSequence) {
    MonoLockFreeBuffer q(8, 3);
    putValue(q, 1);
    putValue(q, 2);
    ASSERT_TRUE(q.isCommitted(0) && q.isCommitted(1));
    q.wasteAfterPeek(q.at(0), 0, true);
    EXPECT_EQ(q.readSeq(), 0u);
    q.wasteAfterPeek(q.at(0), 2, true);
    EXPECT_EQ(q.readSeq(), 2u);
    EXPECT_FALSE(q.isCommitted(0));
}

// Value 1 sits at sequence 0 and is peeked but not handed back. claimBatch(3) gets sequences 1 to
// 3. The writer's single claim gets sequence 4, the slot of 0, and waits with next-to-claim at 5.
// After the hand-back, peek yields sequences 1 to 4, the fourth being 20.
TEST(MonoLockFreeBuffer, batchClaimWaitsForRoomAndFreeSlots) {
    MonoLockFreeBuffer q(8, 2);
    putValue(q, 1);
    It b, e;
    ASSERT_EQ(q.peek(b, e), 1u);
    It first = q.claimBatch(3);
    EXPECT_EQ(first.seq(), 1u);
    for (std::uint64_t k = 0; k < 3; ++k) {
        std::uint64_t const v = 10 + k;
        // Writes straight into the claimed slots through iterator offsets; commitBatch then makes
        // them visible to peek.
        std::memcpy(*(first + k), &v, sizeof v);
    }
    q.commitBatch(first, 3);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        It w = q.claimBatch(1); // maps to the slot of 1, taken but not handed back
        std::uint64_t const v = 20;
        std::memcpy(*w, &v, sizeof v);
        q.commitBatch(w, 1);
        done = true;
    });
    letTheWriterTry(q, 5);
    EXPECT_FALSE(done.load());
    q.wasteAfterPeek(b, 1);
    writer.join();
    ASSERT_EQ(q.peek(b, e), 4u);
    EXPECT_EQ(valueAt(b + 3), 20u);
}

// The value size is 24, so 25 bytes are refused, and a batch of 5 exceeds capacity 4.
// Next-to-claim staying 0 shows no sequence was taken, so a batch of exactly 4 still fits
// afterwards.
TEST(MonoLockFreeBuffer, putLongerThanTheValueAndBatchLargerThanTheQueueAreRefusedWithoutClaiming) {
    MonoLockFreeBuffer q(24, 2);
    std::uint8_t bytes[64] = {};
    EXPECT_THROW(q.put(bytes, 25), std::out_of_range);
    EXPECT_THROW(q.claimBatch(5), std::out_of_range);
    It it;
    EXPECT_THROW((void)q.tryClaimBatch(5, it), std::out_of_range);
    EXPECT_EQ(q.nextToClaim(), 0u);
    It const first = q.claimBatch(4);
    q.commitBatch(first, 4);
    It b, e;
    EXPECT_EQ(q.peek(b, e), 4u);
}

TEST(MonoLockFreeBuffer, tryClaimBatchNeedsRoomAndSlotsHandedBack) {
    MonoLockFreeBuffer q(8, 2);
    putValue(q, 1);
    putValue(q, 2);
    It b, e;
    ASSERT_EQ(q.peek(b, e), 2u); // taken, not yet handed back
    It first;
    ASSERT_TRUE(q.tryClaimBatch(2, first));
    EXPECT_EQ(first.seq(), 2u);
    q.commitBatch(first, 2);
    // Sequence 4 maps to slot 0, which is still peeked, so the try fails at once instead of
    // waiting.
    EXPECT_FALSE(q.tryClaimBatch(1, first)); // the slot of 4 is the slot of 0, still in use
    EXPECT_EQ(q.nextToClaim(), 4u);
    q.wasteAfterPeek(b, 1);
    // Only slot 0 has been handed back, and a batch of 2 would also need sequence 5, the slot of
    // 1. The whole batch is refused while a batch of 1 succeeds.
    EXPECT_FALSE(q.tryClaimBatch(2, first)); // 5 maps to the slot of 1
    ASSERT_TRUE(q.tryClaimBatch(1, first));
    EXPECT_EQ(first.seq(), 4u);
    q.commitBatch(first, 1);
    q.wasteAfterPeek(b + 1, 1);
    // With sequences 0 and 1 handed back, 2, 3 and 4 remain, starting at sequence 2.
    ASSERT_EQ(q.peek(b, e), 3u);
    EXPECT_EQ(b.seq(), 2u);
}

namespace {

/// What the consumers took of each writer's values [0, perWriter): how many, and the first one missing.
std::string takenPerWriter(std::vector<std::vector<std::uint64_t>> const& got, std::uint64_t writers,
                           std::uint64_t perWriter) {
    // Decodes each value as writer in the top 16 bits and index in the low 48, ignoring values
    // outside either range.
    std::vector<std::vector<bool>> seen(writers, std::vector<bool>(perWriter, false));
    for (auto const& g : got) {
        for (std::uint64_t v : g) {
            std::uint64_t const w = v >> 48, k = v & 0xFFFFFFFFFFFF;
            if (w < writers && k < perWriter) {
                seen[w][k] = true;
            }
        }
    }
    std::ostringstream out;
    for (std::uint64_t w = 0; w < writers; ++w) {
        // Equals perWriter when nothing is missing, which the check below uses to skip the note.
        auto const firstMissing = std::find(seen[w].begin(), seen[w].end(), false) - seen[w].begin();
        out << " writer " << w << ": " << std::count(seen[w].begin(), seen[w].end(), true) << " of " << perWriter;
        if (static_cast<std::uint64_t>(firstMissing) < perWriter) {
            out << " (first missing " << firstMissing << ")";
        }
    }
    return out.str();
}

} // namespace

// Sized by what it looks for, not by throughput: three writers and three consumers wrap a 16-slot queue
// a thousand times. On a busy machine a wrap can cost a time slice, so the consumers give up only when
// nothing has been taken for a long while, and then say what is missing and where the queue stands.
TEST(MonoLockFreeBuffer, concurrentConsumersTakeDisjointRunsCoveringEveryValueOnce) {
    constexpr int kWriters = 3, kConsumers = 3;
    MonoLockFreeBuffer q(8, 4);
    // Integer division, so the total is at most laps times capacity, rounded down to a multiple of
    // three.
    std::uint64_t const kPerWriter = korvu::test::laps(1000) * q.capacity() / kWriters;
    std::uint64_t const kTotal = kWriters * kPerWriter;
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> outOfOrder{false}, stalled{false};
    std::vector<std::vector<std::uint64_t>> got(kConsumers);
    std::latch start(kWriters + kConsumers);
    std::vector<std::thread> consumers, writers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            // All ones marks "nothing yet seen from this writer".
            std::vector<std::uint64_t> last(kWriters, ~std::uint64_t(0));
            korvu::test::StallWatch watch;
            korvu::test::Spin spin;
            start.arrive_and_wait();
            for (std::uint64_t sofar = taken.load(); sofar < kTotal; sofar = taken.load()) {
                It b, e;
                // Runs of at most 5. wasteAfterPeek is called even when n is 0.
                std::uint64_t const n = q.peek(b, e, 5);
                for (It it = b; it != e; ++it) {
                    std::uint64_t const v = valueAt(it), w = v >> 48, k = v & 0xFFFFFFFFFFFF;
                    // A writer's indices must rise strictly within one consumer. A value naming no
                    // writer is also counted as out of order.
                    if (w >= kWriters || (last[w] != ~std::uint64_t(0) && k <= last[w])) {
                        outOfOrder = true; // each consumer sees a writer's values in order
                    } else {
                        last[w] = k;
                    }
                    got[c].push_back(v);
                }
                q.wasteAfterPeek(b, n);
                if (n != 0) {
                    taken.fetch_add(n);
                    spin.reset();
                } else if (watch.stalled(sofar)) {
                    stalled = true;
                    return;
                } else {
                    spin.pause(); // more threads than cores on small machines
                }
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            start.arrive_and_wait();
            for (std::uint64_t k = 0; k < kPerWriter; ++k) {
                // Writer number in the top 16 bits, index in the low 48, matching the decoding
                // above.
                putValue(q, std::uint64_t(w) << 48 | k);
            }
        });
    }
    // Consumers are joined first because a stall can leave writers blocked for ever.
    for (auto& t : consumers) {
        t.join();
    }
    if (stalled.load()) {
        // A writer may wait for a slot for ever: no join would return.
        korvu::test::hungUp("took " + std::to_string(taken.load()) + " of " + std::to_string(kTotal) + ";" +
                            takenPerWriter(got, kWriters, kPerWriter) + "; read sequence " +
                            std::to_string(q.readSeq()) + ", next to claim " + std::to_string(q.nextToClaim()));
    }
    for (auto& t : writers) {
        t.join();
    }
    EXPECT_FALSE(outOfOrder.load());
    std::vector<std::uint64_t> all;
    for (auto const& g : got) {
        all.insert(all.end(), g.begin(), g.end());
    }
    // The size check comes before sorting. Equal size, no adjacent duplicates after sorting and
    // nothing missing together mean every value was taken exactly once.
    ASSERT_EQ(all.size(), kTotal) << takenPerWriter(got, kWriters, kPerWriter);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a value was taken twice";
    std::string const perWriter = takenPerWriter(got, kWriters, kPerWriter);
    EXPECT_EQ(perWriter.find("missing"), std::string::npos) << perWriter;
}
