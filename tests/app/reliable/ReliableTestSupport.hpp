// Helpers of the reliable layer's tests: the layer's types instantiated as a transport would, configurations,
// a send ring that the test fills with sequenced records and whose reader 0 the test moves, raw TCP peers that
// read and write with bounded waits while the engine side is pumped on the same thread, and captured log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SessionNotice.hpp"
#include "korvu/app/reliable/BackupRecvSessionT.hpp"
#include "korvu/app/reliable/BackupSendServerT.hpp"
#include "korvu/app/reliable/BackupSendSessionT.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/MemorySegTrain.hpp"
#include "korvu/app/reliable/ReleaseQueue.hpp"
#include "korvu/app/reliable/SeqAlert.hpp"
#include "korvu/app/reliable/TopicBackupSource.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/time/Rater.hpp"

#include "tests/TestSupport.hpp"
#include "tests/comm/inet/InetTestSupport.hpp"

namespace korvu::test::reliable {

namespace rl = app::reliable;
using Record = rl::TransportMessageHeader;
using Bytes = std::vector<std::uint8_t>;
using SendRing = pattern::LockFreeBufferT<2>;
using ContextRing = pattern::LockFreeBufferT<1>;
// As rmcast instantiates the layer.
using Advert = rl::TopicBackupSourceT<403, true, 16>;
using SendSession = rl::BackupSendSessionT<Record>;
using Server = rl::AsyncBackupSendServerT<Advert, SendSession>;
using SessionStarted = korvu::app::engine::SessionNoticeT<404>;
using SessionDropped = korvu::app::engine::SessionNoticeT<405>;
using SeqAlert = rl::SeqAlertT<406>;
struct NoOpArb {};
template <typename Writer>
using RecvSession = rl::BackupRecvSessionT<Record, SessionStarted, SessionDropped, SeqAlert, ContextRing, NoOpArb&,
                                           Writer, sockaddr_in>;

/// The keys the layer reads, on loopback; `extra` overrides or adds keys ("\"maxSendBatch\": 5").
inline app::config_detail::Config config(std::string const& extra = "") {
    std::istringstream base(R"({"ifaceAddr": "127.0.0.1", "tcpIfaceAddr": "ifaceAddr", "tcpPort": 0, "nagling": false,
        "topicRegex": ".*", "recvReportDelayMicrosec": 1000, "tcpSendBufferBytes": 0, "maxSendBatch": 60,
        "maxSessions": 256, "subscriptionBudgetBytes": 67108864,
        "replayHistoryForNewRecv": 0, "maxTcpReadBytes": 131072, "tcpRecvBufferBytes": 0,
        "topicAdvertisePeriodSeconds": 1})");
    std::istringstream changes("{" + extra + "}");
    boost::property_tree::ptree doc;
    boost::property_tree::ptree over;
    app::config_detail::readJson(base, doc);
    app::config_detail::readJson(changes, over);
    for (auto const& [key, value] : over) {
        doc.put(key, value.data());
    }
    return app::config_detail::Config(doc);
}

/// The process's poller, made once.
inline void withPoller() {
    app::utils::ensureEpollTask();
}

inline void poll() {
    app::utils::EpollTask::instance()->poll();
}

/// Log lines captured for one test.
class CapturedLog {
public:
    CapturedLog() : guardian_(out_) {}
    std::string text() const { return out_.str(); }
    bool has(std::string const& piece) const { return text().find(piece) != std::string::npos; }
    /// How often `piece` was logged, from offset `from` of the text on.
    std::size_t count(std::string const& piece, std::size_t from = 0) const {
        std::string const all = text();
        std::size_t n = 0;
        for (std::size_t at = all.find(piece, from); at != std::string::npos; at = all.find(piece, at + piece.size())) {
            ++n;
        }
        return n;
    }

private:
    std::ostringstream out_;
    pattern::SingletonGuardian<app::SyncLogger> guardian_;
};

/// The bytes of one record as it lies in a send ring slot (and travels, unless it is a segment).
inline Bytes record(std::string const& topic, std::uint64_t seq, std::uint16_t tag, Bytes const& body) {
    Bytes out(Record::size(topic.size(), Record::kHeadSize + body.size()));
    Record::write(out.data(), topic.data(), topic.size(), seq, tag, body.data(), body.size());
    return out;
}

using test::concat;

/// A train's start record (tag 5): the message's real tag, the attachment's length and the segments that follow.
inline Bytes startRecord(std::string const& topic, std::uint64_t seq, std::uint16_t realTag, std::uint64_t length,
                         std::uint64_t segments) {
    rl::TrainStart s{};
    s.realTag = realTag;
    s.attachment.len = length;
    s.segmentCount = segments;
    Bytes body(sizeof(s));
    std::memcpy(body.data(), &s, sizeof(s));
    return record(topic, seq, Record::kTrainStartTag, body);
}

inline Bytes blank() {
    return Bytes(Record::kBlank, Record::kBlank + Record::kBlankSize);
}

inline Bytes u64Bytes(std::uint64_t v) {
    Bytes out(sizeof(v));
    std::memcpy(out.data(), &v, sizeof(v));
    return out;
}

/// Writes a record into the next slot of the ring, with that slot's seq; returns the seq.
inline std::uint64_t put(SendRing& ring, std::string const& topic, std::uint16_t tag, Bytes const& body) {
    SendRing::iterator const it = ring.claim();
    Record::write(*it, topic.data(), topic.size(), it.seq(), tag, body.data(), body.size());
    ring.commit(it);
    return it.seq();
}

