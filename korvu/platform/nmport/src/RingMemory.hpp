// The memory of one descriptor's rings: the interface, every ring with its slots, and the buffers, in
// one anonymous mapping (pages are committed when first touched). Built and freed by the thread that
// opens and closes the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

#include "korvu/platform/nmport/Ring.hpp"

namespace korvu::platform::nmport {

struct RingShape {
    std::uint32_t txRings, rxRings, txSlots, rxSlots, bufSize;
};

class RingMemory {
public:
    RingMemory() = default;
    RingMemory(RingMemory const&) = delete;
    RingMemory& operator=(RingMemory const&) = delete;
    ~RingMemory() {
        if (base_ != nullptr) {
            ::munmap(base_, size_);
        }
    }

    /// Lays out the rings: TX rings empty (tail = num_slots - 1), RX rings without frames. False with errno
    /// set when the mapping fails.
    bool build(RingShape const& s) {
        std::size_t const txRing = ringBytes(s.txSlots, s.bufSize);
        std::size_t const rxRing = ringBytes(s.rxSlots, s.bufSize);
        size_ = sizeof(netmap_if) + s.txRings * txRing + s.rxRings * rxRing;
        void* const p =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            return false;
        }
        base_ = static_cast<char*>(p);
        auto* const nifp = this->nifp();
        nifp->ni_tx_rings = s.txRings;
        nifp->ni_rx_rings = s.rxRings;
        std::size_t at = sizeof(netmap_if);
        for (std::uint32_t i = 0; i < s.txRings + s.rxRings; ++i) {
            bool const tx = i < s.txRings;
            nifp->ring_ofs[i] = static_cast<std::ptrdiff_t>(at);
            initRing(reinterpret_cast<netmap_ring*>(base_ + at), tx ? s.txSlots : s.rxSlots, s.bufSize, tx);
            at += tx ? txRing : rxRing;
        }
        return true;
    }

    netmap_if* nifp() const { return reinterpret_cast<netmap_if*>(base_); }

private:
    static constexpr std::size_t kAlign = 64;

    static std::size_t align(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
    static std::size_t headerBytes(std::uint32_t slots) {
        return align(sizeof(netmap_ring) + std::size_t{slots} * sizeof(netmap_slot));
    }
    static std::size_t ringBytes(std::uint32_t slots, std::uint32_t bufSize) {
        return align(headerBytes(slots) + std::size_t{slots} * bufSize);
    }
    static void initRing(netmap_ring* ring, std::uint32_t slots, std::uint32_t bufSize, bool tx) {
        ring->buf_ofs = static_cast<std::ptrdiff_t>(headerBytes(slots));
        ring->num_slots = slots;
        ring->nr_buf_size = bufSize;
        ring->head = ring->cur = 0;
        ring->tail = tx ? slots - 1 : 0;
        ring->flags = 0;
        for (std::uint32_t i = 0; i < slots; ++i) {
            ring->slot[i] = netmap_slot{i, 0, 0};
        }
    }

    char* base_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace korvu::platform::nmport
