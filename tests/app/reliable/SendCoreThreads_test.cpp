// The send core with writers on threads of their own: records and trains from several writers at once, through a
// small out buffer that wraps many times, consumed by an engine started with nobody to send to; every train is
// released exactly once and no writer is left waiting.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/reliable/SendCore.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/reliable/SendCoreFixture.hpp"

using namespace korvu::test::reliable;
using korvu::test::Deadline;

TEST_F(SendCoreFixture, writersOnManyThreadsHaveEveryTrainReleasedOnce) {
    constexpr int kWriters = 3;
    constexpr int kMessages = 3000; // every other one a train: the 64-slot out buffer wraps about a hundred times
    build("\"minRecvToStart\": 0", 64);
    std::vector<std::vector<int>> released(kWriters, std::vector<int>(kMessages, 0));
    std::atomic<int> start{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int w = 0; w != kWriters; ++w) {
        writers.emplace_back([&, w] {
            start.fetch_add(1, std::memory_order_acq_rel); // the barrier: pairs with the loads below
            while (start.load(std::memory_order_acquire) != kWriters) {
            }
            for (int k = 0; k != kMessages; ++k) {
                if (k % 2 == 0) {
                    std::uint64_t const body = (std::uint64_t(w) << 32) | std::uint64_t(k);
                    EXPECT_EQ(core->queueBytes("t", 1001, &body, sizeof(body)), rl::QueueStatus::kQueued);
                } else {
                    AttachedMessage const m = attached(&released[w][k], 0);
                    EXPECT_TRUE(core->queueWithAttachment("t", m).queued());
                }
            }
            finished.fetch_add(1, std::memory_order_release); // pairs with the acquire load of the engine loop
        });
    }
    Deadline const deadline(60);
    bool drained = false;
    while (!deadline.passed()) {
        pump();
        if (finished.load(std::memory_order_acquire) == kWriters && // pairs with the writers' release
            core->ring().readSeq(1) == core->ring().nextToClaim()) {
            drained = true;
            break;
        }
    }
    while (!drained && finished.load(std::memory_order_acquire) != kWriters) { // pairs with the writers' release
        core->ring().reset(0); // a broken engine must not leave the writers waiting for good
        core->ring().reset(1);
    }
    for (std::thread& t : writers) {
        t.join();
    }
    ASSERT_TRUE(drained) << "the writers or the engine stopped";
    EXPECT_TRUE(sent.empty());
    for (int w = 0; w != kWriters; ++w) {
        for (int k = 1; k < kMessages; k += 2) {
            ASSERT_EQ(released[w][k], 1) << "writer " << w << " message " << k;
        }
    }
    core->stop();
    for (int w = 0; w != kWriters; ++w) {
        for (int k = 1; k < kMessages; k += 2) {
            ASSERT_EQ(released[w][k], 1) << "after stop, writer " << w << " message " << k;
        }
    }
}
