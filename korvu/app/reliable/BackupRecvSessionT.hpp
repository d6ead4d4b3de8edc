// reliable::BackupRecvSessionT: a reliable receive engine's backup connection to one sender. It connects to the
// advertised server, sends the engine's subscriptions, reads the sender's minSeq and the replayed records, keeps
// the sender's sequence state for the engine's gap rule (next expected, last seen, last taken from the stream,
// the one gap in flight, asked for in pieces it can take within a fraction of the sender's advert period, so that
// the sender sees a slow receiver progress), acknowledges every report period (its timer), reassembles
// memory-attachment trains and
// tells the application when it starts. Stream bytes are outside input: every length is checked, a stream that
// breaks the format costs this session only, and a record whose body carries an attachment writer's mark
// (forgesWrittenMark) is dropped and counted. Nothing here waits: not for ring room (the engine may be one of
// the ring's readers; what does not fit waits in the read buffer), nor for a sender that stops reading.
// Everything runs on the receive engine's thread, the timer callback included.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/regex.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/app/reliable/BackupCommands.hpp"
#include "korvu/app/reliable/GapPieces.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/app/reliable/TrainAssembler.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/reliable/WrittenAttachment.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::reliable {
namespace backuprecvsessiont_detail {

template <typename TransportMessageHeader, typename SessionStarted, typename SessionDropped, typename SeqAlert,
          typename Buffer, typename Arb, typename AttachmentWriter, typename Key>
class BackupRecvSessionT : public time::ReoccuringTimer {
public:
    using Record = TransportMessageHeader;
    using View = typename Record::View;
    /// nextSeq and minSeq until the sender's minSeq has arrived.
    static constexpr std::uint64_t kUnknown = ~std::uint64_t(0);
    /// minSeq is below this: no stream advances 2^63 entries, so nextSeq never comes to read as kUnknown.
    static constexpr std::uint64_t kMinSeqLimit = std::uint64_t(1) << 63;
    /// Records with a tag above this one go to the application from the stream.
    static constexpr std::uint16_t kLastLibraryTagOnStream = 999;
    static constexpr std::size_t kBufferAlignment = 64;

    /// Reads maxTcpReadBytes, tcpRecvBufferBytes and nagling, and binds the socket (TcpEpollFd). `subscriptions`,
    /// `acceptedTags`, `cfg`, `writer` and the counters are the engine's and outlive the session: what the stream
    /// puts into the ring for the application counts in `delivery` and in `replayed`, the notices in neither.
    BackupRecvSessionT(config_detail::Config const& cfg, Key const& key, text::StringTrieSet const& subscriptions,
                       std::shared_ptr<boost::regex const> topicRegex, Buffer& ring, Arb arb, AttachmentWriter& writer,
                       time::Duration reportPeriod, std::unordered_set<std::uint16_t> const& acceptedTags,
                       engine::DeliveryCounters& delivery, engine::Counter& replayed)
        : ReoccuringTimer(reportPeriod), key_(key), config_(cfg), subscriptions_(subscriptions),
          regex_(std::move(topicRegex)), socket_(cfg), ring_(ring), arb_(arb), writer_(writer),
          maxTcpReadBytes_(engine::readBufferSetting(cfg, 0)), capacity_(bufferBytes(maxTcpReadBytes_)),
          buffer_(static_cast<std::uint8_t*>(std::aligned_alloc(kBufferAlignment, capacity_))),
          recvBufferBytes_(engine::sizeSetting<int>(cfg, "tcpRecvBufferBytes")), nagling_(cfg.getExt<bool>("nagling")),
          acceptedTags_(acceptedTags), delivery_(delivery), replayed_(replayed),
          trains_(ring, writer, subscriptions, acceptedTags, delivery) {
        if (!buffer_) {
            throw std::bad_alloc();
        }
        setCallback([this](time::TimerManager& tm, time::SysTime const& now) { reportCb(tm, now); });
    }

