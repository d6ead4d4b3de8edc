// udpcast::NetContext: the process's entry point to udpcast, a guarded singleton. It builds send and receive
// engines over the built-in defaults, hands out one Sender per topic, passes subscriptions to every receive
// engine and owns the engines until teardown. Any thread may call its operations; three mutexes guard its
// three lists, and getSender takes the cache's before the send engines', never the other way round.
// The engines are started by the caller on its app::Context and must be stopped before the NetContext goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"
#include "korvu/app/udpcast/RecvTransportEngine.hpp"
#include "korvu/app/udpcast/SendTransportEngine.hpp"
#include "korvu/app/udpcast/Sender.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/pattern/PoolMinus.hpp"

namespace korvu::app::udpcast {

class NetContext : public pattern::GuardedSingleton<NetContext> {
public:
    ~NetContext() {
        runner_.stopAndJoin();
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

    /// A send engine over cfg with the "tx" defaults behind it; the NetContext keeps it. Throws what the
    /// engine's construction throws, with nothing kept.
    SendTransportEngine* createSendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
        config_detail::Config const effective = withDefaults(cfg, "tx");
        std::lock_guard<std::mutex> lock(sendEnginesLock_);
        auto engine = std::make_shared<SendTransportEngine>(effective, maxMessageSize);
        sendEngines_.push_back(engine);
        return engine.get();
    }

    /// A receive engine over cfg with the "rx" defaults behind it, delivering into `destination` (a Context's
    /// ring); an lvalue arbitrator is held by reference, a temporary by value.
    template <typename Buffer, typename Arb>
    RecvTransportEngineImpl<Buffer, Arb>* createRecvTransportEngine(config_detail::Config const& cfg,
                                                                    Buffer& destination, Arb&& arb) {
        config_detail::Config const effective = withDefaults(cfg, "rx");
        std::lock_guard<std::mutex> lock(recvEnginesLock_);
        auto engine =
            std::make_shared<RecvTransportEngineImpl<Buffer, Arb>>(effective, destination, std::forward<Arb>(arb));
        recvEngines_.push_back(engine);
        return engine.get();
    }

    /// The Sender of the first send engine, in creation order, whose topicRegex matches the whole topic;
    /// null when none does (and nothing is remembered, so a later engine is found). Valid until teardown.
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

    /// Subscribes every receive engine that exists now to an exact topic or a prefix ending in '*'.
    void listenTo(comm::Topic const& pattern) {
        std::lock_guard<std::mutex> lock(recvEnginesLock_);
        for (auto const& engine : recvEngines_) {
            std::shared_ptr<RecvTransport> const held = engine;
            held->listenTo(pattern);
        }
    }

    void stopListenTo(comm::Topic const& pattern) {
        std::lock_guard<std::mutex> lock(recvEnginesLock_);
        for (auto const& engine : recvEngines_) {
            std::shared_ptr<RecvTransport> const held = engine;
            held->stopListenTo(pattern);
        }
    }

private:
    friend class pattern::SingletonGuardian<NetContext>;

    NetContext() { utils::ensureEpollTask(); }

    static config_detail::Config withDefaults(config_detail::Config const& cfg, char const* section) {
        config_detail::Config effective(cfg);
        effective.setDefaultUserConfig(config_detail::Config(kDefaultConfig, section));
        return effective;
    }

    /// A message-less context that nothing is started on; torn down before the engines are released.
    struct EngineRunner {
        EngineRunner() : ring(8, 2), pool(std::make_shared<pattern::PoolMinus>(0)) {
            for (std::uint16_t i = 0; i < decltype(ring)::max_parallel_consumer; ++i) {
                ring.retireReader(i);
            }
        }
        void stopAndJoin() {
            pool->stop();
            stop.store(true, std::memory_order_seq_cst); // full fence: as a Context's stop
            for (auto& t : threads) {
                if (t.joinable()) {
                    t.join();
                }
            }
            threads.clear();
            pool.reset();
        }

        pattern::LockFreeBufferT<4> ring;
        std::vector<std::uint16_t> threadReaderSlots;
        std::atomic<bool> stop{false};
        std::shared_ptr<pattern::PoolMinus> pool;
        std::vector<std::thread> threads;
    };

    std::vector<std::shared_ptr<SendTransportEngine>> sendEngines_;
    std::mutex sendEnginesLock_;
    std::vector<std::shared_ptr<RecvTransport>> recvEngines_;
    std::mutex recvEnginesLock_;
    std::map<comm::Topic, std::shared_ptr<Sender>> senderCache_;
    std::mutex senderCacheLock_;
    EngineRunner runner_;
};

} // namespace korvu::app::udpcast
