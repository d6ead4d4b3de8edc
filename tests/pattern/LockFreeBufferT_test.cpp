#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/pattern/LockFreeBufferT.hpp"

#include "tests/TestSupport.hpp"

using korvu::pattern::LockFreeBufferT;
using korvu::pattern::lf_misc::DeadConsumer;

namespace {

using Ring4 = LockFreeBufferT<4>;
using It = Ring4::iterator;

std::uint64_t valueAt(It it) {
    std::uint64_t v;
    std::memcpy(&v, *it, sizeof v);
    return v;
}

void putValue(Ring4& ring, std::uint64_t v) {
    ring.put(&v, sizeof v);
}

void retireAllBut(Ring4& ring, std::initializer_list<std::uint16_t> live) {
    for (std::uint16_t i = 0; i < 4; ++i) {
        if (std::find(live.begin(), live.end(), i) == live.end()) {
            ring.retireReader(i);
        }
    }
}

/// Waits until a writer has claimed up to `claimed` (it is then in its wait), and gives it many chances to
/// run on.
void letTheWriterTry(Ring4 const& ring, std::uint64_t claimed) {
    ASSERT_TRUE(korvu::test::waitFor([&] { return ring.nextToClaim() == claimed; }));
    korvu::test::yieldAWhile();
}

} // namespace

TEST(LockFreeBufferT, slotsArePowersOfTwoHoldingValueAndSequence) {
    struct Case {
        std::uint64_t valueSize;
        std::uint32_t power;
        std::uint64_t capacity, usable;
    } const cases[] = {{24, 10, 1024, 24}, {56, 2, 4, 56}, {57, 2, 4, 120}, {0, 3, 8, 0}, {1, 0, 1, 8}};
    for (auto const& c : cases) {
        Ring4 ring(c.valueSize, c.power);
        EXPECT_EQ(ring.capacity(), c.capacity) << c.valueSize << "/" << c.power;
        EXPECT_EQ(ring.valueSize(), c.usable) << c.valueSize << "/" << c.power;
    }
    EXPECT_EQ(Ring4::requiredBytes(24, 10), 32u * 1024 + 712);
}

TEST(LockFreeBufferT, oversizeShapesThrowBeforeAllocating) {
    struct Case {
        std::uint64_t valueSize;
        std::uint32_t power;
    } const cases[] = {{8, 30}, {8, 32}, {8, 40}, {8, 64}, {8, 4000000000u}, {~std::uint64_t(0) - 4, 1}, {1 << 30, 3}};
    for (auto const& c : cases) {
        try {
            Ring4 ring(c.valueSize, c.power);
            ADD_FAILURE() << "no throw for " << c.valueSize << "/" << c.power;
        } catch (std::out_of_range const& e) {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex("failed to allocated space at \\./korvu/pattern/"
                                                              "LockFreeBufferMisc\\.hpp:[0-9]+")))
                << e.what();
        }
    }
}

TEST(LockFreeBufferT, retiredReadersNeverHoldWritersBack) {
    Ring4 ring(8, 3);
    retireAllBut(ring, {});
    for (std::uint64_t i = 0; i < 10 * ring.capacity(); ++i) {
        putValue(ring, i);
    }
    EXPECT_FALSE(ring.isFull());
    EXPECT_EQ(ring.freeReaderSlots(), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST(LockFreeBufferT, writerWaitsAtWrapPointUntilSlowestReaderAdvances) {
    Ring4 ring(8, 2);
    retireAllBut(ring, {0});
    for (std::uint64_t i = 0; i < ring.capacity(); ++i) {
        putValue(ring, i);
    }
    EXPECT_TRUE(ring.isFull());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        putValue(ring, 99);
        done = true;
    });
    letTheWriterTry(ring, ring.capacity() + 1);
    EXPECT_FALSE(done.load());
    It b, e;
    ASSERT_EQ(ring.peek(0, b, e, 1), 1u);
    EXPECT_EQ(valueAt(b), 0u);
    ring.wasteAfterPeek(0, 1);
    writer.join();
    EXPECT_TRUE(done.load());
    ASSERT_EQ(ring.peek(0, b, e), 4u);
    std::vector<std::uint64_t> seen;
    for (It it = b; it != e; ++it) {
        seen.push_back(valueAt(it));
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 99}));
}