    ~BackupRecvSessionT() override {
        trains_.abort();
        KORVU_LOG_N("BackupRecvSession retired: ", id_, " lifetime recved:", lifetimeReceived_);
    }

    BackupRecvSessionT(BackupRecvSessionT const&) = delete;
    BackupRecvSessionT& operator=(BackupRecvSessionT const&) = delete;

    /// Starts the non-blocking connect to `ip` (network order) and `port` (host order). Throws
    /// std::runtime_error "connect fail, errno=", "dup failed errno=", or the poller's error.
    void connect(in_addr_t ip, std::uint16_t port) {
        in_addr a{};
        a.s_addr = ip;
        int const err = comm::inet::startConnect(socket_.fd, a, port);
        if (err != 0 && err != EINPROGRESS) {
            errno = err;
            KORVU_THROW_ERRNO(std::runtime_error, "connect fail, ");
        }
        if (comm::inet::duplicate(socket_.fd, read_.fd) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "dup failed ");
        }
        utils::registerWithPoller(socket_, EPOLLOUT | EPOLLET);
        utils::registerWithPoller(read_, EPOLLIN | EPOLLET);
    }

    /// Completes the set-up once the socket is writable: false while the connect is still under way. Throws
    /// std::runtime_error "connect fail, errno=" for a connect that failed, or the peer-name errors.
    bool finishConnect() {
        int const err = comm::inet::connectError(socket_.fd);
        if (err != 0) {
            errno = err;
            KORVU_THROW_ERRNO(std::runtime_error, "connect fail, ");
        }
        sockaddr_in peer{};
        if (comm::inet::peerName(socket_.fd, peer) == ENOTCONN) {
            socket_.markBlocked(); // an early edge: the connect goes on
            return false;
        }
        if (recvBufferBytes_ != 0 && comm::inet::setRecvBuffer(read_.fd, recvBufferBytes_) != 0) {
            KORVU_LOG_C("failed to set receive buffer size=", recvBufferBytes_, " errno=", errno);
        }
        if (comm::inet::setNoDelay(socket_.fd, !nagling_) != 0) {
            KORVU_LOG_C("failed to set TCP_NODELAY, errno=", errno);
        }
        auto const [ip, port] = comm::inet::getPeerIpPort(socket_.fd);
        id_ = ip + ":" + std::to_string(port);
        started_.setId(id_);
        droppedNotice_.setId(id_);
        startedDue_ = true; // into the ring at the first pass that finds room
        connected_ = true;
        sendSubscriptions();
        return true;
    }

    /// "+" and each subscription the rule sends to this sender (every prefix one, with its '*', and each exact one
    /// the sender's topicRegex matches whole), then the ready mark, in one send.
    void sendSubscriptions() {
        std::string burst;
        for (auto const& [key, prefix] : subscriptions_) {
            if (engine::sendsTo(*regex_, key, prefix)) {
                burst += BackupCommands::kSubscribe;
                burst += key;
                if (prefix) {
                    burst += '*';
                }
                burst += BackupCommands::kEnd;
            }
        }
        burst += BackupCommands::kReady;
        if (!sendWhole(burst.data(), burst.size())) {
            KORVU_LOG_C("error when sending subscriptions to ", id_);
            dropped_ = true;
        }
    }

    /// For a subscription the application added or removed, sent where engine::SubscriptionChange::sendsTo holds;
    /// nothing before the connection is up (the initial burst then carries the engine's subscriptions as they are).
    void sendSubscribe(std::string const& topic) {
        if (sendCommand(BackupCommands::kSubscribe, topic)) {
            return;
        }
        KORVU_LOG_C("error when sending subscribe to ", id_);
        dropped_ = true;
    }

    void sendUnsubscribe(std::string const& topic) {
        if (sendCommand(BackupCommands::kUnsubscribe, topic)) {
            return;
        }
        KORVU_LOG_C("error when sending unsubscribe to ", id_, " errno=", sendErr_);
        dropped_ = true;
    }

