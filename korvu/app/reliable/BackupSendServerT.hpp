// reliable::BackupSendServerT and AsyncBackupSendServerT: the backup server of a reliable send engine. It listens
// on the backup interface, advertises where (the TopicBackupSource body), accepts receivers and keeps one
// BackupSendSessionT per receiver; each pass reads their commands, replays what they ask for, drops the ones that
// fail, moves the output ring's reader 1 up to the slowest receiver's low mark (less the history kept for new
// receivers) and releases the attachments reader 1 has passed; the system gives up a receiver that acknowledges
// nothing within three advert periods (DeadPeerTimeout), and so does cullSilent one that holds the full ring that
// long without a word. cullSlow, cullSilent, cullUnready and stop are what the engine's advert timer and its stop
// call. Everything runs on the send engine's thread; writers meet it only in the ring, whose slots between reader
// 1 and reader 0 they cannot overwrite.
// Memory ordering: a slot is replayed only below reader 0's position, read with acquire (readSeq) and so after
// reader 0's acquire of the slot's publication; reader 1 moves with the ring's seq_cst store (advanceReaderTo),
// which the writers' loads of the reader positions pair with.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/AddressCooldown.hpp"
#include "korvu/app/engine/BoundSetting.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/SubscriptionBudget.hpp"
#include "korvu/app/reliable/DeadPeerTimeout.hpp"
#include "korvu/app/reliable/ReleaseQueue.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::reliable {
namespace backupsendservert_detail {

template <typename TopicBackupSource, typename Session>
class BackupSendServerT {
public:
    /// Binds and listens, fills the advert. Throws the TcpEpollFd's errors, std::runtime_error "failed to
    /// listen, errno=", and DeadPeerTimeout's refusal of an advert period of 0.
    explicit BackupSendServerT(config_detail::Config const& cfg)
        : config_(cfg), deadPeer_(config_.getExt<std::uint32_t>("topicAdvertisePeriodSeconds")), listen_(config_),
          sendBufferBytes_(engine::sizeSetting<int>(config_, "tcpSendBufferBytes")),
          nagling_(config_.getExt<bool>("nagling")) {
        std::memset(static_cast<void*>(&advert_), 0, sizeof(advert_));
        std::strncpy(advert_.ip, listen_.boundIp().c_str(), sizeof(advert_.ip));
        std::string const regex = config_.getExt<std::string>("topicRegex");
        std::strncpy(advert_.topicRegex, regex.c_str(), sizeof(advert_.topicRegex) - 1);
        advert_.tcpPort = listen_.boundPort();
        advert_.recvReportDelay = std::uint64_t(config_.getExt<std::uint32_t>("recvReportDelayMicrosec")) * 1000;
        if constexpr (TopicBackupSource::kStampsCreated) {
            advert_.created = static_cast<std::uint64_t>(time::SysTime::now().nanosecondsSinceEpoch());
        }
        if (comm::inet::listenOn(listen_.fd) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "failed to listen, ");
        }
        KORVU_LOG_N("listen at ", "TopicBackupSource:", listen_.boundIp(), ":", listen_.boundPort());
        utils::registerWithPoller(listen_, EPOLLIN | EPOLLET);
    }

    BackupSendServerT(BackupSendServerT const&) = delete;
    BackupSendServerT& operator=(BackupSendServerT const&) = delete;

    /// The advert body the engine puts into its advert record.
    TopicBackupSource const& advert() const noexcept { return advert_; }
    TcpEpollFd const& listener() const noexcept { return listen_; }
    DeadPeerTimeout const& deadPeerTimeout() const noexcept { return deadPeer_; }

