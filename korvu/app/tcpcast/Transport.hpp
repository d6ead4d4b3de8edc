// tcpcast::Transport: what both directions of tcpcast read from their configuration and keep: the
// configuration itself, the engine thread's name and scheduling, and the reserved advert topic. Built on
// the thread that creates the engine; read-only afterwards.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::tcpcast {

/// A timer period given in whole seconds under `key`: 1 up to what a nanosecond count holds. 0 would fire on
/// every pass. Throws std::out_of_range naming the key and the value.
inline time::Duration periodSetting(config_detail::Config const& cfg, char const* key) {
    std::uint64_t const seconds = cfg.getExt<std::uint64_t>(key);
    std::uint64_t const most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000000;
    if (seconds == 0 || seconds > most) {
        KORVU_THROW(std::out_of_range, key << "=" << seconds << " is outside 1.." << most);
    }
    return time::Duration::fromSeconds(static_cast<std::int64_t>(seconds));
}

class Transport {
public:
    explicit Transport(config_detail::Config const& cfg) : config_(cfg), thread_(config_), advertTopic_(kAdvertTopic) {}
    virtual ~Transport() = default;

    Transport(Transport const&) = delete;
    Transport& operator=(Transport const&) = delete;

    config_detail::Config const& config() const noexcept { return config_; }
    /// korvuName, schedPolicy and schedPriority, for the engine's thread.
    engine::EngineThread const& engineThread() const noexcept { return thread_; }
    /// "__tcpcastad": the topic of adverts and relay requests.
    comm::Topic const& advertTopic() const noexcept { return advertTopic_; }

private:
    config_detail::Config config_;
    engine::EngineThread thread_;
    comm::Topic advertTopic_;
};

} // namespace korvu::app::tcpcast