TEST(LockFreeBufferT, peekTakesCommittedRunsUpToMaxCount) {
    Ring4 ring(8, 4);
    It b, e;
    EXPECT_EQ(ring.peek(0, b, e, 10), 0u);
    for (std::uint64_t i = 0; i < 5; ++i) {
        putValue(ring, 100 + i);
    }
    EXPECT_EQ(ring.peek(0, b, e, 0), 0u);
    EXPECT_EQ(b, e);
    ASSERT_EQ(ring.peek(0, b, e, 3), 3u);
    EXPECT_EQ(valueAt(b), 100u);
    EXPECT_EQ(e - b, 3);
    ring.wasteAfterPeek(0, 3);
    ASSERT_EQ(ring.peek(0, b, e, 3), 2u);
    EXPECT_EQ(valueAt(b), 103u);
    EXPECT_EQ(ring.pendingCount(0), 2u);
    ring.wasteAfterPeek(0, 2);
    EXPECT_EQ(ring.pendingCount(0), 0u);
    EXPECT_EQ(ring.readSeq(0), 5u);
    EXPECT_EQ(ring.readSeq(1), 0u); // other readers keep their own place
    EXPECT_EQ(ring.pendingCount(1), 5u);
}

TEST(LockFreeBufferT, uncommittedClaimStopsReadersUntilCommitted) {
    Ring4 ring(8, 4);
    retireAllBut(ring, {0});
    It const held = ring.claim();
    for (std::uint64_t i = 1; i <= 3; ++i) {
        putValue(ring, i);
    }
    It b, e;
    EXPECT_EQ(ring.peek(0, b, e), 0u);
    std::uint64_t const v = 0;
    std::memcpy(*held, &v, sizeof v);
    ring.commit(held);
    ASSERT_EQ(ring.peek(0, b, e), 4u);
    EXPECT_EQ(b.seq(), 0u);
}

TEST(LockFreeBufferT, batchClaimPublishesConsecutiveSlots) {
    Ring4 ring(8, 3);
    retireAllBut(ring, {0});
    putValue(ring, 7);
    It first = ring.claimBatch(3);
    EXPECT_EQ(first.seq(), 1u);
    for (std::uint64_t k = 0; k < 3; ++k) {
        std::uint64_t const v = 10 + k;
        std::memcpy(*(first + k), &v, sizeof v);
    }
    It b, e;
    EXPECT_EQ(ring.peek(0, b, e), 1u);
    ring.commitBatch(first, 3);
    ASSERT_EQ(ring.peek(0, b, e), 4u);
    EXPECT_EQ(valueAt(b + 3), 12u);
}

TEST(LockFreeBufferT, putLongerThanTheValueAndBatchLargerThanTheRingAreRefusedWithoutClaiming) {
    Ring4 ring(24, 2);
    std::uint8_t bytes[64] = {};
    EXPECT_THROW(ring.put(bytes, 25), std::out_of_range);
    EXPECT_THROW(ring.claimBatch(5), std::out_of_range);
    It it;
    EXPECT_THROW((void)ring.tryClaimBatch(5, it), std::out_of_range);
    EXPECT_THROW(ring.claimBatch(~std::uint64_t(0)), std::out_of_range);
    EXPECT_EQ(ring.nextToClaim(), 0u);
    ring.put(bytes, 24);
    retireAllBut(ring, {});
    It const first = ring.claimBatch(4); // the whole ring is a batch a ring can hold
    ring.commitBatch(first, 4);
    EXPECT_EQ(ring.nextToClaim(), 5u);
}

