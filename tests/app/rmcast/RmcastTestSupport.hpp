// Helpers of the rmcast tests: configurations over the built-in defaults, a stand-in for the send core that owns
// reader 0 (the real out buffer, run, pacing and release queue, with the start gate and the session count set by
// hand), and a capture of what the multicast sender hands sendmsg, answered as a test scripts it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/engine/OutputRun.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/reliable/MemorySegTrain.hpp"
#include "korvu/app/reliable/ReleaseQueue.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"
#include "korvu/app/rmcast/Formats.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"

namespace korvu::test::rmcast {

using Bytes = std::vector<std::uint8_t>;
using Record = app::reliable::TransportMessageHeader;

/// A Config over one section's keys (`"a": 1, "b": "x"`), the defaults chained as the NetContext chains them.
inline app::config_detail::Config sectionConfig(char const* section, std::string const& keys) {
    std::string const json = std::string("{\"") + section + "\": {" + keys + "}}";
    app::config_detail::Config cfg(json.c_str(), section);
    cfg.setDefaultUserConfig(app::config_detail::Config(app::rmcast::kDefaultConfig, section));
    return cfg;
}

/// The send core's part that the multicast sender drives, built from the same pieces.
class CoreStub {
public:
    using Ring = pattern::LockFreeBufferT<2>;
    using Run = app::engine::OutputRun<app::engine::RingReader0<Ring>>;

    CoreStub(std::uint64_t maxMessageSize, std::uint16_t power, std::uint64_t maxSendBatch,
             app::engine::SendPacing const& pacing = app::engine::SendPacing(0, 0))
        : ring_(maxMessageSize + Record::kMaxOverhead, power), run_(app::engine::RingReader0<Ring>(ring_)),
          pacing_(pacing), releaseQueue_(ring_.capacity() + 10), maxSendBatch_(maxSendBatch) {
        ring_.retireReader(1); // no backup server here
        app::rmcast::Advert a{};
        std::strcpy(a.ip, "127.0.0.1");
        std::strcpy(a.topicRegex, ".*");
        a.tcpPort = 24301;
        a.recvReportDelay = 1000000;
        a.created = 1700000000000000000ull;
        a.writeRecord(advert_);
    }

    // ---- what the sender calls ----
    std::uint64_t takeRun(std::uint64_t maxCount) {
        if (!started) {
            return 0;
        }
        std::uint64_t const n = run_.takeNext(maxCount);
        if (n == 0 || sessions != 0) {
            return n;
        }
        Run::Skipped const s = run_.skipRest();
        releaseQueue_.noteRun(ring_, s.begin, s.end);
        (void)run_.takeNext(0);
        return 0;
    }
    Run& run() noexcept { return run_; }
    void taken() noexcept {
        Ring::iterator const at = run_.cursor();
        releaseQueue_.noteTaken(ring_, at);
        seqAlert_.setNext(at.seq() + 1);
        run_.advance();
    }
    void sent(std::uint64_t records) noexcept { sentRecords += records; }
    app::engine::SendPacing& pacing() noexcept { return pacing_; }
    std::uint8_t const* advertRecord() const noexcept { return advert_; }
    app::rmcast::SeqAlert const& seqAlert() const noexcept { return seqAlert_; }
    bool takeAdvertDue() noexcept { return std::exchange(advertDue, false); }
    bool takeSeqAlertDue() noexcept { return std::exchange(seqAlertDue, false); }
    std::uint64_t maxSendBatch() const noexcept { return maxSendBatch_; }

    // ---- what a test does ----
    /// One record of `body` under `topic` with `tag`; returns its sequence number.
    std::uint64_t queue(std::string const& topic, std::uint16_t tag, Bytes const& body) {
        Ring::iterator const it = ring_.claim();
        Record::write(*it, topic.data(), topic.size(), it.seq(), tag, body.data(), body.size());
        ring_.commit(it);
        return it.seq();
    }
    /// A train for a message whose body is `message` (an attachment record first); returns the start's seq.
    std::uint64_t queueTrain(std::string const& topic, std::uint16_t tag, app::hasMemoryAttachment const& message,
                             std::size_t messageLength, std::uint16_t segmentSize) {
        std::uint64_t const n = app::reliable::MemorySegTrain::slots(message.len, segmentSize);
        Ring::iterator const first = ring_.claimBatch(n);
        app::reliable::MemorySegTrain::write(first, n, topic.data(), topic.size(), tag, message, messageLength,
                                             segmentSize);
        ring_.commitBatch(first, n);
        return first.seq();
    }
    Ring& ring() noexcept { return ring_; }
    app::reliable::ReleaseQueue& releaseQueue() noexcept { return releaseQueue_; }

