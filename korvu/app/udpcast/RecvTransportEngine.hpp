// udpcast::RecvTransportImpl reads the datagrams of its socket, cuts them into records and puts each message
// whose topic matches a subscription, head first, into a destination buffer (a Context's ring, or a
// single-reader queue); RecvTransportEngineImpl runs it as a Context client. listenTo and stopListenTo may be
// called from any thread: they only queue commands, which the engine's thread applies at the start of a pass.
// A pass never waits for room in the destination: records it cannot place now wait in hand for a later pass.
// Memory ordering: commands and delivered messages travel through the queues' release commit and acquire
// peek; the counters are relaxed single-writer statistics; the pending flag is taken as EpollFd describes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Client.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/EngineClient.hpp"
#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/Transport.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::udpcast {

/// Subscription commands, in the command queue as a head and this body.
struct Subscribe {
    static constexpr std::uint16_t typeTag = 101;
    comm::Topic topic; // an exact topic, or a prefix with a trailing '*'
};
struct Unsubscribe {
    static constexpr std::uint16_t typeTag = 102;
    comm::Topic topic;
};

/// A command queue value: 6 zero bytes, the tag, then the topic pattern.
using Command = engine::TopicCommand;

class RecvTransport : public Transport {
public:
    /// The arbitrator of every udpcast receiver: it accepts every message, so the topic filter alone decides.
    struct NoOpArb {};

    using Transport::Transport;

    virtual void listenTo(comm::Topic const& pattern) = 0;
    virtual void stopListenTo(comm::Topic const& pattern) = 0;
};

namespace recvtransportengine_detail {

template <typename Buffer, typename Arb>
class RecvTransportImpl;

/// What one receiver saw; written by its thread only, readable from any thread.
class RecvCounters {
public:
    std::uint64_t datagrams() const noexcept { return datagrams_.get(); }
    std::uint64_t delivered() const noexcept { return delivery_.delivered.get(); }
    /// Messages longer than the destination's value size, delivered cut to it.
    std::uint64_t cutMessages() const noexcept { return delivery_.cut.get(); }
    /// A bad length field or a record cut short: the rest of the datagram was dropped.
    std::uint64_t malformedDatagrams() const noexcept { return malformed_.get(); }
    /// Longer than the datagram buffer: dropped whole.
    std::uint64_t truncatedDatagrams() const noexcept { return truncated_.get(); }

private:
    template <typename, typename>
    friend class RecvTransportImpl;

    engine::Counter datagrams_;
    engine::DeliveryCounters delivery_;
    engine::Counter malformed_;
    engine::Counter truncated_;
};

template <typename Buffer, typename Arb>
class RecvTransportImpl : public RecvTransport {
public:
    /// Headroom of the datagram buffer beyond the limit: a lone record may exceed the limit by the longest
    /// topic and its head, less the 10 bytes the send side's maxMessageSize check leaves.
    static constexpr std::uint64_t kLoneRecordRoom = 64;
    static constexpr engine::SubscriptionTags kTags{Subscribe::typeTag, Unsubscribe::typeTag};

    RecvTransportImpl(config_detail::Config const& cfg, Buffer& destination, Arb arb)
        : RecvTransport(cfg),
          commands_(sizeof(Command), engine::ringPowerSetting(cfg, "cmdBufferSizePower2", sizeof(Command))),
          destination_(destination), arb_(arb), bufferSize_(datagramLimit() + kLoneRecordRoom),
          batch_(std::clamp<std::uint64_t>(kBatchBytes / bufferSize_, 1, kMaxBatch)),
          buffer_(std::make_unique<std::uint8_t[]>(bufferSize_ * batch_)),
          delivery_(destination, bufferSize_ / engine::TopicRecord::size(0, 0) + 1, counters_.delivery_) {
        for (std::size_t i = 0; i != batch_; ++i) {
            iovecs_[i] = iovec{buffer_.get() + i * bufferSize_, bufferSize_};
            reads_[i] = mmsghdr{};
            reads_[i].msg_hdr.msg_iov = &iovecs_[i];
            reads_[i].msg_hdr.msg_iovlen = 1;
        }
        setSocketOptions(cfg);
    }

