// tcpcast::RecvTransportEngine: delivers into one Context every message, from any tcpcast sender, whose topic
// matches the subscriptions made through NetContext::listenTo. It hears the senders' adverts on a udpcast receiver
// of its own, opens one RecvSession to each sender whose advertised pattern may serve a subscription (a bounded
// number still connecting at once, each given up when it has not started within a heartbeat period; all of them
// capped, those that deliver nothing giving way to new senders at the cap, engine::SessionAdmission), passes
// subscription changes on to the started sessions, sends heartbeats and, with useTcpcastMcProxy, registers with the
// advert relays. listenTo and stopListenTo may be called from any thread: they only queue a command (waiting while
// the queue is full) that the engine's thread applies on its next pass. Everything else runs on the engine's thread,
// a direct one or a pool thread that may itself read the ring, so nothing here waits for ring room.
// Adverts are outside input. They reach the engine through a hand-off queue of their own, apart from the commands,
// so no datagram can change a subscription: the listener puts what it hears there without ever waiting (what does
// not fit stays with it, and its socket drops what it cannot hold; adverts repeat), and the engine takes from it
// only well-formed adverts. An advert's pattern is checked before it is compiled (engine::TopicPattern), and what
// it came to is remembered until the subscriptions change (engine::AdvertVerdicts).
// Memory ordering: commands travel through the command queue's release commit and acquire peek; the hand-off is
// filled and drained by the engine's thread alone; the counters are relaxed single-writer statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/functional/hash.hpp>
#include <boost/regex.hpp>
#include <boost/unordered_map.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/AdvertVerdicts.hpp"
#include "korvu/app/engine/BoundedSubscriptions.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SessionAdmission.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/tcpcast/EmuProxyRequest.hpp"
#include "korvu/app/tcpcast/RecvSession.hpp"
#include "korvu/app/tcpcast/RecvTransport.hpp"
#include "korvu/app/tcpcast/SessionNotices.hpp"
#include "korvu/app/tcpcast/SubscriptionText.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/app/udpcast/RecvTransportEngine.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/Endpoint.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::tcpcast {

/// Subscription commands, in the command queue as a head with the tag and this body.
struct Subscribe {
    static constexpr std::uint16_t typeTag = 201;
    comm::Topic topic; // an exact topic, or a prefix with a trailing '*'
};
struct Unsubscribe {
    static constexpr std::uint16_t typeTag = 202;
    comm::Topic topic;
};

