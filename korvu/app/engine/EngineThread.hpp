// engine::EngineThread: the thread settings every transport engine reads from its configuration, kept by the
// transport where its data model puts them and handed to os::configureThread when the engine's thread starts.
// A plain value, built on the creating thread and read-only afterwards.
#pragma once

#include <string>

#include <boost/property_tree/exceptions.hpp>

#include "korvu/app/Config.hpp"

namespace korvu::app::engine {

class EngineThread {
public:
    /// Reads korvuName ("korvu-x" when no layer has it), schedPolicy and schedPriority, in that order.
    explicit EngineThread(config_detail::Config const& cfg)
        : name_(nameOr(cfg, "korvu-x")), policy_(cfg.getExt<std::string>("schedPolicy")),
          priority_(cfg.getExt<int>("schedPriority")) {}

    char const* threadName() const noexcept { return name_.c_str(); }
    char const* schedPolicy() const noexcept { return policy_.c_str(); }
    int schedPriority() const noexcept { return priority_; }

private:
    static std::string nameOr(config_detail::Config const& cfg, char const* fallback) {
        try {
            return cfg.getExt<std::string>("korvuName");
        } catch (boost::property_tree::ptree_bad_path const&) {
            return fallback;
        }
    }

    std::string name_;
    std::string policy_;
    int priority_;
};

} // namespace korvu::app::engine
