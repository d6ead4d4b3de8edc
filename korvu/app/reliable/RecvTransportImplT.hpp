// reliable::RecvTransportImplT<Derived, Traits, Buffer, Arb, AttachmentWriter>: the body of a reliable receive
// engine, which rmcast's and rnetmap's RecvTransportImpl (Derived) are made of. Each pass: the commands (the
// subscriptions; Derived may take more), the adverts the last pass heard (a backup session to each sender that may
// serve a subscription), the datagrams or frames held behind gaps since filled, then the new ones Traits reads
// (the record walk: gaps asked for, and a sender's records held while its own gap is filled, so that the socket or
// rings go on), then the sessions' streams, their drops and SessionDropped notices. Nothing here waits for ring
// room or for its own command queue: the engine's thread may itself read the ring. Nothing thrown in a pass but
// what Traits lets through ends the engine; what threw costs itself.
// Traits is what the transport's receive differs in: its base class, its I/O and how a pass reads it, the key
// sessions are known by, its records, notices, command tags and sizes. Derived hears of each session opened
// (opened()) and may hide command() to take more tags.
// Memory ordering: commands travel through the command queue's release commit and acquire peek; everything else
// is the engine thread's; the counters are relaxed single-writer statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/SessionCap.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/reliable/AdvertDecision.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/BackupRecvSessionT.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/RecordWalk.hpp"
#include "korvu/app/reliable/RecvPass.hpp"
#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/app/reliable/SubscriptionCommands.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::reliable {

template <typename Derived, typename Traits, typename Buffer, typename Arb, typename AttachmentWriter>
class RecvTransportImplT : public Traits::Base, public time::TimerManager {
public:
    using Record = TransportMessageHeader;
    /// What a datagram or frame is known by: the sender's session and its adverts.
    using Key = typename Traits::Key;
    using Advert = typename Traits::Advert;
    using SeqAlert = typename Traits::SeqAlert;
    using Session = BackupRecvSessionT<Record, typename Traits::SessionStarted, typename Traits::SessionDropped,
                                       SeqAlert, Buffer, Arb, AttachmentWriter, Key>;
    using Tables = SessionTables<Session, Key, typename Traits::Hash, typename Traits::Equal>;
    using HandOff = AdvertHandOffT<Advert, Key>;
    using Decision = AdvertDecisionT<Advert, Key>;
    using Walk = RecordWalkT<Session, Buffer, Tables, HandOff, Advert, SeqAlert, Key>;
    static constexpr std::size_t kCommandBytes = Traits::kCommandBytes;

    /// The Config is the "rx" section with the defaults chained behind it. Throws the property tree's bad-data
    /// error "not space separated items in Config " for allowRecvMemoryAttachment, std::out_of_range naming a
    /// size key no engine can take, what the I/O's opening and the address resolution throw, and the Config's
    /// errors.
    RecvTransportImplT(config_detail::Config const& cfg, Buffer& buffer, Arb arb, AttachmentWriter writer)
        : Traits::Base(cfg),
          commands_(kCommandBytes, engine::ringPowerSetting(this->config(), "cmdBufferSizePower2", kCommandBytes)),
          buffer_(buffer), arb_(arb), writer_(writer), ownIp_(TcpEpollFd::ownAddress(this->config())),
          acceptedTags_(this->config().getTypeTagSet("allowRecvMemoryAttachment")),
          loopback_(this->config().template getExt<bool>("loopback")), io_(this->config()),
          held_(Traits::recordLimit(io_), 2 * Traits::heldShare(io_), Traits::heldShare(io_)),
          tables_(*this, engine::SessionCap::fromConfig(this->config())), decision_(ownIp_, loopback_, subscriptions_),
          walk_(buffer, Traits::recordLimit(io_), tables_, handOff_, held_, subscriptions_, acceptedTags_,
                counters_.delivery) {
        handOff_.alsoCountKnownIn(decision_.counter(AdvertOutcome::kKnown));
        // What every backup session reads: refused here, naming the key, rather than at each advert.
        (void)engine::readBufferSetting(this->config(), 0);
        (void)engine::sizeSetting<int>(this->config(), "tcpRecvBufferBytes");
    }

    void listenTo(comm::Topic const& topic) override {
        engine::queueTopicCommand(commands_, Traits::kSubscriptionTags.subscribe, topic);
    }
    void stopListenTo(comm::Topic const& topic) override {
        engine::queueTopicCommand(commands_, Traits::kSubscriptionTags.unsubscribe, topic);
    }

    Tables const& sessions() const noexcept { return tables_; }
    Session* sessionBySource(Key const& source) const { return tables_.bySource(source); }
    HandOff const& adverts() const noexcept { return handOff_; }
    Decision const& decisions() const noexcept { return decision_; }
    WalkCounters const& walkCounters() const noexcept { return walk_.counters(); }
    HeldDatagrams const& held() const noexcept { return held_; }
    RecvCounters const& counters() const noexcept { return counters_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    std::unordered_set<std::uint16_t> const& acceptedTags() const noexcept { return acceptedTags_; }
    std::uint32_t ownAddress() const noexcept { return ownIp_; }

protected:
    using Plan = typename Decision::Plan;
    using Heard = typename HandOff::Heard;

    /// One pass but the poll; each step catches what it throws, but what Traits::read lets through.
    void pass() {
        guarded_([this] {
            engine::drainCommands(commands_, [this](void const* value, std::uint16_t tag) {
                static_cast<Derived&>(*this).command(value, tag);
            });
        });
        guarded_([this] { handOff_.drain([this](Heard const& heard) { handleTopicSource(heard); }); });
        guarded_([this] { walk_.drainHeld(); });
        Traits::read(io_, guarded_, walk_);
        guarded_([this] { tables_.runOnce(time::SysTime::now()); });
    }

    /// A command off the queue: the subscription commands change the subscriptions; any other tag is ignored.
    void command(void const* value, std::uint16_t tag) {
        (void)applySubscriptionCommand(value, tag, Traits::kSubscriptionTags, subscriptions_, decision_, tables_);
    }

    /// A session was opened for the plan.
    void opened(Plan const&) noexcept {}

    /// One advert heard: a session opened where the decision says so; a failure costs that advert only.
    void handleTopicSource(Heard const& heard) {
        auto const plan = openBackupSession(heard, decision_, tables_, counters_, [this](auto const& p) {
            auto s =
                std::make_shared<Session>(this->config(), p.source, subscriptions_, p.pattern, buffer_, arb_, writer_,
                                          p.reportPeriod, acceptedTags_, counters_.delivery, counters_.replayed);
            s->held().attach(held_); // a sender may hold, behind its open gap, its share of what the I/O holds
            return s;
        });
        if (plan) {
            static_cast<Derived&>(*this).opened(*plan);
        }
    }

    typename Traits::Io& io() noexcept { return io_; }
    typename Traits::Io const& io() const noexcept { return io_; }
    pattern::MonoLockFreeBuffer& commandQueue() noexcept { return commands_; }

private:
    pattern::MonoLockFreeBuffer commands_;
    Buffer& buffer_;
    text::StringTrieSet subscriptions_;
    Arb arb_;
    AttachmentWriter writer_;
    std::uint32_t ownIp_;
    std::unordered_set<std::uint16_t> acceptedTags_;
    bool loopback_;
    typename Traits::Io io_;
    RecvCounters counters_;
    PassGuard guarded_{counters_.passErrors};
    HandOff handOff_;
    HeldDatagrams held_; // before the sessions, which give their chunks back to it
    Tables tables_;      // after what the sessions refer to
    Decision decision_;
    Walk walk_;
};

} // namespace korvu::app::reliable
