// Helpers of the reliable transports' end-to-end suites (rmcast and rnetmap): real send engines on one Context
// and real receive engines on others. The messages carry their stream and sequence; producer threads queue them
// through Senders; a checking client counts what arrives; a SocketCalls table records the gap requests of every
// backup session and, for rmcast's datagrams, drops chosen ones.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include "korvu/app/Client.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"

#include "tests/TestSupport.hpp"

namespace korvu::test::reliable::e2e {

using Record = app::reliable::TransportMessageHeader;
using Bytes = std::vector<std::uint8_t>;

/// A plain message: its stream, its sequence in the stream, and filler derived from both.
struct Body {
    std::uint32_t stream;
    std::uint32_t seq;
    std::uint8_t fill[24];
};

inline Body makeBody(std::uint32_t stream, std::uint32_t seq) {
    Body b{stream, seq, {}};
    for (std::size_t i = 0; i < sizeof b.fill; ++i) {
        b.fill[i] = static_cast<std::uint8_t>(stream * 31 + seq * 7 + i);
    }
    return b;
}

/// A message with a memory attachment; its stream and sequence follow the attachment record.
struct Attached : app::hasMemoryAttachment {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint32_t stream;
    std::uint32_t seq;
};

/// The attachment lengths of the attached messages, in turn.
inline constexpr std::uint64_t kAttachmentLengths[] = {0, 1, 951, 2000};

inline std::uint8_t attachmentByte(std::uint32_t seq, std::size_t i) {
    return static_cast<std::uint8_t>(seq * 13 + i * 7 + (i >> 8));
}

inline Bytes attachmentBytes(std::uint32_t seq) {
    Bytes b(kAttachmentLengths[seq % 4]);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = attachmentByte(seq, i);
    }
    return b;
}

/// The send side's attachments: their bytes kept alive, and how often each was released.
struct SentAttachments {
    explicit SentAttachments(std::uint32_t n) : bytes(n), releases(n) {
        for (std::uint32_t s = 0; s < n; ++s) {
            bytes[s] = attachmentBytes(s);
        }
    }
    static void release(app::hasMemoryAttachment* a) noexcept {
        auto* const self = active_s;
        for (std::size_t s = 0; s < self->bytes.size(); ++s) {
            if (a->attachment == self->address(s)) {
                self->releases[s].fetch_add(1, std::memory_order_relaxed); // a count read after the stop
                return;
            }
        }
        self->strays.fetch_add(1, std::memory_order_relaxed);
    }
    /// Where attachment `s` lies: its bytes, or for an empty one a mark of its own that is never read.
    void* address(std::size_t s) {
        return bytes[s].empty() ? static_cast<void*>(&releases[s]) : static_cast<void*>(bytes[s].data());
    }
    Attached message(std::uint32_t stream, std::uint32_t seq) {
        Attached m{};
        m.releaseFunc = &SentAttachments::release;
        m.attachment = address(seq);
        m.len = bytes[seq].size();
        m.stream = stream;
        m.seq = seq;
        return m;
    }
    /// The attachments not released exactly once, as text.
    std::string wrongReleases() const {
        std::string out;
        for (std::size_t s = 0; s < releases.size(); ++s) {
            int const n = releases[s].load(std::memory_order_relaxed);
            if (n != 1) {
                out.append(" ").append(std::to_string(s)).append(":").append(std::to_string(n));
            }
        }
        return out;
    }

    std::vector<Bytes> bytes;
    std::vector<std::atomic<int>> releases;
    std::atomic<int> strays{0};
    static inline SentAttachments* active_s = nullptr;
};

/// Checks what reaches its Context: every stream's messages in order, none twice, bytes intact.
class Collector : public app::Client<Collector, Attached, app::JustBytes> {
public:
    explicit Collector(std::uint32_t streams) : next_(streams, 0) {}

    /// An application slower than the network: each message costs it `delay` (set before the client starts).
    void setDelay(std::chrono::microseconds delay) { delay_ = delay; }

    void handleMessageCb(Attached& m) {
        Bytes const expected = attachmentBytes(m.seq);
        bool const ok = m.len == expected.size() &&
                        (m.len == 0 || std::memcmp(m.attachment, expected.data(), expected.size()) == 0);
        m.release();
        check(m.stream, m.seq, ok ? "" : "attachment bytes");
    }

