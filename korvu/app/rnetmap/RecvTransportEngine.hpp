// rnetmap::RecvTransportEngine: delivers into one Context, in each sender's order, every message of an rnetmap
// sender on the port whose topic matches the subscriptions made through listenTo. Each pass: the poll, the
// commands (501, 502, and 503 adverts), the adverts the last pass heard (a backup session to each sender that may
// serve a subscription), the frames held behind gaps since filled, the RX sync and the ring scan (the reliable
// record walk per frame: gaps asked for, a sender's frames held while its own gap is filled so that the rings go
// on, a resume position per ring while the Context ring is full), then the sessions' streams, their drops and
// SessionDropped notices.
// Nothing here waits for ring room or for its own command queue: the engine's thread may itself read the ring.
// Nothing thrown in a pass but the RX sync's "IO error" ends the engine; what threw costs itself.
// Memory ordering: commands travel through the command queue's release commit and acquire peek; everything else
// is the engine thread's; the counters are relaxed single-writer statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <netinet/in.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/reliable/AdvertDecision.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/BackupRecvSessionT.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/RecordWalk.hpp"
#include "korvu/app/reliable/RecvEngine.hpp"
#include "korvu/app/reliable/RecvPass.hpp"
#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/app/reliable/SubscriptionCommands.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rnetmap/AdvertSources.hpp"
#include "korvu/app/rnetmap/Formats.hpp"
#include "korvu/app/rnetmap/NmRecvTransport.hpp"
#include "korvu/app/rnetmap/RecvTransport.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::rnetmap::recvtransportengine_detail {

using RecvCounters = reliable::RecvCounters;

template <typename Buffer, typename Arb, typename AttachmentWriter>
class RecvTransportImpl : public RecvTransport, public time::TimerManager {
public:
    using Record = reliable::TransportMessageHeader;
    /// Sessions and records are known by the frames' IPv4 source address (network order).
    using Key = std::uint32_t;
    using Session = reliable::BackupRecvSessionT<Record, SessionStarted, SessionDropped, SeqAlert, Buffer, Arb,
                                                 AttachmentWriter, Key>;
    using Tables = reliable::SessionTables<Session, Key>;
    using HandOff = reliable::AdvertHandOffT<Advert, Key>;
    using Decision = reliable::AdvertDecisionT<Advert, Key>;
    using Walk = reliable::RecordWalkT<Session, Buffer, Tables, HandOff, Advert, SeqAlert, Key>;

    /// The Config is the "rx" section with the defaults chained behind it. Throws the property tree's bad-data
    /// error "not space separated items in Config " for allowRecvMemoryAttachment, what the port's opening and the
    /// address resolution throw, and the Config's errors.
    RecvTransportImpl(config_detail::Config const& cfg, Buffer& buffer, Arb arb, AttachmentWriter writer)
        : RecvTransport(cfg), commands_(kCommandBytes, config().getExt<std::uint16_t>("cmdBufferSizePower2")),
          buffer_(buffer), arb_(arb), writer_(writer), ownIp_(reliable::TcpEpollFd::ownAddress(config())),
          acceptedTags_(config().getTypeTagSet("allowRecvMemoryAttachment")), nm_(config()),
          loopback_(config().getExt<bool>("loopback")), held_(nm_.frameLimit(), 2 * nm_.rxSlots(), nm_.rxSlots()),
          tables_(*this, engine::SessionCap::fromConfig(config())), decision_(ownIp_, loopback_, subscriptions_),
          walk_(buffer, nm_.frameLimit(), tables_, handOff_, held_, subscriptions_, acceptedTags_, counters_.delivery) {
    }

    void listenTo(comm::Topic const& topic) override {
        engine::queueTopicCommand(commands_, kSubscriptionTags.subscribe, topic);
    }
    void stopListenTo(comm::Topic const& topic) override {
        engine::queueTopicCommand(commands_, kSubscriptionTags.unsubscribe, topic);
    }

