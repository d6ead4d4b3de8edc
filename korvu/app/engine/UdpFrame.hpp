// engine::UdpFrame: the Ethernet II / IPv4 / UDP frame the netmap transports write into port slots, as a
// 54-byte template (12 bytes of virtio-net room, then the 42 header bytes) built once per send engine, its
// per-frame finalisation (lengths, optional checksums), and the checked view of a received slot. The template
// is read-only once built; finalize and check work on caller-owned bytes, on the thread that owns them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvu/comm/inet/MacAddress.hpp"

namespace korvu::app::engine {

/// Byte positions of the frame, from the first byte of the Ethernet header (slot offset v).
struct UdpFrameLayout {
    static constexpr std::size_t kEthDst = 0;
    static constexpr std::size_t kEthSrc = 6;
    static constexpr std::size_t kEthertype = 12;
    static constexpr std::size_t kIpVersionIhl = 14;
    static constexpr std::size_t kIpTos = 15;
    static constexpr std::size_t kIpTotalLength = 16;
    static constexpr std::size_t kIpId = 18;
    static constexpr std::size_t kIpFlags = 20;
    static constexpr std::size_t kIpTtl = 22;
    static constexpr std::size_t kIpProtocol = 23;
    static constexpr std::size_t kIpChecksum = 24;
    static constexpr std::size_t kIpSrc = 26;
    static constexpr std::size_t kIpDst = 30;
    static constexpr std::size_t kUdpSrcPort = 34;
    static constexpr std::size_t kUdpDstPort = 36;
    static constexpr std::size_t kUdpLength = 38;
    static constexpr std::size_t kUdpChecksum = 40;
    static constexpr std::size_t kPayload = 42; // the records

    static constexpr std::size_t kIpHeaderSize = kUdpSrcPort - kIpVersionIhl;
    static constexpr std::size_t kUdpHeaderSize = kPayload - kUdpSrcPort;
    static constexpr std::size_t kHeadersSize = kPayload;
    static constexpr std::size_t kMaxVnetHdrLen = 12; // the template's room in front of the headers
    static constexpr std::size_t kTemplateSize = kMaxVnetHdrLen + kHeadersSize;

    static constexpr std::uint16_t kEthertypeIpv4 = 0x0800;
    static constexpr std::uint8_t kVersionIhl = 0x45; // IPv4, 20-byte header, no options
    static constexpr std::uint8_t kTos = 0x10;
    static constexpr std::uint16_t kDontFragment = 0x4000; // DF set, fragment offset 0
    static constexpr std::uint16_t kFragmentBits = 0x3fff; // more fragments, fragment offset
    static constexpr std::uint8_t kProtocolUdp = 17;

    static_assert(kIpHeaderSize == 20 && kUdpHeaderSize == 8 && kTemplateSize == 54, "Ethernet, IPv4, UDP");
};

namespace udpframe_detail {

inline void put16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xff);
}

inline std::uint16_t get16(std::uint8_t const* p) noexcept {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

/// Adds the big-endian 16-bit words of [p, p + n) to acc; an odd last byte is the high byte of a word.
inline std::uint64_t sumWords(std::uint8_t const* p, std::size_t n, std::uint64_t acc) noexcept {
    for (; n >= 2; p += 2, n -= 2) {
        acc += get16(p);
    }
    if (n != 0) {
        acc += static_cast<std::uint64_t>(p[0]) << 8;
    }
    return acc;
}

/// The one's-complement sum's 16 bits, every carry added back in.
inline std::uint16_t fold(std::uint64_t acc) noexcept {
    while (acc >> 16 != 0) {
        acc = (acc & 0xffff) + (acc >> 16);
    }
    return static_cast<std::uint16_t>(acc);
}

} // namespace udpframe_detail

/// Why a received slot was not read as records.
enum class FrameCheck : std::uint8_t {
    kAccepted,
    kRunt,      // shorter than v + 42
    kNotIpv4,   // ethertype other than 0x0800
    kIpOptions, // version/IHL byte other than 0x45
    kNotUdp,    // protocol other than 17
    kFragment,  // a piece of a fragmented datagram (more fragments, or an offset)
    kFlags,     // flags other than don't-fragment alone: DF clear, or the reserved bit set
    kBadLength, // IPv4 total length below 28 or past the slot's data
};

/// The UDP payload of an accepted frame, inside the slot; link padding behind the IPv4 total length is left out.
struct ReceivedFrame {
    std::uint8_t const* payload = nullptr;
    std::size_t payloadLength = 0;
    std::uint32_t srcIp = 0; // network byte order
};

class UdpFrame {
public:
    using L = UdpFrameLayout;