namespace recvtransportengine_detail {

/// What one receive engine saw; written by its thread only, readable from any thread.
struct RecvCounters {
    engine::Counter adverts;         // well-formed adverts looked at
    engine::Counter advertsRefused;  // on the advert topic but no advert: a tag or length of another kind, an
                                     // address that does not parse, port 0
    engine::Counter advertsFailed;   // a pattern that does not compile, a session that could not be set up
    engine::Counter patternsRefused; // a pattern outside the accepted subset, never compiled
    engine::Counter sessionsOpened;
    engine::Counter sessionsEnded;
    recvsession_detail::SessionCounters sessions;
};

template <typename Buffer, typename Arb>
class RecvTransportEngine : public RecvTransport,
                            public time::TimerManager,
                            public time::ReoccuringTimer,
                            public engine::EngineClient<RecvTransportEngine<Buffer, Arb>> {
    using Session = RecvSession<Buffer, Arb>;
    using Listener = udpcast::RecvTransportImpl<pattern::MonoLockFreeBuffer, udpcast::RecvTransport::NoOpArb>;
    /// A sender: IPv4 address in network order, port in host order.
    using Where = std::pair<std::uint32_t, std::uint16_t>;
    using Sessions = boost::unordered_map<Where, std::shared_ptr<Session>, boost::hash<Where>>;

public:
    /// The least value size of the Context's ring: a notification's head and 8 bytes of its session id.
    static constexpr std::uint64_t kLeastValueSize = 16;
    /// The least maxTcpReadBytes: a record of the longest topic and an empty body.
    static constexpr std::uint64_t kLeastTcpReadBytes = StreamRecord::kMaxOverhead;
    /// The most: a read buffer per session beyond this is a mistake, not a setting.
    static constexpr std::uint64_t kMostTcpReadBytes = engine::kMostReadBufferBytes;

    /// Built by NetContext::createRecvTransportEngine over the "rx" section. Throws std::out_of_range for
    /// settings that cannot work (a ring too small for the notifications, maxTcpReadBytes out of bounds, a
    /// period of 0, useTcpcastMcProxy without relays), what the advert listener's socket set-up throws, and the
    /// Config's errors.
    RecvTransportEngine(config_detail::Config const& cfg, Buffer& buffer, Arb arb)
        : RecvTransport(cfg), time::ReoccuringTimer(periodSetting(config(), "heartbeatPeriodSeconds")),
          engine::EngineClient<RecvTransportEngine>(KORVU_LOG_HERE),
          commands_(sizeof(engine::TopicCommand),
                    engine::ringPowerSetting(cfg, "cmdBufferSizePower2", sizeof(engine::TopicCommand))),
          adverts_(kAdvertMaxMessageSize, engine::ringPowerSetting(cfg, "cmdBufferSizePower2", kAdvertMaxMessageSize)),
          buffer_(buffer), arb_(arb), settings_(sessionSettings(config())), localIp_(localAddress(config())),
          relayTimer_(relayPeriod(config())) {
        if (buffer.valueSize() < kLeastValueSize) {
            KORVU_THROW(std::out_of_range, "buffer is too small for notification: SessionStarted and SessionDropped");
        }
        listener_ = std::make_unique<Listener>(config(), adverts_, udpcast::RecvTransport::NoOpArb{});
        if (cfg.getExt<bool>("useTcpcastMcProxy")) {
            relays_ = relayList(config());
            prepareRelayRequest();
        }
        listener_->listenTo(advertTopic());
        setCallback([this](time::TimerManager& tm, time::SysTime const& now) {
            sendHeartbeat(tm, now);
            admission_.abandonOverdue(sessions_);
        });
        schedule(time::SysTime::now(), static_cast<time::Timer&>(*this));
        if (!relays_.empty()) {
            relayTimer_.setCallback(
                [this](time::TimerManager& tm, time::SysTime const& now) { pingEmuProxies(tm, now); });
            schedule(time::SysTime::now(), relayTimer_);
        }
    }

    ~RecvTransportEngine() override = default;

    /// A sender drops a receiver of more subscriptions than it takes, so one past that is refused here, where
    /// the caller hears of it, with a line at most once a second.
    bool listenTo(comm::Topic const& pattern) override {
        std::string const text = pattern;
        return accepted_.add(
            text, [&] { engine::queueTopicCommand(commands_, Subscribe::typeTag, pattern); },
            [&](std::uint64_t refused) {
                if (refusedLog_.allow(time::SysTime::now())) {
                    KORVU_LOG_C("subscription ", text, " refused: a receive engine holds at most ", accepted_.most(),
                                " subscriptions, as many as a sender takes (", refused, " refused so far)");
                }
            });
    }
    void stopListenTo(comm::Topic const& pattern) override {
        accepted_.remove(std::string(pattern),
                         [&] { engine::queueTopicCommand(commands_, Unsubscribe::typeTag, pattern); });
    }

    void invokedCb(std::uint16_t) override { runOnce(); }

    /// One pass: the poll, every session's share, the queued commands, the listener's datagrams, the adverts.
    void runOnce() {
        utils::EpollTask::instance()->poll();
        runSessions();
        engine::drainCommands(commands_, [this](void const* command, std::uint16_t tag) { apply(command, tag); });
        listener_->applyCommands();
        listener_->runOnce();
        engine::drainCommands(adverts_, [this](void const* message, std::uint16_t tag) { takeAdvert(message, tag); });
    }

    /// Decides about one advert: a session to that sender when none exists and its pattern may serve a
    /// subscription. The engine's thread (every pass hands it the adverts heard).
    void tryTopicSource(TopicSource const& a) {
        // The advert's fields lie unaligned: copied out, never bound to a reference (make_shared takes its
        // arguments by reference, and a clang build would read the key through a misaligned one).
        std::uint16_t const port = a.port;
        std::uint64_t const key = a.key;
        in_addr ip{};
        if (comm::inet::parseIpv4Field(a.ip, TopicSource::kIpBytes, ip) != 0 || port == 0) {
            counters_.advertsRefused.bump();
            return;
        }
        // The sender on this engine's own interface: only with loopback, and never this process, unless it
        // listens on 127.0.0.1.
        if (ip.s_addr != htonl(INADDR_LOOPBACK) && ip.s_addr == localIp_ && (a.loopback == 0 || a.pid == pid_)) {
            return;
        }
        Where const where{ip.s_addr, port};
        if (subscriptions_.empty() || sessions_.count(where) != 0) {
            return;
        }
        if (!admission_.roomFor(where.first, where.second)) { // before the pattern costs anything
            return;
        }
        std::optional<boost::regex> pattern = wantedPattern(a, a.topicRegexText());
        time::SysTime const now = time::SysTime::now();
        if (!pattern || !makeRoom(where, now)) {
            return;
        }
        try {
            auto session = std::make_shared<Session>(config(), subscriptions_, std::move(*pattern), buffer_, arb_, key,
                                                     settings_, counters_.sessions);
            session->connect(ip.s_addr, port);
            session->activity().opened(now, session->received());
            sessions_.emplace(where, std::move(session));
            counters_.sessionsOpened.bump();
            admission_.opened();
        } catch (std::exception const& e) {
            counters_.advertsFailed.bump();
            if (!admission_.shortOfDescriptors(e, sessions_.size(), now) && advertLog_.allow(now)) { // once a second
                KORVU_LOG_C(e.what());
            }
        }
    }

    /// The heartbeat timer: the ready mark to every started session.
    void sendHeartbeat(time::TimerManager&, time::SysTime const&) {
        for (auto& [where, session] : sessions_) {
            session->sendHeartbeat();
        }
    }

    /// The relay timer: the prepared request to every relay, from the listener's socket. Results are not
    /// looked at: a lost request is made good by the next period.
    void pingEmuProxies(time::TimerManager&, time::SysTime const&) {
        if (listener_->fd < 0) {
            return;
        }
        for (sockaddr_in const& relay : relays_) {
            (void)comm::inet::sendTo(listener_->fd, relayRequest_, relayRequestLength_, MSG_NOSIGNAL | MSG_DONTWAIT,
                                     relay);
        }
    }

    RecvCounters const& counters() const noexcept { return counters_; }
    /// What recent adverts were found to be, and how often a repeat was spared the work.
    engine::AdvertVerdicts const& verdicts() const noexcept { return verdicts_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    std::size_t sessionCount() const noexcept { return sessions_.size(); }
    /// The session to a sender at `ip` (network order) and `port`, or null.
    Session const* session(std::uint32_t ip, std::uint16_t port) const {
        auto const it = sessions_.find(Where{ip, port});
        return it == sessions_.end() ? nullptr : it->second.get();
    }
    Listener const& advertListener() const noexcept { return *listener_; }
    engine::SessionAdmission const& admission() const noexcept { return admission_; }
    std::vector<sockaddr_in> const& relays() const noexcept { return relays_; }
    /// The relay request as it goes out.
    std::string relayRequest() const {
        return std::string(reinterpret_cast<char const*>(relayRequest_), relayRequestLength_);
    }

private:
    static recvsession_detail::SessionSettings sessionSettings(config_detail::Config const& cfg) {
        return {engine::readBufferSetting(cfg, kLeastTcpReadBytes), engine::sizeSetting<int>(cfg, "tcpRecvBufferBytes"),
                cfg.getTypeTagSet("allowRecvMemoryAttachment")};
    }

    static std::uint32_t localAddress(config_detail::Config const& cfg) {
        std::string const resolved = comm::inet::getLocalIpMatchMask(cfg.getExt<std::string>("ifaceAddr"));
        in_addr a{};
        if (comm::inet::parseIpv4(resolved, a) != 0) {
            KORVU_THROW(std::runtime_error, "ifaceAddr resolves to " << resolved << ", no IPv4 address");
        }
        return a.s_addr;
    }

    static time::Duration relayPeriod(config_detail::Config const& cfg) {
        if (!cfg.getExt<bool>("useTcpcastMcProxy")) {
            return time::Duration::fromSeconds(1); // never scheduled
        }
        return periodSetting(cfg, "mcastEmuProxyScanPeriodSeconds");
    }

    /// The relays of udpcastDests; each must be a unicast IPv4 address with a port, never the broadcast
    /// address that a word which is no address turns into.
    static std::vector<sockaddr_in> relayList(config_detail::Config const& cfg) {
        std::vector<sockaddr_in> relays;
        for (comm::inet::Endpoint const& e : cfg.getList("udpcastDests")) {
            if (e.sockAddrIn().sin_addr.s_addr == INADDR_NONE || e.port() == 0) {
                KORVU_THROW(std::out_of_range, "udpcastDests: " << e << " is no Fanoutrelay address");
            }
            relays.push_back(e.sockAddrIn());
        }
        if (relays.empty()) {
            KORVU_THROW(std::out_of_range, "no Fanoutrelay specified");
        }
        return relays;
    }

    /// The request names the address and port the listener's socket is bound to: the resolved address, for a
    /// udpcastListenAddr of "ifaceAddr" too.
    void prepareRelayRequest() {
        sockaddr_in bound{};
        if (int const err = comm::inet::localName(listener_->fd, bound); err != 0) {
            KORVU_THROW(std::runtime_error, "getsockname failure, errno=" << err);
        }
        EmuProxyRequest const request = EmuProxyRequest::forListener(bound.sin_addr, ntohs(bound.sin_port));
        relayRequestLength_ = engine::TopicRecord::write(relayRequest_, kAdvertTopic, sizeof(kAdvertTopic) - 1,
                                                         EmuProxyRequest::typeTag, &request, sizeof(request));
    }

    /// The compiled pattern of an advert that may serve a subscription, or nothing. The verdict depends only on
    /// the text and the subscriptions, so it is remembered until they change: a repeated pattern costs a lookup,
    /// not a compile and a match per subscription (a bad pattern costs milliseconds each), whatever address and
    /// port it comes with.
    std::optional<boost::regex> wantedPattern(TopicSource const& a, std::string const& text) {
        engine::AdvertDecision decision =
            verdicts_.decide(text, [this](boost::regex const& p) { return engine::sendsAnyTo(subscriptions_, p); });
        if (decision.verdict == engine::AdvertVerdict::kRefused || decision.verdict == engine::AdvertVerdict::kFailed) {
            bool const outside = decision.verdict == engine::AdvertVerdict::kRefused;
            (outside ? counters_.patternsRefused : counters_.advertsFailed).bump();
            if (advertLog_.allow(time::SysTime::now())) { // worked out again only for a line that goes out
                KORVU_LOG_C("advert from ", a.ipText(), ":", unsigned{a.port}, // a dotted quad, as parsed
                            " ignored: ", engine::refusalText("topicRegex", text, engine::compileTopicPattern(text)));
            }
        }
        return std::move(decision.pattern);
    }

    /// Room under the cap for a session to `where`: those that deliver nothing give way, gone at once with their
    /// descriptors when their SessionDropped finds ring room, else at a later pass.
    bool makeRoom(Where const& where, time::SysTime now) {
        auto const activity = [now](std::shared_ptr<Session> const& s) -> engine::ActivityMark const& {
            s->activity().sample(s->received(), now);
            return s->activity();
        };
        auto const mayYield = [](std::shared_ptr<Session> const& s) { return !s->ending(); };
        return admission_.makeRoom(sessions_, where.first, where.second, now, activity, mayYield,
                                   [this](typename Sessions::iterator it) {
                                       it->second->abandon();
                                       if (it->second->runOnce()) {
                                           return false;
                                       }
                                       sessions_.erase(it);
                                       counters_.sessionsEnded.bump();
                                       return true;
                                   });
    }

    void runSessions() {
        std::size_t unstarted = 0;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->runOnce()) {
                unstarted += !it->second->started() && !it->second->ending();
                ++it;
            } else {
                it = sessions_.erase(it); // its last messages and SessionDropped are in the ring
                counters_.sessionsEnded.bump();
            }
        }
        admission_.counted(unstarted);
    }

