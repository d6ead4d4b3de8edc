// The train assembly of a backup receive session over a fake ring, as the stream and the datagrams feed it: a
// train reaches the Context only through a last message of the start's own tag; any record that breaks an open
// train gives it up into one all-zero message, counted, with its attachment released; a start that describes no
// train a sender can send is refused and counted before the writer is asked for anything.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/TrainAssembler.hpp"
#include "korvu/text/StringTrieSet.hpp"

#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

namespace {

namespace rl = korvu::app::reliable;
using korvu::app::hasMemoryAttachment;
using korvu::test::reliable::blank;
using korvu::test::reliable::Bytes;
using korvu::test::reliable::FakeRing;
using korvu::test::reliable::Record;
using korvu::test::reliable::record;

/// A writer as the session's, with what the assembler asked of it.
template <typename Writer>
struct Recording {
    bool start(hasMemoryAttachment& att, std::uint64_t announced) {
        asked.push_back(announced);
        return !cannotHold && writer.start(att, announced);
    }
    bool append(hasMemoryAttachment& att, std::uint64_t announced, void const* piece, std::size_t n) {
        return writer.append(att, announced, piece, n);
    }
    void release(hasMemoryAttachment& att) {
        ++released;
        writer.release(att);
    }

    Writer writer;
    std::vector<std::uint64_t> asked; // the lengths of the trains started
    int released = 0;
    bool cannotHold = false; // start refuses every train, as a writer out of memory
};

template <typename Writer>
struct Trains {
    explicit Trains(std::unordered_set<std::uint16_t> accepted = {1002})
        : tags(std::move(accepted)), assembler(ring, writer, subscriptions, tags, delivery) {
        subscriptions.add("t");
    }

    /// One in-order record, whole bytes as received (a blank as a null record); the assembler's answer.
    int feed(Bytes const& bytes) {
        Record::View r;
        Record::Cut const cut = Record::cut(bytes.data(), bytes.size(), r);
        EXPECT_NE(cut, Record::Cut::kMalformed);
        EXPECT_NE(cut, Record::Cut::kShort);
        return assembler.handle(cut == Record::Cut::kBlank ? nullptr : &r);
    }
    std::vector<int> feed(std::vector<Bytes> const& records) {
        std::vector<int> answers;
        for (Bytes const& b : records) {
            answers.push_back(feed(b));
        }
        return answers;
    }

    FakeRing ring;
    korvu::text::StringTrieSet subscriptions;
    std::unordered_set<std::uint16_t> tags;
    Recording<Writer> writer;
    korvu::app::engine::DeliveryCounters delivery;
    rl::TrainAssembler<Record, FakeRing, Recording<Writer>> assembler;
};

using HeapTrains = Trains<rl::HeapMemoryAttachmentWriter>;

Bytes start(std::uint16_t realTag, std::uint64_t length, std::uint64_t segments) {
    return korvu::test::reliable::startRecord("t", 0, realTag, length, segments);
}

Bytes segment(Bytes const& piece) {
    return record("t", 0, Record::kSegmentTag, piece);
}

/// A last message: the sender's attachment record (meaningless here), then one byte of its own.
Bytes last(std::uint16_t tag, std::size_t bodyBytes = sizeof(hasMemoryAttachment) + 1) {
    return record("t", 0, tag, Bytes(bodyBytes, 0xAB));
}

std::uint16_t tagOf(Bytes const& message) {
    korvu::app::MsgHead h;
    std::memcpy(&h, message.data(), sizeof(h));
    return h.typeTag;
}

} // namespace

