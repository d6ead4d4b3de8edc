// os::onStopSignals installs one process-wide callback for SIGTERM and SIGINT. The callback runs in
// signal-handler context, on whatever thread takes the signal, so it should only set flags (Context::stop
// and the engines' stops do just that). Any thread may install a new callback, also while a signal is
// being handled: the handler never sees a callback half replaced.
//
// Memory ordering: each callback lives in a holder of its own that is never changed once published; the
// handler loads the current holder with a seq_cst load after a seq_cst increment of the count of handlers
// running, and onStopSignals exchanges the holder (seq_cst) before it reads that count (seq_cst), so a
// handler either is counted or loads the new holder. A replaced holder is freed only when no handler runs;
// otherwise it is kept and freed by a later call.
#pragma once

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <signal.h>

#include "korvu/Exception.hpp"

namespace korvu::os {

namespace signals_detail {

using Callback = std::function<void()>;

// Lock-free, hence usable from a signal handler.
static_assert(std::atomic<Callback*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

inline std::atomic<Callback*> gCurrent{nullptr};
inline std::atomic<int> gHandlersRunning{0};

// Holders replaced while a handler ran; only onStopSignals touches the list, under its mutex.
inline std::mutex gRetiredMutex;
inline std::vector<std::unique_ptr<Callback>> gRetired;

inline void onSignal(int, siginfo_t*, void*) {
    int const savedErrno = errno;
    gHandlersRunning.fetch_add(1, std::memory_order_seq_cst);            // pairs with the load in replace()
    if (Callback const* cb = gCurrent.load(std::memory_order_seq_cst)) { // pairs with the exchange in replace()
        if (*cb) {
            (*cb)();
        }
    }
    gHandlersRunning.fetch_sub(1, std::memory_order_seq_cst); // pairs with the load in replace()
    errno = savedErrno;
}

/// Publishes a new holder; frees the old ones once no handler can be using them.
inline void replace(std::unique_ptr<Callback> fresh) {
    std::lock_guard<std::mutex> lock(gRetiredMutex);
    std::unique_ptr<Callback> old(gCurrent.exchange(fresh.release(), std::memory_order_seq_cst)); // see onSignal
    if (gHandlersRunning.load(std::memory_order_seq_cst) == 0) { // pairs with the increment in onSignal
        gRetired.clear(); // no handler runs, and any that starts now loads the new holder; old goes too
    } else if (old) {
        gRetired.push_back(std::move(old)); // a running handler may still call it
    }
}

} // namespace signals_detail

/// Stores `callback` (replacing an earlier one) and routes SIGTERM and SIGINT to it. Not from inside the
/// callback: installing takes a lock that the interrupted thread may hold.
template <typename Callback>
void onStopSignals(Callback&& callback) {
    signals_detail::replace(std::make_unique<signals_detail::Callback>(std::forward<Callback>(callback)));
    struct sigaction act {};
    act.sa_sigaction = &signals_detail::onSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO;
    if (sigaction(SIGTERM, &act, nullptr) != 0 || sigaction(SIGINT, &act, nullptr) != 0) {
        KORVU_THROW(std::runtime_error, "cannot install signal handler");
    }
}

} // namespace korvu::os
