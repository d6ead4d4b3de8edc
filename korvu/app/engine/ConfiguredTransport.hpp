// engine::ConfiguredTransportT: the base of a transport's objects, its own copy of the configuration it was built
// from and the payload limit of its mtu (mtu less the headers the mtu counts), refused outside MinMtu..65535.
// engine::EngineTransportT adds the engine thread's name and scheduling; engine::SubscribableT the subscription
// calls of a receive engine and the arbitrator type the tools build it with. Built on the thread that creates the
// engine; read-only afterwards, but listenTo and stopListenTo, which any thread may call.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::engine {

template <std::uint64_t MinMtu, std::uint64_t MtuHeaderBytes>
class ConfiguredTransportT {
public:
    static constexpr std::uint64_t kMinMtu = MinMtu;
    /// The largest IPv4 packet.
    static constexpr std::uint64_t kMaxMtu = 65535;
    static_assert(MinMtu > MtuHeaderBytes && MinMtu <= kMaxMtu);

    /// Throws std::out_of_range naming mtu when it is outside kMinMtu..kMaxMtu, with the transport's `trailer`
    /// (its KORVU_TRAILER), and the Config's errors.
    ConfiguredTransportT(config_detail::Config const& cfg, char const* trailer)
        : config_(cfg), limit_(limitOf(config_, trailer)) {}
    virtual ~ConfiguredTransportT() = default;

    ConfiguredTransportT(ConfiguredTransportT const&) = delete;
    ConfiguredTransportT& operator=(ConfiguredTransportT const&) = delete;

    config_detail::Config const& config() const noexcept { return config_; }

protected:
    /// mtu less the headers it counts.
    std::uint64_t mtuPayloadLimit() const noexcept { return limit_; }

private:
    static std::uint64_t limitOf(config_detail::Config const& cfg, char const* trailer) {
        std::uint64_t const mtu = cfg.getExt<std::uint64_t>("mtu");
        if (mtu < kMinMtu || mtu > kMaxMtu) {
            throw std::out_of_range("mtu=" + std::to_string(mtu) + " is outside " + std::to_string(kMinMtu) + ".." +
                                    std::to_string(kMaxMtu) + trailer);
        }
        return mtu - MtuHeaderBytes;
    }

    config_detail::Config config_;
    std::uint64_t limit_;
};

template <typename Base>
class EngineTransportT : public Base {
public:
    /// Reads korvuName, schedPolicy and schedPriority after the Base part.
    explicit EngineTransportT(config_detail::Config const& cfg) : Base(cfg), thread_(this->config()) {}

    /// korvuName, schedPolicy and schedPriority, for the engine's thread.
    EngineThread const& engineThread() const noexcept { return thread_; }

private:
    EngineThread thread_;
};

template <typename Base>
class SubscribableT : public Base {
public:
    /// Accepts every message.
    struct NoOpArb {};

    using Base::Base;

    /// Queue a subscription change for the engine's next pass; any thread, waiting while the queue is full. An
    /// exact topic, or a prefix written with one trailing '*'.
    virtual void listenTo(comm::Topic const& topic) = 0;
    virtual void stopListenTo(comm::Topic const& topic) = 0;
};

} // namespace korvu::app::engine
