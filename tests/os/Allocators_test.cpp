/*
 * Checks DefaultAllocator's single instance. Blocks of 0 to 4096 bytes start on 64-byte boundaries
 * and return through unallocate, and a request for half the address space throws std::bad_alloc.
 * make releases its block when the constructor throws, and destroy takes back what make built.
 */
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "korvu/os/Allocators.hpp"

using korvu::os::DefaultAllocator;

TEST(DefaultAllocator, blocksAreCacheLineAligned) {
    auto& a = DefaultAllocator::instance();
    EXPECT_EQ(&a, &DefaultAllocator::instance());
    for (std::size_t bytes : {1u, 7u, 64u, 65u, 4096u, 0u}) {
        void* p = a.allocate(bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u) << bytes;
        a.unallocate(p);
    }
}

TEST(DefaultAllocator, hugeRequestThrowsBadAlloc) {
    // Half of SIZE_MAX is far beyond any memory, so the failure path is reached whatever is free.
    EXPECT_THROW(DefaultAllocator::instance().allocate(~std::size_t(0) / 2), std::bad_alloc);
}

TEST(DefaultAllocator, makeFreesTheBlockWhenTheConstructorThrows) {
    struct Throws {
        Throws() { throw std::runtime_error("no"); }
    };
    EXPECT_THROW(DefaultAllocator::instance().make<Throws>(), std::runtime_error); // ASan reports a leak otherwise
    struct Plain {
        int v;
    };
    auto* p = DefaultAllocator::instance().make<Plain>(Plain{5});
    EXPECT_EQ(p->v, 5);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    DefaultAllocator::instance().destroy(p);
}
