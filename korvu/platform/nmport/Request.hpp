// The request an engine hands to nm_open and to NIOCREGIF, and the request codes and flags of the port
// layer. Plain data: any thread may build one; a request is used by the thread that passes it.
#pragma once

#include <cstdint>

namespace korvu::platform::nmport {

/// API version a NIOCREGIF query must carry in nr_version.
inline constexpr std::uint32_t NETMAP_API = 14;

/// Request codes of ioctl(nm_desc*, ...). Only meaningful to this layer; no kernel sees them.
inline constexpr unsigned long NIOCREGIF = 0x6e01;
inline constexpr unsigned long NIOCTXSYNC = 0x6e02;
inline constexpr unsigned long NIOCRXSYNC = 0x6e03;

/// nr_cmd of a NIOCREGIF query: the answer (nr_arg1) is the port's virtio-net header length.
inline constexpr std::uint16_t NETMAP_VNET_HDR_GET = 12;

/// nr_flags of the open request: the caller copes with a virtio-net header in front of every frame.
inline constexpr std::uint32_t NR_ACCEPT_VNET_HDR = 0x8000;

/// nm_open flag: poll does not run a TX sync first.
inline constexpr std::uint64_t NETMAP_NO_TX_POLL = 0x1000;

/// Longest port name nr_name holds, terminator included.
inline constexpr unsigned kNameSize = 64;

struct nmreq {
    char nr_name[kNameSize];   // the port: the interface for "netmap:" names, the whole name for "vale"
    std::uint32_t nr_version;  // NETMAP_API in a NIOCREGIF query
    std::uint32_t nr_tx_slots; // slots per TX ring of a software port created by the open; 0: default
    std::uint32_t nr_rx_slots; // the same for RX rings
    std::uint16_t nr_tx_rings; // TX rings of a software port created by the open; 0: default
    std::uint16_t nr_rx_rings; // the same for RX rings
    std::uint32_t nr_flags;    // NR_ACCEPT_VNET_HDR or 0
    std::uint16_t nr_cmd;      // NETMAP_VNET_HDR_GET in a query
    std::uint16_t nr_arg1;     // the query's answer
};

} // namespace korvu::platform::nmport
