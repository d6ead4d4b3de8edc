// tcpcast::RecvSession: a receive engine's TCP connection to one tcpcast sender. It connects to the advertised
// address, quotes the advert's key and sends the subscriptions the sender can serve, then cuts the sender's
// record stream into messages for the Context: every record of a subscribed topic goes in head first (head bytes
// 0-5 zero), and an attachment of an accepted type tag is put together in memory of its own, its message going in
// only once the attachment is whole, so a sender that stalls mid-attachment holds no ring slot. The stream is
// outside input: a record that breaks the format, one that could never fit the read buffer, or an attachment that
// cannot be allocated ends this session alone. Nothing here waits: not for ring room (what is cut waits in the
// session and the socket is not read meanwhile; the engine may be one of the ring's readers), nor for a sender
// that reads slowly (the subscription text the socket does not take at once waits in the session, bounded, and
// goes out as the socket drains; heartbeats and later changes queue behind it).
// Everything runs on the receive engine's thread.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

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
#include "korvu/app/engine/SessionCap.hpp"
#include "korvu/app/engine/StreamRead.hpp"
#include "korvu/app/tcpcast/EpollFd.hpp"
#include "korvu/app/tcpcast/RebuiltAttachment.hpp"
#include "korvu/app/tcpcast/SessionNotices.hpp"
#include "korvu/app/tcpcast/StreamRecord.hpp"
#include "korvu/app/tcpcast/SubscriptionOutbox.hpp"
#include "korvu/app/tcpcast/SubscriptionText.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::tcpcast {
namespace recvsession_detail {

/// What every session of an engine reads from the engine's configuration, checked once by the engine.
struct SessionSettings {
    std::uint64_t maxTcpReadBytes;
    int tcpRecvBufferBytes;
    std::unordered_set<std::uint16_t> allowedTags; // whose attachments are rebuilt
};

/// What the sessions of one engine count; written on the engine's thread, readable from any.
struct SessionCounters {
    engine::DeliveryCounters delivery;  // the senders' messages put into the Context, the session notices not
    engine::Counter skipped;            // records of a topic not subscribed
    engine::Counter malformed;          // sessions ended by a record that breaks the format or cannot fit
    engine::Counter forged;             // records whose body carried the rebuilt-attachment mark, dropped
    engine::Counter rebuilt;            // attachments rebuilt and delivered
    engine::Counter attachmentsSkipped; // attachments passed over: a tag not accepted, or no room for the record
    engine::Counter slotTooSmall;       // of those, of an accepted tag in a Context too small to rebuild them
    engine::Counter allocationFailures;
};

template <typename Buffer, typename Arb>
class RecvSession {
public:
    static constexpr std::size_t kAlignment = 64;
    /// Messages held for one run into the ring at most.
    static constexpr std::size_t kMaxHeld = 1024;
    /// Reads in one pass at most, so that a sender faster than the engine does not hold its other work up.
    static constexpr int kMaxReadsPerPass = 16;
    /// The least value size in which a rebuilt attachment message keeps its whole record.
    static constexpr std::uint64_t kLeastAttachmentSlot = sizeof(MsgHead) + sizeof(hasMemoryAttachment);

    /// `cfg` gives the socket's interface and port; the subscriptions, settings and counters are the engine's
    /// and outlive the session. Throws std::runtime_error for socket failures, std::bad_alloc.
    RecvSession(config_detail::Config const& cfg, text::StringTrieSet const& subscriptions, boost::regex pattern,
                Buffer& buffer, Arb arb, std::uint64_t key, SessionSettings const& settings, SessionCounters& counters)
        : subscriptions_(subscriptions), pattern_(std::move(pattern)), writeFd_(cfg), arb_(arb), key_(key),
          settings_(settings), counters_(counters), valueSize_(buffer.valueSize()), capacity_(settings.maxTcpReadBytes),
          read_(allocate(capacity_)), delivery_(buffer, kMaxHeld, counters.delivery) {
        if (!settings_.allowedTags.empty() && valueSize_ >= kLeastAttachmentSlot) {
            pending_ = std::make_unique<std::uint8_t[]>(valueSize_);
            pendingRoom_ = valueSize_;
        }
    }

