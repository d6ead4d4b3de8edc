// The software switch across threads: a poll woken by another thread's send, floods from several
// threads into one port with each writer's order kept and every frame either received or counted as
// dropped, arrivals injected from many threads, and ports closed while others flood.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/TestSupport.hpp"
#include "tests/platform/nmport/NmportTestSupport.hpp"

namespace np = korvu::platform::nmport;
using korvu::test::scaled;
using korvu::test::nmport::fill;
using korvu::test::nmport::open;
using korvu::test::nmport::Port;
using korvu::test::nmport::readTestFrame;
using korvu::test::nmport::request;
using korvu::test::nmport::take;
using korvu::test::nmport::testFrame;
using korvu::test::nmport::testFrames;

namespace {

/// Checks what one receiver got: writer ids below `writers`, whole frames, each writer's sequence rising.
class OrderCheck {
public:
    // next_ starts at 0 for each writer, so a writer's first frame is accepted whatever its
    // sequence.
    explicit OrderCheck(std::uint32_t writers) : next_(writers, 0) {}

    // Drains RX ring 0 and sorts each frame: bad if it does not parse, names a writer outside
    // next_, or goes backwards; gaps pass, since dropped frames leave holes. Example: writer 1
    // delivers 0 then 2 after 1 was dropped; both count as got and next_[1] becomes 3.
    void take(np::nm_desc* d) {
        for (std::string const& f : korvu::test::nmport::take(d, 0)) {
            auto const id = readTestFrame(f.data(), f.size());
            if (!id.ok || id.writer >= next_.size() || id.seq < next_[id.writer]) {
                ++bad_;
                continue;
            }
            // Moving to seq + 1 rather than seq makes a repeated frame count as bad.
            next_[id.writer] = id.seq + 1;
            ++got_;
        }
    }
    std::uint64_t got() const { return got_; }
    std::uint64_t bad() const { return bad_; }

private:
    std::vector<std::uint32_t> next_;
    // The tests add these two to the port's overflow drops to account for every frame sent.
    std::uint64_t got_ = 0, bad_ = 0;
};

/// Sends frames [0, count) of `writer` through TX ring 0, as fast as the ring takes them.
void sendAll(np::nm_desc* d, std::uint32_t writer, std::uint32_t count) {
    // fill returns how many frames it placed, 0 while the ring is full, so seq advances only by
    // what went out and the sync lets the ring drain before the next try; a batch holds at most 64
    // frames.
    for (std::uint32_t seq = 0; seq < count;) {
        seq += static_cast<std::uint32_t>(fill(d, 0, testFrames(writer, seq, std::min(count - seq, 64u), 80)));
        // Inside a void function a failed ASSERT returns from sendAll only, not from the test.
        ASSERT_EQ(np::ioctl(d, np::NIOCTXSYNC), 0);
    }
}

} // namespace

TEST(ValeThreads, pollWakesWhenAnotherThreadSends) {
    Port const a = open("valet1:a");
    Port const b = open("valet1:b");
    for (std::uint32_t round = 0; round < scaled(500); ++round) {
        std::atomic<bool> polling{false};
        // -2 is not a value poll returns, so a receiver that never stored its result shows as -2
        // in the failure.
        int result = -2;
        std::thread receiver([&] {
            // The flag says only that poll is about to start: the send below may land before poll
            // blocks, and poll must then report the frame at once, so either order has to give 1.
            polling.store(true, std::memory_order_release); // pairs with the acquire below
            // The long timeout turns a missed wakeup into result 0 instead of an endless hang.
            result = np::poll(b.get(), POLLIN, 60000);
        });
        while (!polling.load(std::memory_order_acquire)) { // pairs with the release above
            std::this_thread::yield();
        }
        // Using the round as sequence catches a frame left over from an earlier round.
        fill(a.get(), 0, {testFrame(0, round)});
        ASSERT_EQ(np::ioctl(a.get(), np::NIOCTXSYNC), 0);
        receiver.join();
        ASSERT_EQ(result, 1) << "round " << round;
        std::vector<std::string> const got = take(b.get(), 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(readTestFrame(got[0].data(), got[0].size()).seq, round);
    }
}

TEST(ValeThreads, floodsFromSeveralThreadsKeepEachWritersOrder) {
    constexpr std::uint32_t kWriters = 3;
    std::uint32_t const count = static_cast<std::uint32_t>(scaled(30000));
    Port const r = open("valet2:r", request(1, 1, 256, 512));
    std::vector<Port> senders;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        senders.push_back(open("valet2:s" + std::to_string(w), request(1, 1, 128, 8)));
    }
    std::atomic<std::uint32_t> done{0};
    std::vector<std::thread> threads;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            sendAll(senders[w].get(), w, count);
            done.fetch_add(1, std::memory_order_release); // pairs with the acquire in the loop below
        });
    }
    OrderCheck check(kWriters);
    korvu::test::StallWatch watch; // gives up only when nothing more is accounted for in a long while
    // A frame is accounted for once received, rejected by OrderCheck, or counted in the receiver's
    // overflow drops.
    auto accounted = [&] { return check.got() + check.bad() + np::counters(r.get()).rxDropOverflow; };
    // Both conditions hold the loop: running writers may still add frames, and sent frames may
    // still be on their way after every writer is done.
    while ((done.load(std::memory_order_acquire) < kWriters || accounted() < kWriters * count) &&
           !watch.stalled(accounted())) {
        // The short timeout brings the loop back to the done count and the stall watch even when
        // nothing arrives.
        ASSERT_GE(np::poll(r.get(), POLLIN, 10), 0);
        check.take(r.get());
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(check.bad(), 0u);
    EXPECT_EQ(accounted(), kWriters * count) << "received " << check.got();
    // A run where every frame overflowed fails here.
    EXPECT_GT(check.got(), 0u);
}

