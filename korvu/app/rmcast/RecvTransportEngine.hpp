// rmcast::RecvTransportEngine: delivers into one Context, in each sender's order, every message of an rmcast
// sender on the group whose topic matches the subscriptions made through listenTo. The pass is the reliable
// receive body's (reliable::RecvTransportImplT): the commands 401 and 402, the adverts heard, the datagrams held
// behind gaps since filled, then the new ones off the multicast socket, each known by the sockaddr_in it came
// from, then the sessions (404 and 405 are their notices). Nothing thrown in a pass ends the engine.
#pragma once

#include <cstddef>
#include <functional>

#include <netinet/in.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SessionNotice.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/RecvEngine.hpp"
#include "korvu/app/reliable/RecvPass.hpp"
#include "korvu/app/reliable/RecvTransportImplT.hpp"
#include "korvu/app/rmcast/DatagramWalk.hpp"
#include "korvu/app/rmcast/Formats.hpp"
#include "korvu/app/rmcast/McRecvTransport.hpp"
#include "korvu/app/rmcast/RecvTransport.hpp"
#include "korvu/comm/inet/SockAddrInKey.hpp"

namespace korvu::app::rmcast {

/// The receive engine's command queue tags and the notices its sessions put into the Context.
inline constexpr engine::SubscriptionTags kSubscriptionTags{401, 402};
using SessionStarted = engine::SessionNoticeT<404>;
using SessionDropped = engine::SessionNoticeT<405>;
static_assert(Advert::typeTag == 403, "the advert's tag follows the commands'");

namespace recvtransportengine_detail {

using RecvCounters = reliable::RecvCounters;

/// What rmcast's receive is made of: the multicast socket, read whole each pass, datagrams known by their source.
struct McRecv {
    using Base = RecvTransport;
    using Io = McRecvTransport;
    using Key = sockaddr_in;
    using Hash = comm::inet::HashSockAddrIn<sockaddr_in>;
    using Equal = comm::inet::SockAddrInEqual<sockaddr_in>;
    using Advert = rmcast::Advert;
    using SeqAlert = rmcast::SeqAlert;
    using SessionStarted = rmcast::SessionStarted;
    using SessionDropped = rmcast::SessionDropped;
    static constexpr engine::SubscriptionTags kSubscriptionTags = rmcast::kSubscriptionTags;
    static constexpr std::size_t kCommandBytes = 192;

    static std::size_t recordLimit(Io const& mc) noexcept { return mc.datagramLimit(); }
    /// A sender may hold, behind its open gap, as many datagrams as the socket would have held for it.
    static std::size_t heldShare(Io const& mc) noexcept {
        return reliable::chunksFor(mc.receiveBufferBytes(), mc.datagramLimit());
    }
    /// What the socket has now, each datagram through the walk; one that throws costs itself.
    template <typename Walk>
    static void read(Io& mc, reliable::PassGuard& guarded, Walk& walk) {
        guarded([&] { mc.runOnce(guarded.dropOnThrow(walk, "datagram dropped: ")); });
    }
};

/// The Config is the "rx" section with the defaults chained behind it; throws what the multicast socket's and
/// the interfaces' set-up throw besides the body's errors. The socket is registered with the poller here.
template <typename Buffer, typename Arb, typename AttachmentWriter>
class RecvTransportImpl : public reliable::RecvTransportImplT<RecvTransportImpl<Buffer, Arb, AttachmentWriter>, McRecv,
                                                              Buffer, Arb, AttachmentWriter> {
    using Body = reliable::RecvTransportImplT<RecvTransportImpl, McRecv, Buffer, Arb, AttachmentWriter>;

public:
    using Body::Body;

    /// The multicast socket, for NetContext to register with the poller.
    McSocket& socket() noexcept { return this->io().socket(); }
    McRecvTransport const& multicast() const noexcept { return this->io(); }
};

template <typename Buffer, typename Arb, typename AttachmentWriter>
class RecvTransportEngine : public reliable::RecvEngineT<RecvTransportImpl<Buffer, Arb, AttachmentWriter>,
                                                         RecvTransportEngine<Buffer, Arb, AttachmentWriter>> {
public:
    /// Built by NetContext::createRecvTransportEngine; throws what RecvTransportImpl throws.
    RecvTransportEngine(config_detail::Config const& cfg, Buffer& buffer, Arb arb, AttachmentWriter writer)
        : reliable::RecvEngineT<RecvTransportImpl<Buffer, Arb, AttachmentWriter>, RecvTransportEngine>(
              cfg, buffer, arb, writer, KORVU_LOG_HERE) {}
};

} // namespace recvtransportengine_detail

using recvtransportengine_detail::RecvTransportEngine;
using recvtransportengine_detail::RecvTransportImpl;

} // namespace korvu::app::rmcast