    /// A gap request (count > 0) or an acknowledgement (count 0); nothing while a gap is in flight or before the
    /// sender's minSeq is known. A gap goes out in pieces (GapPieces): the rest is asked for once the piece is in,
    /// when the records behind it are walked again.
    void sendGapReport(std::uint64_t seq, std::uint64_t count) {
        if (gapOutstanding_ || seq == kUnknown || !connected_ || dropped_) {
            return;
        }
        if (count > 0) {
            count = pieces_.piece(seq, count, time::SysTime::now());
        }
        char text[BackupCommands::kGapReportBytes];
        std::size_t const n = BackupCommands::formatGap(text, seq, count);
        if (!sendWhole(text, n)) {
            if (sendErr_ == EPIPE) { // the sender ended the stream, then closed before this session read the end
                KORVU_LOG_W("peer dropped:", id_);
            } else {
                KORVU_LOG_C("error when sending gap report to ", id_, " errno=", sendErr_);
            }
            dropped_ = true;
            return;
        }
        if (count > 0) {
            gapOutstanding_ = true;
            gapEnd_ = seq + count - 1;
        }
    }

    /// The timer: acknowledges everything below nextSeq.
    void reportCb(time::TimerManager&, time::SysTime const&) { sendGapReport(nextSeq_, 0); }

    /// Train reassembly for one in-order record (null: a blank): 1 deliver it as usual, -1 it was taken into a
    /// train or is to be skipped, 0 the Context ring has no room now and nothing changed (offer it again later).
    /// Only when the accepted attachment tags are not empty.
    int handleMemorySeg(View const* r) { return trains_.handle(r); }

    /// Gives up an open train (its attachment released).
    void abortMemorySegTrain() { trains_.abort(); }

    /// The session's part of an engine pass: completes the connection, takes minSeq and the replayed records,
    /// reads more. False when the engine must drop the session.
    bool runOnce() {
        if (dropped_) {
            return false;
        }
        if (!connected_) {
            if (!socket_.takeReady()) {
                return true;
            }
            try {
                if (!finishConnect()) {
                    return true;
                }
            } catch (std::exception const& e) {
                KORVU_LOG_W(e.what());
                return false;
            } catch (...) {
                KORVU_LOG_C("unknown exception");
                return false;
            }
            if (dropped_) {
                return false;
            }
        }
        if (startedDue_) {
            if (!tryPutMessage(ring_, &started_, sizeof(started_))) {
                return true;
            }
            startedDue_ = false;
        }
        if (!parse()) {
            return false;
        }
        if (readPos_ != 0) {
            std::memmove(buffer_.get(), buffer_.get() + readPos_, unread_);
            readPos_ = 0;
        }
        return readMore();
    }

    /// Puts SessionDropped into the ring if it has room now; the engine keeps trying while it returns false.
    [[nodiscard]] bool tryPutDropped() { return tryPutMessage(ring_, &droppedNotice_, sizeof(droppedNotice_)); }

    // What the engine's gap rule reads and writes.
    std::uint64_t nextSeq() const noexcept { return nextSeq_; }
    void setNextSeq(std::uint64_t seq) noexcept { nextSeq_ = seq; }
    std::uint64_t minSeq() const noexcept { return minSeq_; }
    std::uint64_t lastSeen() const noexcept { return lastSeen_; }
    void setLastSeen(std::uint64_t seq) noexcept { lastSeen_ = seq; }
    /// The last seq taken from the stream; 0 before any, so that a first gap is never taken as filled.
    std::uint64_t lastFromStream() const noexcept { return lastFromStream_; }
    bool gapOutstanding() const noexcept { return gapOutstanding_; }
    std::uint64_t gapEnd() const noexcept { return gapEnd_; }
    void clearGapOutstanding() noexcept { gapOutstanding_ = false; }
    bool dropped() const noexcept { return dropped_; }
    void markDropped() noexcept { dropped_ = true; }

