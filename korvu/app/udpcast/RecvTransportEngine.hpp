// udpcast::RecvTransportImpl reads the datagrams of its socket, cuts them into records and puts each message
// whose topic matches a subscription, head first, into a destination buffer (a Context's ring, or a
// single-reader queue); RecvTransportEngineImpl runs it as a Context client. listenTo and stopListenTo may be
// called from any thread: they only queue commands, which the engine's thread applies at the start of a pass.
// A pass never waits for room in the destination: records it cannot place now wait in hand for a later pass.
// Memory ordering: commands and delivered messages travel through the queues' release commit and acquire
// peek; the counters are relaxed single-writer statistics; the pending flag is taken as EpollFd describes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Client.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/udpcast/Record.hpp"
#include "korvu/app/udpcast/Transport.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/Misc.hpp"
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
struct Command {
    MsgHead head;
    comm::Topic topic;
};
static_assert(sizeof(Command) == 72 && offsetof(Command, topic) == 8, "the command layout of the queue");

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
    std::uint64_t datagrams() const noexcept { return get(datagrams_); }
    std::uint64_t delivered() const noexcept { return get(delivered_); }
    /// A bad length field or a record cut short: the rest of the datagram was dropped.
    std::uint64_t malformedDatagrams() const noexcept { return get(malformed_); }
    /// Longer than the datagram buffer: dropped whole.
    std::uint64_t truncatedDatagrams() const noexcept { return get(truncated_); }

private:
    template <typename, typename>
    friend class RecvTransportImpl;

    static std::uint64_t get(std::atomic<std::uint64_t> const& c) noexcept {
        return c.load(std::memory_order_relaxed); // a statistic, no ordering needed
    }
    static void bump(std::atomic<std::uint64_t>& c, std::uint64_t by = 1) noexcept {
        c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed); // one writer: no RMW needed
    }

    std::atomic<std::uint64_t> datagrams_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> malformed_{0};
    std::atomic<std::uint64_t> truncated_{0};
};

template <typename Buffer, typename Arb>
class RecvTransportImpl : public RecvTransport {
public:
    /// Headroom of the datagram buffer beyond the limit: a lone record may exceed the limit by the longest
    /// topic and its head, less the 10 bytes the send side's maxMessageSize check leaves.
    static constexpr std::uint64_t kLoneRecordRoom = 64;
    /// Slots claimed at once at most: a datagram's run never holds a small ring's readers back for long.
    static constexpr std::uint64_t kMaxClaim = 256;

    RecvTransportImpl(config_detail::Config const& cfg, Buffer& destination, Arb arb)
        : RecvTransport(cfg), commands_(sizeof(Command), cfg.getExt<std::uint16_t>("cmdBufferSizePower2")),
          destination_(destination), destinationValueSize_(destination.valueSize()), arb_(arb),
          bufferSize_(datagramLimit() + kLoneRecordRoom), buffer_(std::make_unique<std::uint8_t[]>(bufferSize_)),
          wanted_(std::make_unique<Record::View[]>(bufferSize_ / Record::size(0, 0) + 1)),
          claimLimit_(std::max<std::uint64_t>(1, std::min<std::uint64_t>(kMaxClaim, destination.capacity() / 2))) {
        std::memset(&senderAddr_, 0, sizeof(senderAddr_));
        setSocketOptions(cfg);
    }

    void listenTo(comm::Topic const& pattern) override { queueCommand(Subscribe::typeTag, pattern); }
    void stopListenTo(comm::Topic const& pattern) override { queueCommand(Unsubscribe::typeTag, pattern); }

    /// Applies the queued subscription changes, in queue order; the engine's thread only.
    void applyCommands() {
        pattern::MonoLockFreeBuffer::iterator begin, end;
        std::uint64_t const n = commands_.peek(begin, end);
        for (auto it = begin; it != end; ++it) {
            Command command;
            std::memcpy(&command, *it, sizeof(command));
            std::string const pattern = command.topic;
            if (command.head.typeTag == Subscribe::typeTag) {
                subscriptions_.add(pattern);
            } else if (command.head.typeTag == Unsubscribe::typeTag) {
                subscriptions_.erase(pattern);
            }
        }
        commands_.wasteAfterPeek(begin, n);
    }

