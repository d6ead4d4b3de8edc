// reliable::RecordWalkT: what a reliable receive engine does with the records of one datagram (rmcast) or frame
// (rnetmap), from where its last pass left it. Received bytes are outside input: every record is cut by the
// reliable layer's cutter, and one that is short, has a topic above 64 or a len below 8 ends the datagram. Adverts
// go, unsequenced and of their exact length only, to the never-waiting hand-off; heartbeats, of length 16 only, to
// the gap rule; sequenced records through the gap rule against the sender's backup session, trains to the
// session's assembler. Only tags above the library's (the stream's constant) reach the Context, and never a body
// that forges a writer's mark. A full ring holds the datagram where it stands for a later pass: the application is
// behind, and every sender waits alike. A sender whose records must wait for its own stream (its gap is being
// filled, or has not said where it starts) holds only its own: the rest of the datagram goes to the sender's queue
// of held datagrams (HeldDatagrams) and the socket or ring goes on; drainHeld() walks them again, oldest first, once
// the stream has caught up. "Datagram" below stands for a frame's payload as well. The receive engine's thread
// only; counters readable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <unordered_set>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/reliable/AdvertDecision.hpp"
#include "korvu/app/reliable/GapRule.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/TrainAssembler.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/reliable/WrittenAttachment.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::reliable {

/// What the walks saw; written by the engine's thread, readable from any thread.
struct WalkCounters {
    engine::Counter datagrams;
    engine::Counter unknownSource; // datagrams of a sender without a session, adverts aside
    engine::Counter malformed;     // datagrams ended by a record the cutter refused, or cut short
    engine::Counter alertsRefused; // of the heartbeat's tag but not its length
    engine::Counter notDelivered;  // sequenced records of a library tag or an unsubscribed topic
    engine::Counter forged;        // bodies carrying a writer's mark, dropped
    engine::Counter trainsFailed;  // trains whose assembly threw, given up
    engine::Counter ringFull;      // walks left for want of ring room
    engine::Counter farAhead;      // sequenced records and heartbeats further ahead than any sender could serve
};

/// Advert and SeqAlert are the transport's records; Key is where a datagram or frame comes from (rmcast: the
/// sockaddr_in, rnetmap: the IPv4 source address), which the tables file sessions and the hand-off adverts by.
template <typename Session, typename Buffer, typename Tables, typename HandOff, typename Advert, typename SeqAlert,
          typename Key>
class RecordWalkT {
public:
    using Record = TransportMessageHeader;
    using View = Record::View;
    using Rule = GapRule<Session, Buffer>;
    /// Tags up to this one are the library's: never delivered from a datagram, as from the stream.
    static constexpr std::uint16_t kLastLibraryTag = Session::kLastLibraryTagOnStream;

    /// Everything is the engine's and outlives the walk; `datagramLimit` bounds the records of one datagram, and
    /// the sessions' held queues are attached to `held`.
    RecordWalkT(Buffer& ring, std::size_t datagramLimit, Tables& tables, HandOff& handOff, HeldDatagrams const& held,
                text::StringTrieSet const& subscriptions, std::unordered_set<std::uint16_t> const& acceptedTags,
                engine::DeliveryCounters& delivery)
        : ring_(ring), tables_(tables), handOff_(handOff), held_(held), subscriptions_(subscriptions),
          acceptedTags_(acceptedTags), delivery_(delivery),
          rule_(ring, datagramLimit / Record::size(0, Record::kHeadSize) + 1, delivery) {}

    RecordWalkT(RecordWalkT const&) = delete;
    RecordWalkT& operator=(RecordWalkT const&) = delete;

    /// Walks what is left of a datagram from `from`; returns the bytes it is done with: fewer only when the
    /// ring is full, which holds the rest where it stands.
    std::size_t operator()(std::uint8_t const* bytes, std::size_t length, Key const& from) {
        counters_.datagrams.bump();
        Session* const s = tables_.bySource(from);
        if (s && !s->held().empty()) {
            (void)s->held().push(bytes, length); // behind what its sender holds already, so that order is kept
            return length;
        }
        Walked const w = walk(s, bytes, length, from);
        switch (w.why) {
        case Left::kNot:
            return length;
        case Left::kRing:
            return w.done;
        case Left::kSender:
            break;
        }
        (void)s->held().push(bytes + w.done, length - w.done); // one that finds no room shows as a gap later
        return length;
    }

    /// Walks again what the sessions hold whose stream has caught up since, each sender's oldest first, until a
    /// sender must wait again or the ring is full. Before the pass reads anything new.
    void drainHeld() {
        if (held_.inUse() == 0) {
            return;
        }
        bool ringFull = false;
        tables_.forEach([this, &ringFull](Session& s) {
            HeldDatagrams::Queue& q = s.held();
            while (!ringFull && !q.empty() && s.nextSeq() != WireSeq::kUnknown && !s.gapOutstanding()) {
                std::span<std::uint8_t const> const f = q.front();
                Walked const w = walk(&s, f.data(), f.size(), s.key());
                q.consume(w.why == Left::kNot ? f.size() : w.done);
                ringFull = w.why == Left::kRing;
                if (w.why != Left::kNot) {
                    break;
                }
            }
        });
    }

    WalkCounters const& counters() const noexcept { return counters_; }

private:
    enum class Step : std::uint8_t { kNext, kLeave };
    /// Why a walk left a datagram before its end: its sender must wait for its stream, or the ring is full.
    enum class Left : std::uint8_t { kNot, kSender, kRing };
    struct Walked {
        std::size_t done;
        Left why;
    };