    /// How far the stream has come: entries taken, and passes that found no ring room for the next one (the
    /// application's delay, not the sender's). The tables watch it while a gap is open.
    std::uint64_t streamProgress() const noexcept { return lifetimeReceived_ + ringWaits_; }
    /// The sender's datagrams or frames held while its gap is open (the engine attaches it to its pool).
    HeldDatagrams::Queue& held() noexcept { return held_; }
    HeldDatagrams::Queue const& held() const noexcept { return held_; }

    bool connected() const noexcept { return connected_; }
    std::string const& id() const noexcept { return id_; }
    Key const& key() const noexcept { return key_; }
    boost::regex const& topicRegex() const noexcept { return *regex_; }
    std::uint64_t lifetimeReceived() const noexcept { return lifetimeReceived_; }
    /// Records from the stream dropped for carrying a writer's mark; any thread may read it.
    std::uint64_t forgedMarks() const noexcept { return forged_.get(); }
    bool trainOpen() const noexcept { return trains_.open(); }
    /// The trains that did not arrive whole; any thread may read them.
    TrainCounters const& trainCounters() const noexcept { return trains_.counters(); }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };

    static std::size_t bufferBytes(std::uint64_t maxTcpReadBytes) {
        std::uint64_t const wanted = std::max<std::uint64_t>(maxTcpReadBytes, 1);
        if (wanted > ~std::uint64_t(0) - (kBufferAlignment - 1)) {
            throw std::bad_alloc();
        }
        return static_cast<std::size_t>((wanted + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment);
    }

    bool sendWhole(void const* bytes, std::size_t n) {
        comm::inet::IoResult const r = comm::inet::sendBytes(socket_.fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A sender that stopped reading fills the socket: that costs this session, never the engine's pass.
        sendErr_ = r.ok() ? EAGAIN : r.err;
        return r.ok() && static_cast<std::size_t>(r.n) == n;
    }

    bool sendCommand(char command, std::string const& topic) {
        if (!connected_ || dropped_) {
            return true;
        }
        std::string text;
        text.reserve(topic.size() + 2);
        text += command;
        text += topic;
        text += BackupCommands::kEnd;
        return sendWhole(text.data(), text.size());
    }

    /// The stream from the read position: minSeq first, then records while whole ones are there and the ring
    /// has room. False when the stream breaks the format.
    bool parse() {
        if (nextSeq_ == kUnknown) {
            if (unread_ < sizeof(minSeq_)) {
                return true;
            }
            std::memcpy(&minSeq_, buffer_.get() + readPos_, sizeof(minSeq_));
            consume(sizeof(minSeq_));
            if (minSeq_ >= kMinSeqLimit) {
                KORVU_LOG_C(id_, ", received bad data minSeq=", minSeq_, " stopping connection");
                return false;
            }
            KORVU_LOG_N("BackupRecvSession started ", id_, " with minSeq=", minSeq_);
            nextSeq_ = minSeq_;
            pieces_.start(nextSeq_, time::SysTime::now());
        }
        for (;;) {
            std::uint8_t const* const at = buffer_.get() + readPos_;
            View r;
            switch (Record::cut(at, unread_, r)) {
            case Record::Cut::kShort:
                return fits(at);
            case Record::Cut::kMalformed:
                return badRecord(at);
            case Record::Cut::kBlank:
                if (!take(nullptr)) {
                    ++ringWaits_;
                    return true;
                }
                consume(Record::kBlankSize);
                break;
            case Record::Cut::kRecord:
                if (!take(&r)) {
                    ++ringWaits_;
                    return true;
                }
                consume(r.size);
                break;
            }
        }
    }

    /// One stream entry, the record at nextSeq: delivered, or taken by a train, or skipped. False, with nothing
    /// changed, when it needs a ring slot and none is free now.
    bool take(View const* r) {
        bool const deliver = r && !trains_.open() && r->tag() > kLastLibraryTagOnStream &&
                             !acceptedTags_.count(r->tag()) && subscriptions_.check(r->topic, r->topicLength);
        if (deliver && forgesWrittenMark(*r)) {
            forged_.bump(); // it counts as its seq all the same
        } else if (deliver) {
            if (!tryDeliver(ring_, r->message, r->len, delivery_)) {
                return false;
            }
            replayed_.bump();
        } else if (!acceptedTags_.empty()) {
            std::uint64_t const before = delivery_.delivered.get();
            if (handleMemorySeg(r) == 0) {
                return false;
            }
            replayed_.bump(delivery_.delivered.get() - before); // a train's last message, delivered with it
        }
        lastFromStream_ = nextSeq_;
        if (gapOutstanding_ && nextSeq_ == gapEnd_) {
            gapOutstanding_ = false;
        }
        ++nextSeq_;
        ++lifetimeReceived_;
        return true;
    }

    void consume(std::size_t n) noexcept {
        readPos_ += n;
        unread_ -= n;
    }

    /// A record announced longer than the whole buffer could never be read: the stream is given up.
    bool fits(std::uint8_t const* at) const {
        if (unread_ < Record::kPrefixSize) {
            return true;
        }
        std::uint16_t len;
        std::memcpy(&len, at + Record::kLenOffset, sizeof(len));
        if (Record::size(at[Record::kTopicLengthOffset], len) <= capacity_) {
            return true;
        }
        KORVU_LOG_C(id_, ", received bad data record of ", Record::size(at[Record::kTopicLengthOffset], len),
                    " bytes beyond maxTcpReadBytes=", maxTcpReadBytes_, " stopping connection");
        return false;
    }

    bool badRecord(std::uint8_t const* at) const {
        std::uint16_t len;
        std::memcpy(&len, at + Record::kLenOffset, sizeof(len));
        KORVU_LOG_C(id_, ", received bad data topic length=", unsigned(at[Record::kTopicLengthOffset]), " len=", len,
                    " stopping connection");
        return false;
    }

    bool readMore() {
        if (!read_.takeReady()) {
            return true;
        }
        std::size_t const room = capacity_ - unread_;
        if (room == 0) {
            return true; // records wait for ring room; read on once they are out
        }
        std::size_t got = 0;
        if (!engine::readStream(read_, buffer_.get() + unread_, room, id_, KORVU_LOG_HERE, got)) {
            return false;
        }
        unread_ += got;
        return true;
    }

    Key key_;
    config_detail::Config const& config_;
    std::uint64_t minSeq_ = kUnknown;
    text::StringTrieSet const& subscriptions_;
    std::shared_ptr<boost::regex const> regex_;
    utils::EpollFd read_; // a dup of the socket, read with MSG_DONTWAIT
    TcpEpollFd socket_;
    Buffer& ring_;
    Arb arb_; // accepts every message
    AttachmentWriter& writer_;
    std::string id_;
    SessionStarted started_;
    SessionDropped droppedNotice_;
    std::uint64_t maxTcpReadBytes_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[], Free> buffer_;
    std::size_t readPos_ = 0;
    std::size_t unread_ = 0;
    int recvBufferBytes_;
    bool nagling_;
    std::uint64_t nextSeq_ = kUnknown;
    std::uint64_t lastSeen_ = kUnknown;
    std::uint64_t lastFromStream_ = 0;
    bool connected_ = false;
    bool dropped_ = false;
    bool startedDue_ = false;
    int sendErr_ = 0;
    std::uint64_t lifetimeReceived_ = 0;
    std::uint64_t ringWaits_ = 0;
    engine::Counter forged_;
    bool gapOutstanding_ = false;
    std::uint64_t gapEnd_ = 0;
    GapPieces pieces_;
    std::unordered_set<std::uint16_t> const& acceptedTags_;
    engine::DeliveryCounters& delivery_;
    engine::Counter& replayed_;
    TrainAssembler<Record, Buffer, AttachmentWriter> trains_;
    HeldDatagrams::Queue held_;
};

} // namespace backuprecvsessiont_detail

using backuprecvsessiont_detail::BackupRecvSessionT;

} // namespace korvu::app::reliable
