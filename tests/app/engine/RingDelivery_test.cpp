/*
 * Checks RingDelivery, which holds messages in a run of bounded length and moves them into a ring
 * on flush, cutting or zero-padding each to the ring's value size and counting what went in and
 * what was cut in DeliveryCounters. The helpers build messages with distinct byte patterns and
 * drain a ring through peek and wasteAfterPeek, so each test sees exactly which bytes reached the
 * slots and in what order. The cases cover a flush that returns at once and keeps what did not
 * fit, notices at the head of a run, marks on held messages, hold's own bound, the blocking
 * flushWaiting against a reader thread, and a single-reader queue as target.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

#include "tests/TestSupport.hpp"

using korvu::app::engine::DeliveryCounters;
using korvu::app::engine::RingDelivery;
using Ring = korvu::pattern::LockFreeBufferT<1>;
using Bytes = std::vector<std::uint8_t>;

namespace {

/// A message of `length` bytes: an 8-byte head whose first byte is `id`, then bytes id+1, id+2, ...
Bytes message(std::uint8_t id, std::size_t length) {
    // The vector starts zeroed and every byte is then overwritten; the cast wraps past 255, so
    // message(0xF0, 24) holds 0xF0 up to 0xFF and then 0x00 up to 0x07.
    Bytes m(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
        m[i] = static_cast<std::uint8_t>(id + i);
    }
    return m;
}

// Copies every readable slot for reader 0 as exactly valueSize bytes, then gives back the same
// count n, so the next peek starts after them and the writer may reuse those slots.
std::vector<Bytes> readAll(Ring& ring) {
    std::vector<Bytes> out;
    Ring::iterator b, e;
    std::uint64_t const n = ring.peek(0, b, e);
    for (auto it = b; it != e; ++it) {
        auto const* p = static_cast<std::uint8_t const*>(*it);
        out.emplace_back(p, p + ring.valueSize());
    }
    // This comes only after the copies, because slots handed back may be overwritten by the next
    // flush.
    ring.wasteAfterPeek(0, n);
    return out;
}

} // namespace

TEST(RingDelivery, messagesAreCutToTheSlotCountedAndTheRestOfTheSlotIsZeroed) {
    Ring ring(24, 4);
    DeliveryCounters counters;
    RingDelivery<Ring> d(ring, 8, counters);
    Bytes const full = message(1, 24), longer = message(2, 40), shorter = message(3, 10);
    // A full slot of nonzero bytes goes through the ring first, so a later slot that reads zero
    // past byte 10 shows that the padding is written and not left over from earlier traffic.
    Bytes const before = message(0xF0, 24);
    ASSERT_TRUE(d.hold(before.data(), before.size()));
    ASSERT_TRUE(d.flush());
    readAll(ring);
    // Exactly 24 bytes, 40 bytes (cut to 24) and 10 bytes (padded to 24) cover the three cases of
    // a message against the slot.
    for (Bytes const* m : {&full, &longer, &shorter}) {
        ASSERT_TRUE(d.hold(m->data(), m->size()));
    }
    ASSERT_TRUE(d.flush());
    auto const got = readAll(ring);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], full);
    EXPECT_EQ(got[1], Bytes(longer.begin(), longer.begin() + 24));
    Bytes padded = shorter;
    padded.resize(24, 0);
    EXPECT_EQ(got[2], padded) << "no byte of an earlier message is left behind";
    // delivered counts the earlier message too, so 4; cut counts only the 40-byte message.
    EXPECT_EQ(counters.delivered.get(), 4u);
    EXPECT_EQ(counters.cut.get(), 1u);
}

TEST(RingDelivery, flushNeverWaitsAndKeepsWhatDoesNotFitInOrder) {
    Ring ring(8, 2); // 4 slots, claims of 2 at most
    DeliveryCounters counters;
    RingDelivery<Ring> d(ring, 16, counters);
    std::vector<Bytes> ms;
    for (std::uint8_t i = 0; i < 7; ++i) {
        ms.push_back(message(static_cast<std::uint8_t>(10 * i), 8));
    }
    for (auto const& m : ms) {
        ASSERT_TRUE(d.hold(m.data(), m.size()));
    }
    // Seven held against four free slots: four go in, the flush reports false and three stay held
    // in order.
    EXPECT_FALSE(d.flush());
    EXPECT_EQ(d.held(), 3u);
    // With the ring still full the second flush finds no room and returns false without waiting
    // for a reader.
    EXPECT_FALSE(d.flush()) << "still no room: returns at once";
    std::vector<Bytes> seen;
    {
        Ring::iterator b, e;
        // The fourth argument limits the peek to one slot, so exactly one slot is freed for the
        // next flush.
        ASSERT_EQ(ring.peek(0, b, e, 1), 1u);
        seen.emplace_back(static_cast<std::uint8_t const*>(*b), static_cast<std::uint8_t const*>(*b) + 8);
        ring.wasteAfterPeek(0, 1);
    }
    // One free slot lets one held message in, leaving two, so the flush still reports false.
    EXPECT_FALSE(d.flush()) << "room for one: a run of one goes";
    EXPECT_EQ(d.held(), 2u);
    for (auto const& m : readAll(ring)) {
        seen.push_back(m);
    }
    // The four slots were drained just before, so the last two fit and the flush reports true with
    // nothing held.
    EXPECT_TRUE(d.flush());
    EXPECT_EQ(d.held(), 0u);
    for (auto const& m : readAll(ring)) {
        seen.push_back(m);
    }
    // Equality with the original list shows partial flushes never reorder or drop messages.
    EXPECT_EQ(seen, ms);
    EXPECT_EQ(counters.delivered.get(), 7u);
}

// A notice goes into the ring at the head of its run like any message, through a flush that finds room for the
// notice only, but delivered counts only the messages behind it.
TEST(RingDelivery, aNoticeAtTheHeadOfARunGoesInFirstAndIsNotCountedAsDelivered) {
    Ring ring(8, 2); // 4 slots, claims of 2 at most
    DeliveryCounters counters;
    RingDelivery<Ring> d(ring, 8, counters);
    Bytes const notice = message(0xA0, 8), m = message(1, 8);
    // holdNotice is accepted only while the run is empty; the second call is refused because the
    // notice itself now fills the head.
    ASSERT_TRUE(d.holdNotice(notice.data(), notice.size()));
    EXPECT_FALSE(d.holdNotice(notice.data(), notice.size())) << "only at the head of an empty run";
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(d.hold(m.data(), m.size()));
    }
    // The notice plus four messages make five entries for four slots, so the notice and three
    // messages go in.
    EXPECT_FALSE(d.flush()) << "five for four slots";
    EXPECT_EQ(counters.delivered.get(), 3u) << "the notice and three messages went in";
    auto const first = readAll(ring);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0], notice);
    // The last message goes once the ring is drained, bringing delivered to 4 although five
    // entries went in.
    EXPECT_TRUE(d.flush());
    EXPECT_EQ(counters.delivered.get(), 4u);
    ASSERT_TRUE(d.holdNotice(notice.data(), notice.size())) << "the run is empty again";
    // clear drops the held notice, so only the following message enters the ring and delivered
    // rises by exactly one.
    d.clear();
    ASSERT_TRUE(d.hold(m.data(), m.size()));
    EXPECT_TRUE(d.flush());
    EXPECT_EQ(counters.delivered.get(), 5u) << "a notice forgotten leaves the next message counted";
}

TEST(RingDelivery, aMarkedRunTellsTheMarkOfItsOldestHeldMessageAndCanBeForgotten) {
    Ring ring(8, 2); // 4 slots, claims of 2 at most
    DeliveryCounters counters;
    // The second template argument gives each held message a mark of type std::size_t.
    RingDelivery<Ring, std::size_t> d(ring, 8, counters);
    Bytes const m = message(7, 8);
    // Six messages marked 100 to 105 fit the run of 8 but not the four slots.
    for (std::size_t mark = 100; mark != 106; ++mark) {
        ASSERT_TRUE(d.hold(m.data(), m.size(), mark));
    }
    EXPECT_EQ(d.oldestMark(), 100u);
    // Four go in, leaving marks 104 and 105 held, so the oldest mark moves from 100 to 104.
    EXPECT_FALSE(d.flush());
    EXPECT_EQ(d.oldestMark(), 104u) << "four went in; the fifth is the oldest held";
    d.clear();
    EXPECT_EQ(d.held(), 0u);
    (void)readAll(ring);
    // Nothing is held after clear, so the flush reports true at once and puts nothing into the
    // drained ring.
    EXPECT_TRUE(d.flush()) << "nothing left to deliver";
    EXPECT_EQ(counters.delivered.get(), 4u) << "what was forgotten was not delivered";
    EXPECT_TRUE(readAll(ring).empty());
    ASSERT_TRUE(d.hold(m.data(), m.size(), 200));
    EXPECT_EQ(d.oldestMark(), 200u) << "a new run after the forgotten one";
}

TEST(RingDelivery, holdRefusesBeyondItsRunAndTheBlockingFormWaitsForAReader) {
    Ring ring(8, 1); // 2 slots, claims of 1
    DeliveryCounters counters;
    // A run of 3 against two slots: the third message can only go in after a reader frees a slot.
    RingDelivery<Ring> d(ring, 3, counters);
    std::vector<Bytes> ms{message(1, 8), message(2, 8), message(3, 8), message(4, 8)};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(d.hold(ms[i].data(), 8));
    }
    // The fourth hold is refused by the run's bound of 3, not by the ring.
    EXPECT_FALSE(d.hold(ms[3].data(), 8));
    std::atomic<bool> done{false};
    std::vector<Bytes> seen;
    // The reader drains repeatedly until it has three messages or its Deadline of 60 passes.
    std::thread reader([&] {
        korvu::test::Deadline const deadline(60);
        while (seen.size() < 3 && !deadline.passed()) {
            for (auto const& m : readAll(ring)) {
                seen.push_back(m);
            }
        }
        done = true;
    });
    // flushWaiting returns only once all three held messages are in the ring, which needs the
    // reader to free slots.
    d.flushWaiting();
    // seen is shared without a lock, so it is read only after the join.
    reader.join();
    EXPECT_TRUE(done.load());
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i], ms[i]);
    }
}

TEST(RingDelivery, intoASingleReaderQueue) {
    korvu::pattern::MonoLockFreeBuffer q(16, 1);
    DeliveryCounters counters;
    RingDelivery<korvu::pattern::MonoLockFreeBuffer> d(q, 4, counters);
    Bytes const a = message(1, 12), b = message(2, 12), c = message(3, 12);
    for (Bytes const* m : {&a, &b, &c}) {
        ASSERT_TRUE(d.hold(m->data(), m->size()));
    }
    // Two of the three 12-byte messages fit, so the first flush reports false.
    EXPECT_FALSE(d.flush());
    korvu::pattern::MonoLockFreeBuffer::iterator begin, end;
    ASSERT_EQ(q.peek(begin, end), 2u);
    // Only 12 bytes are compared, because the queue's slot is 16 bytes long.
    EXPECT_EQ(0, std::memcmp(*begin, a.data(), 12));
    // Slots that are peeked but not yet handed back with wasteAfterPeek still count as taken.
    EXPECT_FALSE(d.flush()) << "taken but not handed back: still no room";
    q.wasteAfterPeek(begin, 2);
    EXPECT_TRUE(d.flush());
    ASSERT_EQ(q.peek(begin, end), 1u);
    EXPECT_EQ(0, std::memcmp(*begin, c.data(), 12));
}
