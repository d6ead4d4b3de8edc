// The out-of-line part of the udpcast send transport: construction with its socket options, queueing, the
// output-queue sizing and the send pass that packs queued records into datagrams.
#include "korvu/app/udpcast/SendTransportEngine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SendBatch.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"

namespace korvu::app::udpcast::sendtransportengine_detail {

namespace {

// maxMessageSize checked before anything is sized or divided by it: a huge value would wrap both.
std::uint64_t checkedMaxMessageSize(std::uint64_t maxMessageSize, std::uint64_t datagramLimit) {
    if (maxMessageSize > datagramLimit - 10) {
        KORVU_THROW(std::out_of_range, "maxMessageSize needs <= " << datagramLimit - 10);
    }
    return maxMessageSize;
}

/// maxSendBatch within what a queue of `slots` records can use; refused with this engine's trailer.
std::uint64_t checkedMaxSendBatch(config_detail::Config const& cfg, std::uint64_t slots) {
    return engine::checkedMaxSendBatch(cfg, slots, udpcast::kDefaultConfig,
                                       [](std::string const& why) { KORVU_THROW(std::out_of_range, why); });
}

} // namespace

SendTransport::SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : Transport(cfg), topicRegexText_(config().getExt<std::string>("topicRegex")),
      topicRegex_(engine::compileConfiguredPattern("topicRegex", topicRegexText_, KORVU_TRAILER)),
      maxMessageSize_(checkedMaxMessageSize(maxMessageSize, datagramLimit())),
      queue_(maxMessageSize_ + engine::TopicRecord::kMaxOverhead, outBufferSizePower2()),
      pacing_(engine::SendPacing::fromConfig(config())), run_(engine::MonoReader(queue_)),
      maxSendBatch_(checkedMaxSendBatch(config(), queue_.capacity())) {
    iovecs_ = std::make_unique<iovec[]>(maxSendBatch_);
    datagrams_ = std::make_unique<mmsghdr[]>(maxSendBatch_);
    recordEnds_ = std::make_unique<std::uint64_t[]>(maxSendBatch_);
    packed_ = std::make_unique<std::uint8_t[]>(packedCapacity_);
    setSocketOptions();
    dests_ = config().getList("udpcastDests");
    if (dests_.empty()) {
        KORVU_THROW(std::out_of_range, "empty udpcastDests");
    }
    for (comm::inet::Endpoint const& d : dests_) {
        if (d.port() == 0) { // every send to it would fail, and the first failure would close the socket
            KORVU_THROW(std::runtime_error, "incorrect address " << d);
        }
    }
    std::memset(iovecs_.get(), 0, sizeof(iovec) * maxSendBatch_);
    std::memset(datagrams_.get(), 0, sizeof(mmsghdr) * maxSendBatch_);
    pointAt(0, 0, maxSendBatch_);
}

SendTransport::~SendTransport() = default;

void SendTransport::setSocketOptions() {
    bool const loopback = config().getExt<bool>("loopback");
    if (comm::inet::setMulticastLoop(fd, loopback) != 0) {
        KORVU_THROW(std::runtime_error, "failed to set loopback=" << loopback);
    }
    int const sendBuffer = engine::sizeSetting<int>(config(), "udpSendBufferBytes");
    if (sendBuffer != 0 && comm::inet::setSendBuffer(fd, sendBuffer) != 0) {
        KORVU_LOG_C("failed to set send buffer size=", sendBuffer);
    }
    int const ttl = config().getExt<int>("ttl");
    if (ttl > 0 && comm::inet::setMulticastTtl(fd, ttl) != 0) {
        KORVU_THROW(std::runtime_error, "failed to set set ttl=" << ttl);
    }
    utils::registerWithPoller(*this, EPOLLOUT | EPOLLET);
}

void SendTransport::stop() noexcept {
    queue_.reset();
    run_.forget();
    clearBatch();
}

void SendTransport::clearBatch() noexcept {
    firstUnsent_ = datagramCount_ = datagramStart_ = iovecCount_ = recordCount_ = packedUsed_ = 0;
}

std::uint16_t SendTransport::outBufferSizePower2() {
    std::uint16_t const configured =
        engine::ringPowerSetting(config(), "outBufferSizePower2", maxMessageSize_ + engine::TopicRecord::kMaxOverhead);
    if (configured != 0) {
        return configured;
    }
    std::uint16_t const p = autoOutBufferSizePower2(maxMessageSize_);
    KORVU_LOG_N("auto set --outBufferSizePower2=", p);
    return p;
}

void SendTransport::checkRecordFits(std::size_t topicLen, std::uint64_t len) const {
    // Also keeps the 16-bit message length from wrapping.
    static_assert(kMaxUdpPayload <= engine::TopicRecord::kMaxMessageLength);
    std::uint64_t const size = engine::TopicRecord::size(topicLen, len);
    if (size > kMaxUdpPayload) {
        KORVU_THROW(std::out_of_range,
                    "a record of " << size << " bytes exceeds the largest datagram of " << kMaxUdpPayload);
    }
    pacing_.checkRecord(size);
}

void SendTransport::queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes, std::uint64_t len) {
    if (len > maxMessageSize_) {
        KORVU_THROW(std::out_of_range,
                    "maxMessageSize too small to hold a message when constructing SendTransportEngine");
    }
    std::size_t const topicLen = engine::topicLength(topic);
    checkRecordFits(topicLen, len);
    auto const it = queue_.claim();
    engine::TopicRecord::write(*it, engine::topicChars(topic), topicLen, tag, bytes, len);
    queue_.commit(it);
}