    void listenTo(comm::Topic const& pattern) override {
        engine::queueTopicCommand(commands_, Subscribe::typeTag, pattern);
    }
    void stopListenTo(comm::Topic const& pattern) override {
        engine::queueTopicCommand(commands_, Unsubscribe::typeTag, pattern);
    }

    /// Applies the queued subscription changes, in queue order; the engine's thread only.
    void applyCommands() {
        std::string pattern;
        engine::drainCommands(commands_, [&](void const* command, std::uint16_t) {
            engine::applySubscription(subscriptions_, command, kTags, pattern);
        });
    }

    /// One receive pass: commands, then the socket drained. The engine's thread, or the owner that drives
    /// this receiver. The socket is read whether or not a poll has reported it: on an idle pass a read that
    /// meets EAGAIN costs what the poll would, and a datagram that arrives is taken one system call sooner.
    void receivePass() {
        applyCommands();
        ready = 1;
        runOnce();
    }

    /// Reads and delivers every datagram the socket holds now, several a call. What the destination has no
    /// room for stays in hand, and the socket is not read again until a later pass has delivered it and the
    /// rest of the datagrams read with it.
    void runOnce() {
        if (!delivery_.flush() || !offerRead()) {
            return;
        }
        while (fd >= 0 && takeReady()) {
            comm::inet::IoResult const r = comm::inet::recvMmsg(fd, reads_.data(), static_cast<unsigned>(batch_),
                                                                MSG_DONTWAIT | MSG_NOSIGNAL | MSG_TRUNC);
            if (!r.ok()) {
                readFailed(r.err);
                return;
            }
            read_ = static_cast<std::size_t>(r.n);
            offered_ = 0;
            if (!offerRead()) {
                return;
            }
        }
    }

    /// Cuts one datagram and delivers the records of subscribed topics, in order. False when the destination
    /// had no room for all of them: the rest stay held (the bytes must stay valid) for the next runOnce.
    /// Offer a datagram only while nothing is held; one offered meanwhile is refused whole (false).
    bool deliver(std::uint8_t const* bytes, std::size_t length) {
        if (holdsUndelivered()) {
            return false;
        }
        bool const whole = engine::TopicRecord::forEach(bytes, length, [&](engine::TopicRecord::View const& r) {
            if (subscriptions_.check(r.topic, r.topicLength)) {
                delivery_.hold(r.message, r.messageLength); // room for every record a datagram can hold
            }
        });
        if (!whole) {
            counters_.malformed_.bump();
        }
        return delivery_.flush();
    }

    /// Whether subscribed records of the last datagram still wait for room in the destination.
    bool holdsUndelivered() const noexcept { return delivery_.held() != 0; }

    RecvCounters const& counters() const noexcept { return counters_; }
    std::uint64_t datagramBufferSize() const noexcept { return bufferSize_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    Arb& arbitrator() noexcept { return arb_; }

private:
    /// Datagrams read at most in one call, and the most buffer space they may take.
    static constexpr std::size_t kMaxBatch = 16;
    static constexpr std::uint64_t kBatchBytes = 64 * 1024;

    // Offers the datagrams read and not yet offered, in order; false when the pass ends here (no room in
    // the destination, or an empty datagram, which ends a pass).
    bool offerRead() {
        while (offered_ != read_) {
            mmsghdr const& m = reads_[offered_];
            std::uint8_t const* const bytes = buffer_.get() + offered_ * bufferSize_;
            ++offered_;
            counters_.datagrams_.bump();
            std::uint64_t const n = m.msg_len;
            if (n == 0) {
                return false; // the next pass reads on
            }
            if (n > bufferSize_ || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                counters_.truncated_.bump();
                continue;
            }
            if (!deliver(bytes, static_cast<std::size_t>(n))) {
                return false;
            }
        }
        return true;
    }

    void readFailed(int err) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
            markBlocked();
            return;
        }
        if (err == EINTR) {
            return;
        }
        markBlocked();
        closeBroken();
        KORVU_LOG_C("recvmmsg failed, nothing more is received errno=", err);
    }

