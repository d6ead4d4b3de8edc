// The out-of-line part of the rnetmap send side: the netmap sender (its port, its template, the filling of the TX
// ring) and the send transport's construction, with the refusals of the settings that cannot work, each naming
// its key.
#include "korvu/app/rnetmap/SendTransportEngine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/uio.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/FrameAddresses.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/reliable/SendRefusals.hpp"
#include "korvu/app/reliable/TcpEpollFd.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/platform/nmport/Ring.hpp"

namespace korvu::app::rnetmap {

namespace nmsendtransport_detail {

namespace {

using L = engine::UdpFrameLayout;

// srcIp "tcpIfaceAddr" stands for the address the backup interface resolves to.
std::uint32_t sourceIp(config_detail::Config const& cfg) {
    std::string text = cfg.getExt<std::string>("srcIp");
    if (text == "tcpIfaceAddr") {
        text = comm::inet::getLocalIpMatchMask(reliable::TcpEpollFd::interfaceSetting(cfg));
    }
    return engine::configuredIpv4("srcIp", text, KORVU_TRAILER);
}

} // namespace

// Takes the larger of the message limit and the core's segment size, then adds the most a record's
// own framing adds. With a maxMessageSize of 1023 and a segment size of 512, the largest record is
// 1023 + Record::kMaxOverhead.
std::uint64_t NmSendTransport::largestRecord(std::uint64_t maxMessageSize, std::uint16_t segmentSize) noexcept {
    return std::max<std::uint64_t>(maxMessageSize, segmentSize) + Record::kMaxOverhead;
}

// The comma expression runs three steps in order before template_ is built: the MAC lookup, then
// the port opening, then the template build. This way srcEthAddr_ is settled and the port is open
// before the template copies the addresses.
NmSendTransport::NmSendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize, Core& core)
    : Transport(cfg), core_(core), maxMessageSize_(maxMessageSize), doChecksum_(config().getExt<bool>("doChecksum")),
      maxSendBatch_(core.maxSendBatch()),
      srcEthAddr_(engine::configuredMac("srcEthAddr", config().getExt<std::string>("srcEthAddr"), KORVU_TRAILER)),
      dstEthAddr_(engine::configuredMac("dstEthAddr", config().getExt<std::string>("dstEthAddr"), KORVU_TRAILER)),
      template_((getMacAddresses(), open(), buildTemplate())) {
    // The frame's headers and the largest record must fit under the mtu and in a slot buffer; otherwise such a
    // record could never leave and would hold every record behind it.
    std::uint64_t const largest = largestRecord(maxMessageSize_, core_.segmentSize());
    // frameLimit() is mtu - 28, so this test is the same as mtu < largest + kFrameOverhead, which
    // is the bound the message names. For example, if largest + kFrameOverhead is 1100, an mtu of
    // 1000 gives a frameLimit of 972, which is below 1072, so construction throws.
    if (frameLimit() < largest + SendTraits::kFrameOverhead - kIpUdpHeaderBytes) {
        KORVU_THROW(std::out_of_range, "mtu needs to >= " << largest + SendTraits::kFrameOverhead);
    }
    Ring const& ring = txRing();
    // One frame must fit both the slot buffer and the mtu. With 2048-byte slot buffers and an mtu
    // of 1500, the limit is 1472.
    std::size_t const slotLimit = std::min<std::size_t>(ring.nr_buf_size, frameLimit());
    std::size_t const headers = vnetHdrLen() + L::kHeadersSize;
    // The comparison keeps the subtraction from wrapping when the headers alone exceed the slot.
    // In that case room_ is 0, and the check below refuses it.
    room_ = slotLimit > headers ? slotLimit - headers : 0;
    // The advert and the heartbeat may share one frame, so the room must hold both together as
    // well as the largest record.
    if (room_ < std::max<std::uint64_t>(largest, Advert::kRecordSize + SeqAlert::kRecordSize)) {
        KORVU_THROW(std::out_of_range, "the slot buffers of " << config().getExt<std::string>("netmapPort") << " ("
                                                              << ring.nr_buf_size << " bytes) cannot carry a record of "
                                                              << largest << " bytes behind " << headers
                                                              << " header bytes");
    }
    // firstSync gets resetWaitSeconds as its wait. A false result ends construction with the same
    // "IO error" a failed pass sync gives.
    if (!port_.firstSync(engine::NmDirection::kTx, resetWaitSeconds(config()))) {
        KORVU_THROW(std::runtime_error, "IO error");
    }
}

void NmSendTransport::getMacAddresses() {
    std::string const name = config().getExt<std::string>("netmapPort");
    std::string interfaceName;
    // A MAC given in the config, or one read from the interface, ends the lookup. Every other
    // outcome throws. kNoInterface leaves the switch and reaches the throw below it.
    switch (engine::resolveSourceMac(name, srcEthAddr_, interfaceName)) {
    case engine::SourceMac::kConfigured:
    case engine::SourceMac::kInterface:
        return;
    case engine::SourceMac::kNoColon:
        KORVU_THROW(std::runtime_error,
                    "wrong netmapPort format " << name << " (examples: netmap:eth0, netmap:eth0-0)");
    case engine::SourceMac::kGetifaddrsFailed:
        KORVU_THROW(std::runtime_error, "getifaddrs failed for" << interfaceName);
    case engine::SourceMac::kNoInterface:
        break;
    }
    KORVU_THROW(std::runtime_error, "no local interface named " << interfaceName);
}

void NmSendTransport::open() {
    std::string const name = config().getExt<std::string>("netmapPort");
    if (!port_.open(portSettings(config(), engine::NmDirection::kTx))) {
        KORVU_THROW(std::runtime_error, "cannot open " << name);
    }
    // The sender fills a single TX ring, so a port that spans several is refused.
    if (port_.multipleTxRings()) {
        KORVU_THROW(std::out_of_range, "multiple tx rings exist on "
                                           << name << ". use more specific netmapPort. for example: netmap::p2p1-2 ");
    }
    // The virtio-net header length is the offset at which every frame's headers are written into a
    // slot.
    if (!port_.queryVnetHdrLen()) {
        KORVU_THROW(std::runtime_error, "Unable to get virtio-net header length");
    }
}

engine::UdpFrame NmSendTransport::buildTemplate() {
    // ttl is read as 16 bits, so values from 256 to 65535 get past the read and are refused here.
    std::uint16_t const ttl = config().getExt<std::uint16_t>("ttl");
    if (ttl > 255) {
        KORVU_THROW(std::out_of_range, "ttl=" << ttl << " is outside 0..255");
    }
    return engine::UdpFrame(static_cast<std::uint8_t>(ttl), sourceIp(config()),
                            engine::configuredIpv4("dstIp", config().getExt<std::string>("dstIp"), KORVU_TRAILER),
                            srcEthAddr_, dstEthAddr_, config().getExt<std::uint16_t>("srcPort"),
                            config().getExt<std::uint16_t>("dstPort"));
}

void NmSendTransport::runOnce() {
    Ring& ring = txRing();
    // Slots from head to tail belong to the program, so the ring is filled only when some are
    // free. The sync runs on every pass even when nothing was filled.
    std::uint64_t const records = ring.head != ring.tail ? fillTxRing(ring) : 0;
    if (port_.sync(engine::NmDirection::kTx) < 0) {
        KORVU_THROW(std::runtime_error, "IO error");
    }
    // Records are reported only after a sync that succeeded. When the sync fails, the throw skips
    // this call.
    core_.sent(records);
}

std::uint64_t NmSendTransport::fillTxRing(Ring& ring) {
    // Free slots run from cur up to tail, wrapping at num_slots.
    std::uint32_t const free = platform::nmport::ringDistance(ring.cur, ring.tail, ring.num_slots);
    if (free == 0) {
        return 0;
    }
    std::uint64_t records = 0;
    // Records that go in this pass, or wait for the start, make the heartbeat needless: it would tell the same,
    // or nothing at all.
    bool const waiting = !core_.started() && core_.ring().readSeq(0) != core_.ring().nextToClaim();
    // Asks for no more records than the free slots can carry. With 4 free slots and a
    // maxSendBatch_ of 8, at most 32 are taken.
    bool const runWasEmpty = core_.takeRun(maxSendBatch_ * free) == 0 && !waiting;
    std::uint32_t i = ring.cur;
    while (i != ring.tail) {
        platform::nmport::netmap_slot& slot = ring.slot[i];
        auto* const buffer = reinterpret_cast<std::uint8_t*>(platform::nmport::NETMAP_BUF(&ring, slot.buf_idx));
        // The template's headers go in first, and the frame itself starts after the virtio-net
        // header room.
        std::size_t const headers = template_.copyTo(buffer, vnetHdrLen());
        Frame f{buffer + vnetHdrLen(), 0, 0};
        bool const more = fillFrame(f, runWasEmpty);
        // A frame that got no record leaves its slot unused, and i stays on it so the slot is not
        // handed over.
        if (f.records == 0) {
            break;
        }
        engine::UdpFrame::finalize(f.start, f.length, doChecksum_);
        slot.len = static_cast<std::uint16_t>(headers + f.length);
        frames_.bump();
        // Only sequenced records are counted, so adverts and heartbeats are left out of the count.
        records += f.sequenced;
        i = platform::nmport::ringNext(i, ring.num_slots);
        if (!more) {
            break;
        }
    }
    // Moving head and cur together hands every filled slot to the kernel at the sync that follows.
    ring.head = ring.cur = i;
    return records;
}

// Fills one frame, in priority order: a due advert, then the taken run, then a heartbeat. It
// returns whether the caller should go on to another slot.
bool NmSendTransport::fillFrame(Frame& f, bool runWasEmpty) {
    auto& run = core_.run();
    while (f.records != maxSendBatch_) {
        if (core_.advertDue()) {
            // An advert that does not fit stays due and heads the next frame. Its due flag is
            // taken only once it has been written.
            if (!append(f, core_.advertRecord(), Advert::kRecordSize)) {
                return true;
            }
            (void)core_.takeAdvertDue();
        } else if (!run.exhausted()) {
            Record::View const r = Record::viewOfWritten(run.record());
            if (f.length + r.size > room_) {
                return true; // heads the next frame
            }
            if (!core_.pacing().admit(r.size)) {
                // When pacing refuses a record, filling stops for this pass. The record stays at
                // the run's front for a later pass.
                return false;
            }
            (void)appendRecord(f, r);
            ++f.sequenced;
            core_.taken();
        } else if (core_.takeSeqAlertDue() && runWasEmpty) {
            if (!append(f, core_.seqAlert().data(), SeqAlert::kRecordSize)) {
                return false; // the frame carried the advert and is full: the next tick tells it
            }
        } else {
            return false;
        }
    }
    // The frame reached maxSendBatch_ records, so the caller goes on to the next slot.
    return true;
}

// Refuses a record that would not fit, writing nothing, so the frame's length and record count
// stay as they were.
bool NmSendTransport::append(Frame& f, std::uint8_t const* bytes, std::size_t size) noexcept {
    if (f.length + size > room_) {
        return false;
    }
    std::memcpy(f.start + L::kPayload + f.length, bytes, size);
    f.length += size;
    ++f.records;
    return true;
}

// No room check is made here, because fillFrame has already tested r.size against room_.
// Record::gather gives at most two pieces, and their lengths add up to r.size.
bool NmSendTransport::appendRecord(Frame& f, Record::View const& r) noexcept {
    iovec pieces[2];
    std::size_t const n = Record::gather(r, pieces);
    std::uint8_t* at = f.start + L::kPayload + f.length;
    for (std::size_t k = 0; k != n; ++k) { // a segment's piece straight from the attachment
        std::memcpy(at, pieces[k].iov_base, pieces[k].iov_len);
        at += pieces[k].iov_len;
    }
    f.length += r.size;
    ++f.records;
    return true;
}

} // namespace nmsendtransport_detail

