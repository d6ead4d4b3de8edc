// rnetmap::RecvTransportEngine: delivers into one Context, in each sender's order, every message of an rnetmap
// sender on the port whose topic matches the subscriptions made through listenTo. Each pass: the poll, the
// commands (501, 502, and 503 adverts), the adverts the last pass heard (a backup session to each sender that may
// serve a subscription), the RX sync and the ring scan (the reliable record walk per frame: gaps asked for and
// awaited, a resume position per ring), then the sessions' streams, their drops and SessionDropped notices.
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
#include "korvu/app/reliable/RecordWalk.hpp"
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

/// What one receive engine did besides its walks, sessions and adverts; readable from any thread.
struct RecvCounters {
    engine::Counter sessionsOpened;
    engine::Counter sessionsFailed; // adverts whose session could not be set up
    engine::Counter passErrors;     // exceptions caught in a pass, each costing what threw
    engine::Counter frames;         // frames whose records were all walked
    engine::DeliveryCounters delivery;
};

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
          buffer_(buffer), arb_(arb), writer_(writer), ownIp_(backupAddress(config())),
          acceptedTags_(config().getTypeTagSet("allowRecvMemoryAttachment")), nm_(config()),
          loopback_(config().getExt<bool>("loopback")), tables_(*this), decision_(ownIp_, loopback_, subscriptions_),
          walk_(buffer, nm_.frameLimit(), tables_, handOff_, subscriptions_, acceptedTags_, counters_.delivery) {}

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
    RecvCounters const& counters() const noexcept { return counters_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    std::unordered_set<std::uint16_t> const& acceptedTags() const noexcept { return acceptedTags_; }
    std::uint32_t ownAddress() const noexcept { return ownIp_; }

protected:
    /// One pass but the poll; each step catches what it throws, but the RX sync.
    void pass() {
        guarded([this] {
            engine::drainCommands(commands_, [this](void const* v, std::uint16_t tag) { command(v, tag); });
        });
        guarded([this] { handOff_.drain([this](typename HandOff::Heard const& heard) { handleTopicSource(heard); }); });
        nm_.syncRx();
        guarded([this] { counters_.frames.bump(nm_.scan(walkOrDrop())); });
        guarded([this] { tables_.runOnce(time::SysTime::now()); });
    }

private:
    static std::uint32_t backupAddress(config_detail::Config const& cfg) {
        std::string const resolved = comm::inet::getLocalIpMatchMask(reliable::TcpEpollFd::interfaceSetting(cfg));
        in_addr a{};
        if (comm::inet::parseIpv4(resolved, a) != 0) {
            KORVU_THROW(std::runtime_error, "tcpIfaceAddr resolves to " << resolved << ", no IPv4 address");
        }
        return a.s_addr;
    }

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

    /// The walk, with a frame whose walk threw given up whole.
    auto walkOrDrop() {
        return [this](std::uint8_t const* bytes, std::size_t length, Key source) -> std::size_t {
            try {
                return walk_(bytes, length, source);
            } catch (std::exception const& e) {
                failed("frame dropped: ", e.what());
            } catch (...) {
                failed("frame dropped: ", "unknown exception");
            }
            return length;
        };
    }

    template <typename F>
    void guarded(F&& f) {
        try {
            f();
        } catch (std::exception const& e) {
            failed("receive pass: ", e.what());
        } catch (...) {
            failed("receive pass: ", "unknown exception");
        }
    }

    void failed(char const* where, char const* what) {
        counters_.passErrors.bump();
        if (errorLog_.allow(time::SysTime::now())) {
            KORVU_LOG_C(where, what);
        }
    }

    /// One advert heard: a session opened where the decision says so; a failure costs that advert only.
    void handleTopicSource(typename HandOff::Heard const& heard) {
        time::SysTime const now = time::SysTime::now();
        auto const choice = decision_.decide(heard, tables_, now);
        if (!choice) {
            return;
        }
        auto const& plan = choice.plan;
        try {
            auto session = std::make_shared<Session>(config(), plan.source, subscriptions_, plan.pattern, buffer_, arb_,
                                                     writer_, plan.reportPeriod, acceptedTags_);
            session->connect(plan.ip, plan.port);
            if (tables_.insert(plan.endpoint(), std::move(session), now)) {
                counters_.sessionsOpened.bump();
                sources_.noteOpened(plan.endpoint(), plan.source);
            }
        } catch (std::exception const& e) {
            counters_.sessionsFailed.bump();
            if (decision_.allowLog(now)) {
                KORVU_LOG_C(e.what());
            }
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
    engine::LogLimiter errorLog_;
    HandOff handOff_;
    AdvertSources sources_;
    Tables tables_; // after what the sessions refer to
    Decision decision_;
    Walk walk_;
};

template <typename Buffer, typename Arb, typename AttachmentWriter>
class RecvTransportEngine : public RecvTransportImpl<Buffer, Arb, AttachmentWriter>,
                            public engine::EngineClient<RecvTransportEngine<Buffer, Arb, AttachmentWriter>> {
    using Impl = RecvTransportImpl<Buffer, Arb, AttachmentWriter>;

public:
    /// Built by NetContext::createRecvTransportEngine; throws what RecvTransportImpl throws.
    RecvTransportEngine(config_detail::Config const& cfg, Buffer& buffer, Arb arb, AttachmentWriter writer)
        : Impl(cfg, buffer, arb, writer), engine::EngineClient<RecvTransportEngine>(KORVU_LOG_HERE) {}

    ~RecvTransportEngine() override = default;

    void invokedCb(std::uint16_t) override { runOnce(); }

    /// A failed RX sync ends the engine's thread.
    bool droppedCb() override { return true; }

    /// One pass of the engine. Throws std::runtime_error "IO error" when the port's sync fails.
    void runOnce() {
        utils::EpollTask::instance()->poll();
        this->pass();
    }

    engine::EngineThread const& engineThread() const noexcept { return Impl::engineThread(); }
};

} // namespace korvu::app::rnetmap::recvtransportengine_detail

namespace korvu::app::rnetmap {
using recvtransportengine_detail::RecvTransportEngine;
using recvtransportengine_detail::RecvTransportImpl;
} // namespace korvu::app::rnetmap
