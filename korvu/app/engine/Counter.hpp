// engine::Counter: a statistic that one thread (an engine's) writes and any thread reads, such as datagrams
// read, dropped or cut. Reads may lag the writer; nothing is ordered by them.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvu::app::engine {

class Counter {
public:
    std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); } // a statistic, no ordering
    void bump(std::uint64_t by = 1) noexcept {
        value_.store(value_.load(std::memory_order_relaxed) + by, std::memory_order_relaxed); // one writer: no RMW
    }

private:
    std::atomic<std::uint64_t> value_{0};
};

} // namespace korvu::app::engine
