// tcpcast::SendTransport and tcpcast::SendTransportEngine: any thread queues records, with or without a
// memory attachment, into the engine's output queue; the engine's own thread groups them by topic into
// batch entries, serves every receiver's session from them, frees (and releases the attachments of) what
// every session is past, and advertises itself on a timer. Producers block only while the queue is full.
// Memory ordering: producers and the engine meet only in the output queue (release commit, acquire peek); the
// counters are relaxed single-writer statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/regex.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/OutputRun.hpp"
#include "korvu/app/engine/SendCounters.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/tcpcast/SendServer.hpp"
#include "korvu/app/tcpcast/StreamRecord.hpp"
#include "korvu/app/tcpcast/Transport.hpp"
#include "korvu/app/udpcast/SendTransportEngine.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::tcpcast {

namespace send_detail {

class SendTransport : public Transport {
public:
    /// What the IPv4 and TCP headers take of a packet: a batch entry of records without attachment
    /// collects at most mtu - 40 bytes.
    static constexpr std::uint64_t kTcpIpHeaderBytes = 40;

    /// Throws std::out_of_range for sizes that cannot work, the Config's errors for missing keys, and
    /// what the output queue and the advert sender throw.
    SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize);
    /// Releases the attachments of the records still queued.
    ~SendTransport() override;

    /// Copies one message (attachment flag 0) into the output queue; any thread. Waits while the queue is
    /// full. Throws std::out_of_range, with nothing queued, when len exceeds maxMessageSize.
    void queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes, std::uint64_t len);

    /// A typed message whose attachment travels after it (flag 1); the engine releases the attachment once
    /// every receiver is past the record. Any thread; waits while the queue is full. Throws, with nothing
    /// queued and the attachment still the caller's, when the message exceeds maxMessageSize or names
    /// attachment bytes without memory.
    template <engine::CarriesAttachment M>
    void queue(comm::Topic const& topic, M const& m) {
        static_assert(sizeof(M) <= StreamRecord::kMaxBodyLength, "the message length field has 16 bits");
        if (sizeof(M) > maxMessageSize_) {
            KORVU_THROW(std::out_of_range,
                        "maxMessageSize too small to hold a message when constructing SendTransportEngine");
        }
        queueAttached(topic, typeTagOf<M>, &m, sizeof(M));
    }

    /// The same for a body of `len` bytes under a raw tag; the body starts with the attachment record.
    void queueBytesWithAttachment(comm::Topic const& topic, std::uint16_t tag, void const* bytes, std::uint64_t len);

    /// Releases the attachments of the records queued and not yet freed, then empties the queue, which
    /// lets blocked producers go on. The engine's thread, or once the engine no longer runs.
    void stop() noexcept;

    /// The least p with 2^p >= 131072 / maxMessageSize (integer division), 1 when that quotient is 0.
    static std::uint16_t autoOutBufferSizePower2(std::uint64_t maxMessageSize) noexcept {
        return engine::autoQueuePower(131072, maxMessageSize, 0);
    }

    std::string const& topicRegexText() const noexcept { return topicRegexText_; }
    boost::regex const& topicRegex() const noexcept { return topicRegex_; }
    std::uint64_t maxMessageSize() const noexcept { return maxMessageSize_; }
    std::uint64_t queueCapacity() const noexcept { return queue_.capacity(); }
    /// Whether a producer would wait for room now; any thread.
    bool queueFull() const noexcept { return queue_.isFull(); }
    udpcast::SendTransport const& advertSender() const noexcept { return *advertSender_; }

protected:
    pattern::MonoLockFreeBuffer& outputQueue() noexcept { return queue_; }
    udpcast::SendTransport& advertSenderOwn() noexcept { return *advertSender_; }
    engine::SendPacing& pacing() noexcept { return pacing_; }
    /// Calls the release function of an attached record's attachment with (a copy of) its body.
    void releaseAttachment(StreamRecord::Written const& record) noexcept;

private:
    void queueAttached(comm::Topic const& topic, std::uint16_t tag, void const* body, std::uint64_t len);
    void put(comm::Topic const& topic, bool attached, std::uint16_t tag, void const* body, std::uint64_t len);
    std::uint16_t outBufferSizePower2() const;

    std::string topicRegexText_;
    boost::regex topicRegex_;
    std::uint64_t maxMessageSize_;
    pattern::MonoLockFreeBuffer queue_;
    std::unique_ptr<udpcast::SendTransport> advertSender_;
    engine::SendPacing pacing_;
    // An aligned home for a body whose release function runs: records lie unaligned in their slots.
    struct FreeAligned {
        void operator()(void* p) const noexcept;
    };
    std::unique_ptr<void, FreeAligned> releaseBody_;
};

class SendTransportEngine : public SendTransport,
                            public time::TimerManager,
                            public time::ReoccuringTimer,
                            public engine::EngineClient<SendTransportEngine> {
public:
    /// Throws what SendTransport and SendServer throw, and std::out_of_range for settings that cannot work
    /// (mtu below the largest record, sendBytesBurst below it, maxSendBatch or the advert period 0).
    SendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize);
    ~SendTransportEngine() override;

    /// One pass: take new records into batch entries, accept a receiver, serve every session, free what
    /// every session is past. With rate control on, the clock is read once for the pass.
    void runOnce();
    /// The same on a caller's clock (the rate limiter's time).
    void runOnce(time::SysTime now);

    /// The advert timer: a fresh key and the advert; the connections silent since the last advert without a
    /// key go; then, unless waitForSlowReceivers, the slow check.
    void advertiseAndCullSlow(time::TimerManager&, time::SysTime const& now);

    /// runOnce, then the advert sender's pass, then a poll of the process's sockets.
    void invokedCb(std::uint16_t) override;
    /// The Context stops or dropped the engine: queued records are discarded and receivers let go.
    bool droppedCb() override;

    SendServer const& server() const noexcept { return server_; }
    std::uint64_t packetLimit() const noexcept { return packetLimit_; }
    /// Whether minRecvToStart ready receivers were seen: records are taken from then on.
    bool started() const noexcept { return minRecvToStart_ == 0; }
    /// Adverts not queued because the advert sender's queue was full.
    std::uint64_t advertsSkipped() const noexcept { return advertsSkipped_.get(); }
    /// Records taken from the output queue into batch entries, and records every session then connected had
    /// written whole into its socket (or passed over, not subscribed to their topic); records taken while no
    /// session is connected are let go unsent. Any thread.
    engine::SendCounters const& counters() const noexcept { return counters_; }

private:
    void runOnceAt();
    void batch(std::uint64_t end);
    std::uint64_t serveSessions(std::uint64_t begin);
    void freeUpTo(pattern::MonoLockFreeBuffer::iterator begin, std::uint64_t freePoint) noexcept;
    void advertise();
    void dropKeyless();
    void cullSlow();

    std::uint64_t packetLimit_;
    std::uint64_t maxSendBatch_;
    bool waitForSlowReceivers_;
    std::uint64_t minRecvToStart_;
    std::uint64_t cursor_; // output queue sequence of the next record to batch
    SendServer server_;
    bool advertsBlocked_ = false;
    engine::Counter advertsSkipped_;
    engine::SendCounters counters_;
};

} // namespace send_detail

using send_detail::SendTransport;
using send_detail::SendTransportEngine;

} // namespace korvu::app::tcpcast
