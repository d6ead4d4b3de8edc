// tcpcast::Transport: what both directions of tcpcast read from their configuration and keep: the
// configuration itself, the engine thread's name and scheduling, and the reserved advert topic. Built on
// the thread that creates the engine; read-only afterwards.
#pragma once

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::tcpcast {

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
