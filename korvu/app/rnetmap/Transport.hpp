// rnetmap::transport_detail::Transport, the base of every rnetmap transport object: its own copy of the
// configuration it was built from and the frame size limit, mtu - 28. EngineTransport adds the engine thread's
// name and scheduling. Built on the thread that creates the engine; read-only afterwards.
#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/ConfiguredTransport.hpp"
#include "korvu/app/engine/NmPort.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/rnetmap/Formats.hpp"

namespace korvu::app::rnetmap::transport_detail {

/// An mtu must let a frame under the widest headers carry the advert and the heartbeat, which share one when both
/// are due and no record waits.
using TransportBase =
    engine::ConfiguredTransportT<SendTraits::kFrameOverhead + Advert::kRecordSize + SeqAlert::kRecordSize,
                                 kIpUdpHeaderBytes>;

class Transport : public TransportBase {
public:
    /// Throws std::out_of_range naming mtu when it is outside kMinMtu..kMaxMtu, and the Config's errors.
    explicit Transport(config_detail::Config const& cfg) : TransportBase(cfg, KORVU_TRAILER) {}

    /// The most bytes one frame takes in its slot, virtio-net room included: mtu - 28.
    std::uint64_t frameLimit() const noexcept { return mtuPayloadLimit(); }
};

using EngineTransport = engine::EngineTransportT<Transport>;

/// nmOpenFlags of the direction's section: unsigned 64-bit for sending, and for receiving no more than an int
/// holds. Throws std::out_of_range naming the key for a value outside the direction's range.
inline std::uint64_t openFlags(config_detail::Config const& cfg, engine::NmDirection direction) {
    if (direction == engine::NmDirection::kTx) {
        return cfg.getExt<std::uint64_t>("nmOpenFlags");
    }
    auto const flags = cfg.getExt<std::int64_t>("nmOpenFlags");
    if (flags < 0 || flags > INT_MAX) {
        KORVU_THROW(std::out_of_range, "nmOpenFlags=" << flags << " is outside 0.." << INT_MAX);
    }
    return static_cast<std::uint64_t>(flags);
}

/// What the port is opened with: netmapPort, the ring and slot counts, the direction's flags.
inline engine::NmPortSettings portSettings(config_detail::Config const& cfg, engine::NmDirection direction) {
    engine::NmPortSettings s;
    s.name = cfg.getExt<std::string>("netmapPort");
    s.txRings = engine::sizeSetting<std::uint16_t>(cfg, "nmTxRings");
    s.rxRings = engine::sizeSetting<std::uint16_t>(cfg, "nmRxRings");
    s.txSlots = engine::sizeSetting<std::uint32_t>(cfg, "nmTxSlots");
    s.rxSlots = engine::sizeSetting<std::uint32_t>(cfg, "nmRxSlots");
    s.openFlags = openFlags(cfg, direction);
    return s;
}

/// nmResetWaitSec; throws std::out_of_range naming it when negative.
inline unsigned resetWaitSeconds(config_detail::Config const& cfg) {
    int const seconds = cfg.getExt<int>("nmResetWaitSec");
    if (seconds < 0) {
        KORVU_THROW(std::out_of_range, "nmResetWaitSec=" << seconds << " needs to be >= 0");
    }
    return static_cast<unsigned>(seconds);
}

} // namespace korvu::app::rnetmap::transport_detail

namespace korvu::app::rnetmap {
using transport_detail::EngineTransport;
using transport_detail::openFlags;
using transport_detail::portSettings;
using transport_detail::resetWaitSeconds;
using transport_detail::Transport;
} // namespace korvu::app::rnetmap
