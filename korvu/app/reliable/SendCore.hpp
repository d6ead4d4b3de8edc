// reliable::SendCoreT<Traits>: what both reliable send engines are made of, all but their sender (datagrams for
// rmcast, netmap frames for rnetmap): the out buffer, whose reader 0 is that sender and reader 1 the backup server;
// the queueing calls (one record, or a message with a memory attachment as a train of segments); the pacing both
// readers share; the release queue; the start gate; the advert and heartbeat ticks with their culls; the send
// counters; and stop.
// Producers on any thread call queueBytes and queueWithAttachment; everything else runs on the engine's thread.
// Memory ordering: producers and the engine meet only in the out buffer (a claim, then the commit's release store
// that reader 0's acquire peek pairs with, and reader 1's replays below reader 0); the due flags, the gate, the run
// and the pacing belong to the engine's thread; the counters are relaxed single-writer statistics.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/OutputRun.hpp"
#include "korvu/app/engine/SendBatch.hpp"
#include "korvu/app/engine/SendCounters.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/reliable/BackupSendServerT.hpp"
#include "korvu/app/reliable/BackupSendSessionT.hpp"
#include "korvu/app/reliable/MemorySegTrain.hpp"
#include "korvu/app/reliable/PollCadence.hpp"
#include "korvu/app/reliable/ReleaseQueue.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/os/CacheLine.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::reliable {

/// What differs between the reliable transports' send sides:
/// - `Advert`, its TopicBackupSourceT, and `SeqAlert`, its SeqAlertT;
/// - `kAutoBufferBytes`: the payload an automatically sized out buffer holds at least;
/// - `kFrameOverhead`: the bytes of an mtu that no record can use (the IPv4 and UDP headers; for a frame also the
///   Ethernet header and the virtio-net room);
/// - `kDefaultConfig`: the transport's default document, whose maxSendBatch the batch rule always allows.
template <typename T>
concept SendCoreTraits = requires {
    typename T::Advert;
    typename T::SeqAlert;
    { T::kAutoBufferBytes } -> std::convertible_to<std::uint64_t>;
    { T::kFrameOverhead } -> std::convertible_to<std::uint64_t>;
    { T::kDefaultConfig } -> std::convertible_to<char const*>;
};

/// Why a core cannot be built from a configuration. The transport throws it in its own words, with its own
/// trailer, from the callback it gives the constructor.
struct SendCoreRefusal {
    enum class Kind : std::uint8_t {
        kSendBytesBurst, ///< a burst above 0 below `least`, the largest record the engine emits
        kMaxSendBatch,   ///< the batch rule refuses maxSendBatch; `why` says why
    };
    Kind kind;
    std::uint64_t least;
    std::string why;
};

/// What a queueing call did; nothing is claimed unless the message was queued.
enum class QueueStatus : std::uint8_t {
    kQueued,
    kTooLong,        ///< the message is longer than maxMessageSize
    kNoRoomForTrain, ///< no attachment can go: maxMessageSize is below a train start's body, or no piece fits the mtu
    kNoAttachmentMemory, ///< the attachment has bytes but no address
    kBufferTooSmall,     ///< the train needs more slots than the out buffer has
};

struct QueueResult {
    QueueStatus status;
    std::uint64_t slots; ///< the train's slots, once they are known
    bool queued() const noexcept { return status == QueueStatus::kQueued; }
};

template <SendCoreTraits Traits>
class SendCoreT {
public:
    using Ring = pattern::LockFreeBufferT<2>;
    using Record = TransportMessageHeader;
    using Advert = typename Traits::Advert;
    using SeqAlert = typename Traits::SeqAlert;
    using Session = BackupSendSessionT<Record>;
    using Server = AsyncBackupSendServerT<Advert, Session>;
    using Run = engine::OutputRun<engine::RingReader0<Ring>>;

    static constexpr std::size_t kAdvertRecordSize = Advert::kRecordSize;
    /// The longest message a record's 16-bit len can describe.
    static constexpr std::uint64_t kMostMessageSize = Record::kMaxLen - Record::kHeadSize;

    /// The most attachment bytes one segment record carries under that mtu: the longest segment record (longest
    /// topic, head, piece) must fit the mtu less kFrameOverhead. 0 when not even the record's head fits.
    static constexpr std::uint16_t segmentSizeFor(std::uint64_t mtu) noexcept {
        constexpr std::uint64_t kUnusable = Traits::kFrameOverhead + Record::kMaxOverhead;
        return static_cast<std::uint16_t>(mtu > kUnusable ? std::min(mtu - kUnusable, Record::kMaxSegmentBytes) : 0);
    }

