// netmap::RecvTransportEngine<Buffer, Arb> reads the frames of its port's RX rings, checks each, cuts its UDP
// payload into records and puts each message whose topic is subscribed, head first, into a destination buffer
// (a Context's ring). listenTo and stopListenTo may be called from any thread: they only queue commands, which
// the engine's thread applies at the start of a pass. A pass never waits for room in the destination (the
// engine may run on a pool thread that reads it): a frame's records that do not fit stay held, with the ring's
// head at their slot so that the layer leaves its buffer alone, until a later pass delivers them.
// Memory ordering: commands and delivered messages travel through the queues' release commit and acquire
// peek; the counters are relaxed single-writer statistics. The port and its rings belong to the engine's thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <poll.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/app/engine/NmPort.hpp"
#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::netmap {

/// Subscription commands, in the command queue as a head and this body.
struct Subscribe {
    static constexpr std::uint16_t typeTag = 301;
    comm::Topic topic; // an exact topic, or a prefix with a trailing '*'
};
struct Unsubscribe {
    static constexpr std::uint16_t typeTag = 302;
    comm::Topic topic;
};

/// What the NetContext reaches every receive engine through.
class RecvTransport {
public:
    /// The arbitrator of every netmap receiver: it accepts every message, so the topic filter alone decides.
    struct NoOpArb {};

    virtual ~RecvTransport() = default;
    virtual void listenTo(comm::Topic const& pattern) = 0;
    virtual void stopListenTo(comm::Topic const& pattern) = 0;
};

/// What one receive engine saw; written by its thread only, readable from any thread.
struct RecvCounters {
    engine::Counter frames;          // accepted and walked
    engine::Counter skippedFrames;   // no well-formed IPv4/UDP frame of ours (runt, other protocol, no DF alone)
    engine::Counter malformedFrames; // a record that could not be cut ended the walk
    engine::DeliveryCounters delivery;
};

template <typename Buffer, typename Arb>
class RecvTransportEngine : public RecvTransport, public engine::EngineClient<RecvTransportEngine<Buffer, Arb>> {
public:
    static constexpr engine::SubscriptionTags kTags{Subscribe::typeTag, Unsubscribe::typeTag};

    /// Opens the port and drops what its rings held. Throws std::runtime_error for the port's failures, the
    /// Config's errors for keys.
    RecvTransportEngine(config_detail::Config const& cfg, Buffer& destination, Arb arb)
        : engine::EngineClient<RecvTransportEngine>(KORVU_LOG_HERE), config_(cfg), thread_(config_),
          commands_(sizeof(engine::TopicCommand),
                    engine::ringPowerSetting(config_, "cmdBufferSizePower2", sizeof(engine::TopicCommand))),
          destination_(destination), busyWait_(config_.getExt<bool>("busyWait")),
          pollWaitTimeMillisec_(busyWait_ ? 0 : config_.getExt<int>("pollWaitTimeMillisec")), arb_(arb),
          delivery_(destination, openPort(), counters_.delivery) {}

    void listenTo(comm::Topic const& pattern) override {
        engine::queueTopicCommand(commands_, Subscribe::typeTag, pattern);
    }
    void stopListenTo(comm::Topic const& pattern) override {
        engine::queueTopicCommand(commands_, Unsubscribe::typeTag, pattern);
    }

    /// One receive pass: commands, what is held, the sync, then every new frame of every RX ring.
    void invokedCb(std::uint16_t) override {
        applyCommands();
        if (!deliverHeld()) {
            return;
        }
        syncRx();
        platform::nmport::nm_desc const* const d = port_.desc();
        for (std::uint32_t i = d->first_rx_ring; i <= d->last_rx_ring; ++i) {
            if (!readRing(i)) {
                return;
            }
        }
    }

    /// Applies the queued subscription changes, in queue order; the engine's thread only.
    void applyCommands() {
        std::string pattern;
        engine::drainCommands(commands_, [&](void const* command, std::uint16_t) {
            engine::applySubscription(subscriptions_, command, kTags, pattern);
        });
    }

    /// Whether subscribed records of a frame still wait for room in the destination.
    bool holdsUndelivered() const noexcept { return delivery_.held() != 0; }

