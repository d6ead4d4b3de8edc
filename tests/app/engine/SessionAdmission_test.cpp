// The bound on sessions that have not started: adverts beyond it are passed over and counted, sessions that did
// not start within an engine period, or by a deadline of their own, are given up, and the line about them names
// the engine's period or the deadline. At the cap on all sessions, those that deliver nothing give way to a new
// advert, the longest quiet first, while those that deliver are kept; with every session delivering the advert is
// passed over; running out of descriptors brings the cap down and is said once per errno.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>
#include <gtest/gtest.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SessionAdmission.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/time/Time.hpp"

using korvu::app::engine::ActivityMark;
using korvu::app::engine::SessionAdmission;
using korvu::app::engine::SessionCap;

namespace {

/// What the admission asks of a session.
struct FakeSession {
    // started, lookedAt and abandoned are the state startOverdue reads and changes.
    bool started = false;
    bool lookedAt = false;
    bool abandoned = false;

    // A session still unstarted is overdue only on the second look: the first call sets lookedAt
    // and returns false. Started or abandoned sessions are never overdue.
    bool startOverdue() noexcept {
        if (started || abandoned) {
            return false;
        }
        bool const overdue = lookedAt;
        lookedAt = true;
        return overdue;
    }
    void abandon() noexcept { abandoned = true; }

    // What the cap asks of it.
    std::uint64_t delivered = 0;
    // Sampled by makeRoom below with delivered to tell delivering sessions from quiet ones.
    ActivityMark activity;
};

using Where = std::pair<std::uint32_t, std::uint16_t>;
using Sessions = boost::unordered_map<Where, std::shared_ptr<FakeSession>, boost::hash<Where>>;

} // namespace

TEST(SessionAdmission, advertsBeyondTheBoundArePassedOverAndCounted) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
    SessionAdmission admission("report period");
    // Each roomFor that succeeds is followed by opened, which raises the unstarted count up to the
    // bound.
    for (std::size_t i = 0; i < SessionAdmission::kMostUnstarted; ++i) {
        ASSERT_TRUE(admission.roomFor(inet_addr("198.18.0.1"), 1000)) << i;
        admission.opened();
    }
    EXPECT_EQ(admission.unstarted(), SessionAdmission::kMostUnstarted);
    EXPECT_FALSE(admission.roomFor(inet_addr("198.18.0.2"), 2000));
    EXPECT_FALSE(admission.roomFor(inet_addr("198.18.0.3"), 3000));
    EXPECT_EQ(admission.passedOver(), 2u);
    // The line carries the endpoint and the count still connecting, 64 here.
    EXPECT_NE(log.str().find("advert of 198.18.0.2:2000 passed over: 64 sessions are still connecting"),
              std::string::npos)
        << log.str();
    // counted sets the unstarted count outright; one below the bound leaves room for one more
    // advert.
    admission.counted(SessionAdmission::kMostUnstarted - 1); // one of them started
    EXPECT_TRUE(admission.roomFor(inet_addr("198.18.0.4"), 4000));
}

TEST(SessionAdmission, aSessionNotStartedWithinAWholePeriodIsGivenUpAndTheLineNamesThePeriod) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
    SessionAdmission admission("report period");
    Sessions sessions;
    auto const silent = std::make_shared<FakeSession>();
    auto const up = std::make_shared<FakeSession>();
    sessions.emplace(Where{inet_addr("198.18.0.9"), 7000}, silent);
    sessions.emplace(Where{inet_addr("198.18.0.8"), 7001}, up);
    // The first pass marks both sessions as looked at; neither is overdue yet.
    EXPECT_EQ(admission.abandonOverdue(sessions), 0u) << "the first look only marks them";
    up->started = true;
    // up starts before the second pass, so only silent is overdue and abandoned.
    EXPECT_EQ(admission.abandonOverdue(sessions), 1u);
    EXPECT_TRUE(silent->abandoned);
    EXPECT_FALSE(up->abandoned);
    EXPECT_EQ(admission.overdue(), 1u);
    EXPECT_NE(log.str().find("gave up 1 sessions that did not connect within a report period, the first to "
                             "198.18.0.9:7000"),
              std::string::npos)
        << log.str();
    // An abandoned session is no longer overdue, so a third pass gives up nothing.
    EXPECT_EQ(admission.abandonOverdue(sessions), 0u) << "given up once";
}