TEST(LockFreeBufferT, tryClaimBatchTakesOnlyRoomThatIsFreeNow) {
    Ring4 ring(8, 2);
    retireAllBut(ring, {0});
    It first;
    ASSERT_TRUE(ring.tryClaimBatch(3, first));
    EXPECT_EQ(first.seq(), 0u);
    for (std::uint64_t k = 0; k < 3; ++k) {
        std::memcpy(*(first + k), &k, sizeof k);
    }
    ring.commitBatch(first, 3);
    EXPECT_FALSE(ring.tryClaimBatch(2, first)); // one slot left while reader 0 has read nothing
    EXPECT_EQ(ring.nextToClaim(), 3u);
    ASSERT_TRUE(ring.tryClaimBatch(1, first));
    std::uint64_t const three = 3;
    std::memcpy(*first, &three, sizeof three);
    ring.commit(first);
    EXPECT_FALSE(ring.tryClaimBatch(1, first));
    It b, e;
    ASSERT_EQ(ring.peek(0, b, e, 2), 2u);
    ring.wasteAfterPeek(0, 2);
    ASSERT_TRUE(ring.tryClaimBatch(2, first));
    EXPECT_EQ(first.seq(), 4u);
    ring.commitBatch(first, 2);
    ASSERT_EQ(ring.peek(0, b, e), 4u);
    for (std::uint64_t k = 0; k < 2; ++k) {
        EXPECT_EQ(valueAt(b + k), k + 2);
    }
    retireAllBut(ring, {});
    EXPECT_TRUE(ring.tryClaimBatch(4, first)); // every reader retired: always room
}

TEST(LockFreeBufferT, peekOnRetiredSlotThrowsDeadConsumerNamingTheSlot) {
    Ring4 ring(8, 2);
    ring.retireReader(2);
    It b, e;
    try {
        ring.peek(2, b, e);
        FAIL() << "no throw";
    } catch (DeadConsumer const& ex) {
        EXPECT_TRUE(std::regex_match(ex.what(), std::regex("2 at \\./korvu/pattern/MemRingBuffer\\.hpp:[0-9]+")))
            << ex.what();
    }
}

TEST(LockFreeBufferT, resetMakesReaderLiveAtTheHead) {
    Ring4 ring(8, 8);
    retireAllBut(ring, {});
    for (std::uint64_t i = 1; i <= 100; ++i) {
        putValue(ring, i);
    }
    ring.reset(1);
    EXPECT_EQ(ring.readSeq(1), 100u);
    putValue(ring, 101);
    It b, e;
    ASSERT_EQ(ring.peek(1, b, e), 1u);
    EXPECT_EQ(valueAt(b), 101u);
}

TEST(LockFreeBufferT, readerSlotBookkeeping) {
    Ring4 ring(8, 2);
    ring.retireReader(4); // beyond the slots: ignored
    EXPECT_TRUE(ring.freeReaderSlots().empty());
    ring.retireReader(0);
    ring.retireReader(2);
    ring.reset(0);
    EXPECT_EQ(ring.freeReaderSlots(), (std::vector<std::uint16_t>{2}));
    ring.advanceReaderTo(1, 3);
    EXPECT_EQ(ring.readSeq(1), 3u);
    ring.advanceReaderTo(1, 2); // never backwards
    EXPECT_EQ(ring.readSeq(1), 3u);
}