    /// Whether messages with attachments can go at all: a train start's body fits a slot and pieces have room.
    static constexpr bool attachmentsPossible(std::uint64_t maxMessageSize, std::uint16_t segmentSize) noexcept {
        return maxMessageSize >= sizeof(TrainStart) && segmentSize != 0;
    }

    /// The largest record the pacing is charged for: a message of maxMessageSize under the longest topic, and a
    /// segment record of the longest topic when attachments are possible (the advert and the heartbeat go
    /// unpaced). A bucket never holds more than its burst, so a burst below this would stop the sender for good
    /// at the first such record.
    static constexpr std::uint64_t burstFloor(std::uint64_t maxMessageSize, std::uint16_t segmentSize) noexcept {
        std::uint64_t least = maxMessageSize + Record::kMaxOverhead;
        if (attachmentsPossible(maxMessageSize, segmentSize)) {
            least = std::max<std::uint64_t>(least, Record::kMaxOverhead + segmentSize);
        }
        return least;
    }

    /// The least p with 2^p >= kAutoBufferBytes / (maxMessageSize + 8), integer division; 1 when that is 0.
    static std::uint16_t autoOutBufferSizePower2(std::uint64_t maxMessageSize) noexcept {
        return engine::autoQueuePower(Traits::kAutoBufferBytes, maxMessageSize, Record::kHeadSize);
    }

    /// The out buffer's slots as the constructor sizes them for cfg (nothing logged); all ones past 2^63.
    static std::uint64_t capacityFor(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
        std::uint16_t power = engine::ringPowerSetting(cfg, "outBufferSizePower2",
                                                       checkedMaxMessageSize(maxMessageSize) + Record::kMaxOverhead);
        if (power == 0) {
            power = autoOutBufferSizePower2(maxMessageSize);
        }
        return power < 64 ? std::uint64_t(1) << power : ~std::uint64_t(0);
    }

    /// Builds the out buffer, the pacing, the release queue and the backup server, prebuilds the advert and the
    /// heartbeat, and schedules both ticks on `timers` at the current time. `refuse(SendCoreRefusal const&)` throws
    /// the transport's refusal of a setting; should it return, std::out_of_range is thrown here. Throws
    /// std::out_of_range for a maxMessageSize above kMostMessageSize, and what the ring and the backup server throw
    /// (a replayHistoryForNewRecv not below the out buffer's capacity among them).
    template <typename Refuse>
    SendCoreT(config_detail::Config const& cfg, std::uint64_t maxMessageSize, time::TimerManager& timers,
              Refuse&& refuse)
        : maxMessageSize_(checkedMaxMessageSize(maxMessageSize)),
          segmentSize_(segmentSizeFor(cfg.getExt<std::uint64_t>("mtu"))), power_(configuredPower(cfg, maxMessageSize_)),
          ring_(maxMessageSize_ + Record::kMaxOverhead, power_),
          maxSendBatch_(checkedSendBatch(cfg, ring_.capacity(), refuse)),
          pacing_(checkedPacing(cfg, burstFloor(maxMessageSize_, segmentSize_), refuse)),
          releaseQueue_(ring_.capacity() + 10), server_(cfg, ring_, pacing_, releaseQueue_),
          run_(engine::RingReader0<Ring>(ring_)),
          advertTimer_(time::Duration::fromSeconds(cfg.getExt<std::uint32_t>("topicAdvertisePeriodSeconds"))),
          seqAlertTimer_(time::Duration::fromMicroseconds(cfg.getExt<std::uint32_t>("netRoundtripLatencyMicrosec"))),
          minRecvToStart_(cfg.getExt<std::uint64_t>("minRecvToStart")),
          waitForSlowReceivers_(cfg.getExt<bool>("waitForSlowReceivers")) {
        server_.advert().writeRecord(advert_);
        advertTimer_.setCallback(
            [this](time::TimerManager& tm, time::SysTime const& now) { advertiseTimerCb(tm, now); });
        seqAlertTimer_.setCallback(
            [this](time::TimerManager& tm, time::SysTime const& now) { seqAlertTimerCb(tm, now); });
        time::SysTime const now = time::SysTime::now();
        timers.schedule(now, advertTimer_);
        timers.schedule(now, seqAlertTimer_);
    }