/// What reader 0 (the multicast sender) does with the next n records: takes them, noting each in the queue.
inline void takeByReaderZero(SendRing& ring, rl::ReleaseQueue& queue, std::uint64_t n) {
    SendRing::iterator begin, end;
    ASSERT_EQ(ring.peek(0, begin, end, n), n);
    queue.noteRun(ring, begin, end);
    ring.wasteAfterPeek(0, n);
}

/// A raw TCP peer on a blocking socket; every wait is bounded and pumps the engine side in between.
class Peer {
public:
    explicit Peer(std::function<void()> pump) : pump_(std::move(pump)) {}

    /// `recvBufferBytes`, when not 0, is set before the connection, so that the window stays that small.
    /// `from`, when not 0, is the loopback address (network order) the connection comes from.
    bool connectTo(std::uint16_t port, int recvBufferBytes = 0, in_addr_t from = 0) {
        EXPECT_EQ(comm::inet::openTcp(*fd_.out()), 0);
        if (recvBufferBytes != 0) {
            EXPECT_EQ(comm::inet::setRecvBuffer(fd_.get(), recvBufferBytes), 0);
        }
        if (from != 0) {
            in_addr a{};
            a.s_addr = from;
            EXPECT_EQ(comm::inet::bindTo(fd_.get(), a, 0), 0);
        }
        return comm::inet::startConnect(fd_.get(), inet::loopbackAddr(), port) == 0;
    }
    /// Takes an accepted connection of a listener.
    void adopt(int fd) { fd_.reset(fd); }

    int fd() const { return fd_.get(); }
    void send(std::string const& text) { sendBytes(Bytes(text.begin(), text.end())); }
    void sendBytes(Bytes const& bytes) {
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    /// More than the socket buffers hold: sent as the engine side, pumped in between, takes it. False when
    /// the connection ends or time is up first.
    bool sendPumping(std::string const& text, int seconds = 20) {
        Deadline const d(seconds);
        std::size_t at = 0;
        while (at < text.size() && !d.passed()) {
            ssize_t const r = ::send(fd_.get(), text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            at += r > 0 ? static_cast<std::size_t>(r) : 0;
            pump_();
        }
        return at == text.size();
    }

    /// Exactly n bytes, pumping while they are not all there; fewer when the connection ends or time is up.
    Bytes read(std::size_t n, int seconds = 20) {
        Bytes out;
        Deadline const d(seconds);
        while (out.size() < n && !d.passed()) {
            pump_();
            std::uint8_t chunk[4096];
            ssize_t const r = ::recv(fd_.get(), chunk, std::min(sizeof(chunk), n - out.size()), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed_ = true;
                break;
            }
            if (r > 0) {
                out.insert(out.end(), chunk, chunk + r);
            }
        }
        return out;
    }

    std::uint64_t readU64() {
        Bytes const b = read(8);
        std::uint64_t v = ~std::uint64_t(0);
        if (b.size() == 8) {
            std::memcpy(&v, b.data(), 8);
        }
        return v;
    }

    /// Whether the other side closes the connection within the time, everything it sent before read and
    /// counted into `extra`.
    bool closedBy(std::size_t* extra = nullptr, int seconds = 20) {
        Deadline const d(seconds);
        std::size_t got = 0;
        while (!closed_ && !d.passed()) {
            pump_();
            std::uint8_t chunk[4096];
            ssize_t const r = ::recv(fd_.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed_ = true;
            } else if (r > 0) {
                got += static_cast<std::size_t>(r);
            }
        }
        if (extra) {
            *extra = got;
        }
        return closed_;
    }

    /// Nothing arrives while the engine side is pumped `passes` times.
    bool quietFor(int passes) {
        for (int i = 0; i < passes; ++i) {
            pump_();
            std::uint8_t b;
            ssize_t const r = ::recv(fd_.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
            if (r >= 0) {
                return false;
            }
        }
        return true;
    }

private:
    std::function<void()> pump_;
    inet::Fd fd_;
    bool closed_ = false;
};

/// Pumps until done() or the time is up.
template <typename Pump, typename Done>
bool pumpUntil(Pump&& pump, Done&& done, int seconds = 20) {
    Deadline const d(seconds);
    while (!done()) {
        if (d.passed()) {
            return done();
        }
        pump();
    }
    return true;
}

/// Counts the calls of release functions, per attachment address.
struct ReleaseCounter {
    static inline std::atomic<int> calls{0};
    static void release(app::hasMemoryAttachment* a) noexcept {
        calls.fetch_add(1, std::memory_order_relaxed); // a count read after the threads are joined
        ++*static_cast<int*>(a->attachment);
    }
};

/// The messages a Context ring holds for reader 0, taken and handed back.
inline std::vector<Bytes> drain(ContextRing& ring, std::size_t messageBytes) {
    std::vector<Bytes> out;
    ContextRing::iterator begin, end;
    std::uint64_t const n = ring.peek(0, begin, end);
    for (auto it = begin; it != end; ++it) {
        auto const* p = static_cast<std::uint8_t const*>(*it);
        out.emplace_back(p, p + std::min<std::size_t>(messageBytes, ring.valueSize()));
    }
    ring.wasteAfterPeek(0, n);
    return out;
}

inline std::uint16_t tagOf(Bytes const& message) {
    app::MsgHead h;
    std::memcpy(&h, message.data(), sizeof(h));
    return h.typeTag;
}

inline std::uint64_t seqOf(Bytes const& message) {
    app::MsgHead h;
    std::memcpy(&h, message.data(), sizeof(h));
    return h.carrier48();
}

} // namespace korvu::test::reliable