    /// The records of a datagram of `s`'s sender (null: a sender without a session) from `from`.
    Walked walk(Session* s, std::uint8_t const* bytes, std::size_t length, Key const& from) {
        session_ = s;
        leaveUnsequenced_ = ringFull_ = false;
        if (session_) {
            rule_.begin(*session_);
        }
        std::size_t at = 0;
        bool unknown = false;
        while (length - at >= Record::kPrefixSize) {
            View r;
            if (Record::cut(bytes + at, length - at, r) != Record::Cut::kRecord) {
                counters_.malformed.bump();
                break; // the rest of the datagram cannot be told apart from noise
            }
            Step const step = take(r, at, from, unknown);
            if (step == Step::kLeave) {
                return leave();
            }
            at += r.size;
        }
        if (unknown) {
            counters_.unknownSource.bump();
        }
        if (session_ && !rule_.flush()) {
            return leave();
        }
        return {length, Left::kNot};
    }

    Step take(View const& r, std::size_t at, Key const& from, bool& unknown) {
        bool const sequenced = WireSeq::sequenced(r.seq());
        if (!sequenced && r.tag() == Advert::typeTag) {
            // counts a wrong length itself; a known sender's repeat is taken here, using no room
            if constexpr (AdvertSessions<Tables>) {
                handOff_.offer(r, from, [this](Advert const& a) { return heardKnown(a, tables_, time::SysTime::now()); });
            } else {
                handOff_.offer(r, from); // tables that know no endpoints
            }
            return Step::kNext;
        }
        if (!session_) {
            unknown = true; // a sender's data counts once its session exists
            return Step::kNext;
        }
        if (!sequenced) {
            return unsequenced(r, at);
        }
        switch (rule_.look(r.seq(), at)) {
        case GapStep::kSkip:
            return Step::kNext;
        case GapStep::kFarAhead:
            counters_.farAhead.bump();
            return Step::kNext;
        case GapStep::kStop:
            return Step::kLeave;
        case GapStep::kDeliver:
            break;
        }
        return inOrder(r);
    }

    Step unsequenced(View const& r, std::size_t at) {
        if (r.tag() == SeqAlert::typeTag) {
            std::uint64_t announced = 0;
            if (!SeqAlert::read(r, announced)) {
                counters_.alertsRefused.bump();
                return Step::kNext;
            }
            GapStep const step = rule_.alert(announced, at);
            if (step == GapStep::kFarAhead) {
                counters_.farAhead.bump();
            }
            return step == GapStep::kStop ? Step::kLeave : Step::kNext;
        }
        if (!wanted(r)) {
            return Step::kNext;
        }
        // Behind the run, so that the ring keeps the sender's order.
        if (!rule_.flush() || !tryDeliver(ring_, r.message, r.len, delivery_)) {
            unsequencedAt_ = at;
            leaveUnsequenced_ = rule_.held() == 0;
            return Step::kLeave;
        }
        return Step::kNext;
    }

    /// The record the rule found in order: through the trains when attachments are accepted, then delivered
    /// with the run or passed.
    Step inOrder(View const& r) {
        if (!acceptedTags_.empty()) {
            if (!rule_.flush()) {
                return Step::kLeave;
            }
            int answer = 1;
            try {
                answer = session_->handleMemorySeg(&r);
            } catch (std::exception const& e) {
                failedTrain(e.what());
                answer = -1;
            }
            if (answer == 0) {
                ringFull_ = true;
                return Step::kLeave; // the train's last record waits for room; nothing has changed
            }
            if (answer < 0) {
                rule_.pass();
                return Step::kNext;
            }
        }
        if (!wanted(r)) {
            rule_.pass();
            return Step::kNext;
        }
        if (!rule_.hold(r.message, r.len)) {
            return Step::kLeave;
        }
        return Step::kNext;
    }

    /// A message for the Context: an application's tag, a subscribed topic, no forged mark (counted).
    bool wanted(View const& r) {
        if (r.tag() <= kLastLibraryTag || !subscriptions_.check(r.topic, r.topicLength)) {
            counters_.notDelivered.bump();
            return false;
        }
        if (forgesWrittenMark(r)) {
            counters_.forged.bump();
            return false;
        }
        return true;
    }

    void failedTrain(char const* what) {
        counters_.trainsFailed.bump();
        session_->abortMemorySegTrain();
        if (log_.allow(time::SysTime::now())) {
            KORVU_LOG_C("memory attachment train given up: ", what);
        }
    }

    /// Where the walk comes back: the first record the ring did not take, or the one that stopped the rule (its
    /// run is in the ring then: a stop flushes it first, and a flush that does not fit leaves records held).
    Walked leave() {
        if (leaveUnsequenced_) {
            counters_.ringFull.bump();
            return {unsequencedAt_, Left::kRing};
        }
        if (rule_.held() != 0 || ringFull_) {
            counters_.ringFull.bump();
            return {rule_.resume(), Left::kRing};
        }
        return {rule_.resume(), Left::kSender};
    }

    Buffer& ring_;
    Tables& tables_;
    HandOff& handOff_;
    HeldDatagrams const& held_;
    text::StringTrieSet const& subscriptions_;
    std::unordered_set<std::uint16_t> const& acceptedTags_;
    engine::DeliveryCounters& delivery_;
    Rule rule_;
    Session* session_ = nullptr;
    std::size_t unsequencedAt_ = 0;
    bool leaveUnsequenced_ = false;
    bool ringFull_ = false; // a train's last record found no room
    engine::LogLimiter log_;
    WalkCounters counters_;
};

} // namespace korvu::app::reliable
