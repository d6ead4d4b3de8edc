// rmcast::transport_detail::Transport, the base of every rmcast transport object: its own copy of the
// configuration it was built from and the datagram payload limit, mtu - 28. EngineTransport adds the engine
// thread's name and scheduling. Built on the thread that creates the engine; read-only afterwards.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/app/rmcast/Formats.hpp"

namespace korvu::app::rmcast::transport_detail {

class Transport {
public:
    /// Every mtu must let the advert and the heartbeat share a datagram, as they do whenever both are due, and a
    /// receiver's buffer of mtu - 28 bytes hold the advert; 65535 is the largest IPv4 packet.
    static constexpr std::uint64_t kMinMtu = kIpUdpHeaderBytes + Advert::kRecordSize + SeqAlert::kRecordSize;
    static constexpr std::uint64_t kMaxMtu = 65535;

    /// Throws std::out_of_range naming mtu when it is outside kMinMtu..kMaxMtu, and the Config's errors.
    explicit Transport(config_detail::Config const& cfg) : config_(cfg), datagramLimit_(limitOf(config_)) {}
    virtual ~Transport() = default;

    Transport(Transport const&) = delete;
    Transport& operator=(Transport const&) = delete;

    config_detail::Config const& config() const noexcept { return config_; }
    /// The most bytes one datagram carries: mtu - 28.
    std::uint64_t datagramLimit() const noexcept { return datagramLimit_; }

private:
    static std::uint64_t limitOf(config_detail::Config const& cfg) {
        std::uint64_t const mtu = cfg.getExt<std::uint64_t>("mtu");
        if (mtu < kMinMtu || mtu > kMaxMtu) {
            KORVU_THROW(std::out_of_range, "mtu=" << mtu << " is outside " << kMinMtu << ".." << kMaxMtu);
        }
        return mtu - kIpUdpHeaderBytes;
    }

    config_detail::Config config_;
    std::uint64_t datagramLimit_;
};

class EngineTransport : public Transport {
public:
    /// Reads korvuName, schedPolicy and schedPriority after the Transport part.
    explicit EngineTransport(config_detail::Config const& cfg) : Transport(cfg), thread_(config()) {}

    /// korvuName, schedPolicy and schedPriority, for the engine's thread.
    engine::EngineThread const& engineThread() const noexcept { return thread_; }

private:
    engine::EngineThread thread_;
};

} // namespace korvu::app::rmcast::transport_detail

namespace korvu::app::rmcast {
using transport_detail::EngineTransport;
using transport_detail::Transport;
} // namespace korvu::app::rmcast
