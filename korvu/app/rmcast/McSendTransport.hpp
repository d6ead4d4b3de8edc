// rmcast::mcsendtransport_detail::McSendTransport: the sender of reader 0 of a reliable send core's out buffer. Each
// datagram is the advert alone, the advert and the heartbeat, 1 to maxSendBatch records within mtu - 28 bytes and
// the pacing (a segment's piece gathered straight from the attachment), or the heartbeat alone. A datagram without
// room goes again unchanged; send errors follow comm::inet::DatagramSendPolicy. The engine's thread only, but
// sendsNoMore and droppedDatagrams. Memory ordering: as DatagramSendPolicy has it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rmcast/Formats.hpp"
#include "korvu/app/rmcast/McSocket.hpp"
#include "korvu/app/rmcast/Transport.hpp"
#include "korvu/comm/inet/DatagramSendPolicy.hpp"
#include "korvu/comm/inet/Multicast.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::rmcast::mcsendtransport_detail {

/// What the sender needs of the send core that owns reader 0 (reliable::SendCoreT<SendTraits> is one): the run of
/// records it may take, the pacing, the prebuilt advert and heartbeat with their due flags.
template <typename C>
concept ReaderZeroCore = requires(C& c, C const& cc, std::uint64_t n) {
    { c.takeRun(n) } -> std::convertible_to<std::uint64_t>;
    { c.run().exhausted() } -> std::convertible_to<bool>;
    { c.run().record() } -> std::convertible_to<void*>;
    c.taken();
    c.sent(n);
    { c.pacing() } -> std::same_as<engine::SendPacing&>;
    { cc.advertRecord() } -> std::convertible_to<std::uint8_t const*>;
    { cc.seqAlert().data() } -> std::convertible_to<std::uint8_t const*>;
    { c.takeAdvertDue() } -> std::convertible_to<bool>;
    { c.takeSeqAlertDue() } -> std::convertible_to<bool>;
    { cc.maxSendBatch() } -> std::convertible_to<std::uint64_t>;
};

template <ReaderZeroCore Core>
class McSendTransport : public Transport {
public:
    using Record = reliable::TransportMessageHeader;
    /// The most pieces one sendmsg may point at (the kernel's UIO_MAXIOV); a record that would pass it heads the
    /// next datagram.
    static constexpr std::size_t kMaxIovecs = 1024;

    /// Opens and sets up the socket and registers it with the poller for write readiness. Throws std::out_of_range
    /// when the datagram cannot carry a message of maxMessageSize under the longest topic, std::runtime_error for
    /// the socket's set-up, and the Config's errors.
    McSendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize, Core& core)
        : Transport(cfg), maxMessageSize_(maxMessageSize), core_(core), socket_(config()), dest_(destination(config())),
          maxSendBatch_(core.maxSendBatch()), capacity_(std::min<std::uint64_t>(2 * (maxSendBatch_ + 2), kMaxIovecs)),
          gather_(std::make_unique<iovec[]>(capacity_)) {
        if (maxMessageSize_ > datagramLimit() - Record::kMaxOverhead) {
            KORVU_THROW(std::out_of_range, "maxMessageSize need <= " << datagramLimit() - Record::kMaxOverhead);
        }
        setUp();
        header_.msg_name = &dest_;
        header_.msg_namelen = sizeof(dest_);
        header_.msg_iov = gather_.get();
        utils::registerWithPoller(socket_, EPOLLOUT | EPOLLET);
    }

    /// Sends as much as the rules allow without blocking: the pending datagram first, then new ones, until the
    /// socket has no room, nothing is due, or the pacing refuses the record that would head a datagram.
    void runOnce() {
        while (!sendsNoMore()) {
            if (count_ != 0 && !sendPending()) {
                return;
            }
            if (!build()) {
                return;
            }
        }
    }

    /// Datagrams given up after an error that concerned that datagram or its route; any thread.
    std::uint64_t droppedDatagrams() const noexcept { return policy_.droppedDatagrams(); }
    /// Whether a send error closed the socket for good; any thread.
    bool sendsNoMore() const noexcept { return policy_.sendsNoMore(); }
    /// Whether a datagram waits for the socket's room.
    bool pending() const noexcept { return count_ != 0; }
    /// Whether a datagram waits for the poller to report room (the last send met a full socket).
    bool awaitsRoom() const noexcept { return count_ != 0 && socket_.ready == 0 && socket_.fd >= 0; }
    /// The engine stopped: the pending datagram is dropped unsent, its slots are no longer the engine's.
    void forget() noexcept { left(); }

    McSocket& socket() noexcept { return socket_; }
    sockaddr_in const& destinationAddress() const noexcept { return dest_; }
    std::uint64_t maxMessageSize() const noexcept { return maxMessageSize_; }

