// pattern::MonoLockFreeBuffer: a queue of fixed-size slots in which each value is taken exactly once.
// Any number of threads put; any number of consumers peek, racing only on the shared read sequence, and
// hand the slots back with wasteAfterPeek once the values are used. Engines' output and command queues and
// the pool's consumer queues are of this kind.
//
// Memory ordering: slots are published by a release store of their sequence and read after an acquire load
// of it. A consumer frees a slot by storing the never-written mark with release; a writer acquires that mark
// before reusing the slot, so the consumer's reads of the value happen before the overwrite. The read
// sequence moves by an acq_rel compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/os/Allocators.hpp"
#include "korvu/os/CacheLine.hpp"
#include "korvu/pattern/BackOff.hpp"
#include "korvu/pattern/LockFreeBufferMisc.hpp"

namespace korvu::pattern {

namespace mono_detail {

struct Header {
    Header(std::uint32_t shift, std::uint32_t power, os::DefaultAllocator& allocator)
        : capacity(std::uint64_t(1) << power), valueSize((std::uint64_t(1) << shift) - 8), mask(capacity - 1),
          chunk(allocator, shift, power) {}

    std::uint64_t const capacity;
    std::uint64_t const valueSize;
    std::uint64_t const mask;
    lf_misc::chunk_base_ptr<unsigned long> chunk;
    alignas(os::kCacheLineSize) std::atomic<std::uint64_t> toBeClaimed{0};
    alignas(os::kCacheLineSize) std::atomic<std::uint64_t> readSeq{0};
};

// Each counter is aligned to a line of its own, so writers' claims and consumers' takes never share one.
static_assert(alignof(Header) == os::kCacheLineSize && sizeof(Header) % os::kCacheLineSize == 0,
              "writers' and consumers' counters must not share a cache line with each other or a neighbour");

} // namespace mono_detail

class MonoLockFreeBuffer {
    using Header = mono_detail::Header;

public:
    using iterator = lf_misc::iterator<unsigned long>;

    /// 2^bufferSizePower2 free slots of at least valueSize bytes. Throws std::out_of_range when the chunk would
    /// exceed 2^32 bytes, std::bad_alloc.
    MonoLockFreeBuffer(std::uint64_t valueSize, std::uint32_t bufferSizePower2,
                       os::DefaultAllocator& allocator = os::DefaultAllocator::instance())
        : allocator_(allocator) {
        std::uint32_t const shift = lf_misc::slotShiftFor(valueSize);
        lf_misc::checkShape(shift, bufferSizePower2);
        Header* h = allocator.make<Header>(shift, bufferSizePower2, allocator);
        offset_ =
            static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(h) - reinterpret_cast<std::uintptr_t>(this));
    }
    ~MonoLockFreeBuffer() { allocator_.destroy(header()); }
    MonoLockFreeBuffer(MonoLockFreeBuffer const&) = delete;
    MonoLockFreeBuffer& operator=(MonoLockFreeBuffer const&) = delete;

    std::uint64_t capacity() const noexcept { return header()->capacity; }
    std::uint64_t valueSize() const noexcept { return header()->valueSize; }

    /// Copies len bytes (0: valueSize) into the next slot and publishes it; waits for a free slot. Throws
    /// std::out_of_range when len exceeds the value size.
    void put(void const* src, std::uint64_t len = 0) {
        if (len > header()->valueSize) {
            KORVU_THROW(std::out_of_range, "put of " << len << " bytes into slots of " << header()->valueSize);
        }
        iterator const it = claim();
        std::memcpy(*it, src, len ? len : header()->valueSize);
        commit(it);
    }

    iterator claim() noexcept {
        Header* h = header();
        std::uint64_t const s = h->toBeClaimed.fetch_add(1, std::memory_order_acq_rel); // pairs with other claims
        BackOff backOff(1);
        while (!slotWritable(h, s)) {
            backOff.pause();
        }
        return iterator(&h->chunk, s);
    }

    void commit(iterator it) noexcept {
        header()->chunk.slotSeq(it.seq()).store(it.seq(), std::memory_order_release); // pairs with peek()
    }

    /// Claims n consecutive slots. Throws std::out_of_range when n exceeds the capacity.
    iterator claimBatch(std::uint64_t n) {
        Header* h = header();
        checkBatch(h, n);
        std::uint64_t const s = h->toBeClaimed.fetch_add(n, std::memory_order_acq_rel); // pairs with other claims
        BackOff room;
        while (s + n > h->capacity + h->readSeq.load(std::memory_order_acquire)) { // pairs with peek()'s CAS
            room.pause();
        }
        for (std::uint64_t t = s; t != s + n; ++t) {
            BackOff freed(1);
            while (h->chunk.slotSeq(t).load(std::memory_order_acquire) != lf_misc::kNeverWritten) { // wasteAfterPeek
                freed.pause();
            }
        }
        return iterator(&h->chunk, s);
    }