TEST(LockFreeBufferT, wasteOnRetiredSlotKeepsItRetired) {
    // A reader that finishes a batch after its slot was retired must not revive the slot.
    Ring4 ring(8, 2);
    retireAllBut(ring, {0});
    putValue(ring, 1);
    ring.retireReader(0);
    ring.wasteAfterPeek(0, 1);
    EXPECT_EQ(ring.freeReaderSlots(), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST(LockFreeBufferT, longRunWastedAfterRetireNeverStallsWriters) {
    // Readers retired while they hold more slots than the marker leaves room for must not wrap the writers'
    // bound when they hand the slots back: the writers would find the ring full for ever.
    Ring4 ring(8, 12);
    for (std::uint64_t i = 0; i < 2000; ++i) {
        putValue(ring, i);
    }
    It b, e;
    for (std::uint16_t r = 0; r < 4; ++r) {
        ASSERT_EQ(ring.peek(r, b, e), 2000u);
    }
    retireAllBut(ring, {});
    for (std::uint16_t r = 0; r < 4; ++r) {
        ring.wasteAfterPeek(r, 2000);
    }
    EXPECT_EQ(ring.freeReaderSlots(), (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_FALSE(ring.isFull());
    It first;
    for (std::uint64_t i = 0; i < 3 * ring.capacity(); ++i) {
        ASSERT_TRUE(ring.tryClaimBatch(1, first)) << "claim " << i;
        ring.commit(first);
    }
    ring.reset(0);
    putValue(ring, 42);
    ASSERT_EQ(ring.peek(0, b, e), 1u);
    EXPECT_EQ(valueAt(b), 42u);
}

namespace {

// How the readers come to allow a claim one lap past a slot whose writer has not committed yet.
struct LapCase {
    char const* name;
    void (*passHeldSlot)(Ring4& ring); // ring: sequence 4 (slot 0) claimed, 5..7 committed, reader 0 at 4
    bool readerLive;                   // reader 0 then reads on from 8
};

LapCase const kLapCases[] = {
    {"every reader retired", [](Ring4& r) { r.retireReader(0); }, false},
    {"the reader reset to the head", [](Ring4& r) { r.reset(0); }, true},
    {"the reader advanced past it", [](Ring4& r) { r.advanceReaderTo(0, 8); }, true},
    {"the reader retired, then reset",
     [](Ring4& r) {
         r.retireReader(0);
         r.reset(0);
     },
     true},
};

} // namespace

TEST(LockFreeBufferT, claimThatLapsAnUnfinishedWriterWaitsForItsCommit) {
    // Readers that did not read a slot say nothing of its writer: a writer a lap later must wait until that
    // one committed, or the late commit would stamp the newer slot with the old sequence and stop every
    // reader there. Each writer kind: put, and a claim that never waits for readers.
    for (LapCase const& c : kLapCases) {
        for (bool tryClaim : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tryClaim ? ", tryClaimBatch" : ", put"));
            Ring4 ring(8, 2);
            retireAllBut(ring, {0});
            It b, e;
            // Reader 0 reads a full lap first, so the writers have seen it read: the slots then owe it nothing.
            for (std::uint64_t i = 0; i < ring.capacity(); ++i) {
                putValue(ring, i);
            }
            ASSERT_EQ(ring.peek(0, b, e), ring.capacity());
            ring.wasteAfterPeek(0, ring.capacity());
            It const held = ring.claim(); // sequence 4: slot 0
            for (std::uint64_t i = 5; i < 8; ++i) {
                putValue(ring, i);
            }
            c.passHeldSlot(ring);
            std::atomic<bool> done{false};
            std::thread writer([&] {
                if (tryClaim) {
                    It first;
                    while (!ring.tryClaimBatch(1, first)) {
                        std::this_thread::yield();
                    }
                    std::uint64_t const v = 99;
                    std::memcpy(*first, &v, sizeof v);
                    ring.commit(first);
                } else {
                    putValue(ring, 99);
                }
                done = true;
            });
            letTheWriterTry(ring, 9); // either kind claims 8, then waits
            EXPECT_FALSE(done.load()) << "overwrote a slot whose writer was still in it";
            std::uint64_t const v = 4;
            std::memcpy(*held, &v, sizeof v);
            ring.commit(held);
            writer.join();
            EXPECT_EQ(ring.nextToClaim(), 9u);
            if (c.readerLive) {
                ASSERT_EQ(ring.peek(0, b, e), 1u);
                EXPECT_EQ(b.seq(), 8u);
                EXPECT_EQ(valueAt(b), 99u);
            }
        }
    }
}

namespace {

// Payload: writer id in the top 16 bits, the writer's own count below.
constexpr std::uint64_t tag(std::uint64_t writer, std::uint64_t n) {
    return writer << 48 | n;
}

using korvu::test::laps;
using korvu::test::Spin;
using korvu::test::StallWatch;

// The stress cases are sized by the wraps of their small rings, a thousand each: a busy machine makes a
// wrap cost up to a time slice, a message almost nothing.
std::uint64_t const kLaps = laps(1000);

/// What a reader got of each writer: the count it expected next from each.
std::string nextPerWriter(std::vector<std::uint64_t> const& next) {
    std::string out;
    for (std::size_t w = 0; w < next.size(); ++w) {
        out += " writer " + std::to_string(w) + " at " + std::to_string(next[w]);
    }
    return out;
}

} // namespace

TEST(LockFreeBufferT, everyReaderSeesEveryMessageOnceInPerWriterOrder) {
    constexpr int kWriters = 3, kReaders = 3;
    Ring4 ring(8, 4); // 16 slots
    std::uint64_t const kPerWriter = kLaps * ring.capacity() / kWriters;
    ring.retireReader(3);
    std::latch start(kWriters + kReaders);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> received(kReaders, 0);
    std::vector<std::string> stalls(kReaders);
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::vector<std::uint64_t> next(kWriters, 0);
            StallWatch watch;
            Spin spin;
            start.arrive_and_wait();
            std::uint64_t total = 0;
            while (total < kWriters * kPerWriter) {
                It b, e;
                std::uint64_t const n = ring.peek(std::uint16_t(r), b, e);
                for (It it = b; it != e; ++it) {
                    std::uint64_t const v = valueAt(it);
                    std::uint64_t const w = v >> 48, k = v & 0xFFFFFFFFFFFF;
                    if (w >= kWriters || k != next[w]) {
                        failed = true;
                    }
                    next[w] = k + 1;
                }
                ring.wasteAfterPeek(std::uint16_t(r), n);
                total += n;
                if (n != 0) {
                    spin.reset();
                } else if (watch.stalled(total)) {
                    stalls[r] = "stalled at " + std::to_string(total) + ", next to claim " +
                                std::to_string(ring.nextToClaim()) + ":" + nextPerWriter(next);
                    break;
                } else {
                    spin.pause(); // more threads than cores on small machines
                }
            }
            ring.retireReader(std::uint16_t(r)); // a reader that gave up must not hold the writers
            received[r] = total;
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (std::uint64_t k = 0; k < kPerWriter; ++k) {
                if (k % 2) {
                    putValue(ring, tag(w, k));
                } else {
                    It it = ring.claim();
                    std::uint64_t const v = tag(w, k);
                    std::memcpy(*it, &v, sizeof v);
                    ring.commit(it);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(failed.load());
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(received[r], kWriters * kPerWriter) << "reader " << r << " " << stalls[r];
    }
}

TEST(LockFreeBufferT, readerThatRetiresAndResetsWhileWritersLapNeverWaitsForAnOverwrittenSlot) {
    // The only reader keeps leaving and coming back while writers run free around a tiny ring; after
    // each reset it must see the messages claimed after its position, intact and in order. Sized by its
    // comings and goings: the writers go on until the reader has come back that often and they have lapped
    // the ring a thousand times. While the reader is in, every wrap waits for it, so it reads only a few.
    constexpr int kWriters = 3;
    std::uint64_t const kSessions = laps(200) + 16;
    Ring4 ring(16, 2);
    std::uint64_t const kPerWriter = kLaps * ring.capacity() / kWriters;
    retireAllBut(ring, {});
    std::atomic<int> writersDone{0};
    std::atomic<bool> failed{false}, stuck{false};
    std::atomic<std::uint64_t> sessions{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (std::uint64_t k = 0; k < kPerWriter || (sessions.load() < kSessions && !stuck.load()); ++k) {
                It it = ring.claim();
                std::uint64_t const v[2] = {tag(w, k), it.seq()};
                std::memcpy(*it, v, sizeof v);
                ring.commit(it);
            }
            writersDone.fetch_add(1);
        });
    }
    std::string stall;
    while (writersDone.load() < kWriters && !stuck.load()) {
        ring.reset(0);
        std::uint64_t const start = ring.readSeq(0);
        std::vector<std::uint64_t> last(kWriters, ~std::uint64_t(0));
        std::uint64_t seen = 0;
        StallWatch watch;
        Spin spin;
        while (seen < 16 && writersDone.load() < kWriters) {
            It b, e;
            std::uint64_t const n = ring.peek(0, b, e);
            for (It it = b; it != e; ++it) {
                std::uint64_t v[2];
                std::memcpy(v, *it, sizeof v);
                std::uint64_t const w = v[0] >> 48, k = v[0] & 0xFFFFFFFFFFFF;
                if (v[1] != it.seq() || it.seq() < start || w >= kWriters ||
                    (last[w] != ~std::uint64_t(0) && k <= last[w])) {
                    failed = true;
                }
                last[w] = k;
            }
            ring.wasteAfterPeek(0, n);
            seen += n;
            if (n != 0) {
                spin.reset();
            } else if (watch.stalled(ring.nextToClaim())) {
                stall = "session " + std::to_string(sessions.load()) + " stalled at " + std::to_string(start + seen) +
                        " of a reset at " + std::to_string(start) + ", next to claim " +
                        std::to_string(ring.nextToClaim());
                stuck = true;
                break;
            } else {
                spin.pause();
            }
        }
        ring.retireReader(0);
        sessions.fetch_add(1);
    }
    for (auto& t : writers) {
        t.join();
    }
    EXPECT_FALSE(failed.load());
    EXPECT_FALSE(stuck.load()) << stall;
    EXPECT_GE(sessions.load(), kSessions);
}

TEST(LockFreeBufferT, tryClaimWritersBesideBlockingWritersAndAResettingReaderNeverOverwriteUnreadSlots) {
    // Writer 0 claims blocking, writers 1 and 2 by tryClaimBatch of 1 and 3; reader 0 reads everything while
    // reader 1 keeps retiring and resetting, so that try-claims race with reset().
    constexpr int kWriters = 3;
    Ring4 ring(16, 3);
    std::uint64_t const kPerWriter = kLaps * ring.capacity() / kWriters;
    retireAllBut(ring, {0});
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::uint64_t const batch = w == 2 ? 3 : 1;
            Spin spin;
            for (std::uint64_t k = 0; k < kPerWriter; k += batch) {
                std::uint64_t const n = std::min(batch, kPerWriter - k);
                It first;
                if (w == 0) {
                    first = ring.claimBatch(n);
                } else {
                    while (!ring.tryClaimBatch(n, first)) {
                        spin.pause();
                    }
                    spin.reset();
                }
                for (std::uint64_t i = 0; i < n; ++i) {
                    std::uint64_t const v[2] = {tag(w, k + i), first.seq() + i};
                    std::memcpy(*(first + i), v, sizeof v);
                }
                ring.commitBatch(first, n);
            }
        });
    }
    std::atomic<bool> readerDone{false};
    std::string stall;
    threads.emplace_back([&] {
        std::vector<std::uint64_t> next(kWriters, 0);
        std::uint64_t total = 0;
        StallWatch watch;
        Spin spin;
        while (total < kWriters * kPerWriter) {
            It b, e;
            std::uint64_t const n = ring.peek(0, b, e);
            for (It it = b; it != e; ++it) {
                std::uint64_t v[2];
                std::memcpy(v, *it, sizeof v);
                std::uint64_t const w = v[0] >> 48, k = v[0] & 0xFFFFFFFFFFFF;
                if (w >= kWriters || k != next[w] || v[1] != it.seq()) {
                    failed = true;
                }
                next[w] = k + 1;
            }
            ring.wasteAfterPeek(0, n);
            total += n;
            if (n != 0) {
                spin.reset();
            } else if (watch.stalled(total)) {
                stall = "reader 0 stalled at " + std::to_string(total) + ", next to claim " +
                        std::to_string(ring.nextToClaim()) + ":" + nextPerWriter(next);
                break;
            } else {
                spin.pause();
            }
        }
        if (total != kWriters * kPerWriter) {
            failed = true;
        }
        ring.retireReader(0);
        readerDone = true;
    });
    std::uint64_t resets = 0;
    while (!readerDone.load()) {
        ring.reset(1);
        std::uint64_t const start = ring.readSeq(1);
        It b, e;
        std::uint64_t const n = ring.peek(1, b, e, 8);
        for (It it = b; it != e; ++it) {
            std::uint64_t v[2];
            std::memcpy(v, *it, sizeof v);
            if (v[1] != it.seq() || it.seq() < start) {
                failed = true;
            }
        }
        ring.wasteAfterPeek(1, n);
        ring.retireReader(1);
        if (++resets % 64 == 0) {
            std::this_thread::yield(); // the writers and reader 0 may share this core
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(failed.load()) << stall;
}
