// netmap::NetContext: the process's entry point to the netmap transport, a guarded singleton. It builds the
// transport's send and receive engines over the built-in defaults; handing out Senders, passing subscriptions
// on, the locking and the teardown order are engine::NetContextBase's. Unlike the socket transports it needs no
// poller. Any thread may call its operations. The engines are started by the caller on its app::Context, which
// must be stopped before the NetContext goes.
#pragma once

#include <cstdint>
#include <utility>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/NetContextBase.hpp"
#include "korvu/app/netmap/DefaultConfig.hpp"
#include "korvu/app/netmap/RecvTransportEngine.hpp"
#include "korvu/app/netmap/SendTransportEngine.hpp"
#include "korvu/app/netmap/Sender.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::netmap {

class NetContext : public pattern::GuardedSingleton<NetContext>,
                   public engine::NetContextBase<SendTransportEngine, RecvTransport, Sender> {
public:
    /// A send engine over cfg with the "tx" defaults behind it; the NetContext keeps it. Throws what the
    /// engine's construction throws, with nothing kept.
    SendTransportEngine* createSendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
        return addSendEngine(cfg, maxMessageSize);
    }

    /// A receive engine over cfg with the "rx" defaults behind it, delivering into `destination` (a Context's
    /// ring); an lvalue arbitrator is held by reference, a temporary by value.
    template <typename Buffer, typename Arb = RecvTransport::NoOpArb>
    RecvTransportEngine<Buffer, Arb>* createRecvTransportEngine(config_detail::Config const& cfg, Buffer& destination,
                                                                Arb&& arb = Arb()) {
        return addRecvEngine<RecvTransportEngine<Buffer, Arb>>(cfg, destination, std::forward<Arb>(arb));
    }

private:
    friend class pattern::SingletonGuardian<NetContext>;

    NetContext() : NetContextBase(kDefaultConfig) {}
};

} // namespace korvu::app::netmap