    /// Accepts at most one pending connection and hands its descriptor, options set, and the peer's address to
    /// onAccepted(int&, sockaddr_in const&), which takes it over (leaving -1) or leaves it to be closed here.
    template <typename OnAccepted>
    void doAccept(OnAccepted&& onAccepted) {
        if (listen_.fd < 0 || !listen_.takeReady()) {
            return;
        }
        int fd = -1;
        sockaddr_in peer{};
        int const err = comm::inet::acceptPeer(listen_.fd, fd, peer);
        if (err != 0) {
            acceptFailed(err);
            return;
        }
        if (sendBufferBytes_ != 0 && comm::inet::setSendBuffer(fd, sendBufferBytes_) != 0) {
            KORVU_LOG_C("failed to set send buffer size=", sendBufferBytes_, " errno=", errno);
        }
        if (comm::inet::setNoDelay(fd, !nagling_) != 0) {
            KORVU_LOG_C("failed to set TCP_NODELAY, errno=", errno);
        }
        deadPeer_.apply(fd);
        onAccepted(fd, peer);
        if (fd >= 0) {
            ::close(fd);
        }
    }

protected:
    config_detail::Config config_;

private:
    void acceptFailed(int err) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
            listen_.markBlocked();
            return;
        }
        if (acceptLog_.allow(time::SysTime::now())) {
            KORVU_LOG_C("accept failure, errno=", err);
        }
        // Short of descriptors or memory, the connection is still queued and no new edge may ever come: the
        // listener stays ready and later passes try again. Likewise after an interrupted call or a connection
        // that failed on its own, since the next one may be queued behind it. A faulty listener waits.
        if (!comm::inet::acceptMayRetry(err)) {
            listen_.markBlocked();
        }
    }

    DeadPeerTimeout deadPeer_;
    TcpEpollFd listen_;
    TopicBackupSource advert_;
    int sendBufferBytes_;
    bool nagling_;
    engine::LogLimiter acceptLog_;
};

template <typename TopicBackupSource, typename Session>
class AsyncBackupSendServerT : public BackupSendServerT<TopicBackupSource, Session> {
    using Base = BackupSendServerT<TopicBackupSource, Session>;

public:
    using Ring = pattern::LockFreeBufferT<2>;
    /// How long stop waits, in all, for the receivers to close once their sessions stopped writing: a round trip
    /// and a pass of theirs, with room for a busy host, and still well within a tool's stop.
    static constexpr std::chrono::milliseconds kLeaveTime{250};
    /// The most waits of stop's for them; each wait reads every session at most kLeaveReads times.
    static constexpr int kLeaveRounds = 64;

    /// Reads maxSendBatch, replayHistoryForNewRecv, maxSessions and subscriptionBudgetBytes; throws
    /// std::out_of_range naming the key when maxSendBatch is 0, when replayHistoryForNewRecv is not below the
    /// ring's capacity (reader 1 would then stay a whole ring behind reader 0, and no writer could ever claim a
    /// slot again), or when either bound does not convert or is 0.
    AsyncBackupSendServerT(config_detail::Config const& cfg, Ring& ring, engine::SendPacing& pacing,
                           ReleaseQueue& releaseQueue)
        : Base(cfg), budget_(engine::boundSetting(this->config_, "subscriptionBudgetBytes")),
          maxSessions_(engine::boundSetting(this->config_, "maxSessions")), ring_(ring), pacing_(pacing),
          maxSendBatch_(this->config_.template getExt<std::uint32_t>("maxSendBatch")), releaseQueue_(releaseQueue),
          replayHistory_(this->config_.template getExt<std::uint64_t>("replayHistoryForNewRecv")) {
        if (maxSendBatch_ == 0) {
            KORVU_THROW(std::out_of_range, "maxSendBatch=0 needs to be at least 1");
        }
        if (replayHistory_ >= ring_.capacity()) {
            KORVU_THROW(std::out_of_range, "replayHistoryForNewRecv=" << replayHistory_
                                                                      << " needs to be below the out buffer capacity "
                                                                      << ring_.capacity());
        }
    }

    virtual ~AsyncBackupSendServerT() = default;