    /// One receive pass: commands, then readiness (polling the shared poller when none is known), then the
    /// socket drained. The engine's thread, or the owner that drives this receiver.
    void receivePass() {
        applyCommands();
        if (!takeReady()) {
            utils::EpollTask::instance()->poll();
        }
        runOnce();
    }

    /// Reads and delivers every datagram the socket holds now. What the destination has no room for stays
    /// in hand, and the socket is not read again until a later pass has delivered it.
    void runOnce() {
        if (!deliverKept()) {
            return;
        }
        while (fd >= 0 && takeReady()) {
            ssize_t const n = recvfrom(fd, buffer_.get(), bufferSize_, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&senderAddr_), &senderAddrLen_);
            senderAddrLen_ = sizeof(senderAddr_);
            if (n < 0) {
                readFailed(errno);
                return;
            }
            RecvCounters::bump(counters_.datagrams_);
            if (n == 0) {
                return; // an empty datagram ends the pass; the next pass reads on
            }
            if (static_cast<std::uint64_t>(n) > bufferSize_) {
                RecvCounters::bump(counters_.truncated_);
                continue;
            }
            if (!deliver(buffer_.get(), static_cast<std::size_t>(n))) {
                return;
            }
        }
    }

    /// Cuts one datagram and delivers the records of subscribed topics, in order. False when the destination
    /// had no room for all of them: the rest are kept (bytes must stay valid) for the next runOnce.
    bool deliver(std::uint8_t const* bytes, std::size_t length) {
        keptNext_ = keptEnd_ = 0;
        bool const whole = Record::forEach(bytes, length, [&](Record::View const& r) {
            if (subscriptions_.check(r.topic, r.topicLength)) {
                wanted_[keptEnd_++] = r;
            }
        });
        if (!whole) {
            RecvCounters::bump(counters_.malformed_);
        }
        return deliverKept();
    }

    /// Whether subscribed records of the last datagram still wait for room in the destination.
    bool holdsUndelivered() const noexcept { return keptNext_ != keptEnd_; }

    RecvCounters const& counters() const noexcept { return counters_; }
    std::uint64_t datagramBufferSize() const noexcept { return bufferSize_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }
    Arb& arbitrator() noexcept { return arb_; }

