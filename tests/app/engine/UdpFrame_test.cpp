/*
 * Checks UdpFrame, an Ethernet, IPv4 and UDP header template placed in front of a payload, and
 * UdpFrame::check, which is run over a received slot. The template is 12 bytes of virtio-net room
 * followed by the 42 header bytes. copyTo writes the last v + 42 of them, the payload goes behind,
 * and finalize fills both length fields and, when asked, both checksums. The checksums are
 * compared against a slow RFC 1071 reference written here. check is run over frames broken one
 * field at a time, each held in a buffer of exactly its length.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "korvu/app/engine/UdpFrame.hpp"

using korvu::app::engine::FrameCheck;
using korvu::app::engine::ReceivedFrame;
using korvu::app::engine::UdpFrame;
using korvu::comm::inet::MacAddress;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A source and a broadcast destination MAC, used in every frame here.
constexpr MacAddress kSrcMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MacAddress kDstMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Returns the address in network byte order as inet_pton stores it, which is also how check
// reports srcIp. A text that inet_pton refuses fails the expectation and gives 0.
std::uint32_t ip(char const* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// As the expected bytes below show, the arguments are TTL 7, source and destination address,
// source and destination MAC, source port 0x1234 and destination port 0xabcd.
UdpFrame testTemplate() {
    return UdpFrame(7, ip("198.18.0.1"), ip("198.18.0.2"), kSrcMac, kDstMac, 0x1234, 0xabcd);
}

// Reads a big-endian 16-bit field at a frame offset. With v = 0: 16 is the IP total length, 18 the
// identification, 20 the flags and fragment offset, 24 the IP checksum, 38 the UDP length and 40
// the UDP checksum.
std::uint16_t at16(Bytes const& f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}

/// RFC 1071 the slow way: 16-bit words, the carry folded back after every addition.
std::uint16_t onesComplementSum(Bytes const& data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        // An odd last byte counts as the high half of a word whose low half is 0, so a final 0xAB
        // adds 0xAB00.
        std::uint32_t const word = static_cast<std::uint32_t>(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// The IP header is frame bytes 14 to 33, so this holds only for v = 0. Header bytes 10 and 11, the
// checksum field, count as zero while summing.
std::uint16_t referenceIpChecksum(Bytes const& frame) {
    Bytes header(frame.begin() + 14, frame.begin() + 34);
    header[10] = header[11] = 0;
    return static_cast<std::uint16_t>(~onesComplementSum(header));
}

// The pseudo-header is both addresses, a zero byte, protocol 17 and the UDP length, followed by
// the UDP header and payload. The length comes from the frame's size, so this assumes v = 0 and no
// link padding.
std::uint16_t referenceUdpChecksum(Bytes const& frame) {
    Bytes pseudo(frame.begin() + 26, frame.begin() + 34); // source and destination addresses
    std::size_t const udpLength = frame.size() - 34;
    pseudo.push_back(0);
    pseudo.push_back(17);
    pseudo.push_back(static_cast<std::uint8_t>(udpLength >> 8));
    pseudo.push_back(static_cast<std::uint8_t>(udpLength));
    pseudo.insert(pseudo.end(), frame.begin() + 34, frame.end());
    pseudo[12 + 6] = pseudo[12 + 7] = 0; // the UDP checksum field counts as 0
    auto const sum = static_cast<std::uint16_t>(~onesComplementSum(pseudo));
    // A UDP checksum of 0 means none was sent, so a computed 0 goes out as 0xffff.
    return sum == 0 ? 0xffff : sum;
}

/// A frame as the send engine builds it: v zero bytes, the headers, the payload, finalised.
Bytes buildFrame(UdpFrame const& t, std::size_t v, Bytes const& payload, bool doChecksum) {
    // The slot is prefilled with 0xee so that any byte copyTo or finalize leaves unwritten stands
    // out. finalize gets the frame's start after the v bytes of room, not the slot's start.
    Bytes slot(v + 42 + payload.size(), 0xee);
    EXPECT_EQ(t.copyTo(slot.data(), v), v + 42);
    std::copy(payload.begin(), payload.end(), slot.begin() + static_cast<std::ptrdiff_t>(v + 42));
    UdpFrame::finalize(slot.data() + v, payload.size(), doChecksum);
    return slot;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Byte i is seed + 37i + i/8 modulo 256; with seed 3 that gives 3, 40, 77 and so on.
        b[i] = static_cast<std::uint8_t>(seed + i * 37 + (i >> 3));
    }
    return b;
}

// The template carries an empty payload: total length 28 = 20 + 8, UDP length 8, TOS 0x10, the DF
// flag set and both checksums 0.
TEST(UdpFrame, templateIsRoomThenEthernetIpv4UdpHeaders) {
    Bytes const expected = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    // virtio-net room
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, // destination, source
        0x08, 0x00,                                                             // IPv4
        0x45, 0x10, 0x00, 28,   0x00, 0x00, 0x40, 0x00, 7,    17,   0x00, 0x00, // IPv4 header
        198,  18,   0,    1,    198,  18,   0,    2,                            // addresses
        0x12, 0x34, 0xab, 0xcd, 0x00, 8,    0x00, 0x00,                         // UDP header
    };
    UdpFrame const t = testTemplate();
    EXPECT_EQ(Bytes(t.bytes().begin(), t.bytes().end()), expected);
}

// v is how much of the 12-byte room is kept. copyTo returns v + 42, writes v zero bytes then the
// headers, and leaves the next byte untouched.
TEST(UdpFrame, copyTakesTheLastVPlus42TemplateBytes) {
    UdpFrame const t = testTemplate();
    for (std::size_t v : {0u, 10u, 12u}) {
        Bytes slot(64, 0xee);
        ASSERT_EQ(t.copyTo(slot.data(), v), v + 42) << "v=" << v;
        EXPECT_EQ(Bytes(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(v)), Bytes(v, 0)) << "v=" << v;
        EXPECT_EQ(
            Bytes(slot.begin() + static_cast<std::ptrdiff_t>(v), slot.begin() + static_cast<std::ptrdiff_t>(v + 42)),
            Bytes(t.bytes().begin() + 12, t.bytes().end()))
            << "v=" << v;
        EXPECT_EQ(slot[v + 42], 0xee) << "v=" << v << ": nothing written past the headers";
    }
}

// Without checksums, finalize changes only the lengths. For n = 9 the total length is 37 and the
// UDP length 17, while identification stays 0 and the flags stay DF alone.
TEST(UdpFrame, withoutChecksumOnlyTheLengthsChange) {
    for (std::size_t n : {0u, 1u, 9u, 1430u}) {
        Bytes const f = buildFrame(testTemplate(), 0, pattern(n, 3), false);
        EXPECT_EQ(at16(f, 16), 28 + n) << "n=" << n;
        EXPECT_EQ(at16(f, 38), 8 + n) << "n=" << n;
        EXPECT_EQ(at16(f, 24), 0) << "n=" << n;
        EXPECT_EQ(at16(f, 40), 0) << "n=" << n;
        EXPECT_EQ(at16(f, 18), 0) << "n=" << n << ": identification";
        EXPECT_EQ(at16(f, 20), 0x4000) << "n=" << n << ": flags";
    }
}

// The lengths cover empty, odd and even payloads, and the seeds vary every byte value for each
// length.
TEST(UdpFrame, checksumsMatchAnIndependentReference) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 17u, 64u, 999u, 1000u, 1430u}) {
        for (std::uint8_t seed : {0, 1, 0x80, 0xff}) {
            Bytes const f = buildFrame(testTemplate(), 0, pattern(n, seed), true);
            EXPECT_EQ(at16(f, 24), referenceIpChecksum(f)) << "n=" << n << " seed=" << int(seed);
            EXPECT_EQ(at16(f, 40), referenceUdpChecksum(f)) << "n=" << n << " seed=" << int(seed);
            // A receiver's check: the header sums to all ones with its checksum in.
            EXPECT_EQ(onesComplementSum(Bytes(f.begin() + 14, f.begin() + 34)), 0xffff) << "n=" << n;
        }
    }
}

TEST(UdpFrame, oddPayloadSumsAsIfAZeroByteFollowed) {
    Bytes payload = pattern(5, 9);
    Bytes const odd = buildFrame(testTemplate(), 0, payload, true);
    ASSERT_EQ(odd.size(), 42u + 5u) << "the padding byte is not sent";
    payload.push_back(0);
    Bytes const even = buildFrame(testTemplate(), 0, payload, true);
    // The zero byte adds nothing to the sum, but one to the UDP length, which both the pseudo-header and
    // the header count: the odd frame's checksum is its own, not the padded one's.
    EXPECT_EQ(at16(odd, 40), referenceUdpChecksum(odd));
    EXPECT_NE(at16(odd, 40), at16(even, 40));
}

TEST(UdpFrame, udpChecksumOfZeroIsSentAsAllOnes) {
    // The sum of everything but a 2-byte payload, then the payload word that brings it to 0xffff.
    Bytes f = buildFrame(testTemplate(), 0, Bytes{0, 0}, true);
    // withZero is the complement of rest, where rest is the sum of every word but the zero
    // payload. Choosing word = 0xffff - rest brings the total to 0xffff, whose complement 0 must
    // go out as 0xffff. For example, rest 0x1234 gives word 0xEDCB.
    std::uint16_t const withZero = referenceUdpChecksum(f);
    std::uint16_t const rest = static_cast<std::uint16_t>(~withZero);
    auto const word = static_cast<std::uint16_t>(0xffff - rest);
    Bytes const payload{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    f = buildFrame(testTemplate(), 0, payload, true);
    EXPECT_EQ(at16(f, 40), 0xffff);
}

// Describes a frame built as the send engine builds it, then padded, cut and patched. patchAt
// counts from the frame's start, so the patch lands at slot offset v + patchAt.
struct CheckCase {
    char const* name;
    std::size_t v;
    std::size_t payload; // records' bytes the headers announce
    std::size_t padding; // bytes the link added behind them
    std::size_t cutTo;   // slot len, 0: the whole frame
    std::size_t patchAt; // frame offset to overwrite, 0: none
    Bytes patch;
    FrameCheck expected;
    std::size_t expectedPayload;
};

// Cases patch one field at a time. Any first IP byte other than 0x45 (IHL 6, version 6) gives
// kIpOptions. At offset 20, a nonzero fragment offset or MF gives kFragment even when DF is clear;
// with no offset, the reserved bit or a clear DF gives kFlags. kBadLength comes from a total
// length of 27 (below 28), one of 49 (past the 48 the slot holds after Ethernet), or a frame cut
// to 61 of its 62 bytes. Runts are 41 and 53 bytes, one short of v + 42.
TEST(UdpFrame, checkAcceptsOnlyWellFormedUdpFramesAndStopsAtTheIpLength) {
    std::vector<CheckCase> const cases = {
        {"good", 0, 20, 0, 0, 0, {}, FrameCheck::kAccepted, 20},
        {"good v=10", 10, 20, 0, 0, 0, {}, FrameCheck::kAccepted, 20},
        {"good v=12", 12, 20, 0, 0, 0, {}, FrameCheck::kAccepted, 20},
        {"empty payload", 0, 0, 0, 0, 0, {}, FrameCheck::kAccepted, 0},
        {"link padding left out", 0, 3, 15, 0, 0, {}, FrameCheck::kAccepted, 3},
        {"padding v=12", 12, 0, 18, 0, 0, {}, FrameCheck::kAccepted, 0},
        {"runt", 0, 0, 0, 41, 0, {}, FrameCheck::kRunt, 0},
        {"runt v=12", 12, 0, 0, 53, 0, {}, FrameCheck::kRunt, 0},
        {"IPv6 ethertype", 0, 20, 0, 0, 12, {0x86, 0xdd}, FrameCheck::kNotIpv4, 0},
        {"VLAN tag", 0, 20, 0, 0, 12, {0x81, 0x00}, FrameCheck::kNotIpv4, 0},
        {"IHL 6", 0, 20, 0, 0, 14, {0x46}, FrameCheck::kIpOptions, 0},
        {"version 6", 0, 20, 0, 0, 14, {0x65}, FrameCheck::kIpOptions, 0},
        {"TCP", 0, 20, 0, 0, 23, {6}, FrameCheck::kNotUdp, 0},
        {"DF clear, whole datagram", 0, 20, 0, 0, 20, {0x00, 0x00}, FrameCheck::kFlags, 0},
        {"DF and the reserved bit", 0, 20, 0, 0, 20, {0xc0, 0x00}, FrameCheck::kFlags, 0},
        {"the reserved bit alone", 0, 20, 0, 0, 20, {0x80, 0x00}, FrameCheck::kFlags, 0},
        {"offset with DF clear", 0, 20, 0, 0, 20, {0x00, 0x02}, FrameCheck::kFragment, 0},
        {"fragment offset", 0, 20, 0, 0, 20, {0x40, 0x01}, FrameCheck::kFragment, 0},
        {"more fragments", 0, 20, 0, 0, 20, {0x60, 0x00}, FrameCheck::kFragment, 0},
        {"total length below headers", 0, 20, 0, 0, 16, {0x00, 27}, FrameCheck::kBadLength, 0},
        {"total length past the slot", 0, 20, 0, 0, 16, {0x00, 28 + 21}, FrameCheck::kBadLength, 0},
        {"frame cut short", 0, 20, 0, 61, 0, {}, FrameCheck::kBadLength, 0},
        {"total length 0xffff", 12, 20, 0, 0, 16, {0xff, 0xff}, FrameCheck::kBadLength, 0},
    };
    for (auto const& c : cases) {
        // doChecksum is false, so both checksum fields are zero in every case.
        Bytes slot = buildFrame(testTemplate(), c.v, pattern(c.payload, 5), false);
        // Zeros are appended behind the frame, but the IP total length still announces only the
        // payload, so check must report 3 rather than 18.
        slot.insert(slot.end(), c.padding, 0);
        if (!c.patch.empty()) {
            std::copy(c.patch.begin(), c.patch.end(), slot.begin() + static_cast<std::ptrdiff_t>(c.v + c.patchAt));
        }
        std::size_t const len = c.cutTo != 0 ? c.cutTo : slot.size();
        // A buffer of exactly len bytes, so that a read past the slot's data shows under ASan.
        Bytes exact(slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(len));
        ReceivedFrame out;
        EXPECT_EQ(UdpFrame::check(exact.data(), exact.size(), c.v, out), c.expected) << c.name;
        if (c.expected == FrameCheck::kAccepted) {
            // The payload pointer points into the caller's buffer, right after the v bytes of room
            // and the 42 header bytes.
            EXPECT_EQ(out.payload, exact.data() + c.v + 42) << c.name;
            EXPECT_EQ(out.payloadLength, c.expectedPayload) << c.name;
            EXPECT_EQ(out.srcIp, ip("198.18.0.1")) << c.name;
        }
    }
}

} // namespace