TEST(ValeThreads, injectionsFromManyThreadsArriveInEachThreadsOrder) {
    constexpr std::uint32_t kWriters = 4;
    std::uint32_t const count = static_cast<std::uint32_t>(scaled(20000));
    Port const r = open("valet3:r", request(1, 1, 8, 256));
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> refused{0};
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (std::uint32_t seq = 0; seq < count; ++seq) {
                std::string const f = testFrame(w, seq, 70);
                // inject places the frame straight into r's RX ring 0 from the writer's own
                // thread; a refusal is counted here.
                if (!np::inject(r.get(), 0, f.data(), f.size())) {
                    refused.fetch_add(1, std::memory_order_relaxed); // relaxed: read after join
                }
            }
        });
    }
    OrderCheck check(kWriters);
    korvu::test::StallWatch watch;
    auto accounted = [&] { return check.got() + check.bad() + np::counters(r.get()).rxDropOverflow; };
    // No done flag is needed: reaching the total ends the loop, and the stall watch ends it if the
    // count stops growing.
    while (accounted() < kWriters * count && !watch.stalled(accounted())) {
        ASSERT_EQ(np::ioctl(r.get(), np::NIOCRXSYNC), 0);
        check.take(r.get());
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(check.bad(), 0u);
    EXPECT_EQ(check.got() + np::counters(r.get()).rxDropOverflow, kWriters * count);
    // Every refused injection should also appear as an overflow drop, so refusals cannot exceed
    // that counter.
    EXPECT_LE(refused.load(std::memory_order_relaxed), np::counters(r.get()).rxDropOverflow);
}

TEST(ValeThreads, portsCloseSafelyWhileOthersFlood) {
    Port const a = open("valet4:a", request(1, 1, 64, 8));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (std::uint32_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) { // relaxed: a stop flag
            fill(a.get(), 0, {testFrame(0, seq)});
            ASSERT_EQ(np::ioctl(a.get(), np::NIOCTXSYNC), 0);
        }
    });
    std::thread churn([&] {
        for (std::uint32_t i = 0; i < scaled(300); ++i) {
            // A fresh port c is opened each pass and goes out of scope at its end, so ports come
            // and go while a floods.
            Port const other = open("valet4:c", request(1, 1, 16, 16));
            fill(other.get(), 0, testFrames(1, 0, 8));
            ASSERT_EQ(np::ioctl(other.get(), np::NIOCTXSYNC), 0);
        }
    });
    for (std::uint32_t i = 0; i < scaled(300); ++i) {
        // A newly opened b must receive a's flood, so poll has to return 1 in every round; b goes
        // out of scope at the end of the round.
        Port const b = open("valet4:b", request(1, 1, 16, 16));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(np::poll(b.get(), POLLIN, 60000), 1) << "round " << i;
        for (std::string const& f : take(b.get(), 0)) {
            ASSERT_TRUE(readTestFrame(f.data(), f.size()).ok);
        }
    }
    churn.join();
    // Stopping only after churn has joined keeps the flood running through every open and close.
    stop.store(true, std::memory_order_relaxed); // relaxed: a stop flag
    flood.join();
}
