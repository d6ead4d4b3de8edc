// Pieces the broadcast ring and the single-reader queue share: the slot chunk holder, the iterator over
// slots, the dead-reader exception and the sizing rules. A chunk is 2^power slots of 2^shift bytes; a
// slot is an atomic u64 sequence word followed by the value.
//
// Memory ordering: a slot's sequence word is its publication word. Writers store it with release after
// writing the value; readers load it with acquire before reading the value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/os/Allocators.hpp"

namespace korvu::pattern::lf_misc {

/// Thrown by a peek on a retired reader slot; the text starts with the slot index.
class DeadConsumer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Thrown for a ring whose chunk would exceed 2^32 bytes. The text names no key: whoever sized the ring from a
/// configuration catches this to say which key asked for it.
class NoSpace : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

inline constexpr std::uint64_t kNeverWritten = ~std::uint64_t(0);

/// The smallest shift k >= 1 with 2^k >= valueSize + 8 (the slot holds the sequence word and the value).
/// Sizes beyond 2^62 get 64, which checkShape() refuses.
constexpr std::uint32_t slotShiftFor(std::uint64_t valueSize) noexcept {
    if (valueSize > (std::uint64_t(1) << 62)) {
        return 64;
    }
    std::uint32_t k = 1;
    while ((std::uint64_t(1) << k) < valueSize + 8) {
        ++k;
    }
    return k;
}

/// A ring's memory, its chunk, is at most 2^kMaxChunkPower2 bytes.
inline constexpr std::uint32_t kMaxChunkPower2 = 32;

/// The most slots a ring can have whose values are at least `valueSize` bytes, as checkShape() lets through.
constexpr std::uint64_t maxSlotsFor(std::uint64_t valueSize) noexcept {
    std::uint32_t const shift = slotShiftFor(valueSize);
    return shift > kMaxChunkPower2 ? 0 : std::uint64_t(1) << (kMaxChunkPower2 - shift);
}

/// Refuses shapes whose chunk would exceed 2^kMaxChunkPower2 bytes, before anything is allocated or shifted.
inline void checkShape(std::uint32_t shift, std::uint32_t power) {
    if (std::uint64_t(shift) + power > kMaxChunkPower2) {
        KORVU_THROW(NoSpace, "failed to allocated space");
    }
}

/// A ring's identity, unique for the life of the process (addresses are reused, identities are not).
inline std::uint64_t newRingId() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed); // only uniqueness matters
}

/// What a writer thread last saw of a ring's readers: the slowest live reader, under a reset generation, and
/// how far readers had jumped (slots below `skipped` may have been passed without being read).
struct WriterView {
    std::uint64_t ring = 0;
    std::uint64_t generation = 0;
    std::uint64_t slowest = 0;
    std::uint64_t skipped = 0;
};

inline WriterView& writerView() noexcept {
    static thread_local WriterView view;
    return view;
}

/// Holds the slot chunk through a self-relative offset, with the index arithmetic.
template <typename Seq>
class chunk_base_ptr {
public:
    chunk_base_ptr(os::DefaultAllocator& allocator, std::uint32_t shift, std::uint32_t power)
        : mask_(checkedMask(shift, power)), shift_(shift) {
        std::uint64_t const bytes = (mask_ + 1) << shift;
        void* chunk = allocator.allocate(bytes);
        offset_ =
            static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(chunk) - reinterpret_cast<std::uintptr_t>(this));
        release_ = [&allocator, chunk] { allocator.unallocate(chunk); };
        for (std::uint64_t i = 0; i <= mask_; ++i) {
            new (base() + (i << shift_)) std::atomic<Seq>(kNeverWritten);
        }
    }
    ~chunk_base_ptr() { release_(); }
    chunk_base_ptr(chunk_base_ptr const&) = delete;
    chunk_base_ptr& operator=(chunk_base_ptr const&) = delete;

    char* base() const noexcept {
        return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(this) + static_cast<std::uintptr_t>(offset_));
    }
    /// The sequence word of the slot that sequence `seq` maps to.
    std::atomic<Seq>& slotSeq(std::uint64_t seq) const noexcept {
        return *reinterpret_cast<std::atomic<Seq>*>(base() + ((seq & mask_) << shift_));
    }
    /// The value bytes of the slot that sequence `seq` maps to.
    void* value(std::uint64_t seq) const noexcept { return base() + ((seq & mask_) << shift_) + sizeof(Seq); }
    std::uint64_t mask() const noexcept { return mask_; }
    std::uint32_t shift() const noexcept { return shift_; }

private:
    static std::uint64_t checkedMask(std::uint32_t shift, std::uint32_t power) {
        checkShape(shift, power);
        return (std::uint64_t(1) << power) - 1;
    }

    std::int64_t offset_ = 0;
    std::uint64_t mask_;
    std::uint32_t shift_;
    std::function<void()> release_;
};

static_assert(sizeof(std::atomic<unsigned long>) == 8 && std::atomic<unsigned long>::is_always_lock_free);

/// A position in a ring: the chunk and a sequence. The value address is that of the sequence's slot.
template <typename Seq>
class iterator {
public:
    using difference_type = std::int64_t;
    using value_type = void*;

    iterator() noexcept = default;
    iterator(chunk_base_ptr<Seq> const* chunk, std::uint64_t seq) noexcept : chunk_(chunk), seq_(seq) {}

    void* operator*() const noexcept { return chunk_->value(seq_); }
    std::uint64_t seq() const noexcept { return seq_; }

    iterator& operator++() noexcept {
        ++seq_;
        return *this;
    }
    iterator operator++(int) noexcept {
        iterator old = *this;
        ++seq_;
        return old;
    }
    iterator& operator+=(std::uint64_t n) noexcept {
        seq_ += n;
        return *this;
    }
    iterator operator+(std::uint64_t n) const noexcept { return iterator(chunk_, seq_ + n); }
    difference_type operator-(iterator const& o) const noexcept { return static_cast<difference_type>(seq_ - o.seq_); }
    bool operator==(iterator const& o) const noexcept { return seq_ == o.seq_; }
    bool operator!=(iterator const& o) const noexcept { return seq_ != o.seq_; }

private:
    chunk_base_ptr<Seq> const* chunk_ = nullptr;
    std::uint64_t seq_ = 0;
};

} // namespace korvu::pattern::lf_misc
