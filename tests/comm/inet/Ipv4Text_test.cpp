// The strict dotted-quad reading: a table of texts that are addresses and of those that are not (every other form
// inet_aton takes among them), and received fixed-size fields, which hold an address text and NUL bytes alone.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/Ipv4Text.hpp"

using korvu::comm::inet::parseIpv4;
using korvu::comm::inet::parseIpv4Field;

namespace {

constexpr std::uint32_t kUntouched = 0x5A5A5A5A;

struct Case {
    std::string text;
    bool accepted;
    std::uint32_t hostOrder = 0;
};

TEST(Ipv4Text, onlyFourDottedDecimalFieldsFillingTheTextAreAnAddress) {
    Case const cases[] = {
        {"1.2.3.4", true, 0x01020304u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu}, // inet_addr's error value, a good address here
        {"198.18.0.1", true, 0xC6120001u},
        {"10.0.100.9", true, 0x0A006409u},
        {"232.43.211.235", true, 0xE82BD3EBu},
        {"", false},
        {"1.2.3", false},    // inet_aton: 1.2.0.3
        {"1.2", false},      // 1.0.0.2
        {"16909060", false}, // 1.2.3.4 as one number
        {"1.2.3.4.5", false},
        {"1.2.3.", false},
        {".1.2.3", false},
        {"1..2.3", false},
        {"1.2.3.256", false},
        {"256.1.1.1", false},
        {"999.1.1.1", false},
        {"1.2.3.1000", false},
        {"0x7f.0.0.1", false}, // hex
        {"0x7f000001", false},
        {"010.0.0.1", false}, // octal to inet_aton: 8.0.0.1
        {"127.000.000.001", false},
        {"1.2.3.04", false},
        {"00.0.0.0", false},
        {"+1.2.3.4", false},
        {"-1.2.3.4", false},
        {"1.2.3.-4", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"1.2.3.4 junk", false}, // inet_aton takes it as 1.2.3.4
        {"1.2.3.4\n", false},
        {"1.2.3.4\t", false},
        {"1.2.3.4\x1b", false},
        {"1.2.3.4junk", false},
        {"1.2.3.4:80", false},
        {"1.2.3.4/24", false},
        {"localhost", false},
        {"a.b.c.d", false},
        {std::string("1.2.3.4\0", 8), false},
        {std::string("1.2\0.3.4", 8), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        in_addr a{};
        a.s_addr = kUntouched;
        errno = 0;
        int const err = parseIpv4(c.text, a);
        if (c.accepted) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(ntohl(a.s_addr), c.hostOrder);
        } else {
            EXPECT_EQ(err, EINVAL);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(a.s_addr, kUntouched) << "left as it was";
        }
    }
}

TEST(Ipv4Text, aFieldHoldsTheAddressTextAndNulBytesAlone) {
    Case const cases[] = {
        {std::string("1.2.3.4") + std::string(9, '\0'), true, 0x01020304u},
        {std::string("255.255.255.255") + '\0', true, 0xFFFFFFFFu}, // 15 chars and one NUL
        {std::string(16, '\0'), false},
        {"198.18.0.1234567", false},                                  // 16 chars, no terminator
        {"127.000.000.0001", false},                                  // 16 chars, leading zeros
        {std::string("1.2.3.4\0junk\0\0\0\0\0", 16), false},          // bytes after the terminator
        {std::string("1.2.3.4") + std::string(8, '\0') + "x", false}, // in the field's last byte
        // An address, a newline and an escape sequence that retitles and resets a terminal, as a forged advert has.
        {"1.2.3.4\n\x1b]0;X\x07\x1b"
         "c",
         false},
        {std::string("1.2.3.4 \0\0\0\0\0\0\0\0", 16), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        ASSERT_EQ(c.text.size(), 16u);
        in_addr a{};
        a.s_addr = kUntouched;
        int const err = parseIpv4Field(c.text.data(), c.text.size(), a);
        if (c.accepted) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(ntohl(a.s_addr), c.hostOrder);
        } else {
            EXPECT_EQ(err, EINVAL);
            EXPECT_EQ(a.s_addr, kUntouched);
        }
    }
}

} // namespace
