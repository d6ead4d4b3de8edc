// rnetmap::NetContext: the process's entry point to the reliable netmap transport, a guarded singleton. It builds
// rnetmap's send and receive engines over the built-in defaults; handing out Senders, passing subscriptions on to
// the receive engines, the locking and the teardown order are engine::NetContextBase's. Any thread may call its
// operations. The engines are started by the caller on its app::Context and must be stopped before the NetContext
// goes. It creates the process's poller, which the backup sockets of both sides need.
#pragma once

#include <cstdint>
#include <utility>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/NetContextBase.hpp"
#include "korvu/app/rnetmap/DefaultConfig.hpp"
#include "korvu/app/rnetmap/RecvTransport.hpp"
#include "korvu/app/rnetmap/RecvTransportEngine.hpp"
#include "korvu/app/rnetmap/SendTransportEngine.hpp"
#include "korvu/app/rnetmap/Sender.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::rnetmap {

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

} // namespace korvu::app::rnetmap
