// A bounded queue of whole frames into one RX ring: any thread pushes (a switch port that floods, a test
// that injects), the descriptor's own thread peeks and releases in its RX sync. A push into a full
// queue fails at once; the pusher counts the drop.
//
// Cells live in an anonymous mapping, committed as they are first used: a cell's sequence word holds its
// sequence minus the cell's index, so the zeroed page reads as "free for the first lap".
//
// Memory ordering: a cell's sequence word carries its frame. The release store that commits a pushed
// frame pairs with the acquire load in peek(); the release store in release() that hands the cell back
// pairs with the acquire load in tryPush(). The push position is claimed by a relaxed CAS: it orders
// nothing by itself, the cell's word does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

#include "korvu/os/CacheLine.hpp"

namespace korvu::platform::nmport {

class FrameInbox {
public:
    struct Frame {
        char const* data;
        std::uint32_t len;
    };

    /// capacity: a power of two; maxFrame: the longest frame in bytes. valid() is false if mapping failed.
    FrameInbox(std::uint32_t capacity, std::uint32_t maxFrame)
        : stride_((kHeader + maxFrame + os::kCacheLineSize - 1) / os::kCacheLineSize * os::kCacheLineSize),
          mask_(capacity - 1), maxFrame_(maxFrame), size_(stride_ * capacity),
          mem_(static_cast<char*>(
              ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))) {}
    ~FrameInbox() {
        if (valid()) {
            ::munmap(mem_, size_);
        }
    }
    bool valid() const { return mem_ != MAP_FAILED; }
    FrameInbox(FrameInbox const&) = delete;
    FrameInbox& operator=(FrameInbox const&) = delete;

    /// Copies the frame in; false when the queue is full or the frame too long. Any thread.
    [[nodiscard]] bool tryPush(void const* bytes, std::size_t len) {
        if (len > maxFrame_) {
            return false;
        }
        std::uint64_t pos = pushPos_.load(std::memory_order_relaxed); // relaxed: a claim, see above
        char* cell = nullptr;
        for (;;) {
            cell = at(pos);
            // acquire: pairs with the release in release(), so the cell is free before it is written
            std::uint64_t const seq = seqOf(cell).load(std::memory_order_acquire) + (pos & mask_);
            auto const diff = static_cast<std::int64_t>(seq - pos);
            if (diff < 0) {
                return false;
            }
            if (diff == 0 && pushPos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                break; // relaxed: the cell is ours, its word publishes the frame
            }
            if (diff > 0) {
                pos = pushPos_.load(std::memory_order_relaxed); // relaxed: retry the claim
            }
        }
        std::uint32_t const len32 = static_cast<std::uint32_t>(len);
        std::memcpy(cell + 8, &len32, sizeof len32);
        std::memcpy(cell + kHeader, bytes, len);
        seqOf(cell).store(pos + 1 - (pos & mask_), std::memory_order_release); // pairs with peek()'s acquire
        return true;
    }

    /// The oldest frame pushed and not released, if its push is complete. Owner thread only.
    bool peek(Frame& out) const {
        char* const cell = at(popPos_);
        std::uint64_t const seq = seqOf(cell).load(std::memory_order_acquire); // pairs with the release in tryPush()
        if (seq + (popPos_ & mask_) != popPos_ + 1) {
            return false;
        }
        std::uint32_t len = 0;
        std::memcpy(&len, cell + 8, sizeof len);
        out = Frame{cell + kHeader, len};
        return true;
    }

    /// Hands the peeked cell back to pushers. Owner thread only.
    void release() {
        std::uint64_t const next = popPos_ + mask_ + 1;
        seqOf(at(popPos_))
            .store(next - (popPos_ & mask_), std::memory_order_release); // pairs with the acquire in tryPush()
        ++popPos_;
    }

private:
    static constexpr std::size_t kHeader = 16; // sequence word, length, then the frame

    char* at(std::uint64_t pos) const { return mem_ + (pos & mask_) * stride_; }
    static std::atomic_ref<std::uint64_t> seqOf(char* cell) {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(cell));
    }

    std::uint64_t const stride_;
    std::uint64_t const mask_;
    std::uint32_t const maxFrame_;
    std::size_t const size_;
    char* const mem_;
    alignas(os::kCacheLineSize) std::atomic<std::uint64_t> pushPos_{0};
    alignas(os::kCacheLineSize) std::uint64_t popPos_ = 0;
};
static_assert(alignof(FrameInbox) == os::kCacheLineSize, "pushers' and the owner's positions on lines of their own");

} // namespace korvu::platform::nmport
