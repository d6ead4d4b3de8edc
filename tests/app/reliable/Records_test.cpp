// The wire layouts of the reliable layer: sequenced records, the blank, the train, the advert, the heartbeat,
// the session notices and the backup commands, byte for byte; and the cutter over received bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/reliable/ReliableTestSupport.hpp"

using namespace korvu::test::reliable;
using korvu::app::hasMemoryAttachment;
using korvu::app::reliable::BackupCommands;
using korvu::app::reliable::MemorySegTrain;
using korvu::app::reliable::TrainStart;

TEST(TransportMessageHeader, recordIsLengthByteLenTopicSeqTagBody) {
    Bytes const r = record("ab", 0x0102030405, 1001, {9, 8, 7});
    // The len field counts what follows the topic: six seq bytes, two tag bytes and the three body
    // bytes, 6 + 2 + 3 = 11, stored low byte first; the tag 1001 is 0x03E9, so it goes out as
    // 0xE9, 0x03.
    Bytes const want = {2, 11, 0, 'a', 'b', 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0xE9, 0x03, 9, 8, 7};
    EXPECT_EQ(r, want);
    Record::View v;
    ASSERT_EQ(Record::cut(r.data(), r.size(), v), Record::Cut::kRecord);
    EXPECT_EQ(v.seq(), 0x0102030405u);
    EXPECT_EQ(v.tag(), 1001);
    EXPECT_EQ(v.bodyLength(), 3u);
    EXPECT_EQ(std::string(v.topic, v.topicLength), "ab");
    EXPECT_EQ(v.size, r.size());
}

TEST(TransportMessageHeader, seqKeepsItsLowFortyEightBitsAndEmptyBodyHasLenEight) {
    // Only the low 48 bits of the seq reach the wire, so 0xABCD000000000007 reads back as 7; a
    // 64-character topic is still accepted.
    Bytes const r = record(std::string(64, 't'), 0xABCD000000000007, 1001, {});
    // Three head bytes, 64 topic bytes, then six seq and two tag bytes with no body: len is 8, the
    // least a record with a topic may carry.
    EXPECT_EQ(r.size(), 3u + 64 + 8);
    Record::View v;
    ASSERT_EQ(Record::cut(r.data(), r.size(), v), Record::Cut::kRecord);
    EXPECT_EQ(v.len, 8u);
    EXPECT_EQ(v.seq(), 7u);
}

TEST(TransportMessageHeader, cutChecksEveryLengthBeforeUsingIt) {
    struct Case {
        char const* name;
        Bytes bytes;
        Record::Cut want;
    };
    Bytes const good = record("t", 1, 1001, {1, 2});
    // A record of tag 5 is a train start, whose len must be exactly 48: a body of 40 gives 40 + 8
    // = 48, while 39 and 41 give 47 and 49 and are refused.
    Bytes startLen47 = record("t", 1, 5, Bytes(39));
    Bytes startLen49 = record("t", 1, 5, Bytes(41));
    // A topic length over 64, or a len below the eight seq and tag bytes, is malformed; a record
    // that would run past the bytes given is only short, so more bytes may complete it.
    std::vector<Case> const cases = {
        {"empty", {}, Record::Cut::kShort},
        {"two bytes", {1, 9}, Record::Cut::kShort},
        {"blank", {0, 0, 0}, Record::Cut::kBlank},
        {"blank then more", {0, 0, 0, 7}, Record::Cut::kBlank},
        {"topic of 65", {65, 8, 0}, Record::Cut::kMalformed},
        {"len 7", {1, 7, 0, 't', 0, 0, 0, 0, 0, 0, 0}, Record::Cut::kMalformed},
        {"len 0 with a topic", {1, 0, 0, 't'}, Record::Cut::kMalformed},
        {"record cut short", Bytes(good.begin(), good.end() - 1), Record::Cut::kShort},
        {"whole record", good, Record::Cut::kRecord},
        {"train start of len 47", startLen47, Record::Cut::kMalformed},
        {"train start of len 49", startLen49, Record::Cut::kMalformed},
        {"train start of len 48", record("t", 1, 5, Bytes(40)), Record::Cut::kRecord},
    };
    for (auto const& c : cases) {
        Record::View v;
        EXPECT_EQ(Record::cut(c.bytes.data(), c.bytes.size(), v), c.want) << c.name;
    }
}

