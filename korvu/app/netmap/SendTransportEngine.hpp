// netmap::SendTransportEngine: any thread queues topic-tagged records into the engine's lock-free output queue
// (queueBytes, queue); the engine's own thread packs runs of them, back to back, into hand-built UDP frames in
// the free slots of every TX ring of its port (at most maxSendBatch records a frame, never more than the frame
// limit), under the token bucket, and syncs the port once a pass. A failed sync ends the engine and makes
// sendsNoMore() true, so that producers stop instead of waiting on a queue nobody empties.
// Memory ordering: producers and the engine meet only in the output queue (release commit, acquire peek);
// sendsNoMore_ is set with release on the engine's thread and read with acquire by producers; the counters are
// relaxed single-writer statistics. The port and the rings belong to the engine's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/regex.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/app/engine/NmPort.hpp"
#include "korvu/app/engine/OutputRun.hpp"
#include "korvu/app/engine/SendCounters.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/netmap/UdpFrameHeader.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/MacAddress.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

namespace korvu::app::netmap {

/// One message as it waits in the output queue and, unchanged, in a frame's payload.
using WireRecord = engine::TopicRecord;

namespace sendtransportengine_detail {

class SendTransportEngine : public engine::EngineClient<SendTransportEngine> {
public:
    /// Opens the port and is ready to send when it returns. Throws std::out_of_range for sizes and values that
    /// cannot work (naming the key), std::runtime_error for the port's failures, the Config's errors for keys.
    SendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize);
    ~SendTransportEngine() override;

    /// Queues one record; any thread. Waits while the output queue is full. Throws std::out_of_range, with
    /// nothing queued, when len exceeds maxMessageSize, the record could never fit an empty frame of this
    /// port, or rate control is on and the record is longer than sendBytesBurst; std::runtime_error, with
    /// nothing queued, once the engine sends no more (no one would ever free a slot to wait for).
    void queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes, std::uint64_t len);

    /// queueBytes for a typed message, with the type's tag.
    template <typename M>
    void queue(comm::Topic const& topic, M const& m) {
        std::size_t const topicLen = checkTyped<M>(topic);
        auto const it = claimSlot();
        WireRecord::write(*it, engine::topicChars(topic), topicLen, typeTagOf<M>, &m, sizeof(M));
        queue_.commitBatch(it, 1);
    }

    /// Writes m into an output-queue slot the caller has claimed (and commits afterwards). The attachment
    /// record travels as the bytes it is; the memory it points at is never sent.
    template <typename M>
    void queueWithAttachment(pattern::MonoLockFreeBuffer::iterator slot, comm::Topic const& topic, M const& m) {
        std::size_t const topicLen = checkTyped<M>(topic);
        WireRecord::write(*slot, engine::topicChars(topic), topicLen, typeTagOf<M>, &m, sizeof(M));
    }

    /// The output queue, for callers that claim and commit themselves.
    pattern::MonoLockFreeBuffer& outputQueue() noexcept { return queue_; }

    /// One send pass: fills every TX ring that has room, then one TX sync. Throws std::runtime_error
    /// "IO error" when the sync fails, after sendsNoMore() turned true.
    void invokedCb(std::uint16_t) override;

    /// The Context stops or dropped the engine: queued records are discarded.
    bool droppedCb() override;

    /// Whether the engine has ended for good (a failed TX sync): nothing queued will leave. Any thread.
    bool sendsNoMore() const noexcept { return sendsNoMore_.load(std::memory_order_acquire); } // pairs with invokedCb

    /// The smallest p with 2^p >= 16384 / (maxMessageSize + 8), but 1 when that quotient is 0.
    static std::uint16_t autoOutBufferSizePower2(std::uint64_t maxMessageSize) noexcept {
        return engine::autoQueuePower(16384, maxMessageSize, 8);
    }

    std::string const& topicRegexText() const noexcept { return topicRegexText_; }
    boost::regex const& topicRegex() const noexcept { return topicRegex_; }
    std::uint64_t maxMessageSize() const noexcept { return maxMessageSize_; }
    std::uint64_t queueCapacity() const noexcept { return queue_.capacity(); }
    std::uint64_t maxSendBatch() const noexcept { return maxSendBatch_; }
    /// The most record bytes one frame of this port carries.
    std::uint64_t maxRecordBytes() const noexcept { return maxRecordBytes_; }
    std::uint32_t vnetHdrLen() const noexcept { return port_.vnetHdrLen(); }
    comm::inet::MacAddress const& srcMac() const noexcept { return srcMac_; }
    UdpFrameHeader const& frameHeader() const noexcept { return header_; }
    platform::nmport::nm_desc* port() const noexcept { return port_.desc(); }
    std::uint64_t framesSent() const noexcept { return framesSent_.get(); }
    /// Records taken from the output queue into frames, and records in frames whose TX sync succeeded. Any thread.
    engine::SendCounters const& counters() const noexcept { return counters_; }
    engine::EngineThread const& engineThread() const noexcept { return thread_; }
    config_detail::Config const& config() const noexcept { return config_; }

private:
    template <typename M>
    std::size_t checkTyped(comm::Topic const& topic) const {
        static_assert(MessageType<M>, "a message type is trivially copyable and has a tag");
        if (sizeof(M) > maxMessageSize_) {
            KORVU_THROW(std::out_of_range,
                        "maxMessageSize too small to hold a message when constructing SendTransportEngine");
        }
        std::size_t const topicLen = engine::topicLength(topic);
        checkRecordFits(topicLen, sizeof(M));
        return topicLen;
    }

    void checkRecordFits(std::size_t topicLen, std::uint64_t len) const;
    /// One output-queue slot, waiting with the common back-off while the queue is full; throws when the engine
    /// sends no more.
    pattern::MonoLockFreeBuffer::iterator claimSlot();
    std::uint64_t checkedMaxMessageSize(std::uint64_t maxMessageSize) const;
    std::uint16_t outBufferSizePower2();
    void getMacAddresses();
    UdpFrameHeader openPort();
    void checkFramesHoldMaxMessage();
    std::uint64_t fillTxRing(platform::nmport::netmap_ring* ring);

    config_detail::Config config_;
    engine::EngineThread thread_;
    std::string topicRegexText_;
    boost::regex topicRegex_;
    std::uint64_t frameLimit_; // mtu - 28: a slot's whole len, v included
    std::uint64_t maxMessageSize_;
    std::uint64_t maxRecordBytes_ = 0; // frame limit and buffer size less v and the headers
    pattern::MonoLockFreeBuffer queue_;
    engine::SendPacing pacing_;
    engine::OutputRun<engine::MonoReader> run_;
    bool doChecksum_;
    std::uint64_t maxSendBatch_;
    comm::inet::MacAddress srcMac_;
    comm::inet::MacAddress dstMac_;
    engine::NmPort port_;
    UdpFrameHeader header_;
    engine::Counter framesSent_;
    engine::SendCounters counters_;
    std::atomic<bool> sendsNoMore_{false};
};

} // namespace sendtransportengine_detail

using sendtransportengine_detail::SendTransportEngine;

} // namespace korvu::app::netmap
