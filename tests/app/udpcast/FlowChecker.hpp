// The traffic of the udpcast flow tests: payloads that carry a writer id and sequence with a derived filler,
// and the Context client that checks what arrives (intact, each writer's in order, none twice). The checker
// runs on its Context thread; its counts may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvu/app/Client.hpp"

namespace korvu::test::udpcast {

/// Payload: writer id, sequence, then filler derived from both, so that corruption shows.
struct Body {
    std::uint32_t writer;
    std::uint32_t seq;
    std::uint8_t fill[24];
};

inline Body makeBody(std::uint32_t w, std::uint32_t s) {
    Body b{w, s, {}};
    for (std::size_t i = 0; i < sizeof b.fill; ++i) {
        b.fill[i] = static_cast<std::uint8_t>(w * 31 + s * 7 + i);
    }
    return b;
}

/// Checks every message it gets: intact, each writer's in order, none twice.
class Checker : public korvu::app::Client<Checker, korvu::app::JustBytes> {
public:
    explicit Checker(std::uint32_t writers) : next_(writers, 0) {}

    void handleJustBytes(std::uint16_t tag, std::uint8_t const* bytes) {
        std::uint16_t length;
        std::memcpy(&length, bytes - 8, 2); // the wire length stays in the head
        Body b;
        std::memcpy(&b, bytes, sizeof b);
        Body const expected = makeBody(b.writer, b.seq);
        bool const ok = tag == 1001 + b.writer % 8 && length == 8 + sizeof(Body) && b.writer < next_.size() &&
                        b.seq == next_[b.writer] && std::memcmp(&b, &expected, sizeof b) == 0;
        if (ok) {
            ++next_[b.writer];
        } else {
            bad_.fetch_add(1, std::memory_order_relaxed); // a count for the test thread, no ordering needed
        }
        got_.fetch_add(1, std::memory_order_release); // pairs with the test thread's acquire load
    }

    std::uint64_t got() const { return got_.load(std::memory_order_acquire); } // pairs with the release above
    std::uint64_t bad() const { return bad_.load(std::memory_order_relaxed); } // read after got(), a count

private:
    std::vector<std::uint32_t> next_;
    std::atomic<std::uint64_t> got_{0};
    std::atomic<std::uint64_t> bad_{0};
};

} // namespace korvu::test::udpcast