    /// The template from parsed values; addresses in network byte order, ports in host order.
    UdpFrame(std::uint8_t ttl, std::uint32_t srcIp, std::uint32_t dstIp, comm::inet::MacAddress const& srcMac,
             comm::inet::MacAddress const& dstMac, std::uint16_t srcPort, std::uint16_t dstPort) noexcept {
        std::uint8_t* const f = bytes_.data() + L::kMaxVnetHdrLen;
        std::memcpy(f + L::kEthDst, dstMac.data(), dstMac.size());
        std::memcpy(f + L::kEthSrc, srcMac.data(), srcMac.size());
        udpframe_detail::put16(f + L::kEthertype, L::kEthertypeIpv4);
        f[L::kIpVersionIhl] = L::kVersionIhl;
        f[L::kIpTos] = L::kTos;
        udpframe_detail::put16(f + L::kIpTotalLength, L::kIpHeaderSize + L::kUdpHeaderSize);
        udpframe_detail::put16(f + L::kIpFlags, L::kDontFragment);
        f[L::kIpTtl] = ttl;
        f[L::kIpProtocol] = L::kProtocolUdp;
        std::memcpy(f + L::kIpSrc, &srcIp, sizeof srcIp);
        std::memcpy(f + L::kIpDst, &dstIp, sizeof dstIp);
        udpframe_detail::put16(f + L::kUdpSrcPort, srcPort);
        udpframe_detail::put16(f + L::kUdpDstPort, dstPort);
        udpframe_detail::put16(f + L::kUdpLength, L::kUdpHeaderSize);
    }

    /// The 54 template bytes.
    std::array<std::uint8_t, L::kTemplateSize> const& bytes() const noexcept { return bytes_; }

    /// Writes v zero bytes and the headers at the start of a slot buffer; returns v + 42. v <= 12.
    std::size_t copyTo(void* slot, std::size_t vnetHdrLen) const noexcept {
        std::size_t const n = vnetHdrLen + L::kHeadersSize;
        std::memcpy(slot, bytes_.data() + L::kTemplateSize - n, n);
        return n;
    }

    /// Sets both lengths of a frame copied from the template (frame = its Ethernet header) whose n payload
    /// bytes lie behind the headers, and both checksums when asked; else both stay 0. n <= 0xFFFF - 28.
    static void finalize(void* frame, std::size_t n, bool doChecksum) noexcept {
        using udpframe_detail::put16;
        auto* const f = static_cast<std::uint8_t*>(frame);
        auto const udpLength = static_cast<std::uint16_t>(L::kUdpHeaderSize + n);
        put16(f + L::kIpTotalLength, static_cast<std::uint16_t>(L::kIpHeaderSize + udpLength));
        put16(f + L::kUdpLength, udpLength);
        put16(f + L::kIpChecksum, 0);
        put16(f + L::kUdpChecksum, 0);
        if (!doChecksum) {
            return;
        }
        std::uint16_t const ipSum =
            udpframe_detail::fold(udpframe_detail::sumWords(f + L::kIpVersionIhl, L::kIpHeaderSize, 0));
        put16(f + L::kIpChecksum, static_cast<std::uint16_t>(~ipSum));
        // Pseudo-header: both addresses, the protocol, the UDP length; then the UDP header and the payload.
        std::uint64_t acc = udpframe_detail::sumWords(f + L::kIpSrc, 8, L::kProtocolUdp + udpLength);
        acc = udpframe_detail::sumWords(f + L::kUdpSrcPort, L::kUdpHeaderSize + n, acc);
        auto const udpSum = static_cast<std::uint16_t>(~udpframe_detail::fold(acc));
        put16(f + L::kUdpChecksum, udpSum == 0 ? 0xffff : udpSum); // 0 would mean "no checksum"
    }

    /// Checks a received slot (its buffer and len, the port's v) and finds its payload. Reads nothing past
    /// len; the checksums are not looked at.
    static FrameCheck check(void const* slot, std::size_t len, std::size_t vnetHdrLen, ReceivedFrame& out) noexcept {
        if (len < vnetHdrLen + L::kHeadersSize) {
            return FrameCheck::kRunt;
        }
        auto const* const f = static_cast<std::uint8_t const*>(slot) + vnetHdrLen;
        if (udpframe_detail::get16(f + L::kEthertype) != L::kEthertypeIpv4) {
            return FrameCheck::kNotIpv4;
        }
        if (f[L::kIpVersionIhl] != L::kVersionIhl) {
            return FrameCheck::kIpOptions;
        }
        if (f[L::kIpProtocol] != L::kProtocolUdp) {
            return FrameCheck::kNotUdp;
        }
        // Every sender of these frames sets don't-fragment and nothing else: any other flags are no frame of ours.
        std::uint16_t const flags = udpframe_detail::get16(f + L::kIpFlags);
        if ((flags & L::kFragmentBits) != 0) {
            return FrameCheck::kFragment;
        }
        if (flags != L::kDontFragment) {
            return FrameCheck::kFlags;
        }
        std::size_t const total = udpframe_detail::get16(f + L::kIpTotalLength);
        if (total < L::kIpHeaderSize + L::kUdpHeaderSize || L::kIpVersionIhl + total > len - vnetHdrLen) {
            return FrameCheck::kBadLength;
        }
        out.payload = f + L::kPayload;
        out.payloadLength = total - L::kIpHeaderSize - L::kUdpHeaderSize;
        std::memcpy(&out.srcIp, f + L::kIpSrc, sizeof out.srcIp);
        return FrameCheck::kAccepted;
    }

private:
    std::array<std::uint8_t, L::kTemplateSize> bytes_{};
};

} // namespace korvu::app::engine
