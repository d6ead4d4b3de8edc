// The poll cadence of the reliable engines: every pass polls while something waits for an edge, a quiet pass
// only once the quiet period has passed since the last poll, and a clock that steps back never silences it.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/reliable/PollCadence.hpp"
#include "korvu/time/Time.hpp"

namespace rl = korvu::app::reliable;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

SysTime const kStart = SysTime::fromNanosecondsSinceEpoch(5000000000);
Duration const kQuiet = rl::PollCadence::kQuietPeriod;

struct Pass {
    Duration at; // since kStart
    bool waiting;
    bool polls;
};

struct Case {
    char const* name;
    std::vector<Pass> passes;
};

} // namespace

TEST(PollCadence, pollsWhileWaitingAndOncePerQuietPeriodOtherwise) {
    Duration const ns = Duration::fromNanoseconds(1);
    std::vector<Case> const cases{
        {"the first pass polls", {{Duration(), false, true}}},
        {"quiet passes within the period do not",
         {{Duration(), false, true}, {ns, false, false}, {kQuiet - ns, false, false}}},
        {"a quiet pass once the period passed does",
         {{Duration(), false, true}, {kQuiet, false, true}, {kQuiet + ns, false, false}}},
        {"waiting polls on every pass", {{Duration(), true, true}, {ns, true, true}, {ns, true, true}}},
        {"the period runs from the last poll, waiting or not",
         {{Duration(), false, true},
          {kQuiet / 2, true, true},
          {kQuiet, false, false},
          {kQuiet / 2 + kQuiet, false, true}}},
        {"a clock stepped back polls", {{kQuiet, false, true}, {Duration(), false, true}, {ns, false, false}}},
    };
    for (Case const& c : cases) {
        rl::PollCadence cadence;
        std::uint64_t expected = 0;
        for (std::size_t i = 0; i != c.passes.size(); ++i) {
            Pass const& p = c.passes[i];
            EXPECT_EQ(cadence.due(kStart + p.at, p.waiting), p.polls) << c.name << ", pass " << i;
            expected += p.polls ? 1 : 0;
        }
        EXPECT_EQ(cadence.polls(), expected) << c.name;
    }
}
