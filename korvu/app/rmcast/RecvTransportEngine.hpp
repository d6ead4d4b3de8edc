// rmcast::RecvTransportEngine: delivers into one Context, in each sender's order, every message of an rmcast
// sender on the group whose topic matches the subscriptions made through listenTo. Each pass: the poll, the
// subscription commands (401, 402), the adverts the last pass heard (a backup session to each sender that may serve
// a subscription), the datagrams held behind gaps since filled, then the new ones (DatagramWalk: gaps asked for,
// and a sender's datagrams held while its own gap is filled, so that the socket goes on), then the sessions' streams,
// their drops and SessionDropped notices (404 and 405 are the sessions' own). Nothing here waits for ring room: the
// engine's thread may itself read the ring. Nothing thrown in a pass ends the engine; what threw costs itself.
// Memory ordering: commands travel through the command queue's release commit and acquire peek; everything else
// is the engine thread's; the counters are relaxed single-writer statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <netinet/in.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SessionNotice.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/reliable/AdvertDecision.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/BackupRecvSessionT.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/RecvEngine.hpp"
#include "korvu/app/reliable/RecvPass.hpp"
#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/app/reliable/SubscriptionCommands.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rmcast/DatagramWalk.hpp"
#include "korvu/app/rmcast/Formats.hpp"
#include "korvu/app/rmcast/McRecvTransport.hpp"
#include "korvu/app/rmcast/RecvTransport.hpp"
#include "korvu/app/rmcast/Transport.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/SockAddrInKey.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::rmcast {

/// The receive engine's command queue tags and the notices its sessions put into the Context.
inline constexpr engine::SubscriptionTags kSubscriptionTags{401, 402};
using SessionStarted = engine::SessionNoticeT<404>;
using SessionDropped = engine::SessionNoticeT<405>;
static_assert(Advert::typeTag == 403, "the advert's tag follows the commands'");

namespace recvtransportengine_detail {

using RecvCounters = reliable::RecvCounters;

template <typename Buffer, typename Arb, typename AttachmentWriter>
class RecvTransportImpl : public RecvTransport, public time::TimerManager {
public:
    using Record = reliable::TransportMessageHeader;
    using Session = reliable::BackupRecvSessionT<Record, SessionStarted, SessionDropped, SeqAlert, Buffer, Arb,
                                                 AttachmentWriter, sockaddr_in>;
    using Tables = reliable::SessionTables<Session, sockaddr_in, comm::inet::HashSockAddrIn<sockaddr_in>,
                                           comm::inet::SockAddrInEqual<sockaddr_in>>;
    using HandOff = reliable::AdvertHandOffT<Advert, sockaddr_in>;
    using Decision = reliable::AdvertDecisionT<Advert, sockaddr_in>;
    using Walk = DatagramWalkT<Session, Buffer, Tables, HandOff>;
    static constexpr std::size_t kCommandBytes = 192;

    /// The Config is the "rx" section with the defaults chained behind it. Throws the property tree's bad-data
    /// error "not space separated items in Config " for allowRecvMemoryAttachment, what the multicast socket's
    /// and the interfaces' set-up throw, and the Config's errors. The socket is registered with the poller here.
    RecvTransportImpl(config_detail::Config const& cfg, Buffer& buffer, Arb arb, AttachmentWriter writer)
        : RecvTransport(cfg), commands_(kCommandBytes, config().getExt<std::uint16_t>("cmdBufferSizePower2")),
          buffer_(buffer), arb_(arb), writer_(writer), ownIp_(reliable::TcpEpollFd::ownAddress(config())),
          acceptedTags_(config().getTypeTagSet("allowRecvMemoryAttachment")),
          loopback_(config().getExt<bool>("loopback")), mc_(config()),
          held_(mc_.datagramLimit(), 2 * heldShare(mc_), heldShare(mc_)),
          tables_(*this, engine::SessionCap::fromConfig(config())), decision_(ownIp_, loopback_, subscriptions_),
          walk_(buffer, mc_.datagramLimit(), tables_, handOff_, held_, subscriptions_, acceptedTags_,
                counters_.delivery) {}

    void listenTo(comm::Topic const& topic) override {
        engine::queueTopicCommand(commands_, kSubscriptionTags.subscribe, topic);
    }
    void stopListenTo(comm::Topic const& topic) override {
        engine::queueTopicCommand(commands_, kSubscriptionTags.unsubscribe, topic);
    }

    /// The multicast socket, for NetContext to register with the poller.
    McSocket& socket() noexcept { return mc_.socket(); }
    McRecvTransport const& multicast() const noexcept { return mc_; }
    Tables const& sessions() const noexcept { return tables_; }
    Session* sessionBySource(sockaddr_in const& source) const { return tables_.bySource(source); }
    HandOff const& adverts() const noexcept { return handOff_; }
    Decision const& decisions() const noexcept { return decision_; }
    WalkCounters const& walkCounters() const noexcept { return walk_.counters(); }
    reliable::HeldDatagrams const& held() const noexcept { return held_; }
    RecvCounters const& counters() const noexcept { return counters_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    std::unordered_set<std::uint16_t> const& acceptedTags() const noexcept { return acceptedTags_; }
    std::uint32_t ownAddress() const noexcept { return ownIp_; }

protected:
    /// One pass but the poll; each step catches what it throws.
    void pass() {
        guarded_([this] {
            engine::drainCommands(commands_, [this](void const* value, std::uint16_t tag) {
                reliable::applySubscriptionCommand(value, tag, kSubscriptionTags, subscriptions_, decision_, tables_);
            });
        });
        guarded_(
            [this] { handOff_.drain([this](typename HandOff::Heard const& heard) { handleTopicSource(heard); }); });
        guarded_([this] { walk_.drainHeld(); });
        guarded_([this] { mc_.runOnce(guarded_.dropOnThrow(walk_, "datagram dropped: ")); });
        guarded_([this] { tables_.runOnce(time::SysTime::now()); });
    }

private:
    /// One advert heard: a session opened where the decision says so; a failure costs that advert only.
    void handleTopicSource(typename HandOff::Heard const& heard) {
        (void)reliable::openBackupSession(heard, decision_, tables_, counters_, [this](auto const& plan) {
            auto s = std::make_shared<Session>(config(), plan.source, subscriptions_, plan.pattern, buffer_, arb_,
                                               writer_, plan.reportPeriod, acceptedTags_);
            s->held().attach(held_);
            return s;
        });
    }

    /// A sender may hold, behind its open gap, as many datagrams as the socket would have held for it.
    static std::size_t heldShare(McRecvTransport const& mc) {
        return reliable::chunksFor(mc.receiveBufferBytes(), mc.datagramLimit());
    }

    pattern::MonoLockFreeBuffer commands_;
    Buffer& buffer_;
    text::StringTrieSet subscriptions_;
    Arb arb_;
    AttachmentWriter writer_;
    std::uint32_t ownIp_;
    std::unordered_set<std::uint16_t> acceptedTags_;
    bool loopback_;
    McRecvTransport mc_;
    RecvCounters counters_;
    reliable::PassGuard guarded_{counters_.passErrors};
    HandOff handOff_;
    reliable::HeldDatagrams held_; // before the sessions, which give their chunks back to it
    Tables tables_;                // after what the sessions refer to
    Decision decision_;
    Walk walk_;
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