    void handleJustBytes(std::uint16_t tag, std::uint8_t const* bytes) {
        Body b;
        std::memcpy(&b, bytes, sizeof b);
        Body const expected = makeBody(b.stream, b.seq);
        check(b.stream, b.seq, tag != 1001 || std::memcmp(&b, &expected, sizeof b) != 0 ? "body" : "");
    }

    std::uint64_t got() const { return got_.load(std::memory_order_acquire); } // pairs with check's release
    std::uint64_t bad() const { return bad_.load(std::memory_order_relaxed); } // read after got()
    std::string firstBad() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstBad_;
    }

private:
    void check(std::uint32_t stream, std::uint32_t seq, char const* fault) {
        std::string why = fault;
        if (why.empty() && (stream >= next_.size() || seq != next_[stream])) {
            why = "out of order, expected " + (stream < next_.size() ? std::to_string(next_[stream]) : "no stream");
        }
        if (why.empty()) {
            ++next_[stream];
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            if (firstBad_.empty()) {
                firstBad_ = "stream " + std::to_string(stream) + " seq " + std::to_string(seq) + ": " + why;
            }
            bad_.fetch_add(1, std::memory_order_relaxed);
        }
        got_.fetch_add(1, std::memory_order_release); // pairs with got()
        if (delay_.count() != 0) {
            std::this_thread::sleep_for(delay_);
        }
    }

    std::vector<std::uint32_t> next_;
    std::chrono::microseconds delay_{0};
    std::atomic<std::uint64_t> got_{0};
    std::atomic<std::uint64_t> bad_{0};
    mutable std::mutex mutex_;
    std::string firstBad_;
};

/// A stream: its topic, how many messages, and whether every `attachEvery`th is an attached one (0: none).
struct Stream {
    std::string topic;
    std::uint32_t count;
    std::uint32_t attachEvery = 0;
};

/// Queues stream `s`'s messages from `from` to `to` through the NetContext's Sender for its topic.
template <typename Net>
void produce(Net& net, std::vector<Stream> const& streams, std::uint32_t s, std::uint32_t from, std::uint32_t to,
             SentAttachments* attachments) {
    auto* const sender = net.getSender(comm::Topic(streams[s].topic));
    ASSERT_NE(sender, nullptr) << streams[s].topic;
    for (std::uint32_t i = from; i < to; ++i) {
        if (streams[s].attachEvery != 0 && attachments != nullptr) {
            sender->send(attachments->message(s, i));
        } else {
            Body const b = makeBody(s, i);
            sender->sendBytes(1001, &b, sizeof b);
        }
    }
}

/// `total` numbered messages of stream 0 through `sender`, one every `interval`: a publisher with a pace of its own,
/// idle between its messages. Then waits while the collector's count moves, until it has them all; false when it
/// stopped short. The sender is looked up before the engines start: the lookup's regex match would otherwise run
/// beside the engines' own in Boost.Regex's block cache, which ThreadSanitizer cannot follow into the library.
template <typename Sender>
bool publishPaced(Sender& sender, std::uint32_t total, std::chrono::microseconds interval, Collector const& collector) {
    for (std::uint32_t i = 0; i < total; ++i) {
        Body const b = makeBody(0, i);
        sender.sendBytes(1001, &b, sizeof b);
        std::this_thread::sleep_for(interval);
    }
    return test::waitWhileMoving([&] { return collector.got() >= total; }, [&] { return collector.got(); });
}

/// publishPaced into a receiver on `rxContext` from a sender on `txContext`, both already running; then both stop,
/// the receiver first (a sender that stops closes its backup sessions), and every message must have come once.
template <typename Sender, typename TxContext, typename RxContext>
void publishPacedAndStop(Sender& sender, TxContext& txContext, RxContext& rxContext, std::uint32_t total,
                         std::chrono::microseconds interval, Collector const& collector) {
    bool const all = publishPaced(sender, total, interval, collector);
    rxContext.stop();
    rxContext.join();
    txContext.stop();
    txContext.join();
    EXPECT_TRUE(all) << collector.got() << " of " << total;
    EXPECT_EQ(collector.got(), total);
    EXPECT_EQ(collector.bad(), 0u) << "first fault " << collector.firstBad();
}

