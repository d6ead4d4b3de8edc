/*
 * Checks the layout of a topic record and the cutting of a datagram into records. A record is a
 * topic length byte, the topic (at most 64 bytes, with no terminator), then a message. The
 * message's 8-byte head holds its own 16-bit little-endian length (head included), four bytes that
 * are zero in these cases, and the 16-bit type tag, then the body follows. The record helper
 * builds records by hand and packMessage writes one into a caller's buffer. Record::forEach cuts a
 * datagram into views and reports whether every byte formed a valid record.
 */
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/SendTransportEngine.hpp"
#include "korvu/comm/Topic.hpp"

#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using korvu::app::udpcast::packMessage;
using Record = korvu::app::engine::TopicRecord;
using korvu::test::udpcast::Bytes;
using korvu::test::udpcast::concat;
using korvu::test::udpcast::record;

namespace {

// Owned copies of a view's topic and message, so they can still be checked after cutAll's buffer
// is freed.
struct Seen {
    std::string topic;
    Bytes message;
};

/// Cuts a datagram the way a receiver does; copies every view so that a bad bound shows under ASan.
std::vector<Seen> cutAll(Bytes const& datagram, bool& whole) {
    std::vector<Seen> seen;
    // A buffer of exactly the datagram's size, so that any read past it is an overflow.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[datagram.size() ? datagram.size() : 1]);
    // An empty datagram still gets a one-byte allocation, but forEach is told size 0. memcpy is
    // skipped because an empty vector's data() may be null.
    if (!datagram.empty()) {
        std::memcpy(exact.get(), datagram.data(), datagram.size());
    }
    // forEach calls the lambda once for each valid record, in order. Its result, returned through
    // `whole`, says whether the records ended exactly at the datagram's end.
    whole = Record::forEach(exact.get(), datagram.size(), [&](Record::View const& v) {
        seen.push_back({std::string(v.topic, v.topicLength), Bytes(v.message, v.message + v.messageLength)});
    });
    return seen;
}

} // namespace

// Worked: topic "ab" gives length byte 2, then 0x61 0x62. The message length is 8 + 3 = 11,
// written 0x0B 0x00, and tag 1001 = 0x03E9 is written 0xE9 0x03. That totals 1 + 2 + 11 = 14,
// which sizeOfWritten reads back from the record's own bytes.
TEST(Record, exampleRecordIsFourteenBytes) {
    Bytes const r = record("ab", 1001, {1, 2, 3});
    Bytes const expected{0x02, 0x61, 0x62, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE9, 0x03, 0x01, 0x02, 0x03};
    EXPECT_EQ(r, expected);
    EXPECT_EQ(Record::sizeOfWritten(r.data()), 14u);
}

// A 64-byte topic fills bytes 1 to 64 and the head starts right at byte 65. The head's length is 9
// = 8 + one body byte, and its tag is 7.
TEST(Record, longestTopicHasNoTerminator) {
    std::string const topic(64, 'x');
    Bytes const r = record(topic, 7, {9});
    ASSERT_EQ(r.size(), 1u + 64 + 8 + 1);
    EXPECT_EQ(r[0], 64);
    EXPECT_EQ(std::string(r.begin() + 1, r.begin() + 65), topic);
    Bytes const head(r.begin() + 65, r.begin() + 73);
    EXPECT_EQ(head, (Bytes{9, 0, 0, 0, 0, 0, 7, 0}));
    EXPECT_EQ(r.back(), 9);
}

// With topic length 0 the head starts at byte 1. An empty body leaves a message length of 8, and
// tag 0x1234 is written low byte first.
TEST(Record, emptyTopicPutsHeadRightAfterLengthByte) {
    Bytes const r = record("", 0x1234, {});
    EXPECT_EQ(r, (Bytes{0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12}));
}

namespace {
// Probe supplies a typeTag and a 16-byte body for packMessage.
struct Probe {
    static constexpr std::uint16_t typeTag = 206;
    std::uint8_t addr[16];
};
} // namespace