    /// One pass: accept, serve every session, move reader 1, release what it passed. Replays are charged to the
    /// pacing at its pass's time: call after the engine's beginPass of this pass.
    void runOnce() {
        if (stopped_) {
            return;
        }
        this->doAccept([this](int& fd, sockaddr_in const& peer) { startSession(fd, peer); });
        std::uint64_t const readerZero = ring_.readSeq(0);
        awaitsEdge_ = false;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            Session& s = **it;
            if (!s.doRead() || !s.serve(readerZero)) {
                it = drop(it);
                continue;
            }
            awaitsEdge_ = awaitsEdge_ || !s.ready() || s.busy();
            ++it;
        }
        if (suspects_ != 0) {
            cullSuspects(readerZero);
        }
        moveBackupReader(readerZero);
    }

    /// One advert period has passed, for the addresses struck (call on every advert tick, before the culls).
    void tick() noexcept { ++ticks_; }

    /// Where an address stands after its sessions were dropped for holding the ring: refused (a connection of it
    /// is closed at once), on probation (a session of it must show progress before it may hold the ring), clear.
    enum class Standing : std::uint8_t { kClear, kProbation, kRefused };
    Standing standing(std::uint32_t ip) const noexcept {
        if (cooldown_.refuses(ip, ticks_)) {
            return Standing::kRefused;
        }
        return cooldown_.struck(ip, ticks_) ? Standing::kProbation : Standing::kClear;
    }

    /// When waitForSlowReceivers is false, on every advert tick once sending has started: if reader 1 has not
    /// moved since the last tick (`lastBackupReadSeq`) while the ring is full, drops the session with the lowest
    /// low mark, and then each next lowest whose low mark stood still too while it held the ring, all in this tick,
    /// unless `mayDrop` is false (another cull took some this tick). Reader 1 then moves at once, so that a new
    /// connection does not start where the dropped one held it; their addresses are struck. Remembers reader 1's
    /// position in `lastBackupReadSeq`; true when a session went.
    bool cullSlow(std::uint64_t& lastBackupReadSeq, bool mayDrop = true) {
        std::uint64_t const p = ring_.readSeq(1);
        bool culled = false;
        if (mayDrop && p == lastBackupReadSeq && ring_.isFull() && !sessions_.empty()) {
            culled = cullHolders([](Session const& s, bool first) { return first || s.stoodStill(); },
                                 " too slow, dropping");
        }
        lastBackupReadSeq = ring_.readSeq(1);
        return culled;
    }

    /// On every advert tick, whatever waitForSlowReceivers says: a session that made no progress (its low mark
    /// stood still and its socket took nothing, whatever it sent) for DeadPeerTimeout::kPeriods whole advert
    /// periods while the ring is full because of it (its low mark is the lowest and holds reader 1 behind reader
    /// 0) is not slow but silent; with writers waiting for reader 1 it would stop the sender and every receiver
    /// for as long as its connection is held, its kernel answering keepalives. Every such session goes in the same
    /// tick (the lowest, then the next lowest while it too is silent), reader 1 moves at once and their addresses
    /// are struck. True when one went.
    bool cullSilent() {
        std::uint64_t low = ~std::uint64_t(0);
        for (auto const& s : sessions_) {
            s->advertTick();
            low = std::min(low, s->lowMark());
        }
        if (sessions_.empty() || !ring_.isFull() || low >= ring_.readSeq(0)) {
            return false;
        }
        return cullHolders([](Session const& s, bool) { return s.quietPeriods() >= DeadPeerTimeout::kPeriods; },
                           " acknowledged nothing for 3 advert periods while the out buffer is full, dropping");
    }

    /// On every advert tick: drops the sessions that have not said they are ready for a whole advert period.
    /// Returns how many went.
    std::size_t cullUnready() {
        std::size_t n = 0;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->unreadyForAPeriod()) {
                KORVU_LOG_C((*it)->id(), " not ready within an advert period, dropping");
                it = drop(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

    /// Releases every attachment still held (queued, or in trains reader 0 never took), moves both readers to
    /// the head so that no writer waits any more, and stops serving; then closes every session in order (leave).
    void stop() {
        releaseQueue_.releaseAll(ring_);
        ring_.reset(0);
        ring_.reset(1);
        stopped_ = true;
        leave();
    }

    std::size_t sessionCount() const noexcept { return sessions_.size(); }
    std::size_t readySessionCount() const noexcept {
        return static_cast<std::size_t>(
            std::count_if(sessions_.begin(), sessions_.end(), [](auto const& s) { return s->ready(); }));
    }
    bool stopped() const noexcept { return stopped_; }
    /// What the sessions' subscriptions hold together, of subscriptionBudgetBytes.
    engine::SubscriptionBudget const& subscriptionBudget() const noexcept { return budget_; }
    /// Connections refused: their address was struck a short while ago, or maxSessions were held; any thread may
    /// read it.
    std::uint64_t refusedConnections() const noexcept { return refusedConnections_.get(); }
    /// Whether the last pass left a session setting up or replaying: the next pass must poll for its edges.
    bool awaitsEdge() const noexcept { return awaitsEdge_; }
    /// Subscriptions refused for their length, over all sessions so far; any thread may read it.
    std::uint64_t refusedSubscriptions() const noexcept { return refused_.get(); }

private:
    using Sessions = std::unordered_set<std::shared_ptr<Session>>;

    void startSession(int& fd, sockaddr_in const& peer) {
        Standing const standing = this->standing(peer.sin_addr.s_addr);
        if (standing == Standing::kRefused) {
            refusedConnections_.bump();
            if (refusedLog_.allow(time::SysTime::now())) {
                char ip[INET_ADDRSTRLEN] = {};
                (void)comm::inet::formatIpv4(peer.sin_addr, ip);
                KORVU_LOG_W("refused a connection from ", ip, ":", ntohs(peer.sin_port),
                            ", whose address held the out buffer back a short while ago; ", refusedConnections_.get(),
                            " refused so far");
            }
            return; // closed by doAccept
        }
        if (sessions_.size() >= maxSessions_) {
            refusedConnections_.bump();
            if (refusedLog_.allow(time::SysTime::now())) {
                char ip[INET_ADDRSTRLEN] = {};
                (void)comm::inet::formatIpv4(peer.sin_addr, ip);
                KORVU_LOG_W("refused a connection from ", ip, ":", ntohs(peer.sin_port), ": the server holds maxSessions=",
                            maxSessions_, " sessions; ", refusedConnections_.get(), " refused so far");
            }
            return;
        }
        try {
            typename Ring::iterator begin, end;
            ring_.peek(1, begin, end, 0); // reader 1's position: the new receiver's minSeq
            auto session =
                std::make_shared<Session>(fd, ring_, pacing_, begin.seq(), maxSendBatch_, refused_, &budget_);
            if (standing == Standing::kProbation) {
                session->putOnProbation();
            }
            session->start();
            sessions_.insert(std::move(session));
        } catch (std::exception const& e) {
            KORVU_LOG_C(e.what());
        }
    }

    /// Reader 1 up to the lowest low mark (reader 0's position when that is lower, or no session is left) less the
    /// history, releasing the attachments it passes.
    void moveBackupReader(std::uint64_t readerZero) {
        std::uint64_t low = readerZero;
        suspects_ = 0;
        for (auto const& s : sessions_) {
            low = std::min(low, s->lowMark());
            suspects_ += s->suspect() ? 1 : 0;
        }
        std::uint64_t const m = low > replayHistory_ ? low - replayHistory_ : 0;
        if (m != lastBackupSeq_) {
            releaseQueue_.releaseBelow(m);
            ring_.advanceReaderTo(1, m);
            lastBackupSeq_ = m;
        }
    }

    /// Drops, in order of low mark, the sessions that hold the full ring behind reader 0 while `meets(session,
    /// lowest)` holds, `lowest` true for the first; stops at the first that does not meet it (it holds the rest,
    /// so they hold nothing). Each is logged with `why` after its id and its address struck; reader 1 then moves.
    template <typename Meets>
    bool cullHolders(Meets&& meets, char const* why) {
        std::uint64_t const readerZero = ring_.readSeq(0);
        std::vector<typename Sessions::iterator> order;
        order.reserve(sessions_.size());
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            order.push_back(it);
        }
        std::sort(order.begin(), order.end(), [](auto a, auto b) { return (*a)->lowMark() < (*b)->lowMark(); });
        std::size_t n = 0;
        for (auto it : order) {
            if ((*it)->lowMark() >= readerZero || !meets(**it, n == 0)) {
                break;
            }
            KORVU_LOG_C((*it)->id(), why);
            strikeAndDrop(it);
            ++n;
        }
        if (n != 0) {
            moveBackupReader(readerZero);
        }
        return n != 0;
    }

    /// A pass found the ring full: a session on probation that has shown no progress and holds reader 1 below
    /// every other session goes now, not periods later, and its address is struck again.
    void cullSuspects(std::uint64_t readerZero) {
        std::uint64_t others = readerZero;
        for (auto const& s : sessions_) {
            if (!s->suspect()) {
                others = std::min(others, s->lowMark());
            }
        }
        if (!ring_.isFull()) {
            return;
        }
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->suspect() && (*it)->lowMark() < others) {
                KORVU_LOG_C((*it)->id(), " holds the full out buffer without progress, its address dropped before, "
                                         "dropping");
                it = strikeAndDrop(it);
            } else {
                ++it;
            }
        }
    }

    typename Sessions::iterator strikeAndDrop(typename Sessions::iterator it) {
        cooldown_.strike((*it)->peerIp(), ticks_);
        return drop(it);
    }

    /// Closes the sessions as a peer leaving, so that their receivers see that and nothing worse: each stops
    /// writing (its receiver reads the rest, then the end), what the receivers still send is read and dropped
    /// until each has closed, then each is closed, which resets nothing. Waits kLeaveTime in all at most, in at
    /// most kLeaveRounds waits; a receiver that has not closed by then is closed all the same.
    void leave() {
        for (auto const& s : sessions_) {
            s->clearReady();
            s->shutWrite();
        }
        auto const end = std::chrono::steady_clock::now() + kLeaveTime;
        std::vector<pollfd> waiting;
        for (int round = 0; round != kLeaveRounds; ++round) {
            std::erase_if(sessions_, [](auto const& s) { return s->drainedLeaving(); });
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (sessions_.empty() || left.count() <= 0) {
                break;
            }
            waiting.clear();
            for (auto const& s : sessions_) {
                waiting.push_back(pollfd{s->readFd(), POLLIN, 0});
            }
            (void)comm::inet::pollFor(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        }
        sessions_.clear();
    }

    typename Sessions::iterator drop(typename Sessions::iterator it) {
        (*it)->clearReady();
        return sessions_.erase(it);
    }

    engine::Counter refused_;           // before the sessions, which count into it
    engine::SubscriptionBudget budget_; // and charge their subscriptions to it
    std::uint64_t maxSessions_;
    Sessions sessions_;
    engine::AddressCooldown cooldown_;
    std::uint64_t ticks_ = 0; // advert periods so far: the cooldown's clock
    engine::Counter refusedConnections_;
    engine::LogLimiter refusedLog_;
    std::size_t suspects_ = 0; // sessions on probation with no progress yet, as of the last count
    bool awaitsEdge_ = false;
    Ring& ring_;
    engine::SendPacing& pacing_;
    std::uint64_t lastBackupSeq_ = ~std::uint64_t(0);
    std::uint32_t maxSendBatch_;
    ReleaseQueue& releaseQueue_;
    std::uint64_t replayHistory_;
    bool stopped_ = false;
};

} // namespace backupsendservert_detail

using backupsendservert_detail::AsyncBackupSendServerT;
using backupsendservert_detail::BackupSendServerT;

} // namespace korvu::app::reliable
