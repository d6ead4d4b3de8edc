// rnetmap's records and sizes: the advert's 179 bytes field by field as a receiver reads them, the heartbeat's 19,
// the command items, the segment size under the frame headers and the sizes of an attachment train.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/reliable/MemorySegTrain.hpp"
#include "korvu/app/reliable/SendCore.hpp"
#include "korvu/app/rnetmap/Formats.hpp"
#include "korvu/app/rnetmap/Transport.hpp"

namespace rn = korvu::app::rnetmap;
namespace rl = korvu::app::reliable;
using Record = rl::TransportMessageHeader;
using Core = rl::SendCoreT<rn::SendTraits>;

namespace {

// Reads eight bytes at any offset in host byte order; memcpy makes odd offsets such as r + 3 or r
// + 163 legal to read.
std::uint64_t u64At(std::uint8_t const* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// The two-byte counterpart of u64At, used for the len, tag and port fields at odd offsets.
std::uint16_t u16At(std::uint8_t const* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// Worked layout of the 179 bytes: topic byte at 0, len at 1 counting the 176 bytes after itself
// (179 - 3), sequence field at 3, tag at 9, then the body from 11: ip at 11, topicRegex at 27,
// tcpPort at 155, recvReportDelay at 163 and the receiver's source at 171.
TEST(RnetmapFormats, theAdvertRecordLaysOutItsFieldsAtTheirOffsets) {
    rn::Advert a{};
    std::strcpy(a.ip, "198.18.0.1");
    std::strcpy(a.topicRegex, "a.*");
    a.tcpPort = 40000;
    a.recvReportDelay = 1000000;
    std::uint8_t r[rn::Advert::kRecordSize];
    // Prefilling with 0xee means every byte checked below must have been written by writeRecord
    // rather than left zero by the buffer.
    std::memset(r, 0xee, sizeof r);
    a.writeRecord(r);
    EXPECT_EQ(sizeof r, 179u);
    EXPECT_EQ(r[0], 0) << "no topic";
    EXPECT_EQ(u16At(r + 1), 176) << "len";
    // Only the low six bytes are masked because the eight-byte read at 3 also takes in the tag at
    // bytes 9 and 10; all ones in those six bytes marks the record as unsequenced.
    EXPECT_EQ(u64At(r + 3) & 0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFull) << "unsequenced";
    EXPECT_EQ(u16At(r + 9), 503) << "tag";
    EXPECT_STREQ(reinterpret_cast<char const*>(r + 11), "198.18.0.1");
    EXPECT_STREQ(reinterpret_cast<char const*>(r + 27), "a.*");
    EXPECT_EQ(u16At(r + 155), 40000);
    EXPECT_EQ(u64At(r + 163), 1000000u) << "the report delay in ns";
    EXPECT_EQ(u64At(r + 171), 0u) << "the bytes a receiver fills stay zero from the sender";
    EXPECT_EQ(rn::kAdvertSourceOffset + 11, 171u) << "a receiver's source lies at record bytes 171-174";
}

// The heartbeat is 19 bytes: the same 11-byte head with len 16, then the next sequence as eight
// bytes at 11. It is then cut by the generic record parser and read back.
TEST(RnetmapFormats, theHeartbeatCarriesTheNextSequence) {
    rn::SeqAlert alert;
    alert.setNext(12);
    std::uint8_t const* r = alert.data();
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(u16At(r + 1), 16);
    EXPECT_EQ(u16At(r + 9), 506);
    EXPECT_EQ(u64At(r + 11), 12u);
    Record::View v;
    ASSERT_EQ(Record::cut(r, rn::SeqAlert::kRecordSize, v), Record::Cut::kRecord);
    std::uint64_t next = 0;
    EXPECT_TRUE(rn::SeqAlert::read(v, next));
    EXPECT_EQ(next, 12u);
}

// The tags 501 to 506 must stay distinct because a receiver tells records and commands apart by
// tag alone.
TEST(RnetmapFormats, commandItemsAndNoticesHaveTheirTagsAndSizes) {
    EXPECT_EQ(rn::kSubscriptionTags.subscribe, 501);
    EXPECT_EQ(rn::kSubscriptionTags.unsubscribe, 502);
    EXPECT_EQ(rn::Advert::typeTag, 503);
    EXPECT_EQ(rn::SessionStarted::typeTag, 504);
    EXPECT_EQ(rn::SessionDropped::typeTag, 505);
    EXPECT_EQ(rn::SeqAlert::typeTag, 506);
    EXPECT_EQ(rn::kCommandBytes, 176u);
    EXPECT_EQ(sizeof(rn::Subscribe), 72u) << "the bytes listenTo puts";
    EXPECT_EQ(sizeof(rn::SessionStarted), 24u);
}

// Worked cases: 1500 and 1108 both give 951, so the segment is capped at 951. Below 1108 it falls
// one byte per byte of mtu: 1107 gives 950, 1000 gives 843 and 280 gives 123.
TEST(RnetmapFormats, theSegmentSizeLeavesRoomForTheFrameHeaders) {
    struct Case {
        std::uint64_t mtu;
        std::uint16_t segment;
    };
    for (Case const c : {Case{1500, 951}, Case{1108, 951}, Case{1107, 950}, Case{1000, 843}, Case{280, 123}}) {
        EXPECT_EQ(Core::segmentSizeFor(c.mtu), c.segment) << "mtu " << c.mtu;
        // The longest segment record fits a frame under the widest headers.
        EXPECT_LE(c.segment + Record::kMaxOverhead + 12 + 42, c.mtu - 28) << "mtu " << c.mtu;
    }
    // The minimum mtu of 280 is the lowest case above, where the segment comes to 123.
    EXPECT_EQ(rn::Transport::kMinMtu, 280u) << "the advert and the heartbeat in one frame under the widest headers";
}

// Worked slots: two for the train, plus one per 951-byte segment, rounded up. 0 bytes gives 2, 1
// and 951 give 3, 1902 (exactly two segments) gives 4, and 1903 gives 5.
TEST(RnetmapFormats, trainsTakeTwoSlotsAndOneASegment) {
    struct Case {
        std::uint64_t length;
        std::uint64_t slots;
    };
    for (Case const c : {Case{0, 2}, Case{1, 3}, Case{951, 3}, Case{1902, 4}, Case{1903, 5}}) {
        EXPECT_EQ(rl::MemorySegTrain::slots(c.length, 951), c.slots) << c.length << " bytes";
    }
}

// The power falls as maxMessageSize rises: 8 gives 15, 40 gives 14 and 1000 gives 10.
TEST(RnetmapFormats, theAutomaticOutBufferHoldsHalfAMegabyte) {
    struct Case {
        std::uint64_t maxMessageSize;
        std::uint16_t power;
    };
    for (Case const c : {Case{1000, 10}, Case{40, 14}, Case{8, 15}}) {
        EXPECT_EQ(Core::autoOutBufferSizePower2(c.maxMessageSize), c.power) << c.maxMessageSize;
    }
}