TEST(SessionAdmission, withADeadlineASessionIsOverdueOnceItHasPassedAndTheLineGoesOnceASecond) {
    using korvu::time::Duration;
    using korvu::time::SysTime;
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
    SessionAdmission admission(Duration::fromSeconds(5));
    SysTime const opened = SysTime::fromNanosecondsSinceEpoch(1000000000);
    EXPECT_EQ(admission.deadline(), Duration::fromSeconds(5));
    // overdue is reached at exactly opened plus the deadline; one nanosecond earlier it is not.
    EXPECT_FALSE(admission.overdue(opened, opened + Duration::fromSeconds(5) - Duration::fromNanoseconds(1)));
    EXPECT_TRUE(admission.overdue(opened, opened + Duration::fromSeconds(5)));

    admission.gaveUp(3, inet_addr("198.18.0.9"), 7000, opened);
    // This call comes 999 ms after the one logged before it, so it is counted but not logged; the
    // next, a full second after the first, is logged.
    admission.gaveUp(1, inet_addr("198.18.0.8"), 7001, opened + Duration::fromMilliseconds(999));
    admission.gaveUp(2, inet_addr("198.18.0.7"), 7002, opened + Duration::fromSeconds(1));
    EXPECT_EQ(admission.overdue(), 6u) << "every one counted";
    std::string const text = log.str();
    EXPECT_NE(text.find("gave up 3 sessions that did not start within 5s, the first to 198.18.0.9:7000"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("198.18.0.8:7001"), std::string::npos) << "within the second: not logged";
    EXPECT_NE(text.find("gave up 2 sessions that did not start within 5s, the first to 198.18.0.7:7002"),
              std::string::npos)
        << text;
}

namespace {

using korvu::time::Duration;
using korvu::time::SysTime;

SysTime const kOpened = SysTime::fromNanosecondsSinceEpoch(1000000000);

/// The admission's calls as an engine makes them: a session that gives way is gone at once.
bool makeRoom(SessionAdmission& admission, Sessions& sessions, Where const& where, SysTime now) {
    return admission.makeRoom(
        sessions, where.first, where.second, now,
        [now](std::shared_ptr<FakeSession> const& s) -> ActivityMark const& {
            s->activity.sample(s->delivered, now);
            return s->activity;
        },
        [](std::shared_ptr<FakeSession> const& s) { return !s->abandoned; },
        [&sessions](Sessions::iterator it) {
            // abandon goes through it->second before erase, because the erase invalidates the
            // iterator.
            it->second->abandon();
            sessions.erase(it);
            return true;
        });
}

/// `n` sessions at 198.18.1.1, ports 5000 on, opened a second apart from kOpened; delivering ones move at once.
std::vector<std::shared_ptr<FakeSession>> crowd(Sessions& sessions, int n) {
    std::vector<std::shared_ptr<FakeSession>> all;
    for (int k = 0; k < n; ++k) {
        auto s = std::make_shared<FakeSession>();
        // Each session counts as started, so only the cap, never the unstarted bound, applies to
        // it.
        s->started = true;
        // A baseline of 0 makes any later nonzero count a delivery; the openings are one second
        // apart, so the earliest opened has been quiet longest.
        s->activity.opened(kOpened + Duration::fromSeconds(k), 0);
        sessions.emplace(Where{inet_addr("198.18.1.1"), static_cast<std::uint16_t>(5000 + k)}, s);
        all.push_back(std::move(s));
    }
    return all;
}

/// A logger, an admission capped at `cap`, and `n` sessions of crowd().
struct AtTheCap {
    // Members start in declaration order: log before logger, which writes to it, and sessions
    // before all, whose initializer fills sessions through crowd.
    AtTheCap(std::uint64_t cap, int n)
        : admission(Duration::fromSeconds(5), SessionCap(cap, {})), all(crowd(sessions, n)) {}

    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger{log};
    SessionAdmission admission;
    Sessions sessions;
    std::vector<std::shared_ptr<FakeSession>> all;
};

} // namespace

TEST(SessionAdmission, atTheCapTheLongestQuietSessionThatDeliversNothingGivesWayAndOneThatDeliversIsKept) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
    SessionAdmission admission(Duration::fromSeconds(5), SessionCap(3, {}));
    Sessions sessions;
    auto const all = crowd(sessions, 3); // 5000, 5001, 5002, opened in that order
    SysTime const now = kOpened + Duration::fromSeconds(5);
    // With 5002 gone only two of the cap's three are present, so makeRoom succeeds without anyone
    // giving way.
    sessions.erase(Where{inet_addr("198.18.1.1"), 5002});
    EXPECT_TRUE(makeRoom(admission, sessions, {inet_addr("198.18.0.5"), 6000}, now)) << "below the cap";
    EXPECT_FALSE(all[0]->abandoned || all[1]->abandoned);
    sessions.emplace(Where{inet_addr("198.18.1.1"), 5002}, all[2]);

    // delivered 10 against a baseline of 0 marks 5000 as delivering; 5001 and 5002 are quiet since
    // their openings at one and two seconds, so 5001 is quiet longest.
    all[0]->delivered = 10; // the oldest delivers; of the others 5001 has been quiet longest
    EXPECT_TRUE(makeRoom(admission, sessions, {inet_addr("198.18.0.5"), 6000}, now));
    EXPECT_FALSE(all[0]->abandoned) << "it delivers";
    EXPECT_TRUE(all[1]->abandoned) << "quiet longest";
    EXPECT_FALSE(all[2]->abandoned) << "one is enough";
    EXPECT_EQ(admission.quietGaveWay(), 1u);
    EXPECT_NE(log.str().find("1 sessions that delivered nothing gave way to new senders, the first to "
                             "198.18.1.1:5001 (maxSessions 3, 1 so far)"),
              std::string::npos)
        << log.str();
    // The one that gave way counts no more; the session opened for that advert takes its place, and the next
    // advert finds room by the quiet one that is older than the newcomer.
    auto const newcomer = std::make_shared<FakeSession>();
    newcomer->activity.opened(now, 0);
    sessions.emplace(Where{inet_addr("198.18.0.5"), 6000}, newcomer);
    // At the cap again with 5000, 5002 and the newcomer: 5002 has been quiet since two seconds
    // after kOpened and the newcomer only since now, so 5002 gives way.
    EXPECT_TRUE(makeRoom(admission, sessions, {inet_addr("198.18.0.6"), 6001}, now + Duration::fromSeconds(1)));
    EXPECT_TRUE(all[2]->abandoned);
    EXPECT_FALSE(all[0]->abandoned);
    EXPECT_FALSE(newcomer->abandoned);
}