private:
    void queueCommand(std::uint16_t tag, comm::Topic const& pattern) {
        Command command{};
        command.head.typeTag = tag;
        command.topic = pattern;
        commands_.put(&command, sizeof(command));
    }

    // Never waits for room: the engine may run on a thread that is itself one of the destination's readers,
    // which a wait would never serve. A claim is a locked operation on a line every writer shares, so it is
    // paid once per run of records, not per record; a run that does not fit is tried smaller.
    bool deliverKept() {
        while (keptNext_ != keptEnd_) {
            std::uint64_t run = std::min<std::uint64_t>(keptEnd_ - keptNext_, claimLimit_);
            typename Buffer::iterator it;
            while (!destination_.tryClaimBatch(run, it)) {
                if (run == 1) {
                    return false;
                }
                run /= 2;
            }
            auto const first = it;
            for (std::size_t k = keptNext_; k != keptNext_ + run; ++k, ++it) {
                copyMessage(*it, wanted_[k]);
            }
            destination_.commitBatch(first, run);
            keptNext_ += run;
            RecvCounters::bump(counters_.delivered_, run);
        }
        return true;
    }

    // Head and payload, cut to the slot; the rest of the slot is zeroed so that no earlier message's bytes
    // read as this one's.
    void copyMessage(void* slot, Record::View const& r) const noexcept {
        std::uint64_t const n = std::min<std::uint64_t>(r.messageLength, destinationValueSize_);
        std::memcpy(slot, r.message, n);
        if (n < destinationValueSize_) {
            std::memset(static_cast<std::uint8_t*>(slot) + n, 0, destinationValueSize_ - n);
        }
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
        KORVU_LOG_C("recvfrom failed, nothing more is received errno=", err);
    }

    void setSocketOptions(config_detail::Config const& cfg) {
        int const one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
            KORVU_LOG_C("failed to set reuse address errno=", errno);
        }
        int const recvBuffer = cfg.getExt<int>("udpRecvBufferBytes");
        if (recvBuffer != 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer)) != 0) {
            KORVU_LOG_C("failed to set receive buffer size=", recvBuffer, " errno=", errno);
        }
        std::string const listenAddr = listenAddress(cfg);
        std::uint16_t const port = cfg.getExt<std::uint16_t>("udpcastListenPort");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_aton(listenAddr.c_str(), &addr.sin_addr) == 0) { // inet_addr would bind 255.255.255.255
            KORVU_THROW(std::runtime_error, "udpcastListenAddr " << listenAddr << " is not an IPv4 address");
        }
        if (bind(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof(addr)) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error,
                              "failed to bind unicast udpcast listen address " << listenAddr << ":" << port << " ");
        }
        if (isMulticast(addr.sin_addr.s_addr)) {
            ip_mreq request{};
            request.imr_multiaddr = addr.sin_addr;
            request.imr_interface.s_addr = inet_addr(ifaceAddress(cfg).c_str());
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
                KORVU_THROW(std::runtime_error, "failed to join " << listenAddr << ":" << port);
            }
        }
        registerWithPoller(EPOLLIN | EPOLLET);
    }

    static std::string ifaceAddress(config_detail::Config const& cfg) {
        return comm::inet::getLocalIpMatchMask(cfg.getExt<std::string>("ifaceAddr"));
    }

    /// "ifaceAddr" selects the resolved interface address, for unicast reception.
    static std::string listenAddress(config_detail::Config const& cfg) {
        std::string const text = cfg.getExt<std::string>("udpcastListenAddr");
        return text == "ifaceAddr" ? ifaceAddress(cfg) : text;
    }

    static bool isMulticast(in_addr_t networkOrder) noexcept { return (ntohl(networkOrder) >> 28) == 0xE; }

    sockaddr_in senderAddr_;
    socklen_t senderAddrLen_ = sizeof(sockaddr_in);
    pattern::MonoLockFreeBuffer commands_;
    Buffer& destination_;
    std::uint64_t destinationValueSize_;
    Arb arb_; // consulted by nobody: every udpcast arbitrator accepts everything
    std::uint64_t bufferSize_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::unique_ptr<Record::View[]> wanted_; // the subscribed records of the datagram in hand
    std::size_t keptNext_ = 0;               // the first of them not yet delivered
    std::size_t keptEnd_ = 0;
    std::uint64_t claimLimit_;
    text::StringTrieSet subscriptions_;
    RecvCounters counters_;
};

template <typename Buffer, typename Arb>
class RecvTransportEngineImpl : public RecvTransportImpl<Buffer, Arb>,
                                public Client<RecvTransportEngineImpl<Buffer, Arb>> {
    using Impl = RecvTransportImpl<Buffer, Arb>;

public:
    RecvTransportEngineImpl(config_detail::Config const& cfg, Buffer& destination, Arb arb)
        : Impl(cfg, destination, arb) {}

    void invokedCb(std::uint16_t) override { this->receivePass(); }

    /// An engine declares no message types, so nothing is ever dispatched to it (on the pool either).
    void dispatchMessage(void*) noexcept {}

    /// Holds the run lock for good: a second thread dispatching this engine waits here.
    void dispatchStartedCb(std::uint16_t) override { runLock_.acquire(); }

    void stoppedCb(std::exception const& e) override { KORVU_LOG_C(e.what()); }

    char const* threadName() const noexcept { return this->Transport::threadName(); }
    char const* schedPolicy() const noexcept { return this->Transport::schedPolicy(); }
    int schedPriority() const noexcept { return this->Transport::schedPriority(); }

private:
    // Taken on the engine's thread and never given back; a semaphore, unlike a mutex, may be destroyed so.
    std::binary_semaphore runLock_{1};
};

} // namespace recvtransportengine_detail

using recvtransportengine_detail::RecvTransportEngineImpl;
using recvtransportengine_detail::RecvTransportImpl;

} // namespace korvu::app::udpcast
