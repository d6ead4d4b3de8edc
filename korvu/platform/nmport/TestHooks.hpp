// What tests and tools see of an open port beyond the engines' calls: its counters, frame injection,
// and where the layer's NOTICE lines go. Counters may be read on any thread; inject may be called on
// any thread while the descriptor is open.
//
// Scripted faults come from the environment at open: KORVU_NMPORT_FAULTS="rxDropEvery=3,txFailAfter=100"
// (keys: rxDropEvery=k drops RX frames k, 2k, 3k, ...; rxDropPercent=p drops p % of them by a fixed
// pseudo-random sequence, seed=s picks it; txFailAfter=n fails every TXSYNC after the first n). The same
// text gives the same drops in every process. A port with scripted faults says at close, in a NOTICE
// line, what it took and lost: "counts of NAME at close: rxFrames n rxDropFault n rxDropOverflow n
// rxDropBad n rxDropKernel n". A software switch takes its virtio-net header length
// from KORVU_NMPORT_VNET_HDR_LEN (0, 10 or 12) when it is created.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvu/platform/nmport/Netmap.hpp"

namespace korvu::platform::nmport {

inline constexpr char const* kFaultsEnv = "KORVU_NMPORT_FAULTS";
inline constexpr char const* kVnetHdrLenEnv = "KORVU_NMPORT_VNET_HDR_LEN";

/// Counts of one descriptor since it was opened.
struct PortCounters {
    std::uint64_t txFrames = 0;       // frames handed to the link
    std::uint64_t txSkippedEmpty = 0; // TX slots of length 0, passed over
    std::uint64_t txSkippedBad = 0;   // TX slots whose length or buffer index is out of range
    std::uint64_t txFaults = 0;       // TXSYNC calls failed by a scripted fault
    std::uint64_t rxFrames = 0;       // frames appended to the RX rings
    std::uint64_t rxDropOverflow = 0; // frames that found their RX ring full
    std::uint64_t rxDropFault = 0;    // frames dropped by a scripted fault
    std::uint64_t rxDropBad = 0;      // frames cut short or longer than a buffer, by the link
    std::uint64_t rxDropKernel = 0;   // frames the kernel dropped before they reached the layer
};

/// The descriptor's counters now.
PortCounters counters(nm_desc const* d);

/// Queues `len` bytes (virtio-net header included) as a frame arriving on RX ring `ring` of the
/// descriptor; the next RX sync appends it like any other. False if the ring is not bound, the frame is
/// longer than a buffer, or the queue of arrivals is full.
[[nodiscard]] bool inject(nm_desc* d, std::uint32_t ring, void const* bytes, std::size_t len);

/// Where NOTICE lines go: the default writes them to standard error.
using NoticeSink = void (*)(char const* text);
void setNoticeSink(NoticeSink sink);

} // namespace korvu::platform::nmport
