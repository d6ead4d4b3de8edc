// reliable::BackupSendSessionT: one receiver on a reliable send engine's backup server. It reads the receiver's
// commands (subscriptions, readiness, gap requests and acknowledgements), replays requested ranges of the
// engine's output ring (reader 1 keeps them there) straight from the slots and the attachments, a blank for
// each record the receiver did not subscribe to, what a range asks beyond reader 0 as reader 0 passes it, and
// keeps the low mark below which the receiver needs nothing, and how long the receiver has made no progress (its
// low mark stood still and its socket took nothing, whatever it said). At the
// engine's stop it ends its stream and reads what the receiver still sends until it closes. Its subscriptions
// are bounded: in length (a longer one could never match), in number and in the bytes the server's sessions hold
// together (a peer past either bound goes). The send
// engine's thread only; the ring's writers never touch the slots between reader 1 and reader 0.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/circular_buffer.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/BudgetedSubscriptions.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/reliable/BackupCommands.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/app/utils/TerminalText.hpp"
#include "korvu/comm/inet/GatherWriter.hpp"
#include "korvu/comm/inet/Ipv4Text.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/comm/inet/TabTokenizer.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::reliable {
namespace backupsendsessiont_detail {

template <typename TransportMessageHeader>
class BackupSendSessionT {
public:
    using Ring = pattern::LockFreeBufferT<2>;
    using Record = TransportMessageHeader;

    static constexpr std::size_t kCommandBytes = 1024;
    static constexpr std::size_t kMaxVectors = 1024;
    /// Distinct subscriptions a session may hold: well above what a receiver's whole set needs, and each
    /// costs up to a few hundred bytes here (some 2 KB when keys are made to branch at every byte).
    static constexpr std::size_t kMaxSubscriptions = 16384;
    /// Reads of one drainedLeaving call.
    static constexpr int kLeaveReads = 16;

    /// Owns the accepted descriptor from the start (`fd` is set to -1 then), so a session that fails to build
    /// closes it. `startSeq` is reader 1's position: the receiver's minSeq, the cursor and the low mark.
    /// `refused` counts the subscriptions refused for their length; the subscriptions are charged to `budget`
    /// (null: to none). Throws std::runtime_error "dup failed errno=", the peer-name errors and the poller's.
    BackupSendSessionT(int& fd, Ring& ring, engine::SendPacing& pacing, std::uint64_t startSeq,
                       std::uint32_t maxSendBatch, engine::Counter& refused,
                       engine::SubscriptionBudget* budget = nullptr)
        : ring_(ring), pacing_(pacing), refused_(refused), write_(std::exchange(fd, -1)),
          subscriptions_(kMaxSubscriptions, budget),
          maxVectors_(std::min<std::size_t>(2 * std::size_t(maxSendBatch), kMaxVectors)),
          batch_(std::make_unique<iovec[]>(maxVectors_)), rest_(std::make_unique<iovec[]>(maxVectors_)),
          writer_(rest_.get(), maxVectors_), requests_(ring.capacity()), cursor_(startSeq), lowMark_(startSeq),
          startSeq_(startSeq), lowMarkAtTick_(startSeq) {
        auto const [ip, port] = comm::inet::getPeerIpPort(write_.fd);
        id_ = ip + ":" + std::to_string(port);
        in_addr peer{}; // the name just read, in the form the server's address cooldown keys on
        if (comm::inet::parseIpv4(ip, peer) == 0) {
            peerIp_ = peer.s_addr;
        }
        if (comm::inet::duplicate(write_.fd, read_.fd) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "dup failed ");
        }
        utils::registerWithPoller(read_, EPOLLIN | EPOLLET);
        utils::registerWithPoller(write_, EPOLLOUT | EPOLLET);
        Ring::iterator end;
        ring_.peek(1, origin_, end, 0);
    }

    virtual ~BackupSendSessionT() {
        KORVU_LOG_N("BackupSendSessionT retired: ", id_, " lifetime sent:", lifetimeSent_);
    }

    BackupSendSessionT(BackupSendSessionT const&) = delete;
    BackupSendSessionT& operator=(BackupSendSessionT const&) = delete;