    RecvCounters const& counters() const noexcept { return counters_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    Arb& arbitrator() noexcept { return arb_; }
    std::uint32_t vnetHdrLen() const noexcept { return port_.vnetHdrLen(); }
    platform::nmport::nm_desc* port() const noexcept { return port_.desc(); }
    engine::EngineThread const& engineThread() const noexcept { return thread_; }
    config_detail::Config const& config() const noexcept { return config_; }

private:
    static constexpr std::uint32_t kNoRing = ~std::uint32_t(0);

    // The opening sequence; returns the most records one frame of the port can carry.
    std::size_t openPort() {
        engine::NmPortSettings const s = engine::NmPortSettings::fromConfig(config_);
        if (!port_.open(s)) {
            KORVU_THROW(std::runtime_error, "cannot open " << s.name);
        }
        if (!port_.queryVnetHdrLen()) {
            KORVU_THROW(std::runtime_error, "Unable to get virtio-net header length");
        }
        if (!port_.firstSync(engine::NmDirection::kRx, engine::configuredResetWait(config_, KORVU_TRAILER))) {
            KORVU_THROW(std::runtime_error, "IO error");
        }
        std::uint32_t largest = 0;
        for (std::uint32_t i = port_.desc()->first_rx_ring; i <= port_.desc()->last_rx_ring; ++i) {
            largest = std::max(largest, port_.rxRing(i)->nr_buf_size);
        }
        return largest / engine::TopicRecord::size(0, 0) + 1;
    }

    void syncRx() {
        if (busyWait_) {
            if (port_.sync(engine::NmDirection::kRx) < 0) {
                KORVU_THROW(std::runtime_error, "IO error");
            }
            return;
        }
        if (platform::nmport::poll(port_.desc(), POLLIN, pollWaitTimeMillisec_) < 0 && errno != EINTR) {
            KORVU_THROW(std::runtime_error, "IO error errno=" << errno); // a signal is only a shorter wait
        }
    }

    // The records held from an earlier pass first; their slot is released once they are all in.
    bool deliverHeld() {
        if (heldRing_ == kNoRing) {
            return true;
        }
        if (!delivery_.flush()) {
            return false;
        }
        platform::nmport::netmap_ring* const r = port_.rxRing(heldRing_);
        r->head = r->cur = platform::nmport::ringNext(r->cur, r->num_slots);
        heldRing_ = kNoRing;
        return true;
    }

    // Walks the ring's frames from cur to tail; false when a frame's records wait for room (the ring's head
    // and cur then stay at that frame's slot).
    bool readRing(std::uint32_t index) {
        platform::nmport::netmap_ring* const r = port_.rxRing(index);
        for (std::uint32_t i = r->cur; i != r->tail; i = platform::nmport::ringNext(i, r->num_slots)) {
            platform::nmport::netmap_slot const& slot = r->slot[i];
            walkFrame(platform::nmport::NETMAP_BUF(r, slot.buf_idx), slot.len);
            if (!delivery_.flush()) {
                r->head = r->cur = i;
                heldRing_ = index;
                return false;
            }
        }
        r->head = r->cur = r->tail;
        return true;
    }

    void walkFrame(char const* buf, std::size_t len) {
        engine::ReceivedFrame frame;
        if (engine::UdpFrame::check(buf, len, port_.vnetHdrLen(), frame) != engine::FrameCheck::kAccepted) {
            counters_.skippedFrames.bump();
            return;
        }
        counters_.frames.bump();
        bool const whole =
            engine::TopicRecord::forEach(frame.payload, frame.payloadLength, [&](engine::TopicRecord::View const& rec) {
                if (subscriptions_.check(rec.topic, rec.topicLength)) {
                    delivery_.hold(rec.message, rec.messageLength); // room for every record a frame can hold
                }
            });
        if (!whole) {
            counters_.malformedFrames.bump();
        }
    }

    config_detail::Config config_;
    engine::EngineThread thread_;
    pattern::MonoLockFreeBuffer commands_;
    Buffer& destination_;
    text::StringTrieSet subscriptions_;
    engine::NmPort port_;
    bool busyWait_;
    int pollWaitTimeMillisec_;
    Arb arb_; // consulted by nobody: every netmap arbitrator accepts everything
    RecvCounters counters_;
    engine::RingDelivery<Buffer> delivery_; // the subscribed records of the frame in hand
    std::uint32_t heldRing_ = kNoRing;      // the ring whose cur slot they lie in
};

} // namespace korvu::app::netmap
