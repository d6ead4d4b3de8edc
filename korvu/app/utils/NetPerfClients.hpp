// The throughput tool's clients: SenderClient sends numbered messages on one topic as fast as its thread
// turns, ReceiverClient counts good, missed, out-of-order and duplicate messages, and both print a report
// line once a second through PeriodicReporter. Each runs on its own direct thread of the tool's Context;
// its counters and timer belong to that thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>

#include "korvu/app/Client.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::netperf_detail {

/// The plain test message; a sender sends its first msgSize bytes.
struct Message {
    static constexpr std::uint16_t typeTag = 1001;
    std::uint32_t msgSize = 0;
    std::uint32_t seq = 0;
    char filler[65528] = {};
};
static_assert(sizeof(Message) == 65536);

/// The test message carrying a memory attachment: the first msgSize bytes of the sender's own executable.
struct MessageAtt : hasMemoryAttachment {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint32_t seq = 0;
    std::uint32_t padding = 0;
};
static_assert(sizeof(MessageAtt) == 32);

/// Messages per second over a period; 0 when no time has passed.
inline std::uint64_t perSecond(std::uint64_t count, time::Duration elapsed) noexcept {
    double const seconds = elapsed.seconds();
    return seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(count) / seconds) : 0;
}

/// A timer manager whose one-second timer calls report().
class PeriodicReporter : public time::TimerManager, public time::ReoccuringTimer {
public:
    PeriodicReporter() : ReoccuringTimer(time::Duration::fromSeconds(1)) {
        setCallback([this](time::TimerManager&, time::SysTime const&) { report(); });
        schedule(time::SysTime::now(), *this);
    }
    virtual void report() = 0;
};

/// Sends one message per turn of its loop. Sender is the transport's handle (sendBytes, send).
template <typename Sender>
class SenderClient : public Client<SenderClient<Sender>>, public PeriodicReporter {
public:
    SenderClient(Sender& sender, std::uint32_t msgSize, bool attachments, hasMemoryAttachment const* file)
        : attachments_(attachments), sender_(sender) {
        message_.msgSize = msgSize;
        if (attachments_ && file) {
            attachment_.attachment = file->attachment;
            attachment_.len = msgSize;
        }
    }

    void invokedCb(std::uint16_t) override {
        if (attachments_) {
            sender_.send(attachment_);
            ++attachment_.seq;
        } else {
            sender_.sendBytes(Message::typeTag, &message_, message_.msgSize);
            ++message_.seq;
        }
        ++count_;
    }

    void stoppedCb(std::exception const& e) override { std::cout << e.what() << std::endl; }

    void report() override {
        time::SysTime const now = time::SysTime::now();
        SyncLogger::logNoTrailer(SyncLogger::kNotice, "msgSize=", message_.msgSize,
                                 " mps=", perSecond(count_, now - periodStart_));
        count_ = 0;
        periodStart_ = now;
    }

private:
    bool attachments_;
    Sender& sender_;
    Message message_;
    MessageAtt attachment_;
    std::uint64_t count_ = 0;
    time::SysTime periodStart_ = time::SysTime::now();
};

/// The receiver's counters, apart from the client so that their arithmetic can be tested alone.
struct ReceiverCounts {
    /// last before a run's first message: no seq (they are 32 bits) is above it or equal to it.
    static constexpr std::uint64_t kNoneYet = ~std::uint64_t(0);

    std::uint64_t goodCount = 0, goodBytes = 0, allCount = 0, allBytes = 0;
    std::uint64_t last = kNoneYet;
    std::uint64_t missed = 0, outOfOrder = 0, duplicate = 0;
    std::uint64_t msgSize = 0;

    void count(std::uint64_t seq, std::uint64_t size, std::uint64_t overhead) noexcept {
        msgSize = size;
        if (seq > last) {
            good(size, overhead);
            if (last != 0) {
                missed += seq - last - 1;
            }
        } else if (last == kNoneYet) {
            good(size, overhead); // a run's first message follows none (a sender's first is seq 0)
        } else if (seq == last) {
            ++duplicate;
        } else {
            ++outOfOrder;
        }
        ++allCount;
        allBytes += overhead + size;
        last = seq;
    }

