// How much of a gap a backup receive session asks for at once: pieces it takes within a quarter of a second at the
// pace it has been taking records, so that a slow receiver's sender sees it move on; a whole gap for a fast one.
#include <cstdint>

#include <gtest/gtest.h>

#include "korvu/app/reliable/GapPieces.hpp"

using korvu::app::reliable::GapPieces;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {
struct PieceCase {
    char const* name;
    std::uint64_t moved;  // records taken since the last request (or the start)
    std::int64_t overNs;  // in this time
    std::uint64_t wanted; // the gap
    std::uint64_t asked;  // what goes out
};
} // namespace

TEST(GapPieces, aPieceIsWhatTheSessionTakesInAQuarterSecondAtItsPace) {
    std::uint64_t const kMost = ~std::uint64_t(0);
    PieceCase const cases[] = {
        // The slow client of 3 ms a message: some 333 a second, 83 in a quarter; the gap of 6,202 goes in pieces.
        {"slow client", 333, 999'999'999, 6202, 83},
        {"slow client, gap smaller than a piece", 333, 999'999'999, 40, 40},
        {"a message every two seconds: still one record a piece", 1, 999'999'999, 100, 1},
        {"fast receiver asks for the whole gap", 5'000'000, 999'999'999, 65536, 65536},
        {"a piece taken within a round trip grows at once", 1, 100'000, 1'000'000, 2500},
        {"nothing taken since: the first piece", 0, 999'999'999, 10'000, GapPieces::kFirstPiece},
        {"nothing taken, small gap", 0, 5, 5, 5},
        {"no time passed at all", 10, 0, kMost, 2'500'000'000},
        {"numbers near the top do not wrap", kMost / 2, 1, kMost, kMost},
    };
    for (PieceCase const& c : cases) {
        GapPieces p; // in the stream's first second: the pace is measured from its start
        SysTime const t0 = SysTime::fromNanosecondsSinceEpoch(1'000'000'000'000);
        p.start(1000, t0);
        EXPECT_EQ(p.piece(1000 + c.moved, c.wanted, t0 + Duration::fromNanoseconds(c.overNs)), c.asked) << c.name;
    }
}

// The pace is measured over the last one to two seconds: the burst a slow application's ring takes after a piece
// came (the room it freed meanwhile) does not pass for pace, and a receiver that speeds up asks for more within
// two seconds.
TEST(GapPieces, thePaceIsMeasuredOverTheLastOneToTwoSeconds) {
    GapPieces p;
    SysTime t = SysTime::fromNanosecondsSinceEpoch(1'000'000'000'000);
    std::uint64_t seq = 0;
    p.start(seq, t);
    // 200 a second for three seconds, a request every 250 ms, each after a burst of 28 the ring took at once.
    std::uint64_t piece = 0;
    for (int k = 1; k <= 12; ++k) {
        t += Duration::fromMilliseconds(243);
        seq += 50 - 28;
        (void)p.piece(seq, 100'000, t); // the piece asked for after a slow stretch
        t += Duration::fromMilliseconds(7);
        seq += 28;
        piece = p.piece(seq, 100'000, t); // and after the burst
        EXPECT_LE(piece, 63u) << k << ": at most the pace over the window, a quarter of 250 a second";
        EXPECT_GE(piece, 45u) << k;
    }
    // Then a thousand times as fast: within two seconds the pieces follow.
    for (int k = 0; k < 2000; ++k) {
        t += Duration::fromMilliseconds(1);
        seq += 200;
        piece = p.piece(seq, 100'000, t);
    }
    EXPECT_EQ(piece, 50'000u);
}
