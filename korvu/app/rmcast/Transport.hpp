// rmcast::transport_detail::Transport, the base of every rmcast transport object: its own copy of the
// configuration it was built from and the datagram payload limit, mtu - 28. EngineTransport adds the engine
// thread's name and scheduling. Built on the thread that creates the engine; read-only afterwards.
#pragma once

#include <cstdint>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/ConfiguredTransport.hpp"
#include "korvu/app/rmcast/Formats.hpp"

namespace korvu::app::rmcast::transport_detail {

/// Every mtu must let the advert and the heartbeat share a datagram, as they do whenever both are due, and a
/// receiver's buffer of mtu - 28 bytes hold the advert.
using TransportBase =
    engine::ConfiguredTransportT<kIpUdpHeaderBytes + Advert::kRecordSize + SeqAlert::kRecordSize, kIpUdpHeaderBytes>;

class Transport : public TransportBase {
public:
    /// Throws std::out_of_range naming mtu when it is outside kMinMtu..kMaxMtu, and the Config's errors.
    explicit Transport(config_detail::Config const& cfg) : TransportBase(cfg, KORVU_TRAILER) {}

    /// The most bytes one datagram carries: mtu - 28.
    std::uint64_t datagramLimit() const noexcept { return mtuPayloadLimit(); }
};

using EngineTransport = engine::EngineTransportT<Transport>;

} // namespace korvu::app::rmcast::transport_detail

namespace korvu::app::rmcast {
using transport_detail::EngineTransport;
using transport_detail::Transport;
} // namespace korvu::app::rmcast