    std::uint64_t missedPercent() const noexcept { return missed ? missed * 100 / (missed + allCount) : 0; }

    void resetPeriod() noexcept { goodCount = goodBytes = allCount = allBytes = missed = outOfOrder = duplicate = 0; }

private:
    void good(std::uint64_t size, std::uint64_t overhead) noexcept {
        ++goodCount;
        goodBytes += overhead + size;
    }
};

/// Prints one receiver report line and starts a new period.
inline void reportReceiver(ReceiverCounts& c, std::uint64_t overhead, time::SysTime& periodStart) {
    time::SysTime const now = time::SysTime::now();
    SyncLogger::logNoTrailer(SyncLogger::kNotice, "msgSize=", c.msgSize, " msgOverhead=", overhead,
                             " mps(good)=", perSecond(c.goodCount, now - periodStart),
                             " Mbps(good)=", c.goodBytes >> 17, " missed=", c.missed, "(", c.missedPercent(),
                             "%) outOfOrder=", c.outOfOrder, " duplicate=", c.duplicate,
                             " Mbps(all)=", c.allBytes >> 17);
    c.resetPeriod();
    periodStart = now;
}

/// Counts what arrives. OwnsAttachment tells whether the receiving transport built an attachment itself;
/// only those are released here (a release function that came off the network is never called). Messages of
/// any other application tag are skipped unread and counted.
template <typename Derived, typename... Messages>
class ReceiverClientT : public Client<Derived, Messages..., JustBytes>, public PeriodicReporter {
public:
    explicit ReceiverClientT(std::uint64_t msgOverhead) : msgOverhead_(msgOverhead) {}

    void handleMessageCb(Message& m) { counts_.count(m.seq, m.msgSize, msgOverhead_); }
    void handleJustBytes(std::uint16_t, std::uint8_t const*) noexcept { ++unknownTags_; }

    /// Messages of a tag this receiver does not handle; read after the client's thread has been joined.
    std::uint64_t unknownTags() const noexcept { return unknownTags_; }
    ReceiverCounts const& counts() const noexcept { return counts_; }

    void stoppedCb(std::exception const& e) override { std::cout << e.what() << std::endl; }
    void report() override { reportReceiver(counts_, msgOverhead_, periodStart_); }

protected:
    ReceiverCounts counts_;
    std::uint64_t const msgOverhead_;
    time::SysTime periodStart_ = time::SysTime::now();
    std::uint64_t unknownTags_ = 0;
};

/// For transports that cannot carry attachments: the attachment message is an unknown tag like any other.
class ReceiverClient : public ReceiverClientT<ReceiverClient, Message> {
public:
    using ReceiverClientT::ReceiverClientT;
};

/// For transports that rebuild attachments on arrival: each is released once counted, and those a stop left
/// unread in the ring are released then.
template <typename OwnsAttachment>
class AttachmentReceiverClient : public ReceiverClientT<AttachmentReceiverClient<OwnsAttachment>, Message, MessageAtt> {
    using Base = ReceiverClientT<AttachmentReceiverClient<OwnsAttachment>, Message, MessageAtt>;

public:
    using Base::Base;
    using Base::handleMessageCb;

    void handleMessageCb(MessageAtt& m) {
        this->counts_.count(m.seq, m.len, this->msgOverhead_);
        releaseIfRebuilt(m);
    }

    void leftAtStopCb(std::uint16_t tag, std::uint8_t* body) noexcept {
        if (tag == MessageAtt::typeTag) {
            releaseIfRebuilt(*reinterpret_cast<MessageAtt*>(body)); // a ring slot's body, aligned for it
        }
    }

private:
    static void releaseIfRebuilt(MessageAtt& m) noexcept {
        if (m.releaseFunc && OwnsAttachment{}(m)) {
            m.release();
            m.releaseFunc = nullptr;
        }
    }
};

} // namespace korvu::app::netperf_detail
