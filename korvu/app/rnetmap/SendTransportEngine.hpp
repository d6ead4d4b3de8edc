// rnetmap::SendTransport and rnetmap::SendTransportEngine: the reliable netmap send engine, the shared send core
// (out buffer, queueing, pacing, release queue, start gate, ticks, backup server on reader 1 listening on the TCP
// interface) with the netmap sender on reader 0. Producers on any thread queue records or attachment trains; the
// engine's own thread runs the passes, the timers and stop. Memory ordering: producers and the engine meet only
// in the core's out buffer, as SendCore.hpp describes; the counters are relaxed statistics; everything else is the
// engine thread's.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/regex.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/SendCounters.hpp"
#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/reliable/SendCore.hpp"
#include "korvu/app/rnetmap/Formats.hpp"
#include "korvu/app/rnetmap/NmSendTransport.hpp"
#include "korvu/app/rnetmap/Transport.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::rnetmap::sendtransportengine_detail {

class SendTransport : public EngineTransport, public time::TimerManager {
public:
    using Core = reliable::SendCoreT<SendTraits>;
    using Ring = Core::Ring;
    /// The largest message the engine takes.
    static constexpr std::uint64_t kMostMessageSize = 1023;

    /// Builds the core (its backup server listening on tcpIfaceAddr) and the netmap sender, and schedules the
    /// advert and the heartbeat for the first pass. Throws std::out_of_range for a setting that cannot work
    /// (naming it), std::runtime_error for the port's and the sockets' set-up, and the Config's errors.
    SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize);
    ~SendTransport() override;

    /// One record; any thread. Waits while the out buffer is full. Throws std::out_of_range, with nothing
    /// queued, when len exceeds maxMessageSize (no longer record ever fits a frame).
    void queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes, std::uint64_t len) {
        if (core_.queueBytes(topic, tag, bytes, len) != reliable::QueueStatus::kQueued) {
            tooSmall();
        }
    }

    /// A message whose body starts with its attachment record, as a train; any thread. Waits while the out
    /// buffer has no room for the train. The attachment stays the caller's until its release function is called.
    /// Throws, with nothing queued, std::out_of_range when no train can carry it and std::invalid_argument for an
    /// attachment of some bytes at no address.
    template <engine::CarriesAttachment M>
    void queueWithAttachment(comm::Topic const& topic, M const& m) {
        reliable::QueueResult const r = core_.queueWithAttachment(topic, m);
        if (!r.queued()) {
            refuseTrain(r, m.len);
        }
    }

    /// One pass of the engine's thread: poll, start gate, backup server, frames.
    void runPass();
    /// The same on a caller's clock (the pacing's time).
    void runPass(time::SysTime now);

    /// Releases every attachment still held, lets waiting writers go on, stops the backup server. The engine's
    /// thread only.
    void stop();

    /// 0 once stopped, -1 before sending started, else the ready backup sessions. Any thread; may be stale.
    std::int64_t sessionsRemainingActive() const noexcept;

    std::string const& topicRegexText() const noexcept { return topicRegexText_; }
    boost::regex const& topicRegex() const noexcept { return topicRegex_; }
    std::uint64_t maxMessageSize() const noexcept { return maxMessageSize_; }
    /// The out buffer's size power actually used.
    std::uint16_t outBufferSizePower2() const noexcept { return core_.outBufferSizePower2(); }
    std::uint64_t outBufferCapacity() const noexcept { return capacity_; }
    bool stopped() const noexcept { return stopped_; }
    /// Records reader 0 passed (into frames, or consumed unsent while no backup session is there), and records in
    /// frames whose TX sync succeeded. Any thread.
    engine::SendCounters const& counters() const noexcept { return core_.counters(); }

    Core& core() noexcept { return core_; }
    NmSendTransport& netmap() noexcept { return nm_; }

private:
    [[noreturn]] static void tooSmall();
    [[noreturn]] void refuseTrain(reliable::QueueResult const& r, std::uint64_t attachmentLength) const;

    std::string topicRegexText_;
    boost::regex topicRegex_;
    std::uint64_t maxMessageSize_;
    Core core_;
    std::uint64_t capacity_; // the out buffer's slots
    NmSendTransport nm_;
    bool stopped_ = false;
};

class SendTransportEngine : public SendTransport, public engine::EngineClient<SendTransportEngine> {
public:
    /// Built by NetContext::createSendTransportEngine; throws what SendTransport throws.
    SendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize);

    /// One pass; the timers have fired before it.
    void invokedCb(std::uint16_t) override { runPass(); }

    /// The Context stops or dropped the engine.
    bool droppedCb() override {
        stop();
        return true;
    }
};

} // namespace korvu::app::rnetmap::sendtransportengine_detail

namespace korvu::app::rnetmap {
using sendtransportengine_detail::SendTransport;
using sendtransportengine_detail::SendTransportEngine;
} // namespace korvu::app::rnetmap