    void setSocketOptions(config_detail::Config const& cfg) {
        if (comm::inet::setReuseAddr(fd) != 0) {
            KORVU_LOG_C("failed to set reuse address errno=", errno);
        }
        int const recvBuffer = engine::sizeSetting<int>(cfg, "udpRecvBufferBytes");
        if (recvBuffer != 0 && comm::inet::setRecvBuffer(fd, recvBuffer) != 0) {
            KORVU_LOG_C("failed to set receive buffer size=", recvBuffer, " errno=", errno);
        }
        std::string const listenAddr = listenAddress(cfg);
        std::uint16_t const port = cfg.getExt<std::uint16_t>("udpcastListenPort");
        in_addr group{};
        if (comm::inet::parseIpv4(listenAddr, group) != 0) { // inet_addr would bind 255.255.255.255
            KORVU_THROW(std::runtime_error, "udpcastListenAddr " << listenAddr << " is not an IPv4 address");
        }
        if (comm::inet::bindTo(fd, group, port) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error,
                              "failed to bind unicast udpcast listen address " << listenAddr << ":" << port << " ");
        }
        if (comm::inet::isMulticastGroup(group)) {
            in_addr iface{};
            if (comm::inet::parseIpv4(ifaceAddress(cfg), iface) != 0 || comm::inet::joinGroup(fd, group, iface) != 0) {
                KORVU_THROW(std::runtime_error, "failed to join " << listenAddr << ":" << port);
            }
        }
        utils::registerWithPoller(*this, EPOLLIN | EPOLLET);
    }

    static std::string ifaceAddress(config_detail::Config const& cfg) {
        return comm::inet::getLocalIpMatchMask(cfg.getExt<std::string>("ifaceAddr"));
    }

    /// "ifaceAddr" selects the resolved interface address, for unicast reception.
    static std::string listenAddress(config_detail::Config const& cfg) {
        std::string const text = cfg.getExt<std::string>("udpcastListenAddr");
        return text == "ifaceAddr" ? ifaceAddress(cfg) : text;
    }

    pattern::MonoLockFreeBuffer commands_;
    Buffer& destination_;
    Arb arb_;                                // consulted by nobody: every udpcast arbitrator accepts everything
    std::uint64_t bufferSize_;               // one datagram's buffer
    std::uint64_t batch_;                    // datagrams read a call
    std::unique_ptr<std::uint8_t[]> buffer_; // batch_ datagram buffers
    std::array<iovec, kMaxBatch> iovecs_{};
    std::array<mmsghdr, kMaxBatch> reads_{};
    std::size_t read_ = 0;    // datagrams the last call read
    std::size_t offered_ = 0; // of which offered to deliver()
    text::StringTrieSet subscriptions_;
    RecvCounters counters_;
    engine::RingDelivery<Buffer> delivery_; // the subscribed records of the datagram in hand
};

template <typename Buffer, typename Arb>
class RecvTransportEngineImpl : public RecvTransportImpl<Buffer, Arb>,
                                public engine::EngineClient<RecvTransportEngineImpl<Buffer, Arb>> {
    using Impl = RecvTransportImpl<Buffer, Arb>;

public:
    RecvTransportEngineImpl(config_detail::Config const& cfg, Buffer& destination, Arb arb)
        : Impl(cfg, destination, arb), engine::EngineClient<RecvTransportEngineImpl>(KORVU_LOG_HERE) {}

    void invokedCb(std::uint16_t) override { this->receivePass(); }
};

} // namespace recvtransportengine_detail

using recvtransportengine_detail::RecvTransportEngineImpl;
using recvtransportengine_detail::RecvTransportImpl;

} // namespace korvu::app::udpcast