void SendTransport::pointAt(std::size_t dest, std::uint64_t from, std::uint64_t to) noexcept {
    for (std::uint64_t i = from; i != to; ++i) {
        datagrams_[i].msg_hdr.msg_name = const_cast<sockaddr*>(dests_[dest].sockAddr());
        datagrams_[i].msg_hdr.msg_namelen = dests_[dest].sockAddrLen();
    }
}

// A datagram of several records is copied into one piece: the kernel walks a vector of small pieces far
// more slowly than it copies one. The bytes on the wire are the same either way, so a datagram that does not
// fit the space left goes out as it was built, one piece per record.
void SendTransport::closeDatagram(std::uint64_t bytes) noexcept {
    std::uint64_t const pieces = iovecCount_ - datagramStart_;
    if (pieces > 1 && bytes <= packedCapacity_ - packedUsed_) {
        std::uint8_t* const start = packed_.get() + packedUsed_;
        std::uint8_t* to = start;
        for (std::uint64_t i = datagramStart_; i != iovecCount_; ++i) {
            std::memcpy(to, iovecs_[i].iov_base, iovecs_[i].iov_len);
            to += iovecs_[i].iov_len;
        }
        packedUsed_ += bytes;
        iovecs_[datagramStart_] = iovec{start, bytes};
        iovecCount_ = datagramStart_ + 1;
    }
    msghdr& h = datagrams_[datagramCount_].msg_hdr;
    h.msg_iov = &iovecs_[datagramStart_];
    h.msg_iovlen = iovecCount_ - datagramStart_;
    recordEnds_[datagramCount_] = recordCount_;
    ++datagramCount_;
    datagramStart_ = iovecCount_;
}

// Takes records from the cursor into iovecs, closing a datagram whenever the next record would overflow
// it. Returns whether building may go on after the send (false: the rater refused a record).
bool SendTransport::build() {
    std::uint64_t const before = recordCount_;
    std::uint64_t bytes = 0;
    bool more = true;
    for (;;) {
        void* const record = run_.record();
        std::uint64_t const size = engine::TopicRecord::sizeOfWritten(record);
        if (!pacing_.admit(size)) {
            more = false;
            break;
        }
        if (bytes > 0 && (bytes + size > datagramLimit() || iovecCount_ - datagramStart_ == kMaxIovecsPerDatagram)) {
            closeDatagram(bytes);
            bytes = size;
        } else {
            bytes += size;
        }
        iovecs_[iovecCount_] = iovec{record, size};
        ++iovecCount_;
        ++recordCount_;
        run_.advance();
        if (run_.exhausted() || recordCount_ >= maxSendBatch_) {
            break;
        }
    }
    if (bytes > 0) {
        closeDatagram(bytes);
    }
    if (recordCount_ != before) {
        counters_.taken.bump(recordCount_ - before);
    }
    return more;
}

