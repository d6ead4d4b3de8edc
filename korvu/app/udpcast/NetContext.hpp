// udpcast::NetContext: the process's entry point to udpcast, a guarded singleton. It builds udpcast's send and
// receive engines over the built-in defaults; handing out Senders, passing subscriptions on, the locking and
// the teardown order are engine::NetContextBase's. Any thread may call its operations. The engines are
// started by the caller on its app::Context and must be stopped before the NetContext goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/NetContextBase.hpp"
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

class NetContext : public pattern::GuardedSingleton<NetContext>,
                   public engine::NetContextBase<SendTransportEngine, RecvTransport, Sender> {
public:
    ~NetContext() { runner_.stopAndJoin(); } // before the base lets go of the engines

    /// A send engine over cfg with the "tx" defaults behind it; the NetContext keeps it. Throws what the
    /// engine's construction throws, with nothing kept.
    SendTransportEngine* createSendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
        return addSendEngine(cfg, maxMessageSize);
    }

    /// A receive engine over cfg with the "rx" defaults behind it, delivering into `destination` (a Context's
    /// ring); an lvalue arbitrator is held by reference, a temporary by value.
    template <typename Buffer, typename Arb>
    RecvTransportEngineImpl<Buffer, Arb>* createRecvTransportEngine(config_detail::Config const& cfg,
                                                                    Buffer& destination, Arb&& arb) {
        return addRecvEngine<RecvTransportEngineImpl<Buffer, Arb>>(cfg, destination, std::forward<Arb>(arb));
    }

private:
    friend class pattern::SingletonGuardian<NetContext>;

    NetContext() : NetContextBase(kDefaultConfig) { utils::ensureEpollTask(); }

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

    EngineRunner runner_;
};

} // namespace korvu::app::udpcast