// The closing record of a forged train could carry a session notice, a heartbeat's tag, tag 0 or a tag not
// accepted for attachments into the Context, with the writer's memory behind it that no consumer would free.
TEST(TrainAssembler, onlyALastMessageOfTheStartsTagCarriesTheTrainIntoTheContext) {
    struct Case {
        std::uint16_t lastTag;
        bool delivered;
    };
    std::vector<Case> const cases = {{1002, true}, {0, false},    {404, false},  {405, false},  {406, false},
                                     {504, false}, {999, false},  {1000, false}, {1001, false}, {1003, false},
                                     {7, false},   {4000, false}, {65535, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE("last message of tag " + std::to_string(c.lastTag));
        HeapTrains t({1002, 1003});
        EXPECT_EQ(t.feed({start(1002, 4, 1), segment({1, 2, 3, 4}), last(c.lastTag)}), (std::vector<int>{-1, -1, -1}));
        EXPECT_FALSE(t.assembler.open());
        ASSERT_EQ(t.ring.committed().size(), 1u) << "one message in the train's place";
        Bytes const& m = t.ring.committed()[0];
        if (c.delivered) {
            EXPECT_EQ(tagOf(m), 1002);
            hasMemoryAttachment att;
            std::memcpy(&att, m.data() + Record::kHeadSize, sizeof(att));
            ASSERT_EQ(att.len, 4u);
            EXPECT_EQ(std::memcmp(att.attachment, "\x01\x02\x03\x04", 4), 0);
            EXPECT_EQ(t.writer.released, 0) << "the consumer's to release";
            EXPECT_EQ(t.assembler.counters().broken.get(), 0u);
            att.release();
        } else {
            EXPECT_EQ(m, Bytes(m.size(), 0)) << "a broken train is given up into an all-zero message";
            EXPECT_EQ(t.writer.released, 1) << "its attachment released";
            EXPECT_EQ(t.assembler.counters().broken.get(), 1u);
        }
    }
}

TEST(TrainAssembler, everyRecordThatBreaksAnOpenTrainIsCountedAndReleasesItsAttachment) {
    struct Case {
        char const* name;
        std::vector<Bytes> records; // after a start of 1002 announcing 4 bytes in 2 segments
        std::vector<int> answers;
    };
    std::vector<Case> const cases = {
        {"a blank", {segment({1, 2}), blank()}, {-1, -1}},
        {"a piece missing at the last message", {segment({1, 2}), last(1002)}, {-1, -1}},
        {"a piece too many", {segment({1, 2}), segment({3, 4}), segment({5})}, {-1, -1, -1}},
        {"more bytes than announced", {segment({1, 2, 3, 4, 5})}, {-1}},
        {"a new start", {segment({1, 2}), start(1002, 2, 1)}, {-1, -1}},
        {"a last message too short for the attachment record",
         {segment({1, 2}), segment({3, 4}), last(1002, sizeof(hasMemoryAttachment) - 1)},
         {-1, -1, -1}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        HeapTrains t;
        EXPECT_EQ(t.feed(start(1002, 4, 2)), -1);
        EXPECT_EQ(t.feed(c.records), c.answers);
        EXPECT_EQ(t.assembler.counters().broken.get(), 1u);
        EXPECT_EQ(t.writer.released, 1);
        ASSERT_GE(t.ring.committed().size(), 1u);
        Bytes const& m = t.ring.committed()[0];
        EXPECT_EQ(m, Bytes(m.size(), 0));
        t.assembler.abort(); // what a new start opened goes with the session, uncounted
        EXPECT_EQ(t.assembler.counters().broken.get(), 1u);
    }
}

TEST(TrainAssembler, aBreakThatFindsNoRoomChangesNothingUntilThereIs) {
    HeapTrains t;
    EXPECT_EQ(t.feed({start(1002, 4, 1), segment({1, 2, 3, 4})}), (std::vector<int>{-1, -1}));
    t.ring.switchOff();
    EXPECT_EQ(t.feed(last(404)), 0);
    EXPECT_TRUE(t.assembler.open());
    EXPECT_EQ(t.assembler.counters().broken.get(), 0u);
    EXPECT_EQ(t.writer.released, 0);
    t.ring.switchOn();
    EXPECT_EQ(t.feed(last(404)), -1);
    EXPECT_EQ(t.assembler.counters().broken.get(), 1u);
    EXPECT_EQ(t.writer.released, 1);
}

// A sender's train fills consecutive slots of its out buffer, which has at most 2^25 slots (a ring's memory is
// at most 2^32 bytes, a slot of the reliable layer at least 128), with pieces of 1 to 951 bytes.
TEST(TrainAssembler, aStartNoSenderCouldSendIsRefusedBeforeAnythingIsAsked) {
    std::uint64_t const most = (std::uint64_t(1) << 25) - 2;
    std::uint64_t const all = ~std::uint64_t(0);
    struct Case {
        char const* name;
        std::uint64_t length;
        std::uint64_t segments;
        bool opens;
    };
    std::vector<Case> const cases = {
        {"4 bytes in 1", 4, 1, true},
        {"951 bytes in 1", 951, 1, true},
        {"952 bytes in 2", 952, 2, true},
        {"an empty attachment", 0, 0, true},
        {"the longest train", most * 951, most, true},
        {"the most pieces, of 1 byte", most, most, true},
        {"952 bytes in 1", 952, 1, false},
        {"a piece above the most", most * 951 + 1, most, false},
        {"a piece too many", most + 1, most + 1, false},
        {"2^62 bytes in 1", std::uint64_t(1) << 62, 1, false},
        {"2^62 bytes in 2^62", std::uint64_t(1) << 62, std::uint64_t(1) << 62, false},
        {"all ones", all, all, false},
        {"all ones in 1", all, 1, false},
        {"bytes without pieces", 4, 0, false},
        {"pieces without bytes", 0, 1, false},
        {"more pieces than bytes", 4, 5, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Trains<rl::DumpMemoryAttachmentWriter> t;
        EXPECT_EQ(t.feed(start(1002, c.length, c.segments)), -1);
        EXPECT_EQ(t.assembler.open(), c.opens);
        EXPECT_EQ(t.assembler.counters().refused.get(), c.opens ? 0u : 1u);
        EXPECT_EQ(t.writer.asked, c.opens ? std::vector<std::uint64_t>{c.length} : std::vector<std::uint64_t>{});
        if (!c.opens) {
            EXPECT_EQ(t.feed({segment({1}), last(1002)}), (std::vector<int>{-1, -1})) << "its records are skipped";
            EXPECT_TRUE(t.ring.committed().empty());
            EXPECT_EQ(t.assembler.counters().broken.get(), 0u);
        }
    }
}

TEST(TrainAssembler, aRefusedStartStillBreaksTheTrainItInterrupts) {
    HeapTrains t;
    EXPECT_EQ(t.feed({start(1002, 4, 2), segment({1, 2}), start(1002, 4, 0)}), (std::vector<int>{-1, -1, -1}));
    EXPECT_FALSE(t.assembler.open());
    EXPECT_EQ(t.assembler.counters().broken.get(), 1u);
    EXPECT_EQ(t.assembler.counters().refused.get(), 1u);
    EXPECT_EQ(t.writer.released, 1);
    EXPECT_EQ(t.writer.asked, std::vector<std::uint64_t>{4});
}

TEST(TrainAssembler, aTrainTheWriterCannotHoldOpensNothingAndIsNotCountedAsRefused) {
    HeapTrains t;
    t.writer.cannotHold = true;
    EXPECT_EQ(t.feed({start(1002, 4, 1), segment({1, 2, 3, 4}), last(1002)}), (std::vector<int>{-1, -1, -1}));
    EXPECT_FALSE(t.assembler.open());
    EXPECT_TRUE(t.ring.committed().empty());
    EXPECT_EQ(t.assembler.counters().refused.get(), 0u);
}

TEST(TrainAssembler, theHeapWriterNeverAllocatesBeyondTheLongestTrain) {
    std::uint64_t const longest = ((std::uint64_t(1) << 25) - 2) * 951;
    for (std::uint64_t announced : {longest + 1, std::uint64_t(1) << 62, ~std::uint64_t(0)}) {
        hasMemoryAttachment att;
        EXPECT_FALSE(rl::HeapMemoryAttachmentWriter{}.start(att, announced)) << announced;
        EXPECT_EQ(att.attachment, nullptr) << announced;
    }
}