void SendTransport::resumeSendAt() {
    for (;;) {
        bool more = true;
        if (run_.exhausted()) {
            // Every record of the run has left: its slots go back to writers, a new run is taken.
            if (firstUnsent_ == datagramCount_ && run_.takeNext(maxSendBatch_) != 0) {
                more = build();
            }
        } else if (recordCount_ < maxSendBatch_) {
            more = build();
        }
        if (send(more) == SendResult::kStop) {
            return;
        }
    }
}

// Sends the datagrams not yet accepted; kProgress when the pass should go on building.
SendTransport::SendResult SendTransport::send(bool more) {
    if (firstUnsent_ == datagramCount_ || fd < 0 || !takeReady()) {
        return SendResult::kStop;
    }
    std::uint64_t const pending = datagramCount_ - firstUnsent_;
    unsigned const count = pending > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(pending);
    std::uint64_t accepted = 0;
    std::uint64_t took = 0;
    bool const open = sendToEach(count, accepted, took);
    countSent(took);
    if (!open) {
        return SendResult::kStop;
    }
    if (accepted == 0) {
        return SendResult::kStop;
    }
    firstUnsent_ += accepted;
    if (firstUnsent_ == datagramCount_) {
        clearBatch(); // the packed bytes have left too
    }
    return more ? SendResult::kProgress : SendResult::kStop;
}

// The records of the first `datagrams` unsent datagrams, which a socket took, count as sent: one add per call.
void SendTransport::countSent(std::uint64_t datagrams) noexcept {
    if (datagrams == 0) {
        return;
    }
    std::uint64_t const from = firstUnsent_ == 0 ? 0 : recordEnds_[firstUnsent_ - 1];
    counters_.sent.bump(recordEnds_[firstUnsent_ + datagrams - 1] - from);
}

// One sendmmsg per destination. `best` becomes the most datagrams any destination disposed of (accepted, or
// gave up for an error of that datagram), `took` the most any destination accepted. False when the socket broke
// and was closed.
bool SendTransport::sendToEach(unsigned count, std::uint64_t& best, std::uint64_t& took) {
    bool wouldBlock = false;
    for (std::size_t d = 0; d != dests_.size(); ++d) {
        if (d > 0) {
            pointAt(d, firstUnsent_, datagramCount_);
        }
        comm::inet::IoResult const r =
            comm::inet::sendMmsg(fd, &datagrams_[firstUnsent_], count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r.n > 0) {
            best = std::max<std::uint64_t>(best, static_cast<std::uint64_t>(r.n));
            took = std::max<std::uint64_t>(took, static_cast<std::uint64_t>(r.n));
            continue;
        }
        if (r.ok()) {
            continue;
        }
        switch (comm::inet::sendErrorVerdict(r.err)) {
        case comm::inet::SendErrorVerdict::kWouldBlock:
            wouldBlock = true;
            break;
        case comm::inet::SendErrorVerdict::kInterrupted:
            break;
        case comm::inet::SendErrorVerdict::kDropDatagram:
            dropped(r.err);
            best = std::max<std::uint64_t>(best, 1);
            break;
        case comm::inet::SendErrorVerdict::kCloseSocket:
            if (dests_.size() > 1) {
                pointAt(0, firstUnsent_, datagramCount_);
            }
            markBlocked();
            closeBroken();
            sendPolicy_.closed();
            KORVU_LOG_C("sendmmsg failed errno=", r.err);
            return false;
        }
    }
    if (dests_.size() > 1) {
        pointAt(0, firstUnsent_, datagramCount_);
    }
    if (best == 0 && wouldBlock) {
        markBlocked(); // the unsent datagrams go first once the poller reports room
    }
    return true;
}

void SendTransport::dropped(int err) {
    if (sendPolicy_.gaveUp(timeGiven_ ? pacing_.now() : time::SysTime::now())) {
        KORVU_LOG_C("sendmmsg failed errno=", err, ", datagram dropped, ", sendPolicy_.droppedDatagrams(),
                    " dropped so far");
    }
}

} // namespace korvu::app::udpcast::sendtransportengine_detail