TEST(SessionAdmission, atTheCapWithEverySessionDeliveringTheAdvertIsPassedOver) {
    AtTheCap t(2, 2);
    auto& [log, logger, admission, sessions, all] = t;
    SysTime const now = kOpened + Duration::fromSeconds(3);
    for (auto const& s : all) {
        s->delivered = 1;
    }
    // Both counts moved past their baseline of 0 at now, so both deliver and the advert is passed
    // over.
    EXPECT_FALSE(makeRoom(admission, sessions, {inet_addr("198.18.0.5"), 6000}, now));
    EXPECT_FALSE(all[0]->abandoned || all[1]->abandoned);
    EXPECT_EQ(admission.passedOverAtCap(), 1u);
    EXPECT_NE(log.str().find("advert of 198.18.0.5:6000 passed over: all 2 sessions deliver (maxSessions 2, 1 "
                             "adverts passed over so far)"),
              std::string::npos)
        << log.str();
    all[1]->delivered = 2; // goes on delivering
    // Five seconds on, all[0] has not moved since now but is still within its quiet period, and
    // all[1] moved again, so the advert is passed over once more.
    EXPECT_FALSE(makeRoom(admission, sessions, {inet_addr("198.18.0.5"), 6000}, now + Duration::fromSeconds(5)));
    EXPECT_EQ(admission.passedOverAtCap(), 2u);
    // Quiet for ActivityMark::kQuietAfter, the one that stopped gives way.
    EXPECT_TRUE(makeRoom(admission, sessions, {inet_addr("198.18.0.5"), 6000}, now + ActivityMark::kQuietAfter));
    EXPECT_TRUE(all[0]->abandoned);
    EXPECT_FALSE(all[1]->abandoned) << "one is enough";
}