TEST(MemorySegTrain, attachmentOfTwoThousandBytesTravelsAsFiveConsecutiveRecords) {
    // The count is the pieces rounded up plus two: 2000 / 951 rounds up to 3, giving 5; 1902 is
    // exactly two pieces, giving 4; an empty attachment still takes 2; the largest size with
    // pieces of 1 stays at the top rather than wrapping.
    EXPECT_EQ(MemorySegTrain::slots(2000, 951), 5u);
    EXPECT_EQ(MemorySegTrain::slots(1902, 951), 4u);
    EXPECT_EQ(MemorySegTrain::slots(1903, 951), 5u);
    EXPECT_EQ(MemorySegTrain::slots(0, 951), 2u);
    EXPECT_EQ(MemorySegTrain::slots(~std::uint64_t(0), 1), ~std::uint64_t(0));

    SendRing ring(Record::kMaxOverhead + 64, 4);
    std::vector<std::uint8_t> data(2000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    struct Message : hasMemoryAttachment {
        std::uint32_t extra;
    } message{};
    message.attachment = data.data();
    message.len = data.size();
    message.extra = 0xFEEDu;
    put(ring, "x", 1001, {}); // the train starts at seq 1
    SendRing::iterator const first = ring.claimBatch(5);
    // The five claimed slots get seqs 1 to 5 under topic "t"; the real tag 1002 and the message go
    // into the train itself.
    MemorySegTrain::write(first, 5, "t", 1, 1002, message, sizeof(message), 951);
    ring.commitBatch(first, 5);

    std::vector<std::size_t> pieces;
    Bytes wire;
    for (std::uint64_t k = 0; k != 5; ++k) {
        Record::View const v = Record::viewOfWritten(*(first + k));
        EXPECT_EQ(v.seq(), 1 + k);
        EXPECT_EQ(std::string(v.topic, v.topicLength), "t");
        iovec parts[2];
        std::size_t const n = Record::gather(v, parts);
        for (std::size_t i = 0; i != n; ++i) {
            auto const* p = static_cast<std::uint8_t const*>(parts[i].iov_base);
            wire.insert(wire.end(), p, p + parts[i].iov_len);
        }
        // The first record is the train start: tag 5, len 48, carrying the real tag, the segment
        // count and the attachment's length.
        if (k == 0) {
            EXPECT_EQ(v.tag(), 5);
            EXPECT_EQ(v.len, 48u);
            TrainStart const s = Record::trainStart(v);
            EXPECT_EQ(s.realTag, 1002);
            EXPECT_EQ(s.segmentCount, 3u);
            EXPECT_EQ(s.attachment.len, 2000u);
        } else if (k < 4) {
            EXPECT_EQ(v.tag(), 6);
            pieces.push_back(v.bodyLength());
        } else {
            EXPECT_EQ(v.tag(), 1002);
            EXPECT_EQ(v.bodyLength(), sizeof(message));
        }
    }
    // 951 + 951 + 98 = 2000, so the last piece is what remains.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{951, 951, 98}));
    // On the wire a segment is its head and then the piece: the cutter reads the piece at body offset 0.
    std::size_t at = 0;
    Bytes gathered;
    for (int k = 0; k != 5; ++k) {
        Record::View v;
        ASSERT_EQ(Record::cut(wire.data() + at, wire.size() - at, v), Record::Cut::kRecord) << k;
        if (v.tag() == 6) {
            gathered.insert(gathered.end(), v.body(), v.body() + v.bodyLength());
        }
        at += v.size;
    }
    // The five cut records cover the gathered bytes exactly, and the tag-6 bodies joined in order
    // give back the attachment.
    EXPECT_EQ(at, wire.size());
    EXPECT_EQ(gathered, data);
}

TEST(MemorySegTrain, segmentOfAHundredBytesWithTopicTIsOneHundredTwelveOnTheWire) {
    std::uint8_t slot[64];
    std::uint8_t piece[100] = {};
    // The slot is only 64 bytes, so it holds the head and a pointer; the 100-byte piece stays
    // where it is.
    Record::writeSegment(slot, "t", 1, 9, piece, 100);
    Record::View const v = Record::viewOfWritten(slot);
    iovec parts[2];
    ASSERT_EQ(Record::gather(v, parts), 2u);
    // On the wire: three head bytes, one topic byte, eight seq and tag bytes and the piece, 3 + 1
    // + 8 + 100 = 112; len is 8 + 100 = 108.
    EXPECT_EQ(parts[0].iov_len + parts[1].iov_len, 112u);
    EXPECT_EQ(v.len, 108u);
    // The second part points at the caller's piece itself, so the piece must outlive the send.
    EXPECT_EQ(parts[1].iov_base, piece);
}

TEST(TopicBackupSource, advertRecordsAreOneNinetyFiveAndOneSeventyNineBytes) {
    using RnetmapAdvert = korvu::app::reliable::TopicBackupSourceT<503, false, 0>;
    // Each record is its struct plus eleven bytes of head, seq and tag with an empty topic: 184 +
    // 11 = 195, 168 + 11 = 179.
    EXPECT_EQ(Advert::kRecordSize, 195u);
    EXPECT_EQ(sizeof(Advert), 184u);
    EXPECT_EQ(RnetmapAdvert::kRecordSize, 179u);
    EXPECT_EQ(sizeof(RnetmapAdvert), 168u);

    Advert a{};
    std::strcpy(a.ip, "198.18.0.1");
    a.tcpPort = 4321;
    a.recvReportDelay = 1000000;
    std::uint8_t out[Advert::kRecordSize];
    a.writeRecord(out);
    Record::View v;
    ASSERT_EQ(Record::cut(out, sizeof(out), v), Record::Cut::kRecord);
    EXPECT_EQ(v.len, 192u);
    EXPECT_EQ(v.tag(), 403);
    EXPECT_EQ(v.seq(), Record::kUnsequenced);
    EXPECT_EQ(v.topicLength, 0u);
    std::uint16_t port;
    // The body starts at byte 11; the port sits 144 bytes into it, and the address text at its
    // start.
    std::memcpy(&port, out + 11 + 144, 2);
    EXPECT_EQ(port, 4321);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(out + 11)), "198.18.0.1");
}

