// engine::NetContextBase: what every transport's NetContext is made of. It builds engines over the caller's
// configuration with the transport's default document chained behind it, keeps them in creation order, hands
// out one Sender per topic (the first send engine whose topicRegex matches the whole topic; a miss is not
// remembered, so an engine created later is found) and fans subscriptions out to every receive engine.
// Any thread may call it. Three mutexes guard the three lists; getSender takes the cache's before the send
// engines', and no path takes them the other way round. Teardown lets go of the cache, then the receive
// engines, then the send engines; the caller has stopped the Context that ran them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/engine/UnknownKeys.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::engine {

/// SendEngine has topicRegex() and the queueing calls its Sender uses; RecvEngine is the receive engines'
/// common base, with listenTo and stopListenTo.
template <typename SendEngine, typename RecvEngine, typename Sender = SenderT<SendEngine>>
class NetContextBase {
public:
    NetContextBase(NetContextBase const&) = delete;
    NetContextBase& operator=(NetContextBase const&) = delete;

    /// The Sender of the first send engine, in creation order, whose topicRegex matches the whole topic (its
    /// chars up to the first zero byte, at most 64); null when none does. Valid until teardown.
    Sender* getSender(comm::Topic const& topic) {
        std::lock_guard<std::mutex> cacheLock(senderCacheLock_);
        if (auto const it = senderCache_.find(topic); it != senderCache_.end()) {
            return it->second.get();
        }
        std::string const text = topic;
        std::lock_guard<std::mutex> enginesLock(sendEnginesLock_);
        for (auto const& engine : sendEngines_) {
            if (boost::regex_match(text, engine->topicRegex())) {
                auto sender = std::make_shared<Sender>(engine, topic);
                senderCache_.emplace(topic, sender);
                return sender.get();
            }
        }
        return nullptr;
    }

    /// Subscribes every receive engine that exists now to an exact topic or a prefix ending in '*'; engines
    /// created later do not get it. False when an engine refused it (engines whose listenTo says nothing
    /// never do).
    bool listenTo(comm::Topic const& pattern) {
        std::lock_guard<std::mutex> lock(recvEnginesLock_);
        bool taken = true;
        for (auto const& engine : recvEngines_) {
            std::shared_ptr<RecvEngine> const held = engine; // held for the call
            if constexpr (std::is_same_v<decltype(held->listenTo(pattern)), bool>) {
                taken = held->listenTo(pattern) && taken;
            } else {
                held->listenTo(pattern);
            }
        }
        return taken;
    }

    void stopListenTo(comm::Topic const& pattern) {
        std::lock_guard<std::mutex> lock(recvEnginesLock_);
        for (auto const& engine : recvEngines_) {
            std::shared_ptr<RecvEngine> const held = engine;
            held->stopListenTo(pattern);
        }
    }

protected:
    /// defaultConfig: the transport's default document, kept for the whole life of the NetContext.
    explicit NetContextBase(char const* defaultConfig) : defaultConfig_(defaultConfig) {}

    ~NetContextBase() {
        {
            std::lock_guard<std::mutex> lock(senderCacheLock_);
            senderCache_.clear();
        }
        {
            std::lock_guard<std::mutex> lock(recvEnginesLock_);
            recvEngines_.clear();
        }
        std::lock_guard<std::mutex> lock(sendEnginesLock_);
        sendEngines_.clear();
    }

    /// A copy of cfg with the default document's section (and its top level) chained behind it; the keys of cfg
    /// that no engine or tool knows are named in a warning first.
    config_detail::Config withDefaults(config_detail::Config const& cfg, char const* section) const {
        warnUnknownKeys(cfg, defaultConfig_);
        config_detail::Config effective(cfg);
        effective.setDefaultUserConfig(config_detail::Config(defaultConfig_, section));
        return effective;
    }

    /// Builds Engine(cfg over the "tx" defaults, args...) and keeps it; what the constructor throws reaches
    /// the caller, with nothing kept.
    template <typename Engine = SendEngine, typename... Args>
    Engine* addSendEngine(config_detail::Config const& cfg, Args&&... args) {
        config_detail::Config const effective = withDefaults(cfg, "tx");
        std::lock_guard<std::mutex> lock(sendEnginesLock_);
        auto engine = std::make_shared<Engine>(effective, std::forward<Args>(args)...);
        sendEngines_.push_back(engine);
        return engine.get();
    }

    /// The same for a receive engine, over the "rx" defaults.
    template <typename Engine, typename... Args>
    Engine* addRecvEngine(config_detail::Config const& cfg, Args&&... args) {
        config_detail::Config const effective = withDefaults(cfg, "rx");
        std::lock_guard<std::mutex> lock(recvEnginesLock_);
        auto engine = std::make_shared<Engine>(effective, std::forward<Args>(args)...);
        recvEngines_.push_back(engine);
        return engine.get();
    }

private:
    char const* defaultConfig_;
    std::vector<std::shared_ptr<SendEngine>> sendEngines_;
    std::mutex sendEnginesLock_;
    std::vector<std::shared_ptr<RecvEngine>> recvEngines_;
    std::mutex recvEnginesLock_;
    std::map<comm::Topic, std::shared_ptr<Sender>> senderCache_;
    std::mutex senderCacheLock_;
};

} // namespace korvu::app::engine
