// os::DefaultAllocator: the process-wide source of the 64-byte aligned blocks that rings, queues and
// pool records live in. Thread-safe (it is the C allocator underneath); never used on a hot path.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "korvu/os/CacheLine.hpp"

namespace korvu::os {

class DefaultAllocator {
public:
    /// The process-wide instance.
    static DefaultAllocator& instance() {
        static DefaultAllocator allocator;
        return allocator;
    }

    /// A block of at least `bytes` bytes aligned to `alignment` (a power of two); throws std::bad_alloc.
    void* allocate(std::size_t bytes, std::size_t alignment = kCacheLineSize) {
        void* p = nullptr;
        if (alignment < sizeof(void*)) {
            alignment = sizeof(void*);
        }
        if (posix_memalign(&p, alignment, bytes == 0 ? 1 : bytes) != 0) {
            throw std::bad_alloc();
        }
        return p;
    }

    /// Gives back a block from allocate(); null is ignored.
    void unallocate(void* p) noexcept { std::free(p); }

    /// Builds a T in an aligned block; the block is freed when the constructor throws.
    template <typename T, typename... Args>
    T* make(Args&&... args) {
        void* p = allocate(sizeof(T), alignof(T) > kCacheLineSize ? alignof(T) : kCacheLineSize);
        try {
            return new (p) T(std::forward<Args>(args)...);
        } catch (...) {
            unallocate(p);
            throw;
        }
    }

    /// Destroys and frees an object built by make(); null is ignored.
    template <typename T>
    void destroy(T* p) noexcept {
        if (p) {
            p->~T();
            unallocate(p);
        }
    }
};

} // namespace korvu::os
