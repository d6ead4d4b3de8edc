/*
 * Checks that configuredIpv4 and configuredMac turn text into addresses and throw
 * std::out_of_range for text they cannot parse, with a message naming the key, the text and the
 * caller's location suffix.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/engine/FrameAddresses.hpp"

using korvu::app::engine::configuredIpv4;
using korvu::app::engine::configuredMac;

namespace {

TEST(FrameAddresses, ipv4TextsThatDoNotParseAreRefusedNamingKeyAndValue) {
    struct Case {
        char const* text;
        bool ok;
        std::uint32_t networkOrder;
    };
    // The expected value is the address's four bytes in network order read as one integer on a
    // little-endian host, so 198 (0xc6) is the lowest byte.
    Case const cases[] = {
        {"198.18.0.1", true, 0x010012c6},
        {"255.255.255.255", true, 0xffffffff},
        {"0.0.0.0", true, 0},
        {"", false, 0},
        {"198.18.0", false, 0},
        {"198.18.0.256", false, 0},
        {"198.18.0.1 ", false, 0},
        {"198.18.0.1.2", false, 0},
        {"host.example", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"-1.0.0.1", false, 0},
    };
    for (Case const& c : cases) {
        if (c.ok) {
            EXPECT_EQ(configuredIpv4("srcIp", c.text, " at here"), c.networkOrder) << c.text;
            continue;
        }
        // Each bad text, whether short, trailing a space, with a fifth part, hex or signed, must
        // throw; reaching ADD_FAILURE means it was taken.
        try {
            configuredIpv4("srcIp", c.text, " at here");
            ADD_FAILURE() << c.text << " was taken";
        } catch (std::out_of_range const& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("srcIp=") + c.text + " is not a dotted-quad IPv4 address at here");
        }
    }
    // Twelve characters with a NUL after the address: the parse must judge the whole string, not
    // stop at the NUL.
    EXPECT_THROW(configuredIpv4("dstIp", std::string("198.18.0.1\0x", 12), ""), std::out_of_range);
}

TEST(FrameAddresses, macTextsThatDoNotParseAreRefusedNamingKeyAndValue) {
    EXPECT_EQ(configuredMac("dstEthAddr", "ff:ff:ff:ff:ff:ff", ""),
              (korvu::comm::inet::MacAddress{255, 255, 255, 255, 255, 255}));
    try {
        configuredMac("dstEthAddr", "ff:ff:ff:ff:ff", " at here");
        ADD_FAILURE() << "a five-byte MAC was taken";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "dstEthAddr=ff:ff:ff:ff:ff is not a MAC address at here");
    }
}

} // namespace