    ~RecvSession() { KORVU_LOG_N("RecvSession retired: ", id_); }

    RecvSession(RecvSession const&) = delete;
    RecvSession& operator=(RecvSession const&) = delete;

    /// Starts the non-blocking connect to `ip` (network order), `port` (host order) and registers both sides
    /// with the poller. Throws std::runtime_error "connect fail, errno=", "dup failed errno=", or the poller's.
    void connect(in_addr_t ip, std::uint16_t port) {
        in_addr a{};
        a.s_addr = ip;
        int const err = comm::inet::startConnect(writeFd_.fd, a, port);
        if (err != 0 && err != EINPROGRESS) {
            KORVU_THROW(std::runtime_error, "connect fail, errno=" << err);
        }
        if (int const e = comm::inet::duplicate(writeFd_.fd, readFd_.fd); e != 0) {
            KORVU_THROW(std::runtime_error, "dup failed errno=" << e);
        }
        utils::registerWithPoller(writeFd_, EPOLLET | EPOLLOUT);
        utils::registerWithPoller(readFd_, EPOLLET | EPOLLIN);
    }

    /// The session's share of an engine pass: completes the connection, delivers what was cut, cuts and reads
    /// on. False once the session has ended and its last messages and SessionDropped are in the ring.
    bool runOnce() {
        if (ending_) {
            return !finished();
        }
        if (!started_) {
            if (!writeFd_.takeReady()) {
                return true;
            }
            try {
                if (!start()) {
                    return true;
                }
            } catch (std::exception const& e) {
                KORVU_LOG_W(e.what());
                return end();
            } catch (...) {
                KORVU_LOG_C("unknown exception");
                return end();
            }
            if (ending_) {
                return !finished();
            }
        }
        if (!outbox_.flush(writeFd_, Said::kSubscriptions)) {
            return end();
        }
        for (int reads = 0;;) {
            if (!flushHeld()) {
                return true;
            }
            Progress const p = cutRecords();
            if (p == Progress::kBroken) {
                return end();
            }
            if (!flushHeld()) {
                return true;
            }
            if (p == Progress::kRunFull) {
                continue;
            }
            compact();
            if (reads == kMaxReadsPerPass || !readFd_.takeReady()) {
                return true;
            }
            ++reads;
            std::size_t got = 0;
            if (!readMore(got)) {
                return end();
            }
            if (got == 0) {
                return true; // nothing more now
            }
        }
    }

    /// A subscription change (the text as written, "abc" or "abc*") for this sender; nothing before the
    /// session has started, whose start sends the whole list as it is then. What the socket does not take at
    /// once waits behind what waited before; a socket that fails, or more waiting than
    /// SubscriptionOutbox::kMostWaitingText, ends the session.
    void sendSubscribe(std::string const& written) {
        if (started_ && !ending_) {
            say(SubscriptionText::item(SubscriptionText::kSubscribe, written), Said::kSubscribe);
        }
    }
    void sendUnsubscribe(std::string const& written) {
        if (started_ && !ending_) {
            say(SubscriptionText::item(SubscriptionText::kUnsubscribe, written), Said::kUnsubscribe);
        }
    }
    /// The ready mark again, which tells the sender that this receiver is alive; it queues like a change.
    void sendHeartbeat() {
        if (started_ && !ending_) {
            say(SubscriptionText::readyMark(), Said::kHeartbeat);
        }
    }

    /// Asked once an engine period: true when the session had not started at the previous ask either, so a
    /// whole period has passed without its connect and start completing.
    bool startOverdue() noexcept {
        if (started_ || ending_) {
            return false;
        }
        bool const overdue = lookedAt_;
        lookedAt_ = true;
        return overdue;
    }
    /// Ends the session at its next pass (its SessionDropped then goes into the ring).
    void abandon() noexcept { ending_ = true; }