    void apply(void const* value, std::uint16_t tag) {
        if (tag != Subscribe::typeTag && tag != Unsubscribe::typeTag) {
            return;
        }
        engine::TopicCommand command;
        std::memcpy(&command, value, sizeof(command));
        verdicts_.clear(); // every verdict was reached over the subscriptions as they were
        engine::SubscriptionChange const change =
            engine::SubscriptionChange::apply(subscriptions_, command.topic, tag == Subscribe::typeTag);
        for (auto& [where, session] : sessions_) {
            if (!session->started() || !change.sendsTo(session->pattern())) {
                continue;
            }
            if (change.adds()) {
                session->sendSubscribe(change.written());
            } else {
                session->sendUnsubscribe(change.written());
            }
        }
    }

    /// One message from the hand-off: an advert only with the advert's tag and exact length.
    void takeAdvert(void const* message, std::uint16_t tag) {
        engine::WireHead head;
        std::memcpy(&head, message, sizeof(head));
        if (tag != TopicSource::typeTag || head.length != kAdvertMaxMessageSize) {
            counters_.advertsRefused.bump();
            return;
        }
        TopicSource advert;
        std::memcpy(&advert, static_cast<std::uint8_t const*>(message) + sizeof(head), sizeof(advert));
        counters_.adverts.bump();
        tryTopicSource(advert);
    }

