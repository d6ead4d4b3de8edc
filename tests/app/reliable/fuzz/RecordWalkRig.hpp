// The reliable record walk as a receive engine runs it, for the walk targets of rmcast (datagrams by sockaddr_in)
// and rnetmap (frames by IPv4 source): the real walk, gap rule, held queues, session tables and train assembly over
// fake sessions and a fake Context ring, driven by ops the fuzzer picks (open, start, fill, drop a session; walk,
// drain; ring room; time), and the invariants checked after every op:
// - every sequenced message in the ring is its session's next number when it went in: in order per sender and at
//   most once (a session at endpoint k numbers from k * 2^40, so the ring tells its senders apart);
// - the ring holds exactly what the counters say went in (the rule's deliveries, the stream's, unsequenced
//   messages, trains whole or given up), and the walk counted every datagram it was handed;
// - a session's next number never goes back, nor becomes unknown once known, and its gap requests go forward
//   without overlap, none longer than an out buffer;
// - the held pool has in use what the sessions' queues hold.
// One fuzzing thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>

#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/RecordWalk.hpp"
#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

namespace korvu::test::reliable::fuzz {

using test::fuzz::Input;
using test::fuzz::require;

/// Key is the transport's source, Advert and SeqAlert its records; Hash and Equal file its sources.
template <typename Key, typename Advert, typename SeqAlert, typename Hash, typename Equal>
class RecordWalkRig {
public:
    using Session = WalkSessionT<Key>;
    using Tables = rl::SessionTables<Session, Key, Hash, Equal>;
    using HandOff = rl::AdvertHandOffT<Advert, Key>;
    using Walk = rl::RecordWalkT<Session, FakeRing, Tables, HandOff, Advert, SeqAlert, Key>;
    using Endpoint = typename Tables::Endpoint;

    static constexpr std::size_t kEndpoints = 4;
    static constexpr int kRangeShift = 40; // a session at endpoint k numbers from k << 40
    static constexpr std::uint16_t kAttachedTag = 1002;

    /// The first byte of the input sets the rig: attachments accepted or not, a small ring value or not.
    RecordWalkRig(Input& in, std::size_t datagramLimit, Key const (&sources)[2])
        : settings_(in.byte()), ring_(small() ? 24 : 96, 1024), sources_{sources[0], sources[1]},
          held_(datagramLimit, 8, 4), walk_(ring_, datagramLimit, tables_, handOff_, held_, subs_, tags_, delivery_) {
        subs_.add("t");
        subs_.add("train*");
        subs_.add("");
        if (attached()) {
            tags_.insert(kAttachedTag);
        }
    }

    ~RecordWalkRig() {
        for (Watched const& w : watched_) {
            w.session->abortMemorySegTrain(); // as a real session does when it goes
        }
        releaseWholeTrains(ring_);
    }

    /// One op of the rig's own (not a walk): false when the byte named none, for the transport to use.
    bool op(std::uint8_t code, Input& in) {
        switch (code) {
        case 0:
            open(in.byte(), in.flag() ? kUnknown : in.u16());
            return true;
        case 1:
            start(in.byte(), in.u16());
            return true;
        case 2:
            fill(in.byte(), in.byte());
            return true;
        case 3:
            drop(in.byte());
            return true;
        case 4:
            room(in.byte());
            return true;
        case 5:
            now_ = now_ + time::Duration::fromMilliseconds(100 * std::int64_t(in.byte()));
            pass();
            return true;
        case 6:
            drainHeld();
            return true;
        default:
            return false;
        }
    }

    /// The walk of one datagram or frame (what is left of it) from `source`: what a transport hands it.
    std::size_t walk(std::uint8_t const* bytes, std::size_t length, Key const& source) {
        ++walks_;
        std::size_t const done = walk_(bytes, length, source);
        require(done <= length);
        after();
        return done;
    }

    void drainHeld() {
        walk_.drainHeld();
        after();
    }

    Key const& source(std::uint8_t k) const noexcept { return sources_[k & 1]; }

    /// The checks of the end of a run: what every op checks, and the walk's count of datagrams.
    void finish() {
        after();
        require(walk_.counters().datagrams.get() == walks_);
    }

private:
    static constexpr std::uint64_t kUnknown = Session::kUnknown;

    /// What the rig knows of each session it opened, alive or dropped.
    struct Watched {
        std::shared_ptr<Session> session;
        std::size_t endpoint;
        std::uint64_t next;       // as last seen
        std::size_t requests = 0; // of its requests, checked
        std::uint64_t lastIn = 0; // the last of its numbers in the ring, once any went in
        bool anyIn = false;
    };

    bool attached() const noexcept { return (settings_ & 1) != 0; }
    bool small() const noexcept { return (settings_ & 2) != 0; }

    static Endpoint endpointOf(std::size_t k) noexcept {
        return {htonl(0xC6120014u + static_cast<std::uint32_t>(k)), 4500}; // 198.18.0.20 + k
    }

    Watched* at(std::uint8_t k) {
        Session* const s = tables_.byEndpoint(endpointOf(k % kEndpoints));
        for (Watched& w : watched_) {
            if (w.session.get() == s && s) {
                return &w;
            }
        }
        return nullptr;
    }