    bool started() const noexcept { return started_; }
    bool ending() const noexcept { return ending_; }
    /// Peer address ":" peer port; empty until the session starts.
    std::string const& id() const noexcept { return id_; }
    boost::regex const& pattern() const noexcept { return pattern_; }
    std::uint64_t key() const noexcept { return key_; }
    /// Whether an attachment is being put together (or passed over) now.
    bool attaching() const noexcept { return attaching_ || attachmentDone_; }
    int writeDescriptor() const noexcept { return writeFd_.fd; }
    /// Subscription text that the socket has not taken yet.
    std::size_t waitingText() const noexcept { return outbox_.waiting(); }
    /// Stream bytes read over the session's life: what it delivers, whatever is made of it.
    std::uint64_t received() const noexcept { return received_; }
    /// Since when it has delivered nothing; the engine's to keep.
    engine::ActivityMark& activity() noexcept { return activity_; }

private:
    enum class Progress : std::uint8_t {
        kNeedBytes, // everything buffered is cut: read on
        kRunFull,   // messages wait to go into the ring before more is cut
        kBroken,    // the stream broke the format: the session ends
    };
    enum class Taken : std::uint8_t { kTaken, kRefused, kFailed };
    using Said = SubscriptionOutbox::Said;

    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    using Memory = std::unique_ptr<std::uint8_t, Free>;

    /// `bytes` (at least 1) from the C allocator, 64-byte aligned; null when the size cannot be had.
    static std::uint8_t* allocateOrNull(std::uint64_t bytes) noexcept {
        std::uint64_t const wanted = std::max<std::uint64_t>(bytes, 1);
        if (wanted > ~std::uint64_t(0) - (kAlignment - 1)) {
            return nullptr;
        }
        return static_cast<std::uint8_t*>(
            std::aligned_alloc(kAlignment, (wanted + kAlignment - 1) / kAlignment * kAlignment));
    }
    static Memory allocate(std::uint64_t bytes) {
        Memory m(allocateOrNull(bytes));
        if (!m) {
            throw std::bad_alloc();
        }
        return m;
    }

    /// Once the connect has completed: false while it is still under way. Throws for one that failed.
    bool start() {
        if (int const err = comm::inet::connectError(writeFd_.fd); err != 0) {
            KORVU_THROW(std::runtime_error, "connect fail, errno=" << err);
        }
        sockaddr_in peer{};
        if (comm::inet::peerName(writeFd_.fd, peer) == ENOTCONN) {
            writeFd_.markBlocked(); // an early edge: the connect goes on
            return false;
        }
        if (settings_.tcpRecvBufferBytes != 0 &&
            comm::inet::setRecvBuffer(readFd_.fd, settings_.tcpRecvBufferBytes) != 0) {
            KORVU_LOG_C("failed to set receive buffer size=", settings_.tcpRecvBufferBytes, " errno=", errno);
        }
        auto const [ip, port] = comm::inet::getPeerIpPort(writeFd_.fd);
        id_ = ip + ":" + std::to_string(port);
        startedNotice_.setId(id_);
        droppedNotice_.setId(id_);
        (void)delivery_.holdNotice(reinterpret_cast<std::uint8_t const*>(&startedNotice_), sizeof(startedNotice_));
        KORVU_LOG_N("RecvSession started: ", id_);
        sendSubscriptions();
        started_ = true;
        return true;
    }

    /// The key item, every subscription the rule sends to this sender, the ready mark: queued whole, then sent
    /// as far as the socket takes it.
    void sendSubscriptions() {
        if (!outbox_.queueOpening(key_, subscriptions_, pattern_) || !outbox_.flush(writeFd_, Said::kSubscriptions)) {
            ending_ = true;
        }
    }

    void say(std::string const& text, Said what) {
        if (!outbox_.say(text, writeFd_, what)) {
            ending_ = true;
        }
    }

    /// The session is over: false (drop it) once what it cut and its SessionDropped are in the ring.
    bool end() {
        ending_ = true;
        return !finished();
    }
    bool finished() {
        if (!flushHeld()) {
            return false;
        }
        if (!droppedHeld_) {
            droppedHeld_ = true;
            (void)delivery_.holdNotice(reinterpret_cast<std::uint8_t const*>(&droppedNotice_), sizeof(droppedNotice_));
            return flushHeld();
        }
        return true;
    }

    /// What was cut into the ring, if it has room now; a rebuilt attachment belongs to its message once it
    /// is in.
    bool flushHeld() {
        if (!delivery_.flush()) {
            return false;
        }
        if (pendingHeld_) {
            (void)memory_.release();
            pendingHeld_ = false;
            counters_.rebuilt.bump();
        }
        return true;
    }

