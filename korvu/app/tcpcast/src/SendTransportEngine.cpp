// The out-of-line part of the tcpcast send side: the bound TCP socket, the send server and its sessions,
// queueing into the output queue, and the engine's pass and advert timer.
#include "korvu/app/tcpcast/SendTransportEngine.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/BoundSetting.hpp"
#include "korvu/app/engine/SendBatch.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/comm/inet/TcpBytesAcked.hpp"

namespace korvu::app::tcpcast {

// ---- EpollFd --------------------------------------------------------------------------------------------

EpollFd::EpollFd(config_detail::Config const& cfg) {
    if (int const err = comm::inet::openTcp(fd); err != 0) {
        KORVU_THROW(std::runtime_error, "failed to create socket, errno=" << err);
    }
    if (int const err = comm::inet::setNonBlocking(fd, true); err != 0) {
        KORVU_THROW(std::runtime_error, "fcntl failed errno=" << err);
    }
    if (int const err = comm::inet::setReuseAddr(fd); err != 0) {
        KORVU_LOG_C("failed to set reuse address errno=", err);
    }
    in_addr iface{};
    comm::inet::parseIpv4(comm::inet::getLocalIpMatchMask(cfg.getExt<std::string>("ifaceAddr")), iface);
    if (int const err = comm::inet::bindTo(fd, iface, cfg.getExt<std::uint16_t>("tcpPort")); err != 0) {
        KORVU_THROW(std::runtime_error, "failed to bind, errno=" << err);
    }
    if (int const err = comm::inet::localName(fd, local_); err != 0) {
        KORVU_THROW(std::runtime_error, "getsockname failure, errno=" << err);
    }
    char text[INET_ADDRSTRLEN];
    if (int const err = comm::inet::formatIpv4(local_.sin_addr, text); err != 0) {
        KORVU_THROW(std::runtime_error, "failed to inet_ntop, errno=" << err);
    }
    ip_ = text;
    port_ = ntohs(local_.sin_port);
}

// ---- SendSession ----------------------------------------------------------------------------------------

namespace sendsession_detail {

namespace {

constexpr int kIoFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// The system refuses a gather of more than IOV_MAX vectors; what lies beyond counts as not yet written.
comm::inet::IoResult sendAtMostIovMax(int fd, msghdr const& message) noexcept {
    msghdr capped = message;
    capped.msg_iovlen = std::min<std::size_t>(message.msg_iovlen, IOV_MAX);
    return comm::inet::sendMsg(fd, capped, kIoFlags);
}

} // namespace

SendSession::SendSession(int& acceptedFd, std::uint64_t key, BatchQueue& batches, std::uint64_t maxSendBatch,
                         engine::SubscriptionBudget* budget)
    : key_(key), writeFd_(std::exchange(acceptedFd, -1)), batches_(batches),
      partialIov_(std::make_unique<iovec[]>(2 * maxSendBatch)),
      subscriptions_(kMostSubscriptions, budget) {
    partial_.msg_iov = partialIov_.get();
    auto const [ip, port] = comm::inet::getPeerIpPort(writeFd_.fd);
    id_ = ip + ":" + std::to_string(port);
    in_addr peer{};
    if (comm::inet::parseIpv4(ip, peer) == 0) {
        peerAddress_ = peer.s_addr;
    }
    if (int const err = comm::inet::duplicate(writeFd_.fd, readFd_.fd); err != 0) {
        KORVU_THROW(std::runtime_error, "dup failed errno=" << err);
    }
    utils::registerWithPoller(readFd_, EPOLLET | EPOLLIN);
    utils::registerWithPoller(writeFd_, EPOLLET | EPOLLOUT);
    KORVU_LOG_N("SendSession started: ", id_);
}

SendSession::~SendSession() {
    KORVU_LOG_N("SendSession retired: ", id_);
    // Both descriptors leave the poller and close with their wrappers, descriptor 0 included.
}

bool SendSession::handle(comm::inet::TabItem const& item) {
    if (key_ != 0) {
        if (item.empty() || item.command() != SubscriptionText::kKey ||
            SubscriptionText::readKey(item.text()) != key_) {
            KORVU_LOG_C("invalid connection attempted by ", id_);
            return false;
        }
        key_ = 0;
        return true;
    }
    if (item.empty()) { // a TAB alone: no command at all
        KORVU_LOG_C("voilating protocle by ", id_);
        return false;
    }
    if (item.text().empty()) { // any command without text is the ready mark
        ready_ = true;
        return true;
    }
    switch (item.command()) {
    case SubscriptionText::kSubscribe:
        return subscribe(std::string(item.text()));
    case SubscriptionText::kUnsubscribe:
        subscriptions_.erase(std::string(item.text()));
        return true;
    default:
        KORVU_LOG_C("voilating protocle by ", id_);
        return false;
    }
}

// A new entry is charged to the server's budget; one that replaces an entry of the same key costs nothing more.
bool SendSession::subscribe(std::string const& pattern) {
    switch (subscriptions_.add(pattern)) {
    case engine::BudgetedSubscriptions::Added::kAdded:
    case engine::BudgetedSubscriptions::Added::kKnown:
        return true;
    case engine::BudgetedSubscriptions::Added::kOverCount:
        KORVU_LOG_C("more than ", kMostSubscriptions, " subscriptions from ", id_, ", dropping");
        return false;
    case engine::BudgetedSubscriptions::Added::kOverBudget:
        break;
    }
    auto const& account = subscriptions_.account();
    KORVU_LOG_C("subscriptions of ", id_, " would take the server past its subscriptionBudgetBytes=", account.budget(),
                " (", account.used(), " held by all sessions, ", account.held(), " by this one), dropping");
    return false;
}

bool SendSession::recvSubscriptions() {
    comm::inet::TabItem item;
    for (;;) {
        Tokenizer::Next const next = buffer_.next(item);
        if (next == Tokenizer::Next::kNone) {
            break;
        }
        if (next == Tokenizer::Next::kOverflow) { // an item longer than the buffer never ends
            KORVU_LOG_W("peer dropped:", id_);
            return false;
        }
        if (!handle(item)) {
            return false;
        }
    }
    if (!readFd_.takeReady()) {
        return true;
    }
    Tokenizer::Room const room = buffer_.room();
    comm::inet::IoResult const r = comm::inet::recvBytes(readFd_.fd, room.at, room.bytes, kIoFlags);
    if (!r.ok()) {
        if (readFd_.checkErr(r.err)) {
            return true;
        }
        KORVU_LOG_C("recv failed errno=", r.err);
        return false;
    }
    if (r.n == 0) { // the peer closed: nothing more will come
        KORVU_LOG_W("peer dropped:", id_);
        return false;
    }
    buffer_.received(static_cast<std::size_t>(r.n));
    return true;
}

// What a write of `bytes` of an entry of `total` did; false when a remainder is now pending.
bool SendSession::written(std::uint64_t bytes, std::uint64_t total, msghdr const& from) noexcept {
    bytesWritten_ += bytes;
    if (bytes < total) {
        partialBytes_ = total - bytes;
        advanceIov(partial_, from, bytes);
        return false;
    }
    partialBytes_ = 0;
    ++done_;
    return true;
}

bool SendSession::sendBatches() {
    if (!writeFd_.takeReady()) {
        return true;
    }
    if (partialBytes_ != 0) {
        comm::inet::IoResult const r = sendAtMostIovMax(writeFd_.fd, partial_);
        if (!r.ok()) {
            if (writeFd_.checkErr(r.err)) {
                return true;
            }
            KORVU_LOG_C("sendmsg failed errno=", r.err);
            return false;
        }
        if (!written(static_cast<std::uint64_t>(r.n), partialBytes_, partial_)) {
            return true;
        }
    }
    while (done_ < batches_.size()) {
        BatchEntry const e = batches_.entry(done_);
        if (subscriptions_.set().empty() || !subscriptions_.set().check(e.topic, e.topicLength)) {
            ++done_; // passed over
            continue;
        }
        message_.msg_iov = const_cast<iovec*>(e.iov); // sendmsg only reads through it
        message_.msg_iovlen = e.count;
        comm::inet::IoResult const r = sendAtMostIovMax(writeFd_.fd, message_);
        if (!r.ok()) {
            if (writeFd_.checkErr(r.err)) {
                return true; // the entry goes whole on a later pass
            }
            KORVU_LOG_C("sendmsg failed errno=", r.err);
            return false;
        }
        if (!written(static_cast<std::uint64_t>(r.n), e.bytes, message_)) {
            return true;
        }
    }
    return true;
}

std::uint64_t SendSession::bytesTaken() const noexcept {
    std::uint64_t acked = 0;
    if (comm::inet::bytesAcked(writeFd_.fd, acked) != 0) {
        return bytesWritten_;
    }
    return acked;
}

void SendSession::advanceIov(msghdr& destination, msghdr const& source, std::size_t written) noexcept {
    std::size_t first = 0;
    while (first < source.msg_iovlen && written >= source.msg_iov[first].iov_len) {
        written -= source.msg_iov[first].iov_len;
        ++first;
    }
    std::size_t const left = source.msg_iovlen - first;
    if (left == 0) {
        destination.msg_iovlen = 0;
        return;
    }
    iovec const cut{static_cast<char*>(source.msg_iov[first].iov_base) + written,
                    source.msg_iov[first].iov_len - written};
    std::memmove(destination.msg_iov, source.msg_iov + first, left * sizeof(iovec)); // may be the same array
    destination.msg_iov[0] = cut;
    destination.msg_iovlen = left;
}

} // namespace sendsession_detail

// ---- SendServer -----------------------------------------------------------------------------------------


SendServer::SendServer(config_detail::Config const& cfg, std::size_t batchEntries)
    : maxSendBatch_(cfg.getExt<std::uint64_t>("maxSendBatch")),
      maxSessions_(static_cast<std::size_t>(engine::boundSetting(cfg, "maxSessions"))),
      budget_(engine::boundSetting(cfg, "subscriptionBudgetBytes")),
      batches_(batchEntries, 2 * maxSendBatch_, kPackBytes), listenFd_(cfg),
      sendBufferBytes_(engine::sizeSetting<int>(cfg, "tcpSendBufferBytes")), nagling_(cfg.getExt<bool>("nagling")) {
    std::string const topicRegex = cfg.getExt<std::string>("topicRegex");
    advert_.setIp(listenFd_.ip());
    advert_.setTopicRegex(topicRegex);
    advert_.port = listenFd_.port();
    advert_.pid = static_cast<std::uint32_t>(::getpid());
    advert_.loopback = cfg.getExt<bool>("loopback") ? 1 : 0;
    // A session accepted before the first advert expects a key no receiver has heard: never 0, which
    // would mean "checked".
    advert_.key = keys_.next();
    if (int const err = comm::inet::listenOn(listenFd_.fd); err != 0) {
        KORVU_THROW(std::runtime_error, "failed to listen, errno=" << err);
    }
    KORVU_LOG_N("listen at ", listenFd_.ip(), " ", listenFd_.port(), " ", topicRegex);
    utils::registerWithPoller(listenFd_, EPOLLET | EPOLLIN);
}

std::size_t SendServer::readySessions() const noexcept {
    return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                  [](std::shared_ptr<SendSession> const& s) { return s->ready(); }));
}

