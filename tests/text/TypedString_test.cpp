/*
 * Tests TypedString with a four-character size: storage is exactly four bytes, zero-padded when
 * shorter and cut when longer, and comparison, ordering, map keys and stream output and input all
 * work on those four bytes.
 */
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "korvu/text/TypedString.hpp"

namespace {

constexpr char kTag[] = "SHORT";
using Short = korvu::text::TypedString<kTag, 4>;

} // namespace

TEST(TypedString, storesAtMostNCharsZeroPadded) {
    struct Case {
        char const* text;
        char const bytes[4];
        char const* back;
    } const cases[] = {
        {"", {0, 0, 0, 0}, ""},
        {"ab", {'a', 'b', 0, 0}, "ab"},
        {"abcd", {'a', 'b', 'c', 'd'}, "abcd"},
        {"abcdef", {'a', 'b', 'c', 'd'}, "abcd"},
    };
    // Four bytes and no more: no terminator or length is stored beside the characters.
    static_assert(sizeof(Short) == 4);
    for (auto const& k : cases) {
        // Building from a C string and from std::string must give the same bytes.
        Short const fromC(k.text);
        Short const fromString{std::string(k.text)};
        EXPECT_EQ(std::memcmp(&fromC, k.bytes, 4), 0) << k.text;
        EXPECT_EQ(std::memcmp(&fromString, k.bytes, 4), 0) << k.text;
        EXPECT_EQ(std::string(fromC), k.back) << k.text;
        std::ostringstream os;
        os << '[' << fromC << ']';
        EXPECT_EQ(os.str(), std::string("[") + k.back + "]") << k.text;
    }
    EXPECT_EQ(std::string(Short(static_cast<char const*>(nullptr))), "");
    EXPECT_EQ(std::string(Short()), "");
}

TEST(TypedString, ordersAndComparesOverNChars) {
    // Only the first four characters count, so "abcdX" equals "abcd", while "abc" ends in a zero
    // byte and differs.
    EXPECT_EQ(Short("abcd"), Short("abcdX")); // equal in the first N chars
    EXPECT_NE(Short("abc"), Short("abcd"));
    EXPECT_LT(Short("ab"), Short("abc"));
    EXPECT_LT(Short("abc"), Short("abd"));
    EXPECT_GT(Short("b"), Short("abcd"));
    std::map<Short, int> m;
    m[Short("b")] = 2;
    m[Short("a")] = 1;
    m[Short("abcdZ")] = 3;
    m[Short("abcdY")] = 4; // same key as the one before
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(std::string(m.begin()->first), "a");
    // Looking up "abcd" finds the value stored last under the cut key.
    EXPECT_EQ(m[Short("abcd")], 4);
}

TEST(TypedString, readsOneWord) {
    // Each read skips whitespace and consumes a whole word but keeps only its first four
    // characters, so after three reads the stream is exhausted and the fourth fails.
    std::istringstream in("  first second\tlongerthanfour");
    Short a, b, c, d("keep");
    in >> a >> b >> c;
    EXPECT_EQ(std::string(a), "firs");
    EXPECT_EQ(std::string(b), "seco");
    EXPECT_EQ(std::string(c), "long");
    EXPECT_FALSE(in >> d);
    EXPECT_EQ(std::string(d), "keep"); // a failed read leaves the value alone
}