    std::uint8_t* at() const noexcept { return read_.get() + cursor_; }
    void consume(std::size_t n) noexcept {
        cursor_ += n;
        filled_ -= n;
    }
    void compact() noexcept {
        if (cursor_ != 0) {
            std::memmove(read_.get(), read_.get() + cursor_, filled_);
            cursor_ = 0;
        }
    }

    /// Cuts what is buffered into held messages; nothing is held on entry.
    Progress cutRecords() {
        for (;;) {
            if (attachmentDone_) {
                (void)holdRebuilt();
                return Progress::kRunFull; // into the ring before anything after it is cut
            }
            if (attaching_) {
                std::size_t const n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(filled_, attachmentSize_ - attachmentReceived_));
                if (memory_ && n != 0) {
                    std::memcpy(memory_.get() + attachmentReceived_, at(), n);
                }
                attachmentReceived_ += n;
                consume(n);
                if (attachmentReceived_ < attachmentSize_) {
                    return Progress::kNeedBytes;
                }
                attaching_ = false;
                attachmentDone_ = memory_ != nullptr;
                continue;
            }
            StreamRecord::View v;
            switch (StreamRecord::cut(at(), filled_, v)) {
            case StreamRecord::Cut::kShort:
                return fits() ? Progress::kNeedBytes : Progress::kBroken;
            case StreamRecord::Cut::kMalformed:
                badRecord();
                return Progress::kBroken;
            case StreamRecord::Cut::kRecord:
                break;
            }
            switch (take(v)) {
            case Taken::kRefused:
                return Progress::kRunFull;
            case Taken::kFailed:
                return Progress::kBroken;
            case Taken::kTaken:
                consume(v.size);
                break;
            }
        }
    }

    /// One whole record at the cursor: held for the ring, or its attachment begun, or passed over.
    Taken take(StreamRecord::View const& v) {
        if (!subscriptions_.check(v.topic, v.topicLength)) {
            counters_.skipped.bump();
            if (v.attached) {
                beginAttachment(v.attachmentLength, nullptr);
            }
            return Taken::kTaken;
        }
        std::uint8_t* const message = read_.get() + (v.message - read_.get()); // our own buffer
        std::memset(message, 0, 6); // head bytes 0-5: zero, whatever the peer wrote there
        if (!v.attached) {
            if (forgesRebuiltMark(message + sizeof(MsgHead), v.messageLength - sizeof(MsgHead))) {
                counters_.forged.bump();
                return Taken::kTaken;
            }
            return delivery_.hold(message, v.messageLength) ? Taken::kTaken : Taken::kRefused;
        }
        MsgHead head;
        std::memcpy(&head, message, sizeof(head));
        if (!settings_.allowedTags.count(head.typeTag) || !roomToRebuild(head.typeTag)) {
            counters_.attachmentsSkipped.bump();
            beginAttachment(v.attachmentLength, nullptr);
            return Taken::kTaken;
        }
        Memory memory(allocateOrNull(v.attachmentLength));
        if (!memory) {
            KORVU_LOG_C("cannot allocate an attachment of ", v.attachmentLength, " bytes from ", id_,
                        ", dropping the session");
            counters_.allocationFailures.bump();
            return Taken::kFailed;
        }
        pendingLength_ = std::min<std::uint64_t>(v.messageLength, pendingRoom_);
        std::memcpy(pending_.get(), message, pendingLength_);
        beginAttachment(v.attachmentLength, std::move(memory));
        return Taken::kTaken;
    }

    /// Whether the Context's slots hold a rebuilt attachment's record; the first time they do not, the engine
    /// says so once, since every attachment of an accepted tag is then lost.
    bool roomToRebuild(std::uint16_t tag) {
        if (pending_) {
            return true;
        }
        if (counters_.slotTooSmall.get() == 0) {
            KORVU_LOG_C("attachments of tag ", tag, " are not rebuilt: the Context's value size ", valueSize_,
                        " is below the ", kLeastAttachmentSlot, " bytes their message needs, so every one is dropped");
        }
        counters_.slotTooSmall.bump();
        return false;
    }

