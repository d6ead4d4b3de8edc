// pattern::LockFreeBufferT<N>: the broadcast ring every message of a process goes through. Any number of
// threads write (put, or claim then commit); each of the N reader slots is read by one thread, which peeks
// a run of committed slots, uses the values in place and releases them with wasteAfterPeek. Writers wait,
// with the back-off, only when the slowest live reader is a whole ring behind; retired slots never hold
// writers back. The algorithms and their memory ordering are in MemRingBuffer.
#pragma once

#include <cstdint>
#include <vector>

#include "korvu/os/Allocators.hpp"
#include "korvu/pattern/LockFreeBufferMisc.hpp"
#include "korvu/pattern/MemRingBuffer.hpp"

namespace korvu::pattern {

template <std::uint16_t N>
class LockFreeBufferT {
    using Header = MemRingBuffer<N>;

public:
    using iterator = lf_misc::iterator<unsigned long>;
    static constexpr std::uint16_t max_parallel_consumer = N;

    /// A ring of 2^bufferSizePower2 slots holding at least valueSize bytes each; every reader slot starts live
    /// at 0. Throws std::out_of_range when the chunk would exceed 2^32 bytes, std::bad_alloc.
    LockFreeBufferT(std::uint64_t valueSize, std::uint32_t bufferSizePower2,
                    os::DefaultAllocator& allocator = os::DefaultAllocator::instance())
        : allocator_(allocator) {
        std::uint32_t const shift = lf_misc::slotShiftFor(valueSize);
        lf_misc::checkShape(shift, bufferSizePower2);
        Header* h = allocator.make<Header>(shift, bufferSizePower2, allocator);
        offset_ =
            static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(h) - reinterpret_cast<std::uintptr_t>(this));
        owned_ = true;
    }
    ~LockFreeBufferT() {
        if (owned_) {
            allocator_.destroy(header());
        }
    }
    LockFreeBufferT(LockFreeBufferT const&) = delete;
    LockFreeBufferT& operator=(LockFreeBufferT const&) = delete;

    /// The bytes a ring of that shape needs.
    static std::uint64_t requiredBytes(std::uint64_t valueSize, std::uint32_t bufferSizePower2) {
        std::uint32_t const shift = lf_misc::slotShiftFor(valueSize);
        lf_misc::checkShape(shift, bufferSizePower2);
        return ((std::uint64_t(1) << shift) << bufferSizePower2) + 712;
    }

    std::uint64_t capacity() const noexcept { return header()->capacity(); }
    std::uint64_t valueSize() const noexcept { return header()->valueSize(); }

    /// Copies len bytes (0: valueSize) into the next slot and publishes it; waits while the ring is full.
    /// Throws std::out_of_range when len exceeds the value size.
    void put(void const* src, std::uint64_t len = 0) { header()->put(src, len); }
    /// Claims one slot; write at *it, then commit(it).
    iterator claim() noexcept { return header()->claim(); }
    void commit(iterator it) noexcept { header()->commit(it); }
    /// Claims n consecutive slots; write them, then commitBatch. Throws std::out_of_range when n exceeds
    /// the capacity.
    iterator claimBatch(std::uint64_t n) { return header()->claimBatch(n); }
    /// claimBatch that never waits for a reader: false, claiming nothing, when the ring has no room for n now.
    /// A reader of this ring that writes into it (an engine on a pool thread) claims so.
    [[nodiscard]] bool tryClaimBatch(std::uint64_t n, iterator& first) { return header()->tryClaimBatch(n, first); }
    void commitBatch(iterator first, std::uint64_t n) noexcept { header()->commitBatch(first, n); }
    bool isFull() const noexcept { return header()->isFull(); }

    /// The committed run at reader i's position, at most maxCount long; throws DeadConsumer when retired.
    std::uint64_t peek(std::uint16_t i, iterator& begin, iterator& end,
                       std::uint64_t maxCount = ~std::uint64_t(0)) const {
        return header()->peek(i, begin, end, maxCount);
    }
    /// Reader i is done with n slots.
    void wasteAfterPeek(std::uint16_t i, std::uint64_t n) noexcept { header()->wasteAfterPeek(i, n); }
    std::uint64_t pendingCount(std::uint16_t i) const noexcept { return header()->pendingCount(i); }
    std::uint64_t readSeq(std::uint16_t i) const noexcept { return header()->readSeq(i); }
    std::uint64_t nextToClaim() const noexcept { return header()->nextToClaim(); }

    void retireReader(std::uint16_t i) noexcept { header()->retireReader(i); }
    void reset(std::uint16_t i) noexcept { header()->reset(i); }
    void advanceReaderTo(std::uint16_t i, std::uint64_t seq) noexcept { header()->advanceReaderTo(i, seq); }
    /// The retired reader slots, ascending.
    std::vector<std::uint16_t> freeReaderSlots() const { return header()->freeReaderSlots(); }

private:
    Header* header() const noexcept {
        return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(this) + static_cast<std::uintptr_t>(offset_));
    }

    std::int64_t offset_ = 0;
    bool owned_ = false;
    os::DefaultAllocator& allocator_;
};

} // namespace korvu::pattern
