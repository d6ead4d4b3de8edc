// reliable::RecvEngineT<Impl, Derived>: a reliable receive engine as a Context client: Impl (a transport's
// RecvTransportImpl, with its pass() and its sessions()) run on the engine's thread pass after pass, each pass the
// poller's poll with timeout 0 when PollCadence has it due, then Impl's pass. What leaves a pass reaches stoppedCb
// (logged at CRITICAL with the transport's trailer) and then droppedCb, which ends the engine's thread. The engine's
// thread only.
#pragma once

#include <cstdint>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/app/reliable/PollCadence.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::reliable {

template <typename Impl, typename Derived>
class RecvEngineT : public Impl, public engine::EngineClient<Derived> {
public:
    /// Impl's arguments; `stoppedLog` is the transport's own source and line. Throws what Impl throws.
    template <typename Buffer, typename Arb, typename AttachmentWriter>
    RecvEngineT(config_detail::Config const& cfg, Buffer& buffer, Arb arb, AttachmentWriter writer,
                LogTrailer stoppedLog)
        : Impl(cfg, buffer, arb, writer), engine::EngineClient<Derived>(stoppedLog) {}

    void invokedCb(std::uint16_t) override { runOnce(); }

    /// What left a pass ends the engine's thread.
    bool droppedCb() override { return true; }

    /// One pass of the engine: the poll when due (every pass while a session sets up or awaits a replay, else
    /// once per quiet period; the datagrams or frames are read without it), then Impl's pass.
    void runOnce() {
        if (pollCadence_.due(time::SysTime::now(), this->sessions().awaitsStream())) {
            utils::EpollTask::instance()->poll();
        }
        this->pass();
    }

    engine::EngineThread const& engineThread() const noexcept { return Impl::engineThread(); }

private:
    PollCadence pollCadence_;
};

} // namespace korvu::app::reliable