TEST(SeqAlert, heartbeatIsNineteenBytesCarryingTheNextSeq) {
    SeqAlert alert;
    Record::View v;
    // A fresh heartbeat announces 0; its 19 bytes are the eleven of head, seq and tag plus an
    // eight-byte next seq.
    ASSERT_EQ(Record::cut(alert.data(), SeqAlert::kRecordSize, v), Record::Cut::kRecord);
    std::uint64_t next = 99;
    ASSERT_TRUE(SeqAlert::read(v, next));
    EXPECT_EQ(next, 0u);
    alert.setNext(12);
    ASSERT_EQ(Record::cut(alert.data(), SeqAlert::kRecordSize, v), Record::Cut::kRecord);
    ASSERT_TRUE(SeqAlert::read(v, next));
    EXPECT_EQ(next, 12u);
    EXPECT_EQ(v.tag(), 406);
    EXPECT_EQ(v.seq(), Record::kUnsequenced);
    Bytes const other = record("", Record::kUnsequenced, 406, {1, 2, 3});
    ASSERT_EQ(Record::cut(other.data(), other.size(), v), Record::Cut::kRecord);
    // Only a body of exactly eight bytes reads as a next seq; the three-byte body is refused and
    // the tag alone is not enough.
    EXPECT_FALSE(SeqAlert::read(v, next)) << "a body that is no u64";
}

TEST(SessionNotice, idIsCutToFifteenCharsAndEndsInZero) {
    SessionStarted n;
    n.setId("198.168.100.123:54321");
    EXPECT_EQ(std::string(n.text), "198.168.100.123");
    EXPECT_EQ(n.head.typeTag, 404);
    n.setId("1.2.3.4:5");
    EXPECT_EQ(std::string(n.text), "1.2.3.4:5");
}

TEST(BackupCommands, gapRequestsParseOnlyAsTwoUnsignedDecimals) {
    struct Case {
        char const* text;
        bool ok;
        std::uint64_t seq;
        std::uint64_t count;
    };
    std::vector<Case> const cases = {
        {"5,3", true, 5, 3},
        {"0,0", true, 0, 0},
        {"18446744073709551615,1", true, ~std::uint64_t(0), 1},
        {"18446744073709551616,1", false, 0, 0},
        {"-5,3", false, 0, 0},
        {"+5,3", false, 0, 0},
        {" 5,3", false, 0, 0},
        {"5, 3", false, 0, 0},
        {"5,3 ", false, 0, 0},
        {"5", false, 0, 0},
        {"5,", false, 0, 0},
        {",3", false, 0, 0},
        {"5,,3", false, 0, 0},
        {"5;3", false, 0, 0},
        {"0x5,3", false, 0, 0},
        {"abc,1", false, 0, 0},
    };
    for (auto const& c : cases) {
        BackupCommands::GapRequest g{};
        EXPECT_EQ(BackupCommands::parseGap(c.text, g), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(g.seq, c.seq) << c.text;
            EXPECT_EQ(g.count, c.count) << c.text;
        }
    }
    // The text is a view into received bytes: the parse stops at its end, not at a terminator.
    char const bytes[] = "7,2\t=1,1\t";
    BackupCommands::GapRequest g{};
    // Reading past the three bytes would meet the tab and the next request.
    EXPECT_TRUE(BackupCommands::parseGap(std::string_view(bytes, 3), g));
    EXPECT_EQ(g.count, 2u);
}

TEST(BackupCommands, gapReportIsFormattedAsDecimalsWithATab) {
    char out[BackupCommands::kGapReportBytes];
    // The largest seq has 20 digits, so this is the widest seq a report can hold; n is the length
    // written, and the text is taken by that length rather than a terminator.
    std::size_t const n = BackupCommands::formatGap(out, ~std::uint64_t(0), 1000);
    EXPECT_EQ(std::string(out, n), "=18446744073709551615,1000\t");
}
