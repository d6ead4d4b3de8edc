// rnetmap::RecvTransportEngine: delivers into one Context, in each sender's order, every message of an rnetmap
// sender on the port whose topic matches the subscriptions made through listenTo. The pass is the reliable
// receive body's (reliable::RecvTransportImplT): the commands (501, 502, and 503 adverts, decided at once), the
// adverts heard, the frames held behind gaps since filled, then the RX sync and the ring scan (a resume position
// per ring while the Context ring is full), each frame known by its IPv4 source, then the sessions (504 and 505
// are their notices). Nothing thrown in a pass but the RX sync's "IO error" ends the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include <boost/functional/hash.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/reliable/RecvEngine.hpp"
#include "korvu/app/reliable/RecvPass.hpp"
#include "korvu/app/reliable/RecvTransportImplT.hpp"
#include "korvu/app/rnetmap/AdvertSources.hpp"
#include "korvu/app/rnetmap/Formats.hpp"
#include "korvu/app/rnetmap/NmRecvTransport.hpp"
#include "korvu/app/rnetmap/RecvTransport.hpp"

namespace korvu::app::rnetmap::recvtransportengine_detail {

using RecvCounters = reliable::RecvCounters;

/// What rnetmap's receive is made of: the port's RX rings, synced and scanned each pass, frames known by their
/// IPv4 source address (network order).
struct NmRecv {
    using Base = RecvTransport;
    using Io = NmRecvTransport;
    using Key = std::uint32_t;
    using Hash = boost::hash<Key>;
    using Equal = std::equal_to<Key>;
    using Advert = rnetmap::Advert;
    using SeqAlert = rnetmap::SeqAlert;
    using SessionStarted = rnetmap::SessionStarted;
    using SessionDropped = rnetmap::SessionDropped;
    static constexpr engine::SubscriptionTags kSubscriptionTags = rnetmap::kSubscriptionTags;
    static constexpr std::size_t kCommandBytes = rnetmap::kCommandBytes;

    static std::size_t recordLimit(Io const& nm) noexcept { return nm.frameLimit(); }
    /// A sender may hold, behind its open gap, what the RX rings would have held.
    static std::size_t heldShare(Io const& nm) noexcept { return nm.rxSlots(); }
    /// The RX sync (its "IO error" ends the engine), then the scan of every ring; a frame that throws costs
    /// itself.
    template <typename Walk>
    static void read(Io& nm, reliable::PassGuard& guarded, Walk& walk) {
        nm.syncRx();
        guarded([&] { (void)nm.scan(guarded.dropOnThrow(walk, "frame dropped: ")); });
    }
};

/// The Config is the "rx" section with the defaults chained behind it; throws what the port's opening throws
/// besides the body's errors.
template <typename Buffer, typename Arb, typename AttachmentWriter>
class RecvTransportImpl : public reliable::RecvTransportImplT<RecvTransportImpl<Buffer, Arb, AttachmentWriter>, NmRecv,
                                                              Buffer, Arb, AttachmentWriter> {
    using Body = reliable::RecvTransportImplT<RecvTransportImpl, NmRecv, Buffer, Arb, AttachmentWriter>;
    friend Body;

public:
    using Body::Body;

    NmRecvTransport const& netmap() const noexcept { return this->io(); }
    /// The commands listenTo and stopListenTo put, and where an advert command may be put (tag 503).
    using Body::commandQueue;
    AdvertSources const& advertSources() const noexcept { return sources_; }

private:
    /// 503 is an advert body with the frame's source at its bytes 160 to 163, decided at once; the rest are the
    /// body's.
    void command(void const* value, std::uint16_t tag) {
        if (tag != Advert::typeTag) {
            Body::command(value, tag);
            return;
        }
        typename Body::Heard heard;
        std::memcpy(&heard.advert, static_cast<std::uint8_t const*>(value) + sizeof(MsgHead), Advert::kBodySize);
        std::memcpy(&heard.source, reinterpret_cast<std::uint8_t const*>(&heard.advert) + kAdvertSourceOffset,
                    sizeof(heard.source));
        this->handleTopicSource(heard);
    }

    void opened(typename Body::Plan const& plan) { sources_.noteOpened(plan.endpoint(), plan.source); }

    AdvertSources sources_;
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

} // namespace korvu::app::rnetmap::recvtransportengine_detail

namespace korvu::app::rnetmap {
using recvtransportengine_detail::RecvTransportEngine;
using recvtransportengine_detail::RecvTransportImpl;
} // namespace korvu::app::rnetmap
