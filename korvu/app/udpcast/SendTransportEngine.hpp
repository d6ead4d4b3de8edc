// udpcast::SendTransport and udpcast::SendTransportEngine: any thread queues topic-tagged records into the
// engine's lock-free output queue (queueBytes, queue); the engine's own thread takes runs of them, packs them
// into datagrams of at most the datagram limit and sends each batch to every destination with one sendmmsg,
// under the token bucket. packMessage writes one record into a caller's buffer.
// A send error is handled as comm::inet::DatagramSendPolicy says.
// Memory ordering: producers and the engine meet only in the output queue (release commit, acquire peek);
// the socket's pending flag is taken as EpollFd describes, sendsNoMore as the policy does, the counters are
// relaxed single-writer statistics. Everything else belongs to the engine's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/regex.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Client.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/OutputRun.hpp"
#include "korvu/app/engine/SendCounters.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/Transport.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/DatagramSendPolicy.hpp"
#include "korvu/comm/inet/Endpoint.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::udpcast {

/// Writes one record for m into buf; throws std::out_of_range when it does not fit in bufLen bytes.
template <typename M>
void* packMessage(comm::Topic const& topic, void* buf, std::uint64_t bufLen, M const& m) {
    static_assert(MessageType<M>, "a message type is trivially copyable and has a tag");
    static_assert(sizeof(M) + engine::TopicRecord::kHeadSize <= engine::TopicRecord::kMaxMessageLength,
                  "the length field has 16 bits");
    std::size_t const topicLen = engine::topicLength(topic);
    if (engine::TopicRecord::size(topicLen, sizeof(M)) > bufLen) {
        KORVU_THROW(std::out_of_range, "bufLen too small to hold a message");
    }
    engine::TopicRecord::write(buf, engine::topicChars(topic), topicLen, typeTagOf<M>, &m, sizeof(M));
    return buf;
}

namespace sendtransportengine_detail {

class SendTransport : public Transport {
public:
    /// The largest UDP payload IPv4 can carry; no record may be longer.
    static constexpr std::uint64_t kMaxUdpPayload = 65507;
    /// The most iovecs one datagram may point at (the kernel's UIO_MAXIOV).
    static constexpr std::uint64_t kMaxIovecsPerDatagram = 1024;

    /// Throws std::out_of_range for sizes that cannot work, the Config's errors for missing keys, and
    /// std::runtime_error for socket failures.
    SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize);
    ~SendTransport() override;

    /// Queues one record; any thread. Waits while the output queue is full. Throws std::out_of_range, with
    /// nothing queued, when len exceeds maxMessageSize, the record would not fit any datagram, or rate control
    /// is on and the record is longer than sendBytesBurst.
    void queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes, std::uint64_t len);

    /// queueBytes for a typed message, with the type's tag.
    template <typename M>
    void queue(comm::Topic const& topic, M const& m) {
        std::size_t const topicLen = checkTyped<M>(topic);
        auto const it = queue_.claimBatch(1);
        engine::TopicRecord::write(*it, engine::topicChars(topic), topicLen, typeTagOf<M>, &m, sizeof(M));
        queue_.commitBatch(it, 1);
    }

    /// queue that never waits: false, with nothing queued, while the output queue has no free slot. For a
    /// producer on the engine's own thread (tcpcast's adverts), whom a wait would never serve.
    template <typename M>
    [[nodiscard]] bool tryQueue(comm::Topic const& topic, M const& m) {
        std::size_t const topicLen = checkTyped<M>(topic);
        pattern::MonoLockFreeBuffer::iterator it;
        if (!queue_.tryClaimBatch(1, it)) {
            return false;
        }
        engine::TopicRecord::write(*it, engine::topicChars(topic), topicLen, typeTagOf<M>, &m, sizeof(M));
        queue_.commitBatch(it, 1);
        return true;
    }

    /// One send pass; the engine's thread only. With rate control on, the clock is read once for the pass.
    void resumeSend() {
        pacing_.beginPass();
        timeGiven_ = false;
        resumeSendAt();
    }
    /// The same with the clock of the rater and of the drop log fixed at `now` (for callers that drive time).
    void resumeSend(time::SysTime now) {
        pacing_.beginPass(now);
        timeGiven_ = true;
        resumeSendAt();
    }

    /// Discards every queued record and releases writers waiting for room; the engine's thread only. The
    /// run and the datagrams built from it are forgotten too: their slots are no longer this engine's.
    void stop() noexcept;

    /// The power of two of the output queue: the configured one, or computed from maxMessageSize.
    std::uint16_t outBufferSizePower2();
    /// The smallest p with 2^p >= 8192 / (maxMessageSize + 8), but 1 when that quotient is 0.
    static std::uint16_t autoOutBufferSizePower2(std::uint64_t maxMessageSize) noexcept {
        return engine::autoQueuePower(8192, maxMessageSize, 8);
    }

    std::string const& topicRegexText() const noexcept { return topicRegexText_; }
    boost::regex const& topicRegex() const noexcept { return topicRegex_; }
    std::uint64_t maxMessageSize() const noexcept { return maxMessageSize_; }
    std::uint64_t queueCapacity() const noexcept { return queue_.capacity(); }
    std::vector<comm::inet::Endpoint> const& destinations() const noexcept { return dests_; }

    /// Datagrams given up for one destination after an error that concerned that datagram or its route.
    std::uint64_t droppedDatagrams() const noexcept { return sendPolicy_.droppedDatagrams(); }

    /// Whether a send error closed the socket for good: the engine sends nothing more. Any thread.
    bool sendsNoMore() const noexcept { return sendPolicy_.sendsNoMore(); }

    /// Records taken from the output queue, and records in datagrams that sendmmsg took for at least one
    /// destination (a datagram given up after an error is not sent). Any thread.
    engine::SendCounters const& counters() const noexcept { return counters_; }

