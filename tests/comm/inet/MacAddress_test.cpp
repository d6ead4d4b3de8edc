/*
 * Checks three things: how MAC address text is read, how an address is printed, and how a named
 * interface's hardware address is looked up. Each parse case starts from a marker value, so a
 * refused text can be seen to leave the output untouched. The lookup test uses the ip tool to
 * create a veth pair with fixed addresses and deletes it at the end, so it needs the right to add
 * links.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "korvu/comm/inet/MacAddress.hpp"

using korvu::comm::inet::interfaceMacAddress;
using korvu::comm::inet::MacAddress;
using korvu::comm::inet::MacLookup;
using korvu::comm::inet::parseMacAddress;

namespace {

TEST(MacAddress, parsesSixHexBytesAndRefusesAnythingElse) {
    struct Case {
        char const* text;
        bool ok;
        MacAddress mac;
    };
    Case const cases[] = {
        {"ff:ff:ff:ff:ff:ff", true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"00:00:00:00:00:00", true, {}},
        {"02:1B:2c:3D:4e:5F", true, {0x02, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"2:b:c:d:e:f", true, {0x02, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"", false, {}},
        {"ff:ff:ff:ff:ff", false, {}},
        {"ff:ff:ff:ff:ff:ff:ff", false, {}},
        {"ff:ff:ff:ff:ff:ff:", false, {}},
        {"fff:ff:ff:ff:ff:ff", false, {}},
        {"gg:ff:ff:ff:ff:ff", false, {}},
        {"ff-ff-ff-ff-ff-ff", false, {}},
        {"ff::ff:ff:ff:ff", false, {}},
        {" ff:ff:ff:ff:ff:ff", false, {}},
        {"ff:ff:ff:ff:ff:ff ", false, {}},
        {"+f:ff:ff:ff:ff:ff", false, {}},
        {"10.0.0.1", false, {}},
    };
    for (Case const& c : cases) {
        // The marker bytes 1 to 6 match no accepted case, so any write by a refused parse would
        // show up in the comparison below.
        MacAddress mac{1, 2, 3, 4, 5, 6};
        EXPECT_EQ(parseMacAddress(c.text, mac), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(mac, (c.ok ? c.mac : MacAddress{1, 2, 3, 4, 5, 6})) << "'" << c.text << "'";
    }
    MacAddress unused{};
    // The string holds 18 bytes, the last a NUL, so the parse must look at the whole text and not
    // stop at the first NUL.
    EXPECT_FALSE(parseMacAddress(std::string("ff:ff:ff:ff:ff:ff\0", 18), unused)) << "embedded NUL";
}

TEST(MacAddress, printsAsLowerCaseHex) {
    EXPECT_EQ(korvu::comm::inet::toText(MacAddress{0x02, 0x1b, 0, 0xff, 0x0a, 0x10}), "02:1b:00:ff:0a:10");
}

// True only when the command exits with status 0; all of its output is discarded.
bool shell(std::string const& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// In a namespace of its own: two links whose names agree in their first 8 characters.
TEST(MacAddress, lookUpComparesTheWholeInterfaceName) {
    // Both names begin with the same 8 characters, so the cases "nmmacadd" and "nmmacadd1x" would
    // be found by a lookup that compared only a prefix.
    ASSERT_TRUE(shell("ip link add nmmacadd1 address 02:00:00:00:00:01 type veth peer name nmmacadd2 address "
                      "02:00:00:00:00:02"));
    struct Case {
        char const* name;
        MacLookup expected;
        MacAddress mac;
    };
    Case const cases[] = {
        {"nmmacadd1", MacLookup::kFound, {2, 0, 0, 0, 0, 1}},
        {"nmmacadd2", MacLookup::kFound, {2, 0, 0, 0, 0, 2}},
        {"nmmacadd", MacLookup::kNoInterface, {}},
        {"nmmacadd3", MacLookup::kNoInterface, {}},
        {"nmmacadd1x", MacLookup::kNoInterface, {}},
        {"lo", MacLookup::kFound, {}},
        {"", MacLookup::kNoInterface, {}},
    };
    for (Case const& c : cases) {
        MacAddress mac{};
        EXPECT_EQ(interfaceMacAddress(c.name, mac), c.expected) << c.name;
        if (c.expected == MacLookup::kFound) {
            EXPECT_EQ(mac, c.mac) << c.name;
        }
    }
    // Deleting one end of a veth pair removes its peer too. The result is ignored, and a failed
    // ASSERT above returns before reaching this.
    shell("ip link del nmmacadd1");
}

} // namespace