    /// Sends the receiver its minSeq. Throws std::runtime_error "cannot initialize the new connection, errno=".
    void start() {
        KORVU_LOG_N("BackupSendSessionT started: ", id_, " minSeq=", cursor_);
        comm::inet::IoResult const r = comm::inet::sendBytes(write_.fd, &cursor_, sizeof(cursor_), MSG_NOSIGNAL);
        if (r.n != static_cast<ssize_t>(sizeof(cursor_))) {
            errno = r.ok() ? EAGAIN : r.err;
            KORVU_THROW_ERRNO(std::runtime_error, "cannot initialize the new connection, ");
        }
    }

    /// Applies the commands read so far, then reads more if the socket has any (parsed on the next call). False
    /// when the session must be dropped: bad data, a read error, the peer gone.
    bool doRead() {
        comm::inet::TabItem item;
        for (;;) {
            auto const next = commands_.next(item);
            if (next == comm::inet::TabTokenizerT<kCommandBytes>::Next::kNone) {
                break;
            }
            if (next == comm::inet::TabTokenizerT<kCommandBytes>::Next::kOverflow) {
                KORVU_LOG_W("peer dropped:", id_); // a full buffer without a TAB reads nothing more
                return false;
            }
            if (!apply(item)) {
                return false;
            }
        }
        if (!read_.takeReady()) {
            return true;
        }
        auto const room = commands_.room();
        std::size_t got = 0;
        if (!engine::readStream(read_, room.at, room.bytes, id_, KORVU_LOG_HERE, got)) {
            return false;
        }
        commands_.received(got);
        return true;
    }

    /// Finishes a partly written batch, then serves the queued requests in order while the socket takes them.
    /// `readerZero` is reader 0's position: a request may not start beyond it, and what it asks for at or above
    /// it is served as reader 0 passes it (the request waits at the front meanwhile). False when the session must
    /// be dropped: bad data or a write error.
    bool serve(std::uint64_t readerZero) {
        bool const writable = write_.takeReady();
        if (writer_.pending()) {
            if (!writable) {
                return true;
            }
            switch (writer_.write(write_.fd)) {
            case comm::inet::GatherWriter::Status::kWouldBlock:
                write_.markBlocked();
                return true;
            case comm::inet::GatherWriter::Status::kError:
                KORVU_LOG_C("sendmsg failed errno=", writer_.error());
                return false;
            case comm::inet::GatherWriter::Status::kPartial:
                noteTaken();
                return true;
            case comm::inet::GatherWriter::Status::kDone:
                noteTaken();
                lowMark_ = cursor_;
                break;
            }
        }
        while (!requests_.empty()) {
            Request& r = requests_.front();
            if (isBad(r, readerZero)) {
                KORVU_LOG_C(id_, ", received bad data ", r.seq, ",", r.count, " stopping connection");
                return false;
            }
            if (r.count == 0) {
                lowMark_ = r.seq;
                requests_.pop_front();
                continue;
            }
            if (r.seq == readerZero) {
                // The rest is not sent yet: everything below was served, so the receiver holds reader 1 no
                // further back while it waits.
                lowMark_ = r.seq;
                return true;
            }
            switch (sendBatch(r, readerZero)) {
            case Sent::kFailed:
                return false;
            case Sent::kBlocked:
                return true;
            case Sent::kWritten:
                if (writer_.pending()) {
                    return true;
                }
                break;
            }
        }
        return true;
    }

    /// The engine stops: the write side is shut, so that the receiver reads what was sent and then the end of the
    /// stream, as of a peer leaving. What a batch still had unwritten is dropped.
    void shutWrite() noexcept { (void)comm::inet::shutdownWrite(write_.fd); }

    /// After shutWrite: reads and drops what the receiver still sends (at most kLeaveReads reads a call); true
    /// once it has closed its side or the connection has failed, so that closing resets nothing it sent.
    bool drainedLeaving() noexcept {
        commands_.clear(); // no command is applied any more: its buffer takes what is dropped
        for (int k = 0; k != kLeaveReads; ++k) {
            auto const room = commands_.room();
            comm::inet::IoResult const r = comm::inet::recvBytes(read_.fd, room.at, room.bytes, MSG_DONTWAIT);
            if (r.wouldBlock() || (!r.ok() && r.err == EINTR)) {
                return false;
            }
            if (!r.ok() || r.n == 0) {
                return true;
            }
        }
        return false;
    }
    /// The descriptor the receiver's bytes are read from.
    int readFd() const noexcept { return read_.fd; }