TEST(SessionAdmission, runningOutOfDescriptorsBringsTheCapDownAndIsSaidOncePerErrno) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
    SessionAdmission admission(Duration::fromSeconds(5), SessionCap(256, {}));
    std::runtime_error const emfile(" getifaddrs failed errno=24 at ./korvu/comm/inet/Misc.hpp:49");
    std::runtime_error const enfile("failed to create socket, errno=23 at ./korvu/app/reliable/TcpEpollFd.hpp:34");
    std::runtime_error const refused("connect fail, errno=111 at ./korvu/app/reliable/BackupRecvSessionT.hpp:99");
    for (int k = 0; k < 5; ++k) {
        // Each text ending in errno=24 reports a shortage and lowers the cap to the 120 sessions
        // held, whatever the time.
        EXPECT_TRUE(admission.shortOfDescriptors(emfile, 120, kOpened + Duration::fromSeconds(k)));
    }
    // The learned 120 is below the setting of 256, so it becomes the limit.
    EXPECT_EQ(admission.cap().limit(kOpened), 120u);
    EXPECT_TRUE(admission.shortOfDescriptors(enfile, 120, kOpened));
    // errno 111 is no descriptor shortage: false, and nothing about it is logged.
    EXPECT_FALSE(admission.shortOfDescriptors(refused, 120, kOpened)) << "the caller's to log";
    std::string const text = log.str();
    auto count = [&text](std::string const& what) {
        std::size_t n = 0;
        // The search resumes one past each hit, so every occurrence of what is counted.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(" getifaddrs failed errno=24"), 1u) << text;
    EXPECT_EQ(count("failed to create socket, errno=23"), 1u) << text;
    // Two lines about the lowered cap, one per errno seen, although six shortages were reported.
    EXPECT_EQ(count("out of descriptors at 120 sessions: at most 120"), 2u) << text;
    EXPECT_EQ(count("connect fail"), 0u) << text;
}

TEST(SessionAdmission, anEndpointWhoseSessionGaveWayRestsWhileTheCapHolds) {
    AtTheCap t(2, 2);
    auto& [log, logger, admission, sessions, all] = t;
    SysTime const now = kOpened + Duration::fromSeconds(5);
    Where const back{inet_addr("198.18.1.1"), 5000}; // the first to give way, advertising again
    // Both sessions are quiet at the cap, so the earliest opened, 5000, gives way to the advert.
    ASSERT_TRUE(makeRoom(admission, sessions, {inet_addr("198.18.0.5"), 6000}, now));
    ASSERT_TRUE(all[0]->abandoned);
    auto const newcomer = std::make_shared<FakeSession>();
    newcomer->activity.opened(now, 0);
    sessions.emplace(Where{inet_addr("198.18.0.5"), 6000}, newcomer);

    // The endpoint that just gave way advertises again a second later and is passed over, so no
    // other session gives way to it.
    EXPECT_FALSE(makeRoom(admission, sessions, back, now + Duration::fromSeconds(1)));
    EXPECT_FALSE(all[1]->abandoned || newcomer->abandoned) << "nobody gives way to it";
    EXPECT_EQ(admission.passedOverResting(), 1u);
    // Once kRestAfterGivingWay has passed, the endpoint is treated like any advert and the quiet
    // all[1] gives way.
    EXPECT_TRUE(makeRoom(admission, sessions, back, now + SessionAdmission::kRestAfterGivingWay));
    EXPECT_TRUE(all[1]->abandoned) << "rested: it takes its turn again";
    sessions.clear();
    // Below the cap room is given at once, even at now, inside the rest.
    EXPECT_TRUE(makeRoom(admission, sessions, {inet_addr("198.18.1.1"), 5001}, now)) << "below the cap, rest or not";
}
