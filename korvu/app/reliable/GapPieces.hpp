// reliable::GapPieces: how much of a gap a backup receive session asks for at once. A sender sees a receiver's
// progress only as its requests and acknowledgements move on, and none goes out while a request is in flight: a
// gap of thousands asked for whole, taken by a slow application, would leave the sender seeing nothing for longer
// than it waits for a receiver that makes no progress. So a gap is asked for in pieces that the session takes in
// about kPieceTimeNs at the pace it has been taking records: its next expected number's move over the last one to
// two seconds (kWindowNs to twice that; less only in its first), long enough that the Context ring's room, which
// the application frees while a piece is on its way, does not pass for pace. Never fewer than one record; with
// nothing taken to go by, kFirstPiece. A fast receiver asks for a whole gap at once, as before.
// The receive engine's thread only; the time is an argument.
#pragma once

#include <algorithm>
#include <cstdint>

#include "korvu/time/Time.hpp"

namespace korvu::app::reliable {

class GapPieces {
public:
    /// Well within the advert period (a second at least) over which a sender looks for progress.
    static constexpr std::int64_t kPieceTimeNs = 250'000'000;
    /// The pace is measured over at least this long, once the stream has run that long.
    static constexpr std::int64_t kWindowNs = 1'000'000'000;
    /// Asked for when nothing was taken to measure a pace by: the Context ring takes that much at once whatever
    /// the application's pace.
    static constexpr std::uint64_t kFirstPiece = 256;

    /// The stream has started at `nextSeq`: the pace is measured from here.
    void start(std::uint64_t nextSeq, time::SysTime now) noexcept { from_ = next_ = Mark{nextSeq, now}; }

    /// Of a gap of `wanted` records from `seq` (the next expected number), how many to ask for now.
    std::uint64_t piece(std::uint64_t seq, std::uint64_t wanted, time::SysTime now) noexcept {
        if ((now - next_.at).nanoseconds() >= kWindowNs) {
            from_ = next_;
            next_ = Mark{seq, now};
        }
        std::uint64_t const moved = seq > from_.seq ? seq - from_.seq : 0;
        if (moved == 0) {
            return std::min(wanted, kFirstPiece);
        }
        // moved records in ns, scaled to kPieceTimeNs without wrapping: a pace beyond any gap saturates.
        std::uint64_t constexpr kMost = ~std::uint64_t(0);
        std::uint64_t constexpr kTime = static_cast<std::uint64_t>(kPieceTimeNs);
        std::uint64_t const ns = static_cast<std::uint64_t>(std::max<std::int64_t>((now - from_.at).nanoseconds(), 1));
        std::uint64_t perPiece = kMost;
        if (moved <= kMost / kTime) {
            perPiece = moved * kTime / ns;
        } else if (moved / ns <= kMost / kTime) {
            perPiece = moved / ns * kTime;
        }
        return std::clamp<std::uint64_t>(perPiece, 1, std::max<std::uint64_t>(wanted, 1));
    }

private:
    struct Mark {
        std::uint64_t seq = 0;
        time::SysTime at{};
    };
    Mark from_; // where the pace is measured from
    Mark next_; // where it will be, once this is kWindowNs old
};

} // namespace korvu::app::reliable
