// engine::EngineClient<Derived>: the Client side of a transport engine. An engine declares no message types,
// so nothing is ever dispatched to it; its thread (a direct one or a pool thread) runs invokedCb pass after
// pass. Derived provides `engineThread()` (an EngineThread), which Client reads for the thread's settings.
// dispatchStartedCb takes the run lock for good, so a second thread that starts dispatching the same engine
// waits there; the lock is a semaphore, which the destroying thread may release (a mutex may not be).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <semaphore>

#include "korvu/app/Client.hpp"
#include "korvu/app/SyncLogger.hpp"

namespace korvu::app::engine {

template <typename Derived>
class EngineClient : public Client<Derived> {
public:
    /// Without a trailer stoppedCb keeps Client's default; with one it logs what() at CRITICAL with that
    /// trailer (the transport's own source and line).
    explicit EngineClient(std::optional<LogTrailer> stoppedLog = std::nullopt) : stoppedLog_(stoppedLog) {}

    void dispatchMessage(void*) noexcept {}

    void dispatchStartedCb(std::uint16_t) override { runLock_.acquire(); }

    void stoppedCb(std::exception const& e) override {
        if (stoppedLog_) {
            SyncLogger::log(SyncLogger::kCritical, e.what(), *stoppedLog_);
        } else {
            Client<Derived>::stoppedCb(e);
        }
    }

private:
    std::optional<LogTrailer> stoppedLog_;
    std::binary_semaphore runLock_{1}; // taken on the engine's thread and never given back
};

} // namespace korvu::app::engine