private:
    static sockaddr_in destination(config_detail::Config const& cfg) {
        in_addr const group = configuredIpv4(cfg, "mcastAddr");
        std::uint16_t const port = cfg.getExt<std::uint16_t>("mcastPort");
        if (port == 0) { // every send would fail, and the first failure would close the socket
            KORVU_THROW(std::runtime_error, "mcastPort=0 is no port to send to");
        }
        return comm::inet::ipv4SockAddr(group, port);
    }

    void setUp() {
        comm::inet::MulticastSendOptions o;
        o.iface = socket_.iface();
        o.ttl = config().getExt<int>("ttl");
        o.loop = config().getExt<bool>("loopback");
        o.sendBufferBytes = engine::sizeSetting<int>(config(), "udpSendBufferBytes");
        comm::inet::MulticastSetup const s = comm::inet::setUpMulticastSend(socket_.fd, o);
        switch (s.failed) {
        case comm::inet::MulticastStep::kInterface:
            socket_.interfaceRefused();
        case comm::inet::MulticastStep::kTtl:
            KORVU_THROW(std::runtime_error, "failed to set set ttl=" << o.ttl << " errno=" << s.err);
        case comm::inet::MulticastStep::kLoop:
            KORVU_THROW(std::runtime_error, "failed to set loopback=" << (o.loop ? 1 : 0));
        default:
            break;
        }
        if (s.bufferErr != 0) {
            KORVU_LOG_C("failed to set send buffer size=", o.sendBufferBytes);
        }
    }

    // Builds the next datagram; false when nothing is due.
    bool build() {
        if (core_.takeAdvertDue()) {
            append(core_.advertRecord(), Advert::kRecordSize);
            if (core_.takeSeqAlertDue()) {
                append(core_.seqAlert().data(), SeqAlert::kRecordSize);
            }
            return true;
        }
        takeRecords();
        // A datagram of records never carries the heartbeat: it tells the same, and no receiver must see a gap in
        // it that the records after it would fill.
        if (core_.takeSeqAlertDue() && carried_ == 0) {
            append(core_.seqAlert().data(), SeqAlert::kRecordSize);
        }
        return count_ != 0;
    }

    // Records from reader 0's next run while each fits the datagram and the pacing covers it; the first refused
    // heads the next datagram.
    void takeRecords() {
        if (core_.takeRun(maxSendBatch_) == 0) {
            return;
        }
        auto& run = core_.run();
        std::uint64_t bytes = 0;
        while (!run.exhausted()) {
            Record::View const r = Record::viewOfWritten(run.record());
            std::size_t const pieces = r.tag() == Record::kSegmentTag ? 2 : 1;
            if (bytes + r.size > datagramLimit() || count_ + pieces > capacity_ || !core_.pacing().admit(r.size)) {
                return;
            }
            iovec v[2];
            std::size_t const n = Record::gather(r, v);
            std::copy(v, v + n, gather_.get() + count_);
            count_ += n;
            bytes += r.size;
            ++carried_;
            core_.taken();
        }
    }

    void append(std::uint8_t const* bytes, std::size_t size) noexcept {
        gather_[count_++] = iovec{const_cast<std::uint8_t*>(bytes), size};
    }

    // The datagram has left, or was given up: its records count as sent, reader 0 passes them at the next run.
    void left() noexcept { count_ = carried_ = 0; }

    // Sends the pending datagram; false when the pass must end (no room, or the socket is gone).
    bool sendPending() {
        if (socket_.fd < 0 || !socket_.takeReady()) {
            return false;
        }
        header_.msg_iovlen = count_;
        comm::inet::IoResult const r = comm::inet::sendMsg(socket_.fd, header_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r.ok()) {
            core_.sent(carried_);
            left();
            return true;
        }
        switch (comm::inet::sendErrorVerdict(r.err)) {
        case comm::inet::SendErrorVerdict::kWouldBlock:
            socket_.markBlocked(); // the same datagram goes first once the poller reports room
            return false;
        case comm::inet::SendErrorVerdict::kInterrupted:
            return false;
        case comm::inet::SendErrorVerdict::kDropDatagram:
            // Receivers ask the backup server for what it carried.
            if (policy_.gaveUp(time::SysTime::now())) {
                KORVU_LOG_C("sendmsg failed errno=", r.err, ", datagram dropped, ", policy_.droppedDatagrams(),
                            " dropped so far");
            }
            left();
            return true;
        case comm::inet::SendErrorVerdict::kCloseSocket:
            break;
        }
        socket_.markBlocked();
        socket_.closeBroken();
        policy_.closed();
        KORVU_LOG_C("sendmsg failed errno=", r.err, ", the multicast socket is closed, nothing more is sent");
        return false;
    }

    std::uint64_t maxMessageSize_;
    Core& core_;
    std::uint64_t carried_ = 0; // buffered records in the pending datagram
    McSocket socket_;
    sockaddr_in dest_;
    msghdr header_{};
    std::uint64_t maxSendBatch_;
    std::uint64_t capacity_;
    std::unique_ptr<iovec[]> gather_;
    std::uint64_t count_ = 0; // pieces of the pending datagram, 0 when none
    comm::inet::DatagramSendPolicy policy_;
};

} // namespace korvu::app::rmcast::mcsendtransport_detail

namespace korvu::app::rmcast {
using mcsendtransport_detail::McSendTransport;
} // namespace korvu::app::rmcast