private:
    enum class SendResult : std::uint8_t { kProgress, kStop };

    // The checks of the typed queue; returns the topic's length.
    template <typename M>
    std::size_t checkTyped(comm::Topic const& topic) const {
        static_assert(MessageType<M>, "a message type is trivially copyable and has a tag");
        static_assert(sizeof(M) + engine::TopicRecord::kHeadSize <= engine::TopicRecord::kMaxMessageLength,
                      "the length field has 16 bits");
        std::size_t const topicLen = engine::topicLength(topic);
        if (sizeof(M) > maxMessageSize_) {
            KORVU_THROW(std::out_of_range,
                        "maxMessageSize too small to hold a message when constructing SendTransportEngine");
        }
        checkRecordFits(topicLen, sizeof(M));
        return topicLen;
    }

    void checkRecordFits(std::size_t topicLen, std::uint64_t len) const;
    void setSocketOptions();
    void resumeSendAt();
    bool build();
    void closeDatagram(std::uint64_t bytes) noexcept;
    void clearBatch() noexcept;
    SendResult send(bool more);
    bool sendToEach(unsigned count, std::uint64_t& best, std::uint64_t& took);
    void countSent(std::uint64_t datagrams) noexcept;
    void pointAt(std::size_t dest, std::uint64_t from, std::uint64_t to) noexcept;
    void dropped(int err);

    std::string topicRegexText_;
    boost::regex topicRegex_;
    // What producers read on every record (maxMessageSize_, the queue's handle, the pacing's burst) comes
    // before what the engine writes on every record (the bucket, the run), so that no line holds both.
    std::uint64_t maxMessageSize_;
    pattern::MonoLockFreeBuffer queue_;
    engine::SendPacing pacing_;
    engine::OutputRun<engine::MonoReader> run_; // start, cursor and end of the records taken
    engine::SendCounters counters_;
    bool timeGiven_ = false;                    // the pass runs on a caller's clock
    std::uint64_t maxSendBatch_;
    std::unique_ptr<iovec[]> iovecs_;
    std::uint64_t datagramStart_ = 0;
    std::uint64_t iovecCount_ = 0;
    std::uint64_t recordCount_ = 0; // records in the batch; a packed datagram holds several in one iovec
    std::uint64_t packedCapacity_ = std::max<std::uint64_t>(65536, 2 * datagramLimit());
    std::unique_ptr<std::uint8_t[]> packed_; // the batch's datagrams of several records, each in one piece
    std::uint64_t packedUsed_ = 0;
    std::unique_ptr<mmsghdr[]> datagrams_;
    std::unique_ptr<std::uint64_t[]> recordEnds_; // records of the batch up to the end of each datagram
    std::uint64_t firstUnsent_ = 0;
    std::uint64_t datagramCount_ = 0;
    std::vector<comm::inet::Endpoint> dests_;
    comm::inet::DatagramSendPolicy sendPolicy_;
};

class SendTransportEngine : public SendTransport, public engine::EngineClient<SendTransportEngine> {
public:
    SendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
        : SendTransport(cfg, maxMessageSize) {}

    /// One pass: send what is queued, then poll for a writability edge if none is known.
    void invokedCb(std::uint16_t) override {
        resumeSend();
        if (!takeReady()) {
            utils::EpollTask::instance()->poll();
        }
    }

    /// The Context stops or dropped the engine: queued records are discarded.
    bool droppedCb() override {
        stop();
        return true;
    }
};

} // namespace sendtransportengine_detail

using sendtransportengine_detail::SendTransport;
using sendtransportengine_detail::SendTransportEngine;

} // namespace korvu::app::udpcast
