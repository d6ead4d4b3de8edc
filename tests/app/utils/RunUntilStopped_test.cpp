#include <atomic>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "korvu/app/Client.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/utils/RunUntilStopped.hpp"

namespace {

using korvu::app::Context;
using korvu::app::utils::RunUntilStopped;

/// A client without messages whose thread says when it has ended.
struct Marking : korvu::app::Client<Marking> {
    bool droppedCb() override {
        ended.store(true, std::memory_order_release); // pairs with the acquire load after the join
        return true;
    }
    std::atomic<bool> ended{false};
};

} // namespace

TEST(RunUntilStopped, aStopSignalAsTheThreadsStartStopsTheRunInsteadOfTheProcess) {
    for (int sig : {SIGTERM, SIGINT}) {
        Context<0> ctx(2, 16);
        Marking client;
        {
            RunUntilStopped run(ctx);
            std::raise(sig); // the moment a signal is most likely to come: as the threads start
            ctx.start(client, 0);
            run.untilStopped();
        }
        EXPECT_TRUE(ctx.stopping()) << sig;
        EXPECT_TRUE(client.ended.load(std::memory_order_acquire)) << sig;
    }
}

TEST(RunUntilStopped, aStopSignalEndsTheRunTimeWaitAtOnce) {
    Context<0> ctx(2, 16);
    Marking client;
    RunUntilStopped run(ctx);
    ctx.start(client, 0);
    std::thread signaller([] { std::raise(SIGTERM); });
    run.untilStopped(3600); // a wait that only the signal can end within the test's time-out
    signaller.join();
    EXPECT_TRUE(ctx.stopping());
    EXPECT_TRUE(client.ended.load(std::memory_order_acquire));
}

TEST(RunUntilStopped, theRunTimeStopsTheContextItself) {
    Context<0> ctx(2, 16);
    Marking client;
    RunUntilStopped run(ctx);
    ctx.start(client, 0);
    run.untilStopped(1);
    EXPECT_TRUE(ctx.stopping());
    EXPECT_TRUE(client.ended.load(std::memory_order_acquire));
}

TEST(RunUntilStopped, anExceptionAfterTheStartStopsAndJoinsTheThreads) {
    Context<0> ctx(2, 16);
    Marking client;
    EXPECT_THROW(
        {
            RunUntilStopped run(ctx);
            ctx.start(client, 0);
            throw std::runtime_error("set-up failed after the start");
        },
        std::runtime_error);
    EXPECT_TRUE(ctx.stopping());
    EXPECT_TRUE(client.ended.load(std::memory_order_acquire)) << "the thread was joined before the run went";
}

namespace {

/// Counts what a run asks of its Context; it outlives the runs made over it.
struct CountingContext {
    void stop() noexcept { stops.fetch_add(1, std::memory_order_relaxed); } // the signal's thread is this one
    void join() { ++joins; }
    std::atomic<int> stops{0};
    int joins = 0;
};

} // namespace

TEST(RunUntilStopped, aStopSignalReachesTheContextOnlyWhileTheRunLasts) {
    CountingContext ctx;
    {
        RunUntilStopped run(ctx);
        std::raise(SIGINT);
        EXPECT_EQ(ctx.stops.load(), 1);
        EXPECT_EQ(ctx.joins, 0);
    }
    EXPECT_EQ(ctx.stops.load(), 2) << "the end of the run stops the Context";
    EXPECT_EQ(ctx.joins, 1);
    std::raise(SIGTERM); // the process goes on, and the action that referred to the run is out
    std::raise(SIGINT);
    EXPECT_EQ(ctx.stops.load(), 2);
}

TEST(StopWaiter, aPostEndsTheWaitAndATimeoutEndsItToo) {
    korvu::app::utils::rununtilstopped_detail::StopWaiter waiter;
    waiter.waitFor(0);
    waiter.post();
    waiter.waitFor(3600); // returns at once: the post came first
    SUCCEED();
}