    SendCoreT(SendCoreT const&) = delete;
    SendCoreT& operator=(SendCoreT const&) = delete;

    // ---- producers, any thread ----------------------------------------------------------------------------------

    /// One record: the topic up to its first zero byte, at most 64 chars, the tag, the len bytes, the slot's own
    /// sequence number. Waits while the out buffer is full. kTooLong, with nothing claimed, above maxMessageSize.
    [[nodiscard]] QueueStatus queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes,
                                         std::uint64_t len) {
        if (len > maxMessageSize_) {
            return QueueStatus::kTooLong;
        }
        std::size_t const topicLength = engine::topicLength(topic);
        Ring::iterator const it = ring_.claim();
        Record::write(*it, engine::topicChars(topic), topicLength, it.seq(), tag, bytes, len);
        ring_.commit(it);
        return QueueStatus::kQueued;
    }

    /// A message whose body starts with its attachment record, as a train in consecutive slots claimed in one
    /// batch: the start, a segment per piece of the attachment, the message. The message is one record in one
    /// slot, so it may be no longer than maxMessageSize. Waits while the out buffer has no room for the train; the
    /// attachment must stay alive until the release queue releases it. Refusals claim nothing.
    template <engine::CarriesAttachment M>
    [[nodiscard]] QueueResult queueWithAttachment(comm::Topic const& topic, M const& m) {
        return queueTrain(topic, typeTagOf<M>, static_cast<hasMemoryAttachment const&>(m), sizeof(M));
    }

    // ---- the engine's thread ------------------------------------------------------------------------------------

    /// One pass: the poll when due, the pacing's clock at `now`, the start gate, the backup server, then `send()`,
    /// the transport's own sender. The backup server charges the pacing at the same clock as the sender. The poll
    /// is due on every pass while the server or the sender (`senderWaits()`: a datagram or frame waits for its
    /// socket's room) awaits an edge, else once per quiet period of the wall clock (PollCadence), whatever the
    /// caller's clock says.
    template <typename Send, typename Waits>
    void runPass(time::SysTime now, Send&& send, Waits&& senderWaits) {
        pollIfDue(time::SysTime::now(), senderWaits);
        pass(now, send);
    }
    /// runPass for a sender that never waits for an edge of the poller.
    template <typename Send>
    void runPass(time::SysTime now, Send&& send) {
        runPass(now, std::forward<Send>(send), [] { return false; });
    }
    /// runPass at the wall clock, read once for the poll and the pacing.
    template <typename Send, typename Waits>
    void runPassNow(Send&& send, Waits&& senderWaits) {
        time::SysTime const now = time::SysTime::now();
        pollIfDue(now, senderWaits);
        pass(now, send);
    }
    template <typename Send>
    void runPass(Send&& send) {
        runPassNow(std::forward<Send>(send), [] { return false; });
    }

    /// Sending starts once minRecvToStart backup sessions are ready, and never stops for want of them.
    void openGate() noexcept {
        if (!started_ && server_.readySessionCount() >= minRecvToStart_) {
            started_ = true;
        }
    }

    /// Hands back to writers every record the sender took (call only once they have all left: sent, or copied
    /// into frames), then takes reader 0's next run of at most maxCount records for the sender; returns its
    /// length. The part of the run not yet taken is taken again with what follows. Before the gate opens, nothing
    /// is taken (records wait). Started with no backup session, the run is consumed unsent, each record of it
    /// noted so that its trains are released once, and 0 is returned.
    std::uint64_t takeRun(std::uint64_t maxCount) {
        if (!started_) {
            return 0;
        }
        std::uint64_t const n = run_.takeNext(maxCount);
        if (n == 0 || server_.sessionCount() != 0) {
            return n;
        }
        typename Run::Skipped const skipped = run_.skipRest();
        releaseQueue_.noteRun(ring_, skipped.begin, skipped.end);
        (void)run_.takeNext(0); // back to writers at once: nobody can ask for them
        return 0;
    }

    /// The record at the run's cursor is in a datagram or frame: the release queue notes it, the heartbeat will
    /// announce the number after it, the cursor moves on. The run must not be exhausted.
    void taken() noexcept {
        Ring::iterator const at = run_.cursor();
        releaseQueue_.noteTaken(ring_, at);
        seqAlert_.setNext(at.seq() + 1);
        run_.advance();
    }

    /// The sender handed a datagram or frame of `records` sequenced records to the network (once per datagram or
    /// sync, not per record).
    void sent(std::uint64_t records) noexcept {
        if (records != 0) {
            counters_.sent.bump(records);
        }
    }

    /// The advert tick: the advert is due; sessions not ready for a whole period go; the sessions that made no
    /// progress for DeadPeerTimeout::kPeriods periods while they hold the full out buffer go; else, once started
    /// and unless waitForSlowReceivers, the slowest sessions go if they held the full out buffer for a whole
    /// period. Only one of the last two culls a tick.
    void advertiseTimerCb(time::TimerManager&, time::SysTime const&) {
        advertDue_ = true;
        server_.tick();
        server_.cullUnready();
        bool const silentGone = server_.cullSilent();
        if (!waitForSlowReceivers_) {
            (void)cullSlow(!silentGone);
        }
    }
    /// The heartbeat tick: the heartbeat is due.
    void seqAlertTimerCb(time::TimerManager&, time::SysTime const&) noexcept { seqAlertDue_ = true; }

    /// Before the gate opens, nothing (nobody is judged before records flow); then the backup server's cullSlow,
    /// which only remembers reader 1's position unless `mayDrop`. True when a session went.
    bool cullSlow(bool mayDrop = true) { return started_ && server_.cullSlow(lastBackupReadSeq_, mayDrop); }

    /// Releases every attachment still held, moves both readers to the writers' position (a writer waiting for
    /// room goes on) and stops the backup server, which closes its sessions in order (their receivers see a peer
    /// leave), waiting for them a quarter of a second at most; the run is forgotten, its slots no longer the
    /// engine's.
    void stop() {
        server_.stop();
        run_.forget();
    }

    bool advertDue() const noexcept { return advertDue_; }
    /// Clears the due advert; whether it was due.
    bool takeAdvertDue() noexcept { return std::exchange(advertDue_, false); }
    bool seqAlertDue() const noexcept { return seqAlertDue_; }
    bool takeSeqAlertDue() noexcept { return std::exchange(seqAlertDue_, false); }

    /// The prebuilt advert record, kAdvertRecordSize bytes, unsequenced.
    std::uint8_t const* advertRecord() const noexcept { return advert_; }
    /// The heartbeat: one past the last sequenced record taken, 0 before any.
    SeqAlert const& seqAlert() const noexcept { return seqAlert_; }

    Ring& ring() noexcept { return ring_; }
    Run& run() noexcept { return run_; }
    engine::SendPacing& pacing() noexcept { return pacing_; }
    ReleaseQueue& releaseQueue() noexcept { return releaseQueue_; }
    Server& server() noexcept { return server_; }
    Server const& server() const noexcept { return server_; }
    /// `taken`: records reader 0 passed, into a datagram or frame or consumed unsent with no backup session;
    /// `sent`: what the sender reported. Any thread.
    engine::SendCounters const& counters() const noexcept { return counters_; }

    bool started() const noexcept { return started_; }
    /// Backup sessions, ready or not.
    std::size_t sessionCount() const noexcept { return server_.sessionCount(); }
    std::uint64_t maxMessageSize() const noexcept { return maxMessageSize_; }
    std::uint16_t segmentSize() const noexcept { return segmentSize_; }
    /// maxSendBatch as the batch rule allows it.
    std::uint64_t maxSendBatch() const noexcept { return maxSendBatch_; }
    std::uint16_t outBufferSizePower2() const noexcept { return power_; }

