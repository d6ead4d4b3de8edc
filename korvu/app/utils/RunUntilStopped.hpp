// utils::RunUntilStopped: how a tool's main thread runs its Context's threads under SIGINT and SIGTERM, in
// the throughput, round-trip and console drivers alike. The stop action goes in when the run is made,
// before any thread starts (a signal before it would end the process by its default action); the run ends
// at a stop signal, at the run time, when the threads end by themselves, or when the driver ends it (the
// console at the end of its input); and the threads are joined and the action taken out on every path,
// an exception's too. Only the main thread uses it; the action runs in signal-handler context.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <semaphore.h>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/os/Signals.hpp"

namespace korvu::app::utils {

namespace rununtilstopped_detail {

/// Ends a timed wait at once when a stop signal posts it, or has posted it before the wait.
class StopWaiter {
public:
    StopWaiter() { sem_init(&sem_, 0, 0); }
    ~StopWaiter() { sem_destroy(&sem_); }
    StopWaiter(StopWaiter const&) = delete;
    StopWaiter& operator=(StopWaiter const&) = delete;

    /// Async-signal-safe.
    void post() noexcept { sem_post(&sem_); }

    /// Waits up to `seconds`, less when posted.
    void waitFor(std::uint32_t seconds) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(seconds);
        while (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) != 0) {
            if (errno == ETIMEDOUT) {
                return;
            }
            if (errno != EINTR) {
                KORVU_THROW_ERRNO(std::runtime_error, "cannot wait for the run time ");
            }
        }
    }

private:
    sem_t sem_;
};

} // namespace rununtilstopped_detail

/// One run of ctx's threads; make it before ctx starts anything and let it go before whatever its threads
/// run (clients, engines, the NetContext) goes.
template <typename Ctx>
class RunUntilStopped {
public:
    /// Installs the stop action: it stops ctx and ends a run-time wait; it only sets flags and posts.
    explicit RunUntilStopped(Ctx& ctx) : ctx_(ctx) {
        try {
            os::onStopSignals([this] {
                ctx_.stop();
                waiter_.post();
            });
        } catch (...) {
            removeAction();
            throw;
        }
    }

    RunUntilStopped(RunUntilStopped const&) = delete;
    RunUntilStopped& operator=(RunUntilStopped const&) = delete;

    /// Stops ctx, joins its threads and takes the action out.
    ~RunUntilStopped() {
        stopAndJoin();
        removeAction();
    }

    /// After ctx's threads have started: waits until they have ended, after a stop signal or by themselves,
    /// or, when runTime is not 0, until runTime seconds have passed, when it stops ctx itself; then joins.
    void untilStopped(std::uint32_t runTime = 0) {
        if (runTime != 0) {
            waiter_.waitFor(runTime);
            ctx_.stop();
        }
        ctx_.join();
    }

    /// Ends the run now: stops ctx and joins its threads.
    void stopAndJoin() {
        ctx_.stop();
        ctx_.join();
    }

private:
    /// What the action refers to goes away after this.
    static void removeAction() noexcept {
        try {
            os::onStopSignals([] {});
        } catch (std::exception const& e) {
            KORVU_LOG_C("the stop handler still points at the tool's Context: ", e.what());
        }
    }

    Ctx& ctx_;
    rununtilstopped_detail::StopWaiter waiter_;
};

} // namespace korvu::app::utils