/// Every stream's messages from `from` on, each stream from a thread of its own.
template <typename Net>
void produceAll(Net& net, std::vector<Stream> const& streams, std::uint32_t from, SentAttachments* attachments) {
    std::vector<std::thread> threads;
    for (std::uint32_t s = 0; s < streams.size(); ++s) {
        threads.emplace_back([&, s] { produce(net, streams, s, from, streams[s].count, attachments); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

inline std::uint64_t totalOf(std::vector<Stream> const& streams) {
    std::uint64_t n = 0;
    for (Stream const& s : streams) {
        n += s.count;
    }
    return n;
}

/// The lines of a list, for a failure message.
inline std::string joined(std::vector<std::string> const& v) {
    std::string out;
    for (std::string const& s : v) {
        out += " " + s;
    }
    return out.empty() ? " (none)" : out;
}

/// The heartbeat's tag in the datagrams the drop rules see: rmcast's SeqAlert.
inline constexpr std::uint16_t kDatagramAlertTag = 406;

/// One datagram as the drop rule sees it.
struct Datagram {
    std::vector<Record::View> records;
    std::uint64_t firstSeq = 0, lastSeq = 0;
    bool data = false;      // carries sequenced records
    bool alertOnly = false; // a SeqAlert alone
    std::uint64_t dataIndex = 0;
    std::uint64_t alertIndex = 0;
    std::uint64_t dataBefore = 0; // data datagrams before this one
    /// Whether a sequenced record of `tag` whose body's seq field (after `at` bytes) is `seq` is in it.
    bool carries(std::uint16_t tag, std::size_t at, std::uint32_t seq) const {
        for (Record::View const& v : records) {
            std::uint32_t s;
            if (v.seq() != Record::kUnsequenced && v.tag() == tag && v.bodyLength() >= at + 8) {
                std::memcpy(&s, v.body() + at + 4, 4);
                if (s == seq) {
                    return true;
                }
            }
        }
        return false;
    }
};

/// The sequence numbers the requests "=seq,count" name, in order, each as often as it is named: the loss of a
/// range may come to light in parts (a heartbeat between lost datagrams), so requests compare by what they cover.
inline std::vector<std::uint64_t> requestedSeqs(std::vector<std::string> const& requests) {
    std::vector<std::uint64_t> out;
    for (std::string const& r : requests) {
        std::size_t const comma = r.find(',');
        std::uint64_t const from = std::stoull(r.substr(1, comma - 1));
        std::uint64_t const count = std::stoull(r.substr(comma + 1));
        for (std::uint64_t s = from; s < from + count; ++s) {
            out.push_back(s);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

/// Replaces sendmsg on one descriptor (datagrams `drop` chooses vanish, reported as sent) and recvfrom on
/// another (datagrams it chooses are read and forgotten), and records every gap request sent on any stream.
/// Installed while no engine thread runs.
class LossCalls {
public:
    using Rule = std::function<bool(Datagram const&)>;

    LossCalls() : guard_(fakes()) { active_s = this; }
    ~LossCalls() { active_s = nullptr; }

    void dropSent(int fd, Rule rule) {
        sendFd_ = fd;
        sendRule_ = std::move(rule);
    }
    void dropRead(int fd, Rule rule) {
        readFd_ = fd;
        readRule_ = std::move(rule);
    }

    /// The sequence ranges dropped, adjacent ones joined, as the gap requests they should cause.
    std::vector<std::string> expectedRequests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < dropped_.size();) {
            std::size_t j = i;
            while (j + 1 < dropped_.size() && dropped_[j + 1].first == dropped_[j].second + 1) {
                ++j;
            }
            std::string request("=");
            request.append(std::to_string(dropped_[i].first)).append(",");
            request.append(std::to_string(dropped_[j].second - dropped_[i].first + 1));
            out.push_back(std::move(request));
            i = j + 1;
        }
        return out;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    /// The datagrams offered on the send descriptor, and those of them that carried sequenced records.
    std::uint64_t offered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return offered_;
    }
    std::uint64_t offeredData() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sentData_;
    }
    std::size_t droppedDatagrams() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return droppedCount_;
    }

private:
    static comm::inet::SocketCalls fakes() {
        comm::inet::SocketCalls t = comm::inet::socketCalls();
        t.sendmsg = &fakeSendmsg;
        t.send = &fakeSend;
        t.recvfrom = &fakeRecvfrom;
        return t;
    }

    Datagram classify(std::uint8_t const* d, std::size_t n, std::uint64_t& dataCount, std::uint64_t& alertCount) {
        Datagram g;
        for (std::size_t at = 0; at < n;) {
            Record::View v;
            if (Record::cut(d + at, n - at, v) != Record::Cut::kRecord) {
                break;
            }
            g.records.push_back(v);
            at += v.size;
            if (v.seq() != Record::kUnsequenced) {
                g.firstSeq = g.data ? g.firstSeq : v.seq();
                g.lastSeq = v.seq();
                g.data = true;
            }
        }
        g.alertOnly = g.records.size() == 1 && g.records[0].tag() == kDatagramAlertTag;
        g.dataBefore = dataCount;
        g.dataIndex = g.data ? dataCount++ : 0;
        g.alertIndex = g.alertOnly ? alertCount++ : 0;
        return g;
    }

    void noteDropped(Datagram const& g) {
        ++droppedCount_;
        if (g.data) {
            dropped_.emplace_back(g.firstSeq, g.lastSeq);
        }
    }

    static ssize_t fakeSendmsg(int fd, msghdr const* m, int flags) {
        LossCalls& self = *active_s;
        std::unique_lock<std::mutex> lock(self.mutex_);
        if (fd != self.sendFd_ || !self.sendRule_) {
            lock.unlock();
            return self.guard_.saved().sendmsg(fd, m, flags);
        }
        Bytes bytes;
        for (std::size_t i = 0; i < m->msg_iovlen; ++i) {
            auto const* p = static_cast<std::uint8_t const*>(m->msg_iov[i].iov_base);
            bytes.insert(bytes.end(), p, p + m->msg_iov[i].iov_len);
        }
        ++self.offered_;
        Datagram const g = self.classify(bytes.data(), bytes.size(), self.sentData_, self.sentAlerts_);
        if (self.sendRule_(g)) {
            self.noteDropped(g);
            return static_cast<ssize_t>(bytes.size());
        }
        lock.unlock();
        return self.guard_.saved().sendmsg(fd, m, flags);
    }

    static ssize_t fakeRecvfrom(int fd, void* bytes, std::size_t length, int flags, sockaddr* from, socklen_t* fl) {
        LossCalls& self = *active_s;
        ssize_t const n = self.guard_.saved().recvfrom(fd, bytes, length, flags, from, fl);
        std::lock_guard<std::mutex> lock(self.mutex_);
        if (n <= 0 || fd != self.readFd_ || !self.readRule_) {
            return n;
        }
        Datagram const g = self.classify(static_cast<std::uint8_t const*>(bytes), static_cast<std::size_t>(n),
                                         self.readData_, self.readAlerts_);
        if (self.readRule_(g)) {
            self.noteDropped(g);
            errno = EAGAIN;
            return -1;
        }
        return n;
    }

    /// A gap request's text, "=seq,count\t" with a count above 0, as the receive sessions send it.
    static bool gapRequest(std::string const& text) {
        if (text.size() < 5 || text.front() != '=' || text.back() != '\t') {
            return false;
        }
        std::size_t const comma = text.find(',');
        return comma != std::string::npos && comma > 1 && text.find_first_not_of("0123456789", 1) == comma &&
               text.find_first_not_of("0123456789", comma + 1) == text.size() - 1 && text.substr(comma + 1) != "0\t";
    }

    static ssize_t fakeSend(int fd, void const* bytes, std::size_t length, int flags) {
        LossCalls& self = *active_s;
        std::string const text(static_cast<char const*>(bytes), length);
        if (gapRequest(text)) {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.requests_.push_back(text.substr(0, text.size() - 1));
        }
        return self.guard_.saved().send(fd, bytes, length, flags);
    }

    comm::inet::ScopedSocketCalls guard_;
    mutable std::mutex mutex_;
    int sendFd_ = -2;
    int readFd_ = -2;
    Rule sendRule_;
    Rule readRule_;
    std::uint64_t offered_ = 0, sentData_ = 0, sentAlerts_ = 0, readData_ = 0, readAlerts_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped_;
    std::size_t droppedCount_ = 0;
    std::vector<std::string> requests_;
    static inline LossCalls* active_s = nullptr;
};

} // namespace korvu::test::reliable::e2e
