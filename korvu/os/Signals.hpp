// os::onStopSignals installs one process-wide callback for SIGTERM and SIGINT. The main thread installs
// it before starting workers; the callback runs in signal-handler context, so it should only set flags
// (Context::stop and the engines' stops do just that).
#pragma once

#include <csignal>
#include <functional>
#include <stdexcept>

#include <signal.h>

#include "korvu/Exception.hpp"

namespace korvu::os {

namespace signals_detail {

inline std::function<void()>& stopCallback() {
    static std::function<void()> cb;
    return cb;
}

inline void onSignal(int, siginfo_t*, void*) {
    auto& cb = stopCallback();
    if (cb) {
        cb();
    }
}

} // namespace signals_detail

/// Stores `callback` (replacing an earlier one) and routes SIGTERM and SIGINT to it.
template <typename Callback>
void onStopSignals(Callback&& callback) {
    signals_detail::stopCallback() = std::forward<Callback>(callback);
    struct sigaction act {};
    act.sa_sigaction = &signals_detail::onSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO;
    if (sigaction(SIGTERM, &act, nullptr) != 0 || sigaction(SIGINT, &act, nullptr) != 0) {
        KORVU_THROW(std::runtime_error, "cannot install signal handler");
    }
}

} // namespace korvu::os
