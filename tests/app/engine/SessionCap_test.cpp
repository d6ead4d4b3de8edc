// The cap on a receive engine's sessions: the maxSessions setting refused naming the key when it is no count, the
// descriptors it leaves past those open and the reserve, the lower cap learned from running out of descriptors and
// forgotten later, the errno a thrown text carries, and which sessions count as delivering.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/SessionCap.hpp"
#include "korvu/time/Time.hpp"

using namespace korvu::app::engine;
using korvu::app::config_detail::Config;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

// A fixed start so each limit is checked at exact offsets from it.
SysTime const kStart = SysTime::fromNanosecondsSinceEpoch(1000000000);
// Stands for a descriptor limit with no bound and for a cap with no limit.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

} // namespace

TEST(SessionCap, theSettingIsACountOfOneOrMoreAndAnythingElseIsRefusedNamingTheKey) {
    struct Case {
        char const* value;
        // 0 marks a refused case, since a count of 0 is itself refused.
        std::uint64_t most; // 0: refused
    } const cases[] = {
        {"256", 256}, {"1", 1},       {"\"300\"", 300}, {"4294967295", 4294967295u}, {"0", 0},
        {"-1", 0},    {"\"abc\"", 0}, {"2.5", 0},       {"4294967296", 0},           {"\"\"", 0},
    };
    for (Case const& k : cases) {
        // Builds {"rx": {"maxSessions": value}}; Config is read for the section "rx".
        std::string const json = std::string(R"({"rx": {"maxSessions": )") + k.value + "}}";
        Config const cfg(json.c_str(), "rx");
        if (k.most != 0) {
            EXPECT_EQ(SessionCap::setting(cfg), k.most) << k.value;
            continue;
        }
        try {
            (void)SessionCap::setting(cfg);
            ADD_FAILURE() << k.value << " was taken";
        } catch (std::out_of_range const& e) {
            // The message begins with "maxSessions=" so the key is named first.
            EXPECT_EQ(std::string(e.what()).rfind("maxSessions=", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("is no session count"), std::string::npos) << e.what();
        }
    }
}

TEST(SessionCap, theDescriptorsLeftPastThoseOpenAndTheReserveBoundTheSessions) {
    struct Case {
        std::uint64_t limit, open, sessions;
    } const cases[] = {
        {256, 12, (256 - 12 - SessionCap::kDescriptorReserve) / 2},
        {1024, 9, (1024 - 9 - SessionCap::kDescriptorReserve) / 2},
        {20, 12, 1},                                      // nothing left past the reserve: one session all the same
        {12 + SessionCap::kDescriptorReserve + 1, 12, 1}, // one descriptor is not a session's two
        {kNone, 100, (kNone - 100 - SessionCap::kDescriptorReserve) / 2},
    };
    for (Case const& k : cases) {
        EXPECT_EQ(SessionCap::budget({k.limit, k.open}), k.sessions) << k.limit << " " << k.open;
    }
    SessionCap const cap(500, {256, 12});
    // The limit is the smaller of the setting and the descriptor budget: 500 against the budget
    // from 256 and 12.
    EXPECT_EQ(cap.limit(kStart), (256 - 12 - SessionCap::kDescriptorReserve) / 2) << "the descriptors say less";
    EXPECT_EQ(SessionCap(50, {256, 12}).limit(kStart), 50u) << "the setting says less";
    EXPECT_EQ(SessionCap().limit(kStart), kNone) << "no bound";
    // ofProcess reads this process's own descriptor limit and count.
    SessionCap::Descriptors const self = SessionCap::Descriptors::ofProcess();
    EXPECT_GE(self.open, 3u) << "this test has its standard streams open at least";
    EXPECT_GT(self.limit, self.open);
}

// A limit lowered while the engine runs (prlimit) is seen within a second.
TEST(SessionCap, aWatchedCapFollowsTheProcessLimitAsItChanges) {
    // The soft limit is saved before being lowered and restored afterwards, so no other test runs
    // under the lowered limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    SessionCap::Descriptors const now = SessionCap::Descriptors::ofProcess();
    SessionCap cap(1000, now, true);
    cap.refresh(kStart);
    std::uint64_t const before = cap.limit(kStart);
    rlimit lower = saved;
    // This soft limit leaves exactly 20 descriptors past those open and the reserve, a budget of
    // 10 sessions.
    lower.rlim_cur = static_cast<rlim_t>(now.open + SessionCap::kDescriptorReserve + 2 * 10);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    // The third constructor argument makes the cap watch the process limit; a refresh 500 ms after
    // the last one does not reread it.
    cap.refresh(kStart + Duration::fromMilliseconds(500));
    EXPECT_EQ(cap.limit(kStart), before) << "looked at once a second";
    cap.refresh(kStart + Duration::fromSeconds(1));
    // A full second after the last look the limit is reread and the cap drops to 10.
    EXPECT_EQ(cap.limit(kStart), 10u);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // An unwatched cap keeps the descriptors it was given, so a later refresh leaves 10.
    SessionCap fixed(1000, {now.open + SessionCap::kDescriptorReserve + 2 * 10, now.open});
    fixed.refresh(kStart + Duration::fromSeconds(5));
    EXPECT_EQ(fixed.limit(kStart), 10u) << "as given, unwatched";
}

TEST(SessionCap, runningOutOfDescriptorsCapsAtWhatWasHeldForAWhile) {
    SessionCap cap(256, {});
    // The limit drops to the 100 sessions held at the shortage, below the setting of 256.
    cap.shortOfDescriptors(100, kStart);
    EXPECT_EQ(cap.limit(kStart), 100u);
    EXPECT_EQ(cap.limit(kStart + SessionCap::kShortageMemory - Duration::fromNanoseconds(1)), 100u);
    // At exactly kShortageMemory after the shortage the lowered limit lapses and the setting
    // applies again.
    EXPECT_EQ(cap.limit(kStart + SessionCap::kShortageMemory), 256u) << "forgotten: descriptors may be free again";
    cap.shortOfDescriptors(0, kStart);
    // A shortage with no sessions held still leaves a limit of 1.
    EXPECT_EQ(cap.limit(kStart), 1u) << "never below one";
}

TEST(SessionCap, theErrnoAThrownTextCarriesAndWhetherItIsAShortOfDescriptors) {
    struct Case {
        char const* text;
        int err;
        bool short_;
    } const cases[] = {
        {"failed to create socket, errno=24 at ./korvu/app/reliable/TcpEpollFd.hpp:34", EMFILE, true},
        {" getifaddrs failed errno=23 at ./korvu/comm/inet/Misc.hpp:49", ENFILE, true},
        {"connect fail, errno=111", ECONNREFUSED, false},
        {"a errno=5 then errno=24", EMFILE, true}, // the last one is the call's
        {" getnameinfo failed ", 0, false},
        {"errno=", 0, false},
    };
    for (Case const& k : cases) {
        EXPECT_EQ(SessionCap::thrownErrno(k.text), k.err) << k.text;
        // Only EMFILE and ENFILE count as running out of descriptors.
        EXPECT_EQ(SessionCap::outOfDescriptors(std::runtime_error(k.text)), k.short_) << k.text;
    }
}

TEST(ActivityMark, aSessionDeliversWhenItsCountMovesPastItsBaselineAndIsQuietTenSecondsLater) {
    ActivityMark m;
    m.opened(kStart);
    EXPECT_FALSE(m.delivering(kStart));
    EXPECT_EQ(m.quietSince(), kStart);
    // Opened without a count, the first sample only sets the baseline of 1000; a session's
    // starting count is no delivery.
    m.sample(1000, kStart + Duration::fromSeconds(1)); // the baseline: a start is no delivery
    EXPECT_FALSE(m.delivering(kStart + Duration::fromSeconds(1)));
    m.sample(1000, kStart + Duration::fromSeconds(2));
    EXPECT_FALSE(m.delivering(kStart + Duration::fromSeconds(2)));
    SysTime const moved = kStart + Duration::fromSeconds(3);
    // The count moves past the baseline, so the session delivers from here and quietSince moves to
    // this time.
    m.sample(1001, moved);
    EXPECT_TRUE(m.delivering(moved));
    EXPECT_EQ(m.quietSince(), moved);
    EXPECT_TRUE(m.delivering(moved + ActivityMark::kQuietAfter - Duration::fromNanoseconds(1)));
    // It stays delivering until just before kQuietAfter has passed since the count last moved.
    EXPECT_FALSE(m.delivering(moved + ActivityMark::kQuietAfter));

    ActivityMark fromZero;
    // A baseline of 0 given at opening makes the first sample of 1 a delivery.
    fromZero.opened(kStart, 0); // a count that starts at nothing: its first byte is a delivery
    fromZero.sample(1, kStart + Duration::fromSeconds(1));
    EXPECT_TRUE(fromZero.delivering(kStart + Duration::fromSeconds(1)));
}