    std::string const& id() const noexcept { return id_; }
    /// The peer's IPv4 address, network order.
    std::uint32_t peerIp() const noexcept { return peerIp_; }
    bool ready() const noexcept { return ready_; }
    void clearReady() noexcept { ready_ = false; }
    /// A replay is under way or asked for (maybe of records not sent yet): its socket's next edge, the next
    /// request or reader 0's next move is awaited.
    bool busy() const noexcept { return writer_.pending() || !requests_.empty(); }
    /// Below this seq the receiver needs nothing more.
    std::uint64_t lowMark() const noexcept { return lowMark_; }

    /// One advert period has passed: true when the receiver has not said it is ready for a whole period, so
    /// that a connection that never speaks (a port scan) cannot hold reader 1, and so every writer, for ever.
    bool unreadyForAPeriod() noexcept { return !ready_ && ++unreadyTicks_ >= 2; }

    /// One advert period has passed: counts the whole periods in a row in which the receiver made no progress:
    /// its low mark stood still and its socket took no byte of a replay. What it sent does not count: an
    /// acknowledgement that moves nothing, repeated, is chatter. The period the session started in is not a whole
    /// one. Also remembers where the low mark stood, for stoodStill().
    void advertTick() noexcept {
        bool const progressed = std::exchange(took_, false) || lowMark_ != lowMarkAtTick_ || firstPeriod_;
        firstPeriod_ = false;
        lowMarkAtTick_ = lowMark_;
        quietPeriods_ = progressed ? 0 : quietPeriods_ + 1;
    }
    std::uint32_t quietPeriods() const noexcept { return quietPeriods_; }
    /// Its low mark has not moved since the last advert tick.
    bool stoodStill() const noexcept { return lowMark_ == lowMarkAtTick_; }

    /// A session of an address whose earlier session was dropped for holding the writers back: until it has
    /// shown progress it may not hold them.
    void putOnProbation() noexcept { probation_ = true; }
    /// On probation and no progress yet: its low mark never moved and its socket never took a replay's byte.
    bool suspect() const noexcept { return probation_ && lowMark_ == startSeq_ && !everTook_; }

private:
    struct Request {
        std::uint64_t count;
        std::uint64_t seq;
    };

    bool apply(comm::inet::TabItem const& item) {
        std::string_view const text = item.text();
        if (text.empty()) {
            ready_ = true;
            return true;
        }
        switch (item.command()) {
        case BackupCommands::kSubscribe:
            return subscribe(text);
        case BackupCommands::kUnsubscribe:
            subscriptions_.erase(std::string(text));
            return true;
        case BackupCommands::kGap: {
            BackupCommands::GapRequest g;
            if (!BackupCommands::parseGap(text, g)) {
                KORVU_LOG_C(id_, ", received bad data ", utils::logText(text), " stopping connection");
                return false;
            }
            requests_.push_back(Request{g.count, g.seq}); // a full queue loses its oldest request
            return true;
        }
        default:
            return true;
        }
    }

    /// Records travel with their topic cut to 64 characters, so a longer subscription never matches: it is
    /// refused and counted, and the session goes on, since the receiver cannot tell and its other topics
    /// still flow. A peer that holds more than kMaxSubscriptions is dropped.
    bool subscribe(std::string_view text) {
        std::size_t const topicLength = text.back() == '*' ? text.size() - 1 : text.size();
        if (topicLength > Record::kMaxTopicLength) {
            refused_.bump();
            ++refusedHere_;
            if (refusedLog_.allow(time::SysTime::now())) {
                KORVU_LOG_W(id_, " refused a subscription longer than ", Record::kMaxTopicLength, " characters, ",
                            refusedHere_, " so far");
            }
            return true;
        }
        switch (subscriptions_.add(std::string(text))) {
        case engine::BudgetedSubscriptions::Added::kAdded:
        case engine::BudgetedSubscriptions::Added::kKnown:
            return true;
        case engine::BudgetedSubscriptions::Added::kOverCount:
            KORVU_LOG_C(id_, " subscribed to more than ", kMaxSubscriptions, " topics, dropping");
            return false;
        case engine::BudgetedSubscriptions::Added::kOverBudget:
            break;
        }
        auto const& account = subscriptions_.account();
        KORVU_LOG_C(id_, " subscriptions would take the server past its subscriptionBudgetBytes=", account.budget(),
                    " (", account.used(), " held by all sessions, ", account.held(), " by this one), dropping");
        return false;
    }