    pattern::MonoLockFreeBuffer commands_;
    pattern::MonoLockFreeBuffer adverts_; // the listener's destination, drained every pass
    Buffer& buffer_;
    Arb arb_; // consulted by nobody
    recvsession_detail::SessionSettings settings_;
    std::uint32_t localIp_;
    std::uint32_t pid_ = static_cast<std::uint32_t>(::getpid());
    RecvCounters counters_;
    text::StringTrieSet subscriptions_;
    std::unique_ptr<Listener> listener_;
    std::vector<sockaddr_in> relays_;
    std::uint8_t relayRequest_[64] = {};
    std::size_t relayRequestLength_ = 0;
    time::ReoccuringTimer relayTimer_;
    engine::LogLimiter advertLog_;
    engine::AdvertVerdicts verdicts_;
    engine::SessionAdmission admission_{"heartbeat period", engine::SessionCap::fromConfig(config())};
    // The callers' view of subscriptions_, and the limiter of its refusal line (used under accepted_'s lock).
    engine::BoundedSubscriptions accepted_{SubscriptionText::kMostSubscriptions};
    engine::LogLimiter refusedLog_;

    Sessions sessions_; // last: sessions refer to the subscriptions, settings and counters
};

} // namespace recvtransportengine_detail

using recvtransportengine_detail::RecvTransportEngine;

} // namespace korvu::app::tcpcast