namespace sendtransportengine_detail {

// The members are built in the order they are declared. nm_ comes last because it reads the core's
// segment size and send batch. The core's capacity, worked out from the config and
// maxMessageSize_, is checked against the replay history before the core is built.
SendTransport::SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : EngineTransport(cfg), topicRegexText_(config().getExt<std::string>("topicRegex")),
      topicRegex_(engine::compileConfiguredPattern("topicRegex", topicRegexText_, KORVU_TRAILER)),
      maxMessageSize_(reliable::checkedMaxMessageSize(maxMessageSize, kMostMessageSize, KORVU_TRAILER)),
      core_(reliable::checkedReplayHistory(config(), Core::capacityFor(config(), maxMessageSize_), KORVU_TRAILER),
            maxMessageSize_, *this,
            [](reliable::SendCoreRefusal const& r) { reliable::refuseSetting(r, KORVU_TRAILER); }),
      capacity_(core_.ring().capacity()), nm_(config(), maxMessageSize_, core_) {}

SendTransport::~SendTransport() = default;

void SendTransport::runPass() {
    core_.runPass([this] { nm_.runOnce(); });
}

void SendTransport::runPass(time::SysTime now) {
    core_.runPass(now, [this] { nm_.runOnce(); });
}

void SendTransport::stop() {
    core_.stop();
    stopped_ = true;
}

std::int64_t SendTransport::sessionsRemainingActive() const noexcept {
    // Stopped is tested first, so a transport that is stopped before it ever started reports 0,
    // not -1.
    if (stopped_) {
        return 0;
    }
    if (!core_.started()) {
        return -1;
    }
    return static_cast<std::int64_t>(core_.server().readySessionCount());
}

void SendTransport::tooSmall() {
    reliable::refuseTooLong(KORVU_TRAILER);
}

void SendTransport::refuseTrain(reliable::QueueResult const& r, std::uint64_t attachmentLength) const {
    // capacity_, the out buffer's slot count, goes with the refusal so the throw can state it.
    reliable::refuseTrain(r, capacity_, attachmentLength, KORVU_TRAILER);
}

SendTransportEngine::SendTransportEngine(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : SendTransport(cfg, maxMessageSize), engine::EngineClient<SendTransportEngine>(KORVU_LOG_HERE) {}

} // namespace sendtransportengine_detail

} // namespace korvu::app::rnetmap