void SendServer::runOnce() {
    if (!listenFd_.takeReady()) {
        return;
    }
    int fd = -1;
    sockaddr_in peer{};
    int const err = comm::inet::acceptPeer(listenFd_.fd, fd, peer);
    if (err != 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
            listenFd_.markBlocked();
        } else if (comm::inet::acceptMayRetry(err)) {
            // The socket stays ready, so the next pass tries again; the line goes out once a second.
            if (acceptLog_.allow(time::SysTime::now())) {
                KORVU_LOG_C("accept failure, errno=", err);
            }
        } else {
            listenFd_.checkErr(err);
            KORVU_LOG_C("accept failure, errno=", err);
        }
        return;
    }
    if (refuse(fd, peer)) {
        return;
    }
    setOptions(fd);
    createSession(fd);
}

// Past the session cap, or from an address in its cooldown, a connection is closed at once: in the backlog it
// would only wait and hold its descriptor. One line a second says why, with the count so far.
bool SendServer::refuse(int fd, sockaddr_in const& peer) {
    bool const full = sessions_.size() >= maxSessions_;
    if (!full && !cooldown_.refuses(peer.sin_addr.s_addr, period_)) {
        return false;
    }
    ::close(fd);
    refused_.bump();
    if (refuseLog_.allow(time::SysTime::now())) {
        char ip[INET_ADDRSTRLEN] = {};
        (void)comm::inet::formatIpv4(peer.sin_addr, ip);
        if (full) {
            KORVU_LOG_C("refused a connection from ", ip, ":", ntohs(peer.sin_port),
                        ": the server holds maxSessions=", maxSessions_, " sessions (", refused_.get(),
                        " refused so far)");
        } else {
            KORVU_LOG_C("refused a connection from ", ip, ":", ntohs(peer.sin_port),
                        ": a session from that address was dropped as too slow a short while ago (", refused_.get(),
                        " refused so far)");
        }
    }
    return true;
}