    NmRecvTransport const& netmap() const noexcept { return nm_; }
    /// The commands listenTo and stopListenTo put, and where an advert command may be put (tag 503).
    pattern::MonoLockFreeBuffer& commandQueue() noexcept { return commands_; }
    Tables const& sessions() const noexcept { return tables_; }
    Session* sessionBySource(Key source) const { return tables_.bySource(source); }
    HandOff const& adverts() const noexcept { return handOff_; }
    Decision const& decisions() const noexcept { return decision_; }
    AdvertSources const& advertSources() const noexcept { return sources_; }
    reliable::WalkCounters const& walkCounters() const noexcept { return walk_.counters(); }
    reliable::HeldDatagrams const& held() const noexcept { return held_; }
    RecvCounters const& counters() const noexcept { return counters_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    std::unordered_set<std::uint16_t> const& acceptedTags() const noexcept { return acceptedTags_; }
    std::uint32_t ownAddress() const noexcept { return ownIp_; }

protected:
    /// One pass but the poll; each step catches what it throws, but the RX sync.
    void pass() {
        guarded_([this] {
            engine::drainCommands(commands_, [this](void const* v, std::uint16_t tag) { command(v, tag); });
        });
        guarded_(
            [this] { handOff_.drain([this](typename HandOff::Heard const& heard) { handleTopicSource(heard); }); });
        guarded_([this] { walk_.drainHeld(); });
        nm_.syncRx();
        guarded_([this] { (void)nm_.scan(guarded_.dropOnThrow(walk_, "frame dropped: ")); });
        guarded_([this] { tables_.runOnce(time::SysTime::now()); });
    }

private:
    /// 501 and 502 change the subscriptions; 503 is an advert body with the frame's source at its bytes 160 to
    /// 163, decided at once; any other tag is ignored.
    void command(void const* value, std::uint16_t tag) {
        if (tag != Advert::typeTag) {
            (void)reliable::applySubscriptionCommand(value, tag, kSubscriptionTags, subscriptions_, decision_, tables_);
            return;
        }
        typename HandOff::Heard heard;
        std::memcpy(&heard.advert, static_cast<std::uint8_t const*>(value) + sizeof(MsgHead), Advert::kBodySize);
        std::memcpy(&heard.source, reinterpret_cast<std::uint8_t const*>(&heard.advert) + kAdvertSourceOffset,
                    sizeof(heard.source));
        handleTopicSource(heard);
    }

    /// One advert heard: a session opened where the decision says so; a failure costs that advert only.
    void handleTopicSource(typename HandOff::Heard const& heard) {
        auto const opened = reliable::openBackupSession(heard, decision_, tables_, counters_, [this](auto const& plan) {
            auto s = std::make_shared<Session>(config(), plan.source, subscriptions_, plan.pattern, buffer_, arb_,
                                               writer_, plan.reportPeriod, acceptedTags_);
            s->held().attach(held_); // a sender may hold, behind its open gap, what the RX rings would have held
            return s;
        });
        if (opened) {
            sources_.noteOpened(opened->endpoint(), opened->source);
        }
    }

    pattern::MonoLockFreeBuffer commands_;
    Buffer& buffer_;
    text::StringTrieSet subscriptions_;
    Arb arb_;
    AttachmentWriter writer_;
    std::uint32_t ownIp_;
    std::unordered_set<std::uint16_t> acceptedTags_;
    NmRecvTransport nm_;
    bool loopback_;
    RecvCounters counters_;
    reliable::PassGuard guarded_{counters_.passErrors};
    HandOff handOff_;
    AdvertSources sources_;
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

} // namespace korvu::app::rnetmap::recvtransportengine_detail

namespace korvu::app::rnetmap {
using recvtransportengine_detail::RecvTransportEngine;
using recvtransportengine_detail::RecvTransportImpl;
} // namespace korvu::app::rnetmap