    /// Below the low mark (already acknowledged or served), or starting beyond reader 0, where no receiver can
    /// have got to. What a request asks for beyond reader 0 is only further in the future, whatever its count: a
    /// receiver misled by a forged record far ahead costs no session.
    bool isBad(Request const& r, std::uint64_t readerZero) const noexcept {
        return r.seq < lowMark_ || r.seq > readerZero;
    }

    enum class Sent : std::uint8_t { kWritten, kBlocked, kFailed };

    /// Builds and writes one batch from the front request, of the records below reader 0 (`readerZero` above
    /// r.seq); the request then covers only what is left of it.
    Sent sendBatch(Request& r, std::uint64_t readerZero) {
        cursor_ = r.seq;
        std::size_t entries = 0;
        std::size_t bytes = 0;
        std::uint64_t const sent = std::min(r.count, readerZero - r.seq);
        for (std::uint64_t left = sent; left != 0 && entries < maxVectors_ - 1; --left, ++cursor_) {
            typename Record::View const v = Record::viewOfWritten(*at(cursor_));
            iovec parts[2];
            std::size_t n = 1;
            if (subscriptions_.set().check(v.topic, v.topicLength)) {
                n = Record::gather(v, parts);
            } else {
                parts[0] = iovec{const_cast<std::uint8_t*>(Record::kBlank), Record::kBlankSize};
            }
            for (std::size_t k = 0; k != n; ++k) {
                batch_[entries++] = parts[k];
                bytes += parts[k].iov_len;
            }
        }
        (void)writer_.start(batch_.get(), entries); // nothing is pending here
        switch (writer_.write(write_.fd)) {
        case comm::inet::GatherWriter::Status::kWouldBlock:
            writer_.reset(); // the request stays as it was; the batch is built again on the next edge
            write_.markBlocked();
            return Sent::kBlocked;
        case comm::inet::GatherWriter::Status::kError:
            KORVU_LOG_C("sendmsg failed errno=", writer_.error());
            return Sent::kFailed;
        case comm::inet::GatherWriter::Status::kPartial:
        case comm::inet::GatherWriter::Status::kDone:
            noteTaken();
            break;
        }
        lifetimeSent_ += entries;
        std::uint64_t const served = cursor_ - r.seq;
        if (served == r.count) {
            requests_.pop_front();
        } else {
            r.seq = cursor_;
            r.count -= served;
        }
        // One budget for multicast and replays, a byte for a byte: the backup never waits for it, and what it
        // spends the engine's own sender waits for.
        pacing_.spend(bytes);
        if (!writer_.pending()) {
            lowMark_ = cursor_;
        }
        return Sent::kWritten;
    }

    void noteTaken() noexcept { took_ = everTook_ = true; }

    /// The slot of `seq`; valid for seqs between reader 1 and reader 0.
    typename Ring::iterator at(std::uint64_t seq) const noexcept { return origin_ + (seq - origin_.seq()); }

    Ring& ring_;
    engine::SendPacing& pacing_;
    engine::Counter& refused_;
    utils::EpollFd write_; // the accepted socket, first so that it is closed whatever fails after
    engine::BudgetedSubscriptions subscriptions_; // gives back its charge to the budget when the session goes
    utils::EpollFd read_;                         // a dup of it
    comm::inet::TabTokenizerT<kCommandBytes> commands_;
    std::string id_;
    std::uint32_t peerIp_ = 0;
    bool ready_ = false;
    std::size_t maxVectors_;
    std::unique_ptr<iovec[]> batch_;
    std::unique_ptr<iovec[]> rest_; // what remains of a partly written batch
    comm::inet::GatherWriter writer_;
    boost::circular_buffer<Request> requests_;
    std::uint64_t cursor_;  // the next record to put into a batch
    std::uint64_t lowMark_; // the receiver needs nothing below
    std::uint64_t lifetimeSent_ = 0;
    typename Ring::iterator origin_;
    unsigned unreadyTicks_ = 0;
    std::uint64_t startSeq_;
    bool took_ = false;       // its socket took replay bytes since the last advert tick
    bool everTook_ = false;   // and since it started
    bool firstPeriod_ = true; // the period the session started in is not a whole one
    bool probation_ = false;
    std::uint64_t lowMarkAtTick_;
    std::uint32_t quietPeriods_ = 0;
    std::uint64_t refusedHere_ = 0;
    engine::LogLimiter refusedLog_;
};

} // namespace backupsendsessiont_detail

using backupsendsessiont_detail::BackupSendSessionT;

} // namespace korvu::app::reliable
