// rmcast::NetContext: the process's entry point to the reliable multicast transport, a guarded singleton. It
// builds rmcast's send and receive engines over the built-in defaults; handing out Senders, passing
// subscriptions on to the receive engines, the locking and the teardown order are engine::NetContextBase's. Any
// thread may call its operations. The engines are started by the caller on its app::Context and must be stopped before
// the NetContext goes.
#pragma once

#include <cstdint>
#include <utility>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/NetContextBase.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"
#include "korvu/app/rmcast/RecvTransport.hpp"
#include "korvu/app/rmcast/RecvTransportEngine.hpp"
#include "korvu/app/rmcast/SendTransportEngine.hpp"
#include "korvu/app/rmcast/Sender.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::rmcast {

class NetContext : public pattern::GuardedSingleton<NetContext>,
                   public engine::NetContextBase<SendTransportEngine, RecvTransport, Sender> {
public:
    /// A send engine over cfg with the "tx" defaults behind it; the NetContext keeps it. Throws what the
    /// engine's construction throws, with nothing kept.
    SendTransportEngine* createSendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
        return addSendEngine(cfg, maxMessageSize);
    }

    /// A receive engine over cfg with the "rx" defaults behind it, delivering into `buffer` (a Context's ring)
    /// and rebuilding attachments with `writer`; an lvalue arbitrator is held by reference, a temporary by value.
    template <typename Buffer, typename Arb, typename AttachmentWriter>
    recvtransportengine_detail::RecvTransportEngine<Buffer, Arb, AttachmentWriter>*
    createRecvTransportEngine(config_detail::Config const& cfg, Buffer& buffer, Arb&& arb, AttachmentWriter writer) {
        return addRecvEngine<recvtransportengine_detail::RecvTransportEngine<Buffer, Arb, AttachmentWriter>>(
            cfg, buffer, std::forward<Arb>(arb), std::move(writer));
    }

private:
    friend class pattern::SingletonGuardian<NetContext>;

    NetContext() : NetContextBase(kDefaultConfig) { utils::ensureEpollTask(); }
};

} // namespace korvu::app::rmcast
