// reliable::GapRule: a reliable receive engine's sequence check of one sender's records against its backup
// session, for the in-order run of one datagram (rmcast) or frame (rnetmap). For a record the sender numbered q,
// and n the number the session expects next:
// - n unknown (the stream's minSeq has not come): hold q; the walk stops there and comes back to it later;
// - q behind n: seen already, over the stream or twice; skip it, and if it ends the gap in flight, that is over;
// - a gap in flight: hold q; the stream fills it numbering its entries from n, so nothing else may move n;
// - q = n: in order. It goes into the ring with its run (or needs no room: a topic not subscribed, a record a
//   train took), and n becomes q + 1 only once it is there. A record left out for want of room counts as not
//   received: a gap found later is asked for from it, so the stream's fill never lands ahead of it;
// - q ahead of n: missed records. n moves up to the last stream entry if that lies between, the session asks for
//   (n, q - n), and q is held until the stream has filled the gap;
// - q further ahead than any sender's out buffer holds: no sender could serve such a gap, so the record is a
//   forgery (or noise) and is dropped unseen; asking for it would cost the real sender's session.
// A heartbeat announcing v ahead of n asks for (n, v - n) the same way, within the same bound; it is skipped
// whatever it says. Wire
// numbers are 48 bits and the session's 64: q is compared with the low 48 bits of n modulo 2^48 (ahead when less
// than 2^47 ahead) and widened from n, so a wrap is neither a huge gap nor a duplicate. Unsequenced records never
// come here. The receive engine's thread only; one run at a time per session, nothing held from pass to pass.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"

namespace korvu::app::reliable {

/// Serial arithmetic on the 48-bit sequence numbers of the wire.
struct WireSeq {
    static constexpr std::uint64_t kMask = TransportMessageHeader::kSeqMask;
    static constexpr std::uint64_t kHalf = (kMask >> 1) + 1; // 2^47
    /// A session's next expected number before its minSeq has come.
    static constexpr std::uint64_t kUnknown = ~std::uint64_t(0);
    /// The furthest ahead a record or heartbeat may lie: a sender's out buffer never holds more.
    static constexpr std::uint64_t kMostAhead = TransportMessageHeader::kMostOutBufferSlots;
    static_assert(kMostAhead < kHalf, "ahead() tells ahead from behind below kHalf");

    static constexpr bool sequenced(std::uint64_t wire) noexcept {
        return wire != TransportMessageHeader::kUnsequenced;
    }
    /// How far `wire` lies ahead of the low 48 bits of `expected`, modulo 2^48: ahead below kHalf (0 is the same
    /// number), behind by 2^48 minus that otherwise.
    static constexpr std::uint64_t ahead(std::uint64_t wire, std::uint64_t expected) noexcept {
        return (wire - expected) & kMask;
    }
    /// `wire` as the 64-bit number nearest to `expected` with those low 48 bits; false when that lies before 0.
    static constexpr bool widen(std::uint64_t wire, std::uint64_t expected, std::uint64_t& out) noexcept {
        std::uint64_t const d = ahead(wire, expected);
        if (d < kHalf) {
            out = expected + d;
            return true;
        }
        std::uint64_t const back = kMask + 1 - d;
        out = expected - back;
        return back <= expected;
    }
};

/// What the rule reads and writes of a backup receive session.
template <typename S>
concept GapSession = requires(S& s, S const& cs, std::uint64_t seq) {
    { cs.nextSeq() } -> std::convertible_to<std::uint64_t>;
    s.setNextSeq(seq);
    s.setLastSeen(seq);
    { cs.lastFromStream() } -> std::convertible_to<std::uint64_t>;
    { cs.gapOutstanding() } -> std::convertible_to<bool>;
    { cs.gapEnd() } -> std::convertible_to<std::uint64_t>;
    s.clearGapOutstanding();
    s.sendGapReport(seq, seq);
};

enum class GapStep : std::uint8_t {
    kDeliver,  ///< in order: hold() it (into the ring with the run) or pass() it (it needs no room)
    kSkip,     ///< seen already, or a heartbeat: go on with the next record
    kStop,     ///< leave the walk; it comes back to resume() on a later pass
    kFarAhead, ///< further ahead than any sender could serve: dropped unseen, go on with the next record
};

/// One walk: begin() for a datagram or frame, look() or alert() for each record in turn, hold() or pass() after
/// kDeliver, and flush() at its end and before anything else puts into the ring or changes the session
/// (handleMemorySeg, an unsequenced record delivered), so that the ring keeps the sender's order. Cursor is where
/// a record lies, as the walk counts (an offset; a slot and an offset).
template <GapSession Session, typename Buffer, typename Cursor = std::size_t>
class GapRule {
public:
    /// At most maxRecords held at a time (the most one datagram or frame can carry; more are flushed first).
    GapRule(Buffer& ring, std::size_t maxRecords, engine::DeliveryCounters& counters)
        : delivery_(ring, std::max<std::size_t>(1, maxRecords), counters) {}

    GapRule(GapRule const&) = delete;
    GapRule& operator=(GapRule const&) = delete;

    /// Starts the run of one datagram or frame from `session`'s sender; what an earlier run left is forgotten
    /// (its records were not taken and are walked again).
    void begin(Session& session) noexcept {
        session_ = &session;
        delivery_.clear();
        looked_ = stopped_ = false;
        expected_ = session.nextSeq();
    }