private:
    template <typename Waits>
    void pollIfDue(time::SysTime wallNow, Waits& senderWaits) {
        if (pollCadence_.due(wallNow, server_.awaitsEdge() || senderWaits())) {
            utils::EpollTask::instance()->poll();
        }
    }
    template <typename Send>
    void pass(time::SysTime now, Send& send) {
        pacing_.beginPass(now);
        openGate();
        server_.runOnce();
        typename Run::iterator const from = run_.cursor();
        send();
        if (std::uint64_t const taken = static_cast<std::uint64_t>(run_.cursor() - from); taken != 0) {
            counters_.taken.bump(taken);
        }
    }

    static std::uint64_t checkedMaxMessageSize(std::uint64_t maxMessageSize) {
        if (maxMessageSize > kMostMessageSize) {
            KORVU_THROW(std::out_of_range, "maxMessageSize=" << maxMessageSize << " needs <= " << kMostMessageSize);
        }
        return maxMessageSize;
    }

    static std::uint16_t configuredPower(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
        std::uint16_t const configured =
            engine::ringPowerSetting(cfg, "outBufferSizePower2", maxMessageSize + Record::kMaxOverhead);
        if (configured != 0) {
            return configured;
        }
        std::uint16_t const p = autoOutBufferSizePower2(maxMessageSize);
        KORVU_LOG_N("auto set --outBufferSizePower2=", p);
        return p;
    }

    template <typename Refuse>
    [[noreturn]] static void refuseWith(Refuse& refuse, SendCoreRefusal const& r) {
        refuse(r);
        KORVU_THROW(std::out_of_range, (r.kind == SendCoreRefusal::Kind::kSendBytesBurst
                                            ? "sendBytesBurst needs to >= " + std::to_string(r.least)
                                            : r.why));
    }

    template <typename Refuse>
    static std::uint64_t checkedSendBatch(config_detail::Config const& cfg, std::uint64_t slots, Refuse& refuse) {
        return engine::checkedMaxSendBatch(cfg, slots, Traits::kDefaultConfig, [&refuse](std::string const& why) {
            refuseWith(refuse, SendCoreRefusal{SendCoreRefusal::Kind::kMaxSendBatch, 0, why});
        });
    }

    template <typename Refuse>
    static engine::SendPacing checkedPacing(config_detail::Config const& cfg, std::uint64_t least, Refuse& refuse) {
        engine::SendPacing pacing = engine::SendPacing::fromConfig(cfg);
        if (pacing.burst() != 0 && pacing.burst() < least) {
            refuseWith(refuse, SendCoreRefusal{SendCoreRefusal::Kind::kSendBytesBurst, least, {}});
        }
        return pacing;
    }

    QueueResult queueTrain(comm::Topic const& topic, std::uint16_t tag, hasMemoryAttachment const& message,
                           std::size_t len) {
        if (!attachmentsPossible(maxMessageSize_, segmentSize_)) {
            return {QueueStatus::kNoRoomForTrain, 0};
        }
        // The message is the train's last record, written whole into one slot: a longer one would run into the
        // next slot's sequence word and record.
        if (len > maxMessageSize_) {
            return {QueueStatus::kTooLong, 0};
        }
        if (message.attachment == nullptr && message.len != 0) { // the senders would read the pieces from null
            return {QueueStatus::kNoAttachmentMemory, 0};
        }
        std::uint64_t const n = MemorySegTrain::slots(message.len, segmentSize_);
        if (n > ring_.capacity()) {
            return {QueueStatus::kBufferTooSmall, n};
        }
        std::size_t const topicLength = engine::topicLength(topic);
        Ring::iterator const first = ring_.claimBatch(n);
        MemorySegTrain::write(first, n, engine::topicChars(topic), topicLength, tag, message, len, segmentSize_);
        ring_.commitBatch(first, n);
        return {QueueStatus::kQueued, n};
    }

    // Read by producers on every record, written by nobody after construction.
    std::uint64_t maxMessageSize_;
    std::uint16_t segmentSize_;
    std::uint16_t power_;
    Ring ring_;
    std::uint64_t maxSendBatch_;
    // Written by the engine on every record; SendPacing starts a cache line of its own, so none of these shares one
    // with what producers read above.
    engine::SendPacing pacing_;
    PollCadence pollCadence_;
    ReleaseQueue releaseQueue_;
    Server server_;
    Run run_;
    engine::SendCounters counters_;
    SeqAlert seqAlert_;
    std::uint8_t advert_[kAdvertRecordSize];
    time::ReoccuringTimer advertTimer_;
    time::ReoccuringTimer seqAlertTimer_;
    std::uint64_t minRecvToStart_;
    std::uint64_t lastBackupReadSeq_ = ~std::uint64_t(0);
    bool waitForSlowReceivers_;
    bool started_ = false;
    bool advertDue_ = false;
    bool seqAlertDue_ = false;

    static_assert(alignof(engine::SendPacing) >= os::kCacheLineSize, "the pacing opens the engine's cache lines");
};

} // namespace korvu::app::reliable
