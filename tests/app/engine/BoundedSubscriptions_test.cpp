// engine::BoundedSubscriptions: the callers' mirror of a receive engine's subscriptions takes at most its bound
// of entries, counts a topic and its prefix form as one, frees room on removal, queues only what it takes, and
// keeps that bound when threads subscribe at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/engine/BoundedSubscriptions.hpp"

using korvu::app::engine::BoundedSubscriptions;

namespace {

struct Calls {
    std::size_t queued = 0;
    std::uint64_t lastRefused = 0;
};

bool add(BoundedSubscriptions& s, std::string const& pattern, Calls& c) {
    return s.add(
        pattern, [&] { ++c.queued; }, [&](std::uint64_t refused) { c.lastRefused = refused; });
}

} // namespace

TEST(BoundedSubscriptions, takesAtMostItsBoundOfEntries) {
    BoundedSubscriptions s(3);
    Calls c;
    struct Case {
        char const* pattern;
        bool taken;
        std::size_t size;
    };
    // A topic and its prefix form are one entry of the trie; a repeat takes no room but still queues.
    for (Case const k : {Case{"a", true, 1}, Case{"a*", true, 1}, Case{"b*", true, 2}, Case{"b", true, 2},
                         Case{"c", true, 3}, Case{"d", false, 3}, Case{"c*", true, 3}, Case{"", false, 3}}) {
        EXPECT_EQ(add(s, k.pattern, c), k.taken) << k.pattern;
        EXPECT_EQ(s.size(), k.size) << k.pattern;
    }
    EXPECT_EQ(c.queued, 6u) << "only what was taken is queued";
    EXPECT_EQ(c.lastRefused, 2u);
    EXPECT_EQ(s.refused(), 2u);
    std::size_t removed = 0;
    s.remove("b*", [&] { ++removed; }); // removes b, whatever its kind
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_TRUE(add(s, "d", c)) << "a removal makes room";
    s.remove("never-there", [&] { ++removed; });
    EXPECT_EQ(removed, 2u) << "a removal always queues: the engine's set is the judge";
    EXPECT_EQ(s.size(), 3u);
}

TEST(BoundedSubscriptions, threadsSubscribingAtOnceKeepTheBound) {
    constexpr std::size_t kMost = 1000;
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kEach = 600;
    BoundedSubscriptions s(kMost);
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) { // pairs with the release below
            }
            for (std::size_t i = 0; i < kEach; ++i) {
                std::string p = "w"; // in steps: g++ 12 misreads the bounds of a chain of +
                p.append(std::to_string(t)).append("-").append(std::to_string(i));
                bool const ok = s.add(
                    p, [&] { queued.fetch_add(1, std::memory_order_relaxed); }, // a count, read after the joins
                    [](std::uint64_t) {});
                if (ok) {
                    taken.fetch_add(1, std::memory_order_relaxed); // a count, read after the joins
                }
            }
        });
    }
    go.store(true, std::memory_order_release); // pairs with the acquire in the threads
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(taken.load(std::memory_order_relaxed), kMost);
    EXPECT_EQ(queued.load(std::memory_order_relaxed), kMost);
    EXPECT_EQ(s.size(), kMost);
    EXPECT_EQ(s.refused(), kThreads * kEach - kMost);
}
