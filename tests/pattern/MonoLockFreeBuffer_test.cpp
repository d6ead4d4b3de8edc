#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/pattern/MonoLockFreeBuffer.hpp"

#include "tests/TestSupport.hpp"

using korvu::pattern::MonoLockFreeBuffer;
using It = MonoLockFreeBuffer::iterator;

namespace {

std::uint64_t valueAt(It it) {
    std::uint64_t v;
    std::memcpy(&v, *it, sizeof v);
    return v;
}

void putValue(MonoLockFreeBuffer& q, std::uint64_t v) {
    q.put(&v, sizeof v);
}

void yieldALot() {
    for (int i = 0; i < 2000; ++i) {
        std::this_thread::yield();
    }
}

} // namespace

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
    ASSERT_EQ(q.peek(b, e, 2), 2u);
    yieldALot();
    EXPECT_FALSE(done.load()) << "the slot of 0 is taken but not yet handed back";
    q.wasteAfterPeek(b, 2);
    writer.join();
    ASSERT_EQ(q.peek(b, e), 3u);
    EXPECT_EQ(valueAt(b), 2u);
    EXPECT_EQ(valueAt(b + 2), 4u);
}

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

TEST(MonoLockFreeBuffer, batchClaimWaitsForRoomAndFreeSlots) {
    MonoLockFreeBuffer q(8, 2);
    putValue(q, 1);
    It b, e;
    ASSERT_EQ(q.peek(b, e), 1u);
    It first = q.claimBatch(3);
    EXPECT_EQ(first.seq(), 1u);
    for (std::uint64_t k = 0; k < 3; ++k) {
        std::uint64_t const v = 10 + k;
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
    yieldALot();
    EXPECT_FALSE(done.load());
    q.wasteAfterPeek(b, 1);
    writer.join();
    ASSERT_EQ(q.peek(b, e), 4u);
    EXPECT_EQ(valueAt(b + 3), 20u);
}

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
    EXPECT_FALSE(q.tryClaimBatch(1, first)); // the slot of 4 is the slot of 0, still in use
    EXPECT_EQ(q.nextToClaim(), 4u);
    q.wasteAfterPeek(b, 1);
    EXPECT_FALSE(q.tryClaimBatch(2, first)); // 5 maps to the slot of 1
    ASSERT_TRUE(q.tryClaimBatch(1, first));
    EXPECT_EQ(first.seq(), 4u);
    q.commitBatch(first, 1);
    q.wasteAfterPeek(b + 1, 1);
    ASSERT_EQ(q.peek(b, e), 3u);
    EXPECT_EQ(b.seq(), 2u);
}

TEST(MonoLockFreeBuffer, concurrentConsumersTakeDisjointRunsCoveringEveryValueOnce) {
    constexpr int kWriters = 3, kConsumers = 3;
    std::uint64_t const kPerWriter = korvu::test::scaled(100000);
    MonoLockFreeBuffer q(8, 4);
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> failed{false};
    std::vector<std::vector<std::uint64_t>> got(kConsumers);
    std::vector<std::thread> threads;
    std::atomic<int> writersDone{0};
    korvu::test::Deadline const deadline;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<std::uint64_t> last(kWriters, ~std::uint64_t(0));
            // Past the deadline the consumers only drain, so that the writers can finish and the test fail.
            while (taken.load() < kWriters * kPerWriter && (!deadline.passed() || writersDone.load() < kWriters)) {
                It b, e;
                std::uint64_t const n = q.peek(b, e, 5);
                for (It it = b; it != e; ++it) {
                    std::uint64_t const v = valueAt(it), w = v >> 48, k = v & 0xFFFFFFFFFFFF;
                    if (w >= kWriters || (last[w] != ~std::uint64_t(0) && k <= last[w])) {
                        failed = true; // each consumer sees a writer's values in order
                    } else {
                        last[w] = k;
                    }
                    got[c].push_back(v);
                }
                q.wasteAfterPeek(b, n);
                taken.fetch_add(n);
                if (n == 0) {
                    std::this_thread::yield(); // more threads than cores on small machines
                }
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (std::uint64_t k = 0; k < kPerWriter; ++k) {
                putValue(q, std::uint64_t(w) << 48 | k);
            }
            writersDone.fetch_add(1);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(failed.load());
    std::vector<std::uint64_t> all;
    for (auto const& g : got) {
        all.insert(all.end(), g.begin(), g.end());
    }
    ASSERT_EQ(all.size(), kWriters * kPerWriter);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a value was taken twice";
}