void SendServer::setOptions(int fd) {
    if (sendBufferBytes_ != 0) {
        if (int const err = comm::inet::setSendBuffer(fd, sendBufferBytes_); err != 0) {
            KORVU_LOG_C("failed to set send buffer size=", sendBufferBytes_, " errno=", err);
        }
    }
    if (int const err = comm::inet::setNoDelay(fd, !nagling_); err != 0) {
        KORVU_LOG_C("failed to set TCP_NODELAY, errno=", err);
    }
}

void SendServer::createSession(int& fd) {
    try {
        std::uint64_t const key = advert_.key;
        sessions_.insert(std::make_shared<SendSession>(fd, key, batches_, maxSendBatch_, &budget_));
    } catch (std::exception const& e) {
        KORVU_LOG_C(e.what());
    }
    if (fd >= 0) { // the session never took it
        ::close(fd);
    }
}

// ---- SendTransport --------------------------------------------------------------------------------------

namespace send_detail {

namespace {

// maxMessageSize checked before anything is sized by it: a record of the largest message must fit one
// batch entry of mtu - 40 bytes, and its length the 16-bit field.
std::uint64_t checkedMaxMessageSize(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
    std::uint64_t const mtu = cfg.getExt<std::uint64_t>("mtu");
    std::uint64_t const least = SendTransport::kTcpIpHeaderBytes + StreamRecord::kMaxOverhead;
    if (mtu < least) {
        KORVU_THROW(std::out_of_range, "mtu=" << mtu << " is too small, it needs >= " << least);
    }
    std::uint64_t const packetLimit = mtu - SendTransport::kTcpIpHeaderBytes;
    if (maxMessageSize > packetLimit - StreamRecord::kMaxOverhead) {
        KORVU_THROW(std::out_of_range, "maxMessageSize needs <= " << packetLimit - StreamRecord::kMaxOverhead);
    }
    if (maxMessageSize > StreamRecord::kMaxBodyLength) {
        KORVU_THROW(std::out_of_range, "maxMessageSize needs <= " << StreamRecord::kMaxBodyLength);
    }
    return maxMessageSize;
}

// The bucket never holds more than the burst, so a record longer than it, or an advert, could never go
// and would hold up everything behind it.
engine::SendPacing checkedPacing(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
    engine::SendPacing pacing = engine::SendPacing::fromConfig(cfg);
    std::uint64_t const least =
        std::max<std::uint64_t>(maxMessageSize + StreamRecord::kMaxOverhead, kAdvertRecordBytes);
    if (pacing.enabled() && pacing.burst() < least) {
        KORVU_THROW(std::out_of_range,
                    "sendBytesBurst=" << pacing.burst() << " is below the largest record, it needs >= " << least);
    }
    return pacing;
}

/// maxSendBatch within what a queue of `slots` records can use; refused with this engine's trailer.
std::uint64_t checkedMaxSendBatch(config_detail::Config const& cfg, std::uint64_t slots) {
    return engine::checkedMaxSendBatch(cfg, slots, tcpcast::kDefaultConfig,
                                       [](std::string const& why) { KORVU_THROW(std::out_of_range, why); });
}

// The advert sender reads the send configuration with three values replaced. maxSendBatch is its batch too:
// checked here first, in this engine's words, and cut to the adverts' own queue.
std::unique_ptr<udpcast::SendTransport> makeAdvertSender(config_detail::Config const& cfg, std::uint64_t slots) {
    constexpr std::uint16_t kAdvertQueuePower = 3;
    boost::property_tree::ptree replaced;
    replaced.put("loopback", true);
    replaced.put("topicRegex", kAdvertTopic);
    replaced.put("outBufferSizePower2", kAdvertQueuePower);
    replaced.put("maxSendBatch", engine::usableSendBatch(checkedMaxSendBatch(cfg, slots), 1u << kAdvertQueuePower));
    config_detail::Config advertConfig(replaced);
    advertConfig.setDefaultUserConfig(cfg);
    return std::make_unique<udpcast::SendTransport>(advertConfig, kAdvertMaxMessageSize);
}

void* allocateAligned(std::size_t bytes) {
    void* const p = std::aligned_alloc(64, (std::max<std::size_t>(bytes, 64) + 63) / 64 * 64);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void SendTransport::FreeAligned::operator()(void* p) const noexcept {
    std::free(p);
}

SendTransport::SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : Transport(cfg), topicRegexText_(config().getExt<std::string>("topicRegex")),
      topicRegex_(engine::compileConfiguredPattern("topicRegex", topicRegexText_, KORVU_TRAILER)),
      maxMessageSize_(checkedMaxMessageSize(config(), maxMessageSize)),
      queue_(maxMessageSize_ + StreamRecord::kMaxOverhead, outBufferSizePower2()),
      advertSender_(makeAdvertSender(config(), queue_.capacity())), pacing_(checkedPacing(config(), maxMessageSize_)),
      releaseBody_(allocateAligned(maxMessageSize_)) {}

SendTransport::~SendTransport() {
    stop();
}

std::uint16_t SendTransport::outBufferSizePower2() const {
    std::uint16_t const configured =
        engine::ringPowerSetting(config(), "outBufferSizePower2", maxMessageSize_ + StreamRecord::kMaxOverhead);
    return configured != 0 ? configured : autoOutBufferSizePower2(maxMessageSize_);
}

void SendTransport::put(comm::Topic const& topic, bool attached, std::uint16_t tag, void const* body,
                        std::uint64_t len) {
    std::size_t const topicLen = engine::topicLength(topic);
    auto const it = queue_.claim();
    StreamRecord::write(*it, engine::topicChars(topic), topicLen, attached, tag, body, len);
    queue_.commit(it);
}

void SendTransport::queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes, std::uint64_t len) {
    if (len > maxMessageSize_) {
        KORVU_THROW(std::out_of_range,
                    "maxMessageSize too small to hold a message when constructing SendTransportEngine");
    }
    put(topic, false, tag, bytes, len);
}

void SendTransport::queueBytesWithAttachment(comm::Topic const& topic, std::uint16_t tag, void const* bytes,
                                             std::uint64_t len) {
    if (len > maxMessageSize_) {
        KORVU_THROW(std::out_of_range,
                    "maxMessageSize too small to hold a message when constructing SendTransportEngine");
    }
    if (len < sizeof(hasMemoryAttachment)) {
        KORVU_THROW(std::out_of_range,
                    "a message with an attachment needs >= " << sizeof(hasMemoryAttachment) << " bytes, got " << len);
    }
    queueAttached(topic, tag, bytes, len);
}

void SendTransport::queueAttached(comm::Topic const& topic, std::uint16_t tag, void const* body, std::uint64_t len) {
    hasMemoryAttachment record;
    std::memcpy(&record, body, sizeof(record));
    // Every receiver would be dropped by the write of bytes that are not there.
    if (!record.attachment && record.len != 0) {
        KORVU_THROW(std::invalid_argument, "an attachment of " << record.len << " bytes has no memory");
    }
    put(topic, true, tag, body, len);
}

void SendTransport::releaseAttachment(StreamRecord::Written const& record) noexcept {
    std::memcpy(releaseBody_.get(), record.body(), record.bodyLength());
    static_cast<hasMemoryAttachment*>(releaseBody_.get())->release();
}

void SendTransport::stop() noexcept {
    for (std::uint64_t s = queue_.readSeq(), end = queue_.nextToClaim(); s != end; ++s) {
        if (queue_.isCommitted(s)) {
            StreamRecord::Written const record(*queue_.at(s));
            if (record.attached()) {
                releaseAttachment(record);
            }
        }
    }
    queue_.reset();
}

// ---- SendTransportEngine --------------------------------------------------------------------------------

SendTransportEngine::SendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : SendTransport(cfg, maxMessageSize), time::ReoccuringTimer(periodSetting(config(), "topicAdvertisePeriodSeconds")),
      packetLimit_(config().getExt<std::uint64_t>("mtu") - kTcpIpHeaderBytes),
      maxSendBatch_(checkedMaxSendBatch(config(), queueCapacity())),
      waitForSlowReceivers_(config().getExt<bool>("waitForSlowReceivers")),
      minRecvToStart_(config().getExt<std::uint64_t>("minRecvToStart")), cursor_(outputQueue().readSeq()),
      server_(config(), static_cast<std::size_t>(std::min(queueCapacity(), maxSendBatch_))) {
    setCallback([this](time::TimerManager& tm, time::SysTime const& now) { advertiseAndCullSlow(tm, now); });
    schedule(time::SysTime::now(), static_cast<time::Timer&>(*this));
}

SendTransportEngine::~SendTransportEngine() = default;

void SendTransportEngine::invokedCb(std::uint16_t) {
    runOnce();
    advertSenderOwn().resumeSend();
    utils::EpollTask::instance()->poll();
}

bool SendTransportEngine::droppedCb() {
    stop();
    // What was taken lay in slots that are no longer the engine's; a receiver in the middle of a record
    // cannot be served on, so every receiver goes and reconnects at an advert.
    server_.batches().clear();
    server_.sessions().clear();
    cursor_ = outputQueue().readSeq();
    return true;
}

void SendTransportEngine::runOnce() {
    pacing().beginPass();
    runOnceAt();
}

void SendTransportEngine::runOnce(time::SysTime now) {
    pacing().beginPass(now);
    runOnceAt();
}

void SendTransportEngine::runOnceAt() {
    std::uint64_t maxCount = maxSendBatch_;
    if (minRecvToStart_ != 0) {
        if (server_.readySessions() < minRecvToStart_) {
            maxCount = 0; // records wait in the queue
        } else {
            minRecvToStart_ = 0; // for good
        }
    }
    pattern::MonoLockFreeBuffer::iterator begin, end;
    std::uint64_t const taken = outputQueue().peek(begin, end, maxCount);
    if (taken != 0) {
        batch(end.seq());
    }
    server_.runOnce();
    std::uint64_t const freePoint = serveSessions(begin.seq());
    if (taken != 0) {
        freeUpTo(begin, freePoint);
    }
}

// Groups the records from the cursor on into entries: consecutive records of one topic, at most
// packetLimit bytes of records without attachment, each record charged to the rate limiter.
void SendTransportEngine::batch(std::uint64_t end) {
    BatchQueue& entries = server_.batches();
    std::uint64_t const from = cursor_;
    for (; cursor_ != end; ++cursor_) {
        StreamRecord::Written const record(*outputQueue().at(cursor_));
        std::uint64_t const size = record.size();
        if (!record.attached() && entries.groupOpen() && entries.groupBytes() + size > packetLimit_) {
            break; // waits for the next pass
        }
        if (!pacing().admit(size)) {
            break;
        }
        if (!entries.sameTopic(record.topic(), record.topicLength())) {
            if (entries.groupOpen()) {
                entries.close(cursor_);
            }
            entries.open(record.topic(), record.topicLength());
        }
        entries.append(record.bytes, size);
        if (record.attached()) {
            hasMemoryAttachment const a = record.attachment();
            entries.append(a.attachment, a.len);
        }
    }
    if (entries.groupOpen()) {
        entries.close(cursor_);
    }
    if (cursor_ != from) {
        counters_.taken.bump(cursor_ - from);
    }
}

// Every session reads and writes; returns the sequence up to which records may be freed: the end of the
// entries that every session had finished before this pass. Those count as sent; what is freed with no session
// left does not.
std::uint64_t SendTransportEngine::serveSessions(std::uint64_t begin) {
    SendServer::Sessions& sessions = server_.sessions();
    BatchQueue& entries = server_.batches();
    if (sessions.empty()) {
        entries.clear();
        return cursor_;
    }
    std::uint64_t finished = std::numeric_limits<std::uint64_t>::max();
    for (auto it = sessions.begin(); it != sessions.end();) {
        SendSession& s = **it;
        finished = std::min(finished, s.done());
        if (s.recvSubscriptions() && s.sendBatches()) {
            ++it;
        } else {
            it = sessions.erase(it);
        }
    }
    if (finished == 0 || entries.empty()) {
        return begin;
    }
    std::uint64_t const freePoint = entries.entry(finished - 1).endSeq;
    counters_.sent.bump(freePoint - begin);
    entries.popFront(finished);
    for (auto const& s : sessions) {
        s->entriesRemoved(finished);
    }
    return freePoint;
}

void SendTransportEngine::freeUpTo(pattern::MonoLockFreeBuffer::iterator begin, std::uint64_t freePoint) noexcept {
    for (std::uint64_t s = begin.seq(); s != freePoint; ++s) {
        StreamRecord::Written const record(*outputQueue().at(s));
        if (record.attached()) {
            releaseAttachment(record);
        }
    }
    // What was taken beyond the free point goes back and is taken again next pass.
    outputQueue().wasteAfterPeek(begin, freePoint - begin.seq(), true);
}

void SendTransportEngine::advertiseAndCullSlow(time::TimerManager&, time::SysTime const&) {
    server_.nextPeriod();
    advertise();
    dropKeyless();
    if (!waitForSlowReceivers_) {
        cullSlow();
    }
}

// The key changes only with an advert that goes out: receivers can quote only keys they heard.
void SendTransportEngine::advertise() {
    TopicSource advert = server_.advert();
    advert.key = server_.drawKey();
    // Never waits: only this thread drains the advert sender, so a full queue would stop the engine.
    if (advertSenderOwn().tryQueue(advertTopic(), advert)) {
        server_.useKey(advert.key);
        advertsBlocked_ = false;
        return;
    }
    advertsSkipped_.bump();
    if (!advertsBlocked_) {
        KORVU_LOG_C("advert skipped, the advert sender's queue is full: adverts resume once it drains");
        advertsBlocked_ = true;
    }
}

// A connection that has not quoted its key for a whole advert period is no receiver that heard an advert: it
// would hold its descriptors for ever. One line per advert says how many went.
void SendTransportEngine::dropKeyless() {
    SendServer::Sessions& sessions = server_.sessions();
    std::size_t n = 0;
    std::string first;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->keyOverdue()) {
            if (n++ == 0) {
                first = (*it)->id();
            }
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    if (n != 0) {
        KORVU_LOG_C("dropped ", n, " connections that sent no key within an advert period, the first from ", first);
    }
}

// While producers wait for room, every session whose peer took none of the bytes that already waited for it a
// whole period ago holds them up (or will, once the others are past), and all of them go in this one check.
// Progress is what the peer takes, not what is written: a peer that reads nothing still lets the first bytes of
// each new entry into the socket. A session is judged once a check has seen it, so that one just accepted is not
// judged on a part of a period; but one from an address that lost a session so, lately enough that its strikes
// stand, goes at its first check when it has work while producers wait, so that connecting again does not renew
// a hold. Such an address is refused for a while (engine::AddressCooldown). Before the start gate opens nothing
// is taken at all, so nobody is judged.
void SendTransportEngine::cullSlow() {
    SendServer::Sessions& sessions = server_.sessions();
    if (!started()) {
        return;
    }
    std::uint64_t const now = server_.period();
    engine::AddressCooldown& cooldown = server_.cooldown();
    auto const drop = [&](auto const& slow) {
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (slow(**it)) {
                KORVU_LOG_C((*it)->id(), " too slow, dropping");
                cooldown.strike((*it)->peerAddress(), now);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    };
    if (outputQueue().isFull()) {
        drop([](SendSession const& s) { return s.tookNothingSinceCheck(s.bytesTaken()); });
        // After the first pass: an address struck in it counts already.
        drop(
            [&](SendSession const& s) { return !s.checked() && s.hasWork() && cooldown.struck(s.peerAddress(), now); });
    }
    for (auto const& s : sessions) {
        s->markChecked(s->bytesTaken());
    }
}

} // namespace send_detail

} // namespace korvu::app::tcpcast
