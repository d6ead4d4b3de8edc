// utils::runUnderStopSignals: how a tool's main thread runs its Context's threads under SIGINT and SIGTERM.
// The stop action goes in before the threads start (a signal before it would end the process by its default
// action) and comes out after they have been joined, on every path. The throughput and round-trip drivers
// call it on the main thread.
#pragma once

#include <utility>

#include "korvu/os/Signals.hpp"

namespace korvu::app::utils {

/// Installs `onStop` (it runs in signal-handler context, so it only sets flags or posts), then calls `run`,
/// which starts ctx's threads and returns when they should end; then joins them and removes the action. An
/// exception from `run` stops and joins ctx before it leaves.
template <typename Ctx, typename OnStop, typename Run>
void runUnderStopSignals(Ctx& ctx, OnStop&& onStop, Run&& run) {
    os::onStopSignals(std::forward<OnStop>(onStop));
    try {
        run();
        ctx.join();
    } catch (...) {
        ctx.stop();
        ctx.join();
        os::onStopSignals([] {});
        throw;
    }
    os::onStopSignals([] {}); // what the action refers to goes away after this
}

} // namespace korvu::app::utils