    /// The rule for the sequenced record at `at`, numbered `wire` (48 bits, never the unsequenced mark).
    GapStep look(std::uint64_t wire, Cursor at) {
        if (!moveTo(at)) {
            return GapStep::kStop;
        }
        Session& s = *session_;
        if (expected_ == WireSeq::kUnknown) {
            s.setLastSeen(wire);
            return stop();
        }
        std::uint64_t const d = WireSeq::ahead(wire, expected_);
        if (d > WireSeq::kMostAhead && d < WireSeq::kHalf) {
            return GapStep::kFarAhead;
        }
        std::uint64_t q = 0;
        bool const known = WireSeq::widen(wire, expected_, q);
        s.setLastSeen(known ? q : wire);
        if (d >= WireSeq::kHalf) {
            // Only a number before the committed one can end the gap in flight; one inside the run repeats it.
            if (known && q < s.nextSeq() && s.gapOutstanding() && s.gapEnd() == q) {
                s.clearGapOutstanding();
            }
            return GapStep::kSkip;
        }
        if (s.gapOutstanding()) {
            return stop();
        }
        if (q == expected_) {
            looked_ = true;
            return GapStep::kDeliver;
        }
        return report(q);
    }

    /// A heartbeat at `at` saying the sender's next number is `announced`: asks for what it shows missing, when
    /// it can. kSkip, kFarAhead for a number no sender could reach, or kStop when the run had to go into the ring
    /// first and did not fit.
    GapStep alert(std::uint64_t announced, Cursor at) {
        if (!moveTo(at)) {
            return GapStep::kStop;
        }
        Session& s = *session_;
        // While a gap is in flight no other request may go out; heartbeats repeat.
        if (expected_ == WireSeq::kUnknown || s.gapOutstanding()) {
            return GapStep::kSkip;
        }
        std::uint64_t const d = WireSeq::ahead(announced, expected_);
        if (d == 0 || d >= WireSeq::kHalf) {
            return GapStep::kSkip;
        }
        if (d > WireSeq::kMostAhead) {
            return GapStep::kFarAhead;
        }
        if (!flush()) {
            return GapStep::kStop;
        }
        s.sendGapReport(s.nextSeq(), d);
        return GapStep::kSkip;
    }

    /// The record look() found in order goes into the ring with the run (its bytes stay valid until then).
    /// False when the run is full and the ring has no room for it now: leave the walk, back to resume().
    [[nodiscard]] bool hold(std::uint8_t const* message, std::size_t length) {
        if (!looked_ || stopped_) {
            return false;
        }
        Where const where{expected_, current_};
        if (!delivery_.hold(message, length, where) && (!flush() || !delivery_.hold(message, length, where))) {
            return false;
        }
        ++expected_;
        looked_ = false;
        return true;
    }

    /// The record look() found in order needs no room: a topic not subscribed, or taken by the session's
    /// handleMemorySeg. It counts as taken as soon as everything held before it is in the ring. A call that can
    /// change the session or put into the ring itself (handleMemorySeg) comes after a flush().
    void pass() noexcept {
        if (!looked_ || stopped_) {
            return;
        }
        looked_ = false;
        ++expected_;
        if (!pending()) {
            advance(expected_);
        }
    }

    /// Puts the held records into the ring as far as it has room now, and moves the session's next number past
    /// what went in. False when some did not fit: leave the walk, back to resume().
    [[nodiscard]] bool flush() {
        if (stopped_) {
            return false;
        }
        if (!delivery_.flush()) {
            advance(delivery_.oldestMark().seq);
            stopped_ = true;
            return false;
        }
        advance(expected_);
        return true;
    }

    /// Where the walk comes back after kStop or a false answer: the first record not taken.
    Cursor resume() const noexcept { return pending() ? delivery_.oldestMark().at : current_; }

    /// Records held and not yet in the ring.
    std::size_t held() const noexcept { return delivery_.held(); }

private:
    /// What the rule keeps of a held record besides its bytes.
    struct Where {
        std::uint64_t seq;
        Cursor at;
    };

    bool pending() const noexcept { return delivery_.held() != 0; }

    /// Moves on to the record at `at`; false once the run has ended short.
    bool moveTo(Cursor at) noexcept {
        if (stopped_) {
            return false;
        }
        current_ = at;
        looked_ = false;
        if (!pending()) {
            expected_ = session_->nextSeq();
        }
        return true;
    }

    GapStep stop() noexcept {
        stopped_ = true;
        return GapStep::kStop;
    }

    /// q ahead of the run: the run goes in first, so that the request starts where the ring stands.
    GapStep report(std::uint64_t q) {
        if (!flush()) {
            return GapStep::kStop;
        }
        Session& s = *session_;
        std::uint64_t n = s.nextSeq();
        std::uint64_t const streamed = std::min<std::uint64_t>(s.lastFromStream(), q);
        if (streamed > n) {
            n = streamed;
            s.setNextSeq(n);
            expected_ = n;
        }
        if (q > n) {
            s.sendGapReport(n, q - n);
        }
        return stop();
    }

    /// The session has taken every record below `to`.
    void advance(std::uint64_t to) noexcept {
        Session& s = *session_;
        std::uint64_t const from = s.nextSeq();
        if (s.gapOutstanding() && s.gapEnd() >= from && s.gapEnd() < to) {
            s.clearGapOutstanding();
        }
        s.setNextSeq(to);
    }

    engine::RingDelivery<Buffer, Where> delivery_; // the run: the records held in order, into the ring at flush()
    Session* session_ = nullptr;
    std::uint64_t expected_ = WireSeq::kUnknown;
    Cursor current_{};
    bool looked_ = false;  // the last record looked at is in order and neither held nor passed yet
    bool stopped_ = false; // the run ended short; nothing more until begin()
};

} // namespace korvu::app::reliable
