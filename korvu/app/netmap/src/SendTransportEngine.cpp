// The out-of-line part of the netmap send engine: construction with the port's opening, queueing, the
// source MAC look-up and the send pass that packs queued records into frames in the TX rings.
#include "korvu/app/netmap/SendTransportEngine.hpp"

#include <algorithm>
#include <cstring>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/FrameAddresses.hpp"
#include "korvu/app/engine/SendBatch.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/netmap/DefaultConfig.hpp"
#include "korvu/pattern/BackOff.hpp"

namespace korvu::app::netmap::sendtransportengine_detail {

namespace {

namespace np = platform::nmport;
using Layout = engine::UdpFrameLayout;

/// The IPv4 and UDP headers, which mtu counts and a slot's frame limit does not.
constexpr std::uint64_t kIpUdpHeaderBytes = 28;

/// What the frame limit leaves for records once v and the headers are in.
std::uint64_t recordRoom(std::uint64_t limit, std::uint64_t vnetHdrLen) noexcept {
    std::uint64_t const headers = vnetHdrLen + Layout::kHeadersSize;
    return limit > headers ? limit - headers : 0;
}

std::uint64_t frameLimitOf(config_detail::Config const& cfg) {
    std::uint16_t const mtu = cfg.getExt<std::uint16_t>("mtu");
    return mtu > kIpUdpHeaderBytes ? mtu - kIpUdpHeaderBytes : 0;
}

std::uint64_t checkedMaxSendBatch(config_detail::Config const& cfg, std::uint64_t slots) {
    return engine::checkedMaxSendBatch(cfg, slots, netmap::kDefaultConfig,
                                       [](std::string const& why) { KORVU_THROW(std::out_of_range, why); });
}

} // namespace

SendTransportEngine::SendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : engine::EngineClient<SendTransportEngine>(KORVU_LOG_HERE), config_(cfg), thread_(config_),
      topicRegexText_(config_.getExt<std::string>("topicRegex")),
      topicRegex_(engine::compileConfiguredPattern("topicRegex", topicRegexText_, KORVU_TRAILER)),
      frameLimit_(frameLimitOf(config_)), maxMessageSize_(checkedMaxMessageSize(maxMessageSize)),
      queue_(maxMessageSize_ + WireRecord::kMaxOverhead, outBufferSizePower2()),
      pacing_(engine::SendPacing::fromConfig(config_)), run_(engine::MonoReader(queue_)),
      doChecksum_(config_.getExt<bool>("doChecksum")), maxSendBatch_(checkedMaxSendBatch(config_, queue_.capacity())),
      srcMac_(engine::configuredMac("srcEthAddr", config_.getExt<std::string>("srcEthAddr"), KORVU_TRAILER)),
      dstMac_(engine::configuredMac("dstEthAddr", config_.getExt<std::string>("dstEthAddr"), KORVU_TRAILER)),
      header_((getMacAddresses(), openPort())) { // the source MAC is settled before the port opens
    checkFramesHoldMaxMessage();
}

SendTransportEngine::~SendTransportEngine() = default;

// Before anything is sized by it: a record of this payload and an empty topic must fit a frame of mtu (the
// port's own buffer size is checked once it is open); a huge value would also wrap the slot size.
std::uint64_t SendTransportEngine::checkedMaxMessageSize(std::uint64_t maxMessageSize) const {
    std::uint64_t const room = recordRoom(frameLimit_, 0);
    if (room < WireRecord::size(0, 0) || maxMessageSize > room - WireRecord::size(0, 0)) {
        KORVU_THROW(std::out_of_range, "maxMessageSize=" << maxMessageSize << " cannot fit a frame of mtu="
                                                         << config_.getExt<std::uint16_t>("mtu"));
    }
    return maxMessageSize;
}

std::uint16_t SendTransportEngine::outBufferSizePower2() {
    std::uint16_t const configured =
        engine::ringPowerSetting(config_, "outBufferSizePower2", maxMessageSize_ + WireRecord::kMaxOverhead);
    if (configured != 0) {
        return configured;
    }
    std::uint16_t const p = autoOutBufferSizePower2(maxMessageSize_);
    KORVU_LOG_N("auto set --outBufferSizePower2=", p);
    return p;
}

void SendTransportEngine::getMacAddresses() {
    std::string const port = config_.getExt<std::string>("netmapPort");
    std::string interface;
    switch (engine::resolveSourceMac(port, srcMac_, interface)) {
    case engine::SourceMac::kConfigured:
    case engine::SourceMac::kInterface:
        return;
    case engine::SourceMac::kNoColon:
        KORVU_THROW(std::runtime_error, "wrong netmapPort format (examples: netmap:eth0, netmap:eth0-0)");
    case engine::SourceMac::kGetifaddrsFailed:
        KORVU_THROW(std::runtime_error, "getifaddrs failed for" << interface);
    case engine::SourceMac::kNoInterface:
        break;
    }
    KORVU_THROW(std::runtime_error, "no local interface named " << interface);
}

// The opening sequence; the template is built once the port's header length is known.
UdpFrameHeader SendTransportEngine::openPort() {
    engine::NmPortSettings const s = engine::NmPortSettings::fromConfig(config_);
    if (!port_.open(s)) {
        KORVU_THROW(std::runtime_error, "cannot open " << s.name);
    }
    if (port_.multipleTxRings()) {
        KORVU_LOG_W("multiple tx rings exist on ", s.name,
                    " the recv side could receive out of order messages. to avoid it, use more specific netmapPort "
                    "with the ring number. for example: netmap::p2p1-2");
    }
    if (!port_.queryVnetHdrLen()) {
        KORVU_THROW(std::runtime_error, "Unable to get virtio-net header length");
    }
    auto const ttl = static_cast<std::uint8_t>(config_.getExt<std::uint16_t>("ttl"));
    std::uint32_t const srcIp = engine::configuredIpv4("srcIp", config_.getExt<std::string>("srcIp"), KORVU_TRAILER);
    std::uint32_t const dstIp = engine::configuredIpv4("dstIp", config_.getExt<std::string>("dstIp"), KORVU_TRAILER);
    UdpFrameHeader const header(ttl, srcIp, dstIp, srcMac_, dstMac_, config_.getExt<std::uint16_t>("srcPort"),
                                config_.getExt<std::uint16_t>("dstPort"));
    if (!port_.firstSync(engine::NmDirection::kTx, engine::configuredResetWait(config_, KORVU_TRAILER))) {
        KORVU_THROW(std::runtime_error, "IO error");
    }
    return header;
}

// The frame limit of a ring is also bounded by its buffer: the longest record must fit the smallest of them.
void SendTransportEngine::checkFramesHoldMaxMessage() {
    std::uint64_t limit = frameLimit_;
    for (std::uint32_t i = port_.desc()->first_tx_ring; i <= port_.desc()->last_tx_ring; ++i) {
        limit = std::min<std::uint64_t>(limit, port_.txRing(i)->nr_buf_size);
    }
    maxRecordBytes_ = recordRoom(limit, port_.vnetHdrLen());
    if (maxRecordBytes_ < WireRecord::size(0, maxMessageSize_)) {
        KORVU_THROW(std::out_of_range, "maxMessageSize=" << maxMessageSize_ << " cannot fit a frame of "
                                                         << config_.getExt<std::string>("netmapPort")
                                                         << ", it needs <= "
                                                         << (maxRecordBytes_ > WireRecord::size(0, 0)
                                                                 ? maxRecordBytes_ - WireRecord::size(0, 0)
                                                                 : 0));
    }
}

void SendTransportEngine::checkRecordFits(std::size_t topicLen, std::uint64_t len) const {
    std::uint64_t const size = WireRecord::size(topicLen, len);
    if (size > maxRecordBytes_) {
        KORVU_THROW(std::out_of_range,
                    "a record of " << size << " bytes exceeds the " << maxRecordBytes_ << " record bytes of a frame");
    }
    pacing_.checkRecord(size);
}

void SendTransportEngine::queueBytes(comm::Topic const& topic, std::uint16_t tag, void const* bytes,
                                     std::uint64_t len) {
    if (len > maxMessageSize_) {
        KORVU_THROW(std::out_of_range,
                    "maxMessageSize too small to hold a message when constructing SendTransportEngine");
    }
    std::size_t const topicLen = engine::topicLength(topic);
    checkRecordFits(topicLen, len);
    auto const it = claimSlot();
    WireRecord::write(*it, engine::topicChars(topic), topicLen, tag, bytes, len);
    queue_.commitBatch(it, 1);
}

pattern::MonoLockFreeBuffer::iterator SendTransportEngine::claimSlot() {
    pattern::MonoLockFreeBuffer::iterator it;
    pattern::BackOff backOff;
    while (!queue_.tryClaimBatch(1, it)) {
        // A dead engine frees no slot: a producer waiting for one would wait for ever.
        if (sendsNoMore()) {
            KORVU_THROW(std::runtime_error, "the send engine sends no more: a TX sync of its port failed");
        }
        backOff.pause();
    }
    return it;
}

void SendTransportEngine::invokedCb(std::uint16_t) {
    pacing_.beginPass();
    np::nm_desc const* const d = port_.desc();
    std::uint64_t records = 0;
    for (std::uint32_t i = d->first_tx_ring; i <= d->last_tx_ring; ++i) {
        np::netmap_ring* const ring = port_.txRing(i);
        if (ring->head != ring->tail) {
            records += fillTxRing(ring);
        }
    }
    if (records != 0) {
        counters_.taken.bump(records);
    }
    if (port_.sync(engine::NmDirection::kTx) < 0) {
        sendsNoMore_.store(true, std::memory_order_release); // pairs with sendsNoMore()
        KORVU_THROW(std::runtime_error, "IO error");
    }
    if (records != 0) {
        counters_.sent.bump(records);
    }
}

// Packs records from the run into frames from the ring's cur up to its tail. A frame closes when it holds
// maxSendBatch records, when the next record would pass the limit, or when the pass stops (bucket short,
// queue empty, ring full); a frame holding no record is never sent. Returns the records put into frames.
std::uint64_t SendTransportEngine::fillTxRing(np::netmap_ring* ring) {
    std::uint32_t slot = ring->cur;
    std::uint32_t const tail = ring->tail;
    if (slot == tail) {
        return 0;
    }
    std::uint64_t records = 0;
    std::uint64_t const limit = std::min<std::uint64_t>(frameLimit_, ring->nr_buf_size);
    std::uint32_t const v = port_.vnetHdrLen();
    char* buf = nullptr;
    std::uint64_t length = 0;
    std::uint64_t inFrame = 0;
    auto const closeFrame = [&] {
        ring->slot[slot].len = static_cast<std::uint16_t>(length);
        UdpFrameHeader::finalize(buf + v, length - v - Layout::kHeadersSize, doChecksum_);
        framesSent_.bump();
        slot = np::ringNext(slot, ring->num_slots);
        records += inFrame;
        inFrame = 0;
        return slot != tail;
    };
    for (;;) {
        if (run_.exhausted() && run_.takeNext(maxSendBatch_ * np::ringDistance(slot, tail, ring->num_slots)) == 0) {
            break;
        }
        void const* const record = run_.record();
        std::uint64_t const r = WireRecord::sizeOfWritten(record);
        if (pacing_.enabled() && !pacing_.rater().check(r, pacing_.now())) {
            break;
        }
        if (inFrame != 0 && length + r > limit && !closeFrame()) {
            break; // the record waits at the head of the queue for room
        }
        if (inFrame == 0) {
            buf = np::NETMAP_BUF(ring, ring->slot[slot].buf_idx);
            length = header_.copyTo(buf, v);
        }
        std::memcpy(buf + length, record, r);
        length += r;
        if (pacing_.enabled()) {
            pacing_.rater().commit();
        }
        run_.advance();
        if (++inFrame == maxSendBatch_ && !closeFrame()) {
            break;
        }
    }
    if (inFrame != 0) {
        closeFrame();
    }
    ring->head = ring->cur = slot;
    return records;
}

bool SendTransportEngine::droppedCb() {
    queue_.reset();
    run_.forget();
    return true;
}

} // namespace korvu::app::netmap::sendtransportengine_detail
