// The rings of an open port as its engine sees them: slots, rings, the interface that lists them, and
// the accessors NETMAP_TXRING, NETMAP_RXRING and NETMAP_BUF. A ring belongs to the one thread that
// syncs its descriptor: that thread writes head and cur and reads tail; the layer writes tail and the
// slots it hands over, inside the sync calls only.
//
// TX: the engine fills the free slots [cur, tail) and advances head = cur; one slot always stays back,
// so cur == tail means full. RX: frames are [head, tail); the engine releases them by advancing head.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvu::platform::nmport {

struct netmap_slot {
    std::uint32_t buf_idx; // buffer of the slot, for NETMAP_BUF
    std::uint16_t len;     // bytes in the buffer, virtio-net header included
    std::uint16_t flags;   // unused, 0
};

struct netmap_ring {
    std::ptrdiff_t buf_ofs;    // from this ring to its buffer 0
    std::uint32_t num_slots;   // slots in slot[]
    std::uint32_t nr_buf_size; // bytes in each buffer
    std::uint32_t head;        // first slot the engine has not handed back
    std::uint32_t cur;         // the engine's own position; the layer does not read it
    std::uint32_t tail;        // first slot the engine may not touch
    std::uint32_t flags;       // unused, 0
    netmap_slot slot[];        // num_slots of them
};

inline constexpr std::uint32_t kMaxRings = 32; // of each direction

struct netmap_if {
    std::uint32_t ni_tx_rings;              // TX rings of the port
    std::uint32_t ni_rx_rings;              // RX rings of the port
    std::ptrdiff_t ring_ofs[2 * kMaxRings]; // from this interface to each ring: TX rings, then RX rings
};

/// TX ring i of the interface.
inline netmap_ring* NETMAP_TXRING(netmap_if* nifp, std::uint32_t i) {
    return reinterpret_cast<netmap_ring*>(reinterpret_cast<char*>(nifp) + nifp->ring_ofs[i]);
}

/// RX ring i of the interface.
inline netmap_ring* NETMAP_RXRING(netmap_if* nifp, std::uint32_t i) {
    return reinterpret_cast<netmap_ring*>(reinterpret_cast<char*>(nifp) + nifp->ring_ofs[nifp->ni_tx_rings + i]);
}

/// The buffer of slot buffer index idx in the ring.
inline char* NETMAP_BUF(netmap_ring* ring, std::uint32_t idx) {
    return reinterpret_cast<char*>(ring) + ring->buf_ofs + static_cast<std::ptrdiff_t>(idx) * ring->nr_buf_size;
}

/// Slots from `from` forward to `to` in a ring of n slots.
inline constexpr std::uint32_t ringDistance(std::uint32_t from, std::uint32_t to, std::uint32_t n) {
    return to >= from ? to - from : to + n - from;
}

/// The slot after i in a ring of n slots.
inline constexpr std::uint32_t ringNext(std::uint32_t i, std::uint32_t n) {
    return i + 1 == n ? 0 : i + 1;
}

} // namespace korvu::platform::nmport
