// Ethernet/IPv4/UDP frames for the AF_PACKET tests, built and read by hand: checksums right or wrong on
// purpose. Pure functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>

namespace korvu::test::nmport {

// mac is copied into the frame as six raw bytes; ip is a dotted IPv4 string parsed by inet_aton;
// port is a host-order number that put16 writes big-endian.
struct UdpAddress {
    unsigned char mac[6];
    char const* ip;
    std::uint16_t port;
};

// Picks which checksum udpFrame spoils on purpose; kRight leaves both correct.
enum class Checksums { kRight, kWrongUdp, kWrongIp };

// Adds the bytes as big-endian 16-bit words onto acc, padding an odd last byte with a zero low
// byte; passing acc in lets the UDP sum start from the pseudo-header sum.
inline std::uint32_t sum16(char const* p, std::size_t n, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        acc += static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]) << 8 | static_cast<unsigned char>(p[i + 1]));
    }
    if (n % 2 != 0) {
        acc += static_cast<std::uint32_t>(static_cast<unsigned char>(p[n - 1]) << 8);
    }
    return acc;
}

// Folds the carries back in until the value fits 16 bits, then takes the one's complement; for
// example 0x1fffe folds to 0xffff, which gives 0x0000.
inline std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16 != 0) {
        acc = (acc & 0xffff) + (acc >> 16);
    }
    return static_cast<std::uint16_t>(~acc & 0xffff);
}

// Big-endian store of v at bytes at and at+1, which must already exist in f.
inline void put16(std::string& f, std::size_t at, std::uint16_t v) {
    f[at] = static_cast<char>(v >> 8);
    f[at + 1] = static_cast<char>(v & 0xff);
}

/// A whole frame from src to dst carrying `payload`.
inline std::string udpFrame(UdpAddress const& src, UdpAddress const& dst, std::string const& payload,
                            Checksums sums = Checksums::kRight) {
    // 14 Ethernet + 20 IPv4 + 8 UDP header bytes, all zero, so both checksum fields are still zero
    // when they are summed below.
    std::string f(42, '\0');
    std::memcpy(f.data(), dst.mac, 6);
    std::memcpy(f.data() + 6, src.mac, 6);
    put16(f, 12, 0x0800);
    // Version 4 with a header of 5 32-bit words, the fixed 20 bytes that the offsets below assume.
    f[14] = 0x45;
    // IPv4 total length: 20 IP + 8 UDP + payload bytes.
    put16(f, 16, static_cast<std::uint16_t>(28 + payload.size()));
    put16(f, 20, 0x4000);
    f[22] = 64;
    // TTL 64, and protocol 17 (UDP), which udpPayload checks at the same offset.
    f[23] = 17;
    in_addr s{}, d{};
    inet_aton(src.ip, &s);
    inet_aton(dst.ip, &d);
    std::memcpy(f.data() + 26, &s, 4);
    std::memcpy(f.data() + 30, &d, 4);
    put16(f, 34, src.port);
    put16(f, 36, dst.port);
    put16(f, 38, static_cast<std::uint16_t>(8 + payload.size()));
    f += payload;
    // The IP checksum covers only the 20 header bytes, summed while the field at 24 is still zero.
    std::uint16_t const ipSum = fold(sum16(f.data() + 14, 20));
    put16(f, 24, sums == Checksums::kWrongIp ? static_cast<std::uint16_t>(ipSum ^ 0x5a5a) : ipSum);
    // Pseudo-header: the 8 address bytes at 26, protocol 17 and the UDP length; the UDP sum then
    // adds header and payload onto it.
    std::uint32_t pseudo = sum16(f.data() + 26, 8) + 17 + static_cast<std::uint32_t>(8 + payload.size());
    std::uint16_t udpSum = fold(sum16(f.data() + 34, 8 + payload.size(), pseudo));
    // A computed zero goes out as 0xffff, because a zero UDP checksum field means no checksum.
    udpSum = udpSum == 0 ? 0xffff : udpSum;
    // XOR with a nonzero mask always yields a value different from the correct one.
    put16(f, 40, sums == Checksums::kWrongUdp ? static_cast<std::uint16_t>(udpSum ^ 0x00ff) : udpSum);
    return f;
}

inline std::uint16_t get16(std::string const& f, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(f[at]) << 8 | static_cast<unsigned char>(f[at + 1]));
}

/// The UDP payload of a frame to `port`, or false if the frame is no such IPv4 UDP frame.
inline bool udpPayload(std::string const& f, std::uint16_t port, std::string& payload) {
    // Reads at the fixed offsets udpFrame writes, so the frame must be at least the 42 header
    // bytes with type 0x0800, protocol 17 and the given destination port.
    if (f.size() < 42 || get16(f, 12) != 0x0800 || f[23] != 17 || get16(f, 36) != port) {
        return false;
    }
    // The payload length is the UDP length minus its 8 header bytes; substr stops at the end of
    // the frame.
    payload = f.substr(42, get16(f, 38) - 8u);
    return true;
}

} // namespace korvu::test::nmport