TEST(Record, packMessageWritesTheRecordOrRefusesASmallBuffer) {
    Probe p{};
    for (int i = 0; i < 16; ++i) {
        p.addr[i] = static_cast<std::uint8_t>(i);
    }
    // The buffer is prefilled with 0xEE, so a byte past the record that still reads 0xEE shows it
    // was not written.
    std::uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof(buf));
    korvu::comm::Topic const topic("__tcpcastad");
    // Worked: topic "__tcpcastad" is 11 bytes and the message is 8 + 16 = 24, so the record is 1 +
    // 11 + 24 = 36. Byte 12 is the low length byte right after the topic, byte 35 is addr[15], and
    // byte 36 must stay 0xEE.
    EXPECT_EQ(packMessage(topic, buf, sizeof(buf), p), buf);
    EXPECT_EQ(Record::sizeOfWritten(buf), 36u);
    EXPECT_EQ(buf[0], 11);
    EXPECT_EQ(buf[12], 24); // message length 24 = head + 16
    EXPECT_EQ(buf[35], 15);
    EXPECT_EQ(buf[36], 0xEE);

    // At one byte short of the 36 needed, packMessage must throw out_of_range before writing
    // anything, as the loop below checks.
    std::uint8_t small[35];
    std::memset(small, 0xEE, sizeof(small));
    try {
        packMessage(topic, small, sizeof(small), p);
        FAIL() << "a 35-byte buffer took a 36-byte record";
    } catch (std::out_of_range const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bufLen too small to hold a message at ./korvu/app/udpcast/", 0), 0u)
            << e.what();
    }
    for (std::uint8_t b : small) {
        ASSERT_EQ(b, 0xEE) << "the buffer was touched";
    }
}

// A malformed record ends the cut: records before it are handed over, none after it, and whole is
// false. Only datagrams made entirely of valid records, the empty one included, give true.
TEST(Record, cutsHandMadeDatagrams) {
    Bytes const a = record("ab", 1001, {1, 2, 3});
    Bytes const b = record("", 5, {});
    Bytes const c = record(std::string(64, 't'), 6, Bytes(100, 0x55));
    Bytes shortLength = record("ab", 1, {1});
    // Byte 3 is the low byte of the message length after topic "ab".
    shortLength[3] = 7; // below the head's 8 bytes
    Bytes longTopic(80, 0);
    // A topic length of 65 is one past the 64-byte limit, so this record is refused even though 80
    // bytes are present.
    longTopic[0] = 65;
    Bytes cutHead = a;
    cutHead.resize(4); // the length field is half there
    Bytes cutBody = a;
    cutBody.pop_back();

    struct Case {
        char const* name;
        Bytes datagram;
        std::vector<std::string> topics; // records handed over, in order
        bool whole;
    };
    std::vector<Case> const cases{
        {"empty datagram", {}, {}, true},
        {"one record", a, {"ab"}, true},
        {"three records", concat({a, b, c}), {"ab", "", std::string(64, 't')}, true},
        {"last record cut in its body", concat({a, b, cutBody}), {"ab", ""}, false},
        {"last record cut in its length field", concat({a, cutHead}), {"ab"}, false},
        {"only a length byte", Bytes{2}, {}, false},
        {"length field below 8", concat({a, shortLength, a}), {"ab"}, false},
        {"length field 0", Bytes{0, 0, 0}, {}, false},
        {"topic length 65", concat({a, longTopic}), {"ab"}, false},
        {"topic length 255", Bytes(300, 0xFF), {}, false},
        {"zero bytes", Bytes(20, 0), {}, false},
    };
    for (auto const& k : cases) {
        bool whole = false;
        auto const seen = cutAll(k.datagram, whole);
        EXPECT_EQ(whole, k.whole) << k.name;
        ASSERT_EQ(seen.size(), k.topics.size()) << k.name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].topic, k.topics[i]) << k.name << " record " << i;
        }
    }
}

// The view's message starts at the head, not the body: messageLength 11 covers the 8 head bytes
// and the 3 body bytes.
TEST(Record, viewCarriesTheHeadAsSent) {
    Bytes const a = record("ab", 1001, {1, 2, 3});
    bool whole = false;
    auto const seen = cutAll(a, whole);
    ASSERT_TRUE(whole);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, (Bytes{0x0B, 0, 0, 0, 0, 0, 0xE9, 0x03, 1, 2, 3}));
}

// 0xFFFF is the largest message length the 16-bit field holds: 8 head bytes plus 0xFFF7 body
// bytes, making a record of 1 + 0 + 0xFFFF bytes. With one byte fewer, that record is not
// delivered at all.
TEST(Record, largestMessageLengthCutsWhenAllBytesArePresent) {
    Bytes big = record("", 1, Bytes(0xFFFF - 8, 0xAB));
    ASSERT_EQ(big.size(), 1u + 0xFFFF);
    bool whole = false;
    EXPECT_EQ(cutAll(big, whole).size(), 1u);
    EXPECT_TRUE(whole);
    big.pop_back();
    EXPECT_EQ(cutAll(big, whole).size(), 0u);
    EXPECT_FALSE(whole);
}