    void open(std::uint8_t k, std::uint64_t start) {
        std::size_t const e = k % kEndpoints;
        std::uint64_t const base = std::uint64_t(e) << kRangeShift;
        auto s = std::make_shared<Session>(ring_, subs_, tags_, delivery_, source((k >> 2) & 1),
                                           start == kUnknown ? kUnknown : base + start);
        s->held().attach(held_);
        s->setConnected((k & 8) != 0);
        if (tables_.insert(endpointOf(e), s, now_)) {
            watched_.push_back(Watched{s, e, s->nextSeq()});
        }
        after();
    }

    /// The sender's minSeq arrives.
    void start(std::uint8_t k, std::uint16_t minSeq) {
        if (Watched* w = at(k); w && w->session->nextSeq() == kUnknown) {
            w->session->setNextSeq((std::uint64_t(w->endpoint) << kRangeShift) + minSeq);
            w->session->setConnected(true);
        }
        pass();
    }

    /// The stream gives up to n entries of the gap in flight, as a sender serves a request.
    void fill(std::uint8_t k, std::uint8_t n) {
        if (Watched* w = at(k); w && w->session->gapOutstanding()) {
            Session& s = *w->session;
            std::uint64_t const left = s.gapEnd() - s.nextSeq() + 1;
            fills_ += s.streamFill(ring_, std::min<std::uint64_t>(n, left));
        }
        after();
    }

    void drop(std::uint8_t k) {
        if (Watched* w = at(k)) {
            w->session->markDropped();
        }
        pass();
    }

    void room(std::uint8_t n) {
        if (n == 0xFF) {
            ring_.switchOn();
        } else {
            ring_.setRoom(n & 0x0F);
        }
        after();
    }

    void pass() {
        tables_.runOnce(now_);
        after();
    }

    void after() {
        handOff_.drain([](typename HandOff::Heard const&) {});
        checkSessions();
        checkRing();
        std::size_t chunks = 0;
        for (Watched const& w : watched_) {
            chunks += w.session->held().chunks();
        }
        require(held_.inUse() == chunks);
    }

    void checkSessions() {
        for (Watched& w : watched_) {
            Session const& s = *w.session;
            std::uint64_t const n = s.nextSeq();
            require(w.next == kUnknown || (n != kUnknown && n >= w.next));
            w.next = n;
            for (; w.requests != s.requests.size(); ++w.requests) {
                auto const [seq, count] = s.requests[w.requests];
                require(count > 0 && count <= rl::WireSeq::kMostAhead);
                if (w.requests != 0) {
                    auto const [before, length] = s.requests[w.requests - 1];
                    require(seq >= before + length);
                }
            }
        }
    }

    /// Every message that went into the ring since the last check, each accounted for.
    void checkRing() {
        auto const& c = ring_.committed();
        for (; seen_ != c.size(); ++seen_) {
            Bytes const& m = c[seen_];
            require(m.size() == ring_.valueSize());
            MsgHeadView const h(m);
            if (std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; })) {
                ++zeros_; // a train given up
                continue;
            }
            if (h.seq == Record::kUnsequenced) {
                ++unsequenced_;
                continue;
            }
            if (h.releasedByHeap) {
                ++trains_;
            }
            Watched* const w = owner(h.seq);
            require(w != nullptr);
            require(!w->anyIn || h.seq > w->lastIn);
            require(h.seq < w->session->nextSeq());
            w->lastIn = h.seq;
            w->anyIn = true;
        }
        require(c.size() == delivery_.delivered.get() + fills_ + zeros_);
        require(unsequenced_ + trains_ <= delivery_.delivered.get());
    }

    struct MsgHeadView {
        std::uint64_t seq = 0;
        bool releasedByHeap = false;
        explicit MsgHeadView(Bytes const& m) {
            if (m.size() < Record::kHeadSize) {
                return;
            }
            app::MsgHead h;
            std::memcpy(&h, m.data(), sizeof(h));
            seq = h.carrier48();
            app::hasMemoryAttachment a;
            if (m.size() >= Record::kHeadSize + sizeof(a)) {
                std::memcpy(&a, m.data() + Record::kHeadSize, sizeof(a));
                releasedByHeap = a.releaseFunc == &rl::HeapMemoryAttachmentWriter::releaseHeap;
            }
        }
    };

    /// The session whose range holds `seq`: the newest one opened at that endpoint (an older one's numbers are
    /// all in before it goes, since only a live session delivers).
    Watched* owner(std::uint64_t seq) {
        std::size_t const e = static_cast<std::size_t>(seq >> kRangeShift);
        Watched* found = nullptr;
        for (Watched& w : watched_) {
            if (w.endpoint == e && tables_.byEndpoint(endpointOf(e)) == w.session.get()) {
                found = &w;
            }
        }
        return found;
    }

    std::uint8_t settings_;
    FakeRing ring_;
    Key sources_[2];
    text::StringTrieSet subs_;
    std::unordered_set<std::uint16_t> tags_;
    rl::HeldDatagrams held_;
    time::TimerManager timers_;
    Tables tables_{timers_};
    HandOff handOff_;
    app::engine::DeliveryCounters delivery_;
    Walk walk_;
    std::vector<Watched> watched_;
    time::SysTime now_ = time::SysTime::fromNanosecondsSinceEpoch(1000000000);
    std::uint64_t walks_ = 0;
    std::uint64_t fills_ = 0;
    std::uint64_t unsequenced_ = 0;
    std::uint64_t trains_ = 0;
    std::uint64_t zeros_ = 0;
    std::size_t seen_ = 0;
};

} // namespace korvu::test::reliable::fuzz