    /// claimBatch that never waits: false, claiming nothing, unless the n slots are free now.
    [[nodiscard]] bool tryClaimBatch(std::uint64_t n, iterator& first) {
        Header* h = header();
        checkBatch(h, n);
        std::uint64_t s = h->toBeClaimed.load(std::memory_order_acquire); // pairs with other claims
        do {
            // Room past the read sequence also means the previous lap's writers are done: a consumer never
            // takes a slot before it is committed. Free slots in [s, s + n) stay free until this claim.
            if (s + n > h->capacity + h->readSeq.load(std::memory_order_acquire)) { // pairs with peek()'s CAS
                return false;
            }
            for (std::uint64_t t = s; t != s + n; ++t) {
                if (h->chunk.slotSeq(t).load(std::memory_order_acquire) != lf_misc::kNeverWritten) { // wasteAfterPeek
                    return false;
                }
            }
        } while (!h->toBeClaimed.compare_exchange_weak(s, s + n, std::memory_order_acq_rel, // pairs with claims
                                                       std::memory_order_acquire));     // s reloaded
        first = iterator(&h->chunk, s);
        return true;
    }

    void commitBatch(iterator first, std::uint64_t n) noexcept {
        Header* h = header();
        for (std::uint64_t s = first.seq(); s != first.seq() + n; ++s) {
            h->chunk.slotSeq(s).store(s, std::memory_order_release); // pairs with peek()
        }
    }

    /// Takes up to maxCount committed values for the caller alone; returns how many.
    std::uint64_t peek(iterator& begin, iterator& end, std::uint64_t maxCount = ~std::uint64_t(0)) noexcept {
        Header* h = header();
        std::uint64_t r = h->readSeq.load(std::memory_order_acquire); // pairs with other consumers' CAS
        std::uint64_t t;
        do {
            t = r;
            while (t - r < maxCount &&
                   h->chunk.slotSeq(t).load(std::memory_order_acquire) == t) { // pairs with commit()
                ++t;
            }
            if (t == r) {
                break;
            }
        } while (!h->readSeq.compare_exchange_weak(r, t, std::memory_order_acq_rel, // pairs with other consumers
                                                   std::memory_order_acquire));     // r reloaded, count again
        begin = iterator(&h->chunk, r);
        end = iterator(&h->chunk, t);
        return t - r;
    }

    /// Hands count slots from begin back to writers; incRead also moves the read sequence past them (for a
    /// consumer that took them without the compare-and-swap).
    void wasteAfterPeek(iterator begin, std::uint64_t count, bool incRead = false) noexcept {
        Header* h = header();
        for (std::uint64_t s = begin.seq(); s != begin.seq() + count; ++s) {
            h->chunk.slotSeq(s).store(lf_misc::kNeverWritten, std::memory_order_release); // pairs with claim()
        }
        if (incRead) {
            h->readSeq.store(begin.seq() + count, std::memory_order_seq_cst); // full fence, as the free marks
        }
    }

    /// Discards everything not yet taken; no writer may be mid-put.
    void reset() noexcept {
        Header* h = header();
        for (std::uint64_t i = 0; i < h->capacity; ++i) {
            h->chunk.slotSeq(i).store(lf_misc::kNeverWritten, std::memory_order_release); // pairs with claim()
        }
        h->readSeq.store(h->toBeClaimed.load(std::memory_order_acquire), // pairs with claims
                         std::memory_order_seq_cst);                     // full fence
    }

    bool isFull() const noexcept {
        Header const* h = header();
        return h->toBeClaimed.load(std::memory_order_acquire) >=         // pairs with claims
               h->capacity + h->readSeq.load(std::memory_order_acquire); // pairs with peek()
    }

    std::uint64_t readSeq() const noexcept { return header()->readSeq.load(std::memory_order_acquire); }
    std::uint64_t nextToClaim() const noexcept { return header()->toBeClaimed.load(std::memory_order_acquire); }
    /// Whether sequence seq is committed and not yet handed back (for consumers that read without peek()).
    bool isCommitted(std::uint64_t seq) const noexcept {
        return header()->chunk.slotSeq(seq).load(std::memory_order_acquire) == seq; // pairs with commit()
    }
    iterator at(std::uint64_t seq) const noexcept { return iterator(&header()->chunk, seq); }
    /// Moves the read sequence from expected to desired; false (and expected reloaded) when another consumer won.
    bool casReadSeq(std::uint64_t& expected, std::uint64_t desired) noexcept {
        return header()->readSeq.compare_exchange_strong(expected, desired, std::memory_order_acq_rel, // consumers
                                                         std::memory_order_acquire);
    }

private:
    static void checkBatch(Header const* h, std::uint64_t n) {
        if (n > h->capacity) {
            KORVU_THROW(std::out_of_range, "batch of " << n << " slots exceeds capacity " << h->capacity);
        }
    }

    static bool slotWritable(Header* h, std::uint64_t s) noexcept {
        return s < h->capacity + h->readSeq.load(std::memory_order_acquire) &&                // pairs with peek()'s CAS
               h->chunk.slotSeq(s).load(std::memory_order_acquire) == lf_misc::kNeverWritten; // wasteAfterPeek
    }

    Header* header() const noexcept {
        return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(this) + static_cast<std::uintptr_t>(offset_));
    }

    std::int64_t offset_ = 0;
    os::DefaultAllocator& allocator_;
};

} // namespace korvu::pattern