    bool started = true;
    std::size_t sessions = 1;
    bool advertDue = false;
    bool seqAlertDue = false;
    std::uint64_t sentRecords = 0; // what the sender reported as sent

private:
    Ring ring_;
    Run run_;
    app::engine::SendPacing pacing_;
    app::reliable::ReleaseQueue releaseQueue_;
    app::rmcast::SeqAlert seqAlert_;
    std::uint8_t advert_[app::rmcast::Advert::kRecordSize];
    std::uint64_t maxSendBatch_;
};

/// One sendmsg the sender made: its bytes, its pieces, where it went, and the errno it was answered (0: sent).
struct Attempt {
    Bytes bytes;
    std::vector<iovec> pieces;
    sockaddr_in to{};
    int err = 0;
};

/// Captures sendmsg on one descriptor for its lifetime; other descriptors and calls go to the system. Errnos
/// scripted with answer() are used one per call; without one the datagram counts as sent (nothing leaves).
class SendCapture {
public:
    SendCapture() : guard_(fakes()) { active_s = this; }
    ~SendCapture() { active_s = nullptr; }

    void watch(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
    }
    void answer(std::vector<int> errs) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.insert(script_.end(), errs.begin(), errs.end());
    }
    std::vector<Attempt> attempts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }
    /// The datagrams that went (answered 0).
    std::vector<Bytes> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Bytes> out;
        for (Attempt const& a : attempts_) {
            if (a.err == 0) {
                out.push_back(a.bytes);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        attempts_.clear();
    }

private:
    static comm::inet::SocketCalls fakes() {
        comm::inet::SocketCalls t = comm::inet::socketCalls();
        t.sendmsg = &fakeSendmsg;
        return t;
    }

    static ssize_t fakeSendmsg(int fd, msghdr const* m, int flags) {
        SendCapture& self = *active_s;
        std::unique_lock<std::mutex> lock(self.mutex_);
        if (fd != self.fd_) {
            lock.unlock();
            return self.guard_.saved().sendmsg(fd, m, flags);
        }
        Attempt a;
        std::size_t total = 0;
        for (std::size_t i = 0; i < m->msg_iovlen; ++i) {
            auto const* p = static_cast<std::uint8_t const*>(m->msg_iov[i].iov_base);
            a.bytes.insert(a.bytes.end(), p, p + m->msg_iov[i].iov_len);
            a.pieces.push_back(m->msg_iov[i]);
            total += m->msg_iov[i].iov_len;
        }
        if (m->msg_name && m->msg_namelen == sizeof(sockaddr_in)) {
            std::memcpy(&a.to, m->msg_name, sizeof(a.to));
        }
        if (!self.script_.empty()) {
            a.err = self.script_.front();
            self.script_.pop_front();
        }
        int const err = a.err;
        self.attempts_.push_back(std::move(a));
        if (err != 0) {
            errno = err;
            return -1;
        }
        return static_cast<ssize_t>(total);
    }

    comm::inet::ScopedSocketCalls guard_;
    mutable std::mutex mutex_;
    int fd_ = -2;
    std::deque<int> script_;
    std::vector<Attempt> attempts_;
    static inline SendCapture* active_s = nullptr;
};

/// Whether `what` is `text`, " at ", then `file` (from the repository root, "./" or not), ":" and a line.
inline bool trailedText(std::string const& what, std::string const& text, std::string const& file) {
    for (std::string const prefix : {"", "./"}) {
        std::string const head = text + " at " + prefix + file + ":";
        if (what.rfind(head, 0) == 0 && what.size() > head.size() &&
            what.find_first_not_of("0123456789", head.size()) == std::string::npos) {
            return true;
        }
    }
    return false;
}

/// The records of a datagram as a receiver cuts them.
inline std::vector<Record::View> cutAll(Bytes const& d) {
    std::vector<Record::View> out;
    std::size_t at = 0;
    while (at < d.size()) {
        Record::View v;
        if (Record::cut(d.data() + at, d.size() - at, v) != Record::Cut::kRecord) {
            break;
        }
        out.push_back(v);
        at += v.size;
    }
    return out;
}

} // namespace korvu::test::rmcast