    void beginAttachment(std::uint64_t length, Memory memory) noexcept {
        attaching_ = true;
        attachmentSize_ = length;
        attachmentReceived_ = 0;
        memory_ = std::move(memory);
    }

    /// The whole attachment under its message, the record pointing at it: held for the ring.
    bool holdRebuilt() {
        hasMemoryAttachment record;
        std::memcpy(&record, pending_.get() + sizeof(MsgHead), sizeof(record));
        record.releaseFunc = &releaseRebuilt;
        record.attachment = memory_.get();
        std::memcpy(pending_.get() + sizeof(MsgHead), &record, sizeof(record));
        if (!delivery_.hold(pending_.get(), pendingLength_)) {
            return false;
        }
        attachmentDone_ = false;
        pendingHeld_ = true;
        return true;
    }

    /// For a record cut() found short: false, after saying so, when it could never fit the read buffer.
    bool fits() {
        std::size_t const need = StreamRecord::announcedSize(at(), filled_);
        if (need <= capacity_) {
            return true;
        }
        KORVU_LOG_C("record of ", need, " bytes from ", id_, " exceeds maxTcpReadBytes=", capacity_,
                    ", dropping the session");
        counters_.malformed.bump();
        return false;
    }

    void badRecord() {
        StreamRecordHead head;
        std::memcpy(&head, at(), sizeof(head));
        KORVU_LOG_C("malformed record from ", id_, ": topic length=", unsigned(head.topicLength),
                    " attachment flag=", unsigned(head.attachmentFlag), " message length=", head.messageLength,
                    ", dropping the session");
        counters_.malformed.bump();
    }

    /// One read: straight into the attachment memory while the buffer is empty mid-attachment, else into the
    /// buffer after what it holds. False when the connection is over.
    bool readMore(std::size_t& got) {
        bool const direct = attaching_ && memory_ && filled_ == 0;
        std::uint8_t* const into = direct ? memory_.get() + attachmentReceived_ : read_.get() + filled_;
        std::uint64_t const room = direct ? attachmentSize_ - attachmentReceived_ : capacity_ - filled_;
        got = 0;
        if (room == 0) {
            return true;
        }
        if (!engine::readStream(readFd_, into, static_cast<std::size_t>(room), id_, KORVU_LOG_HERE, got)) {
            return false;
        }
        received_ += got;
        if (direct) {
            attachmentReceived_ += got;
        } else {
            filled_ += got;
        }
        return true;
    }

    text::StringTrieSet const& subscriptions_;
    boost::regex pattern_;
    EpollFd writeFd_;       // the connecting socket, bound to ifaceAddr and tcpPort; written with MSG_DONTWAIT
    utils::EpollFd readFd_; // its duplicate, read with MSG_DONTWAIT
    Arb arb_;               // consulted by nobody: every tcpcast arbitrator accepts everything
    std::uint64_t key_;
    SessionSettings const& settings_;
    SessionCounters& counters_;
    std::string id_;
    SessionStarted startedNotice_;
    SessionDropped droppedNotice_;
    bool started_ = false;
    bool ending_ = false;
    bool droppedHeld_ = false;
    bool lookedAt_ = false; // seen not started by an earlier startOverdue
    SubscriptionOutbox outbox_{id_};
    std::uint64_t valueSize_;
    std::uint64_t capacity_; // maxTcpReadBytes
    Memory read_;
    std::size_t cursor_ = 0; // first byte not yet cut
    std::size_t filled_ = 0; // bytes from the cursor on
    engine::RingDelivery<Buffer> delivery_;
    // An attachment being put together: its message in pending_, its bytes in memory_.
    std::unique_ptr<std::uint8_t[]> pending_;
    std::uint64_t pendingRoom_ = 0;
    std::uint64_t pendingLength_ = 0;
    bool attaching_ = false;      // attachment bytes follow on the stream
    bool attachmentDone_ = false; // all of them are in memory_, the message not yet held
    bool pendingHeld_ = false;    // the message is held for the ring
    std::uint64_t attachmentSize_ = 0;
    std::uint64_t attachmentReceived_ = 0;
    Memory memory_;
    std::uint64_t received_ = 0;
    engine::ActivityMark activity_;
};

} // namespace recvsession_detail

using recvsession_detail::RecvSession;

} // namespace korvu::app::tcpcast
