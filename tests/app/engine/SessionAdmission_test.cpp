// The bound on sessions that have not started: adverts beyond it are passed over and counted, sessions that did
// not start within an engine period are given up, and the line about them names the engine's period.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <arpa/inet.h>

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>
#include <gtest/gtest.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SessionAdmission.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

using korvu::app::engine::SessionAdmission;

namespace {

/// What the admission asks of a session.
struct FakeSession {
    bool started = false;
    bool lookedAt = false;
    bool abandoned = false;

    bool startOverdue() noexcept {
        if (started || abandoned) {
            return false;
        }
        bool const overdue = lookedAt;
        lookedAt = true;
        return overdue;
    }
    void abandon() noexcept { abandoned = true; }
};

using Where = std::pair<std::uint32_t, std::uint16_t>;
using Sessions = boost::unordered_map<Where, std::shared_ptr<FakeSession>, boost::hash<Where>>;

} // namespace

TEST(SessionAdmission, advertsBeyondTheBoundArePassedOverAndCounted) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
    SessionAdmission admission("report period");
    for (std::size_t i = 0; i < SessionAdmission::kMostUnstarted; ++i) {
        ASSERT_TRUE(admission.roomFor(inet_addr("198.18.0.1"), 1000)) << i;
        admission.opened();
    }
    EXPECT_EQ(admission.unstarted(), SessionAdmission::kMostUnstarted);
    EXPECT_FALSE(admission.roomFor(inet_addr("198.18.0.2"), 2000));
    EXPECT_FALSE(admission.roomFor(inet_addr("198.18.0.3"), 3000));
    EXPECT_EQ(admission.passedOver(), 2u);
    EXPECT_NE(log.str().find("advert of 198.18.0.2:2000 passed over: 64 sessions are still connecting"),
              std::string::npos)
        << log.str();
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
    EXPECT_EQ(admission.abandonOverdue(sessions), 0u) << "the first look only marks them";
    up->started = true;
    EXPECT_EQ(admission.abandonOverdue(sessions), 1u);
    EXPECT_TRUE(silent->abandoned);
    EXPECT_FALSE(up->abandoned);
    EXPECT_EQ(admission.overdue(), 1u);
    EXPECT_NE(log.str().find("gave up 1 sessions that did not connect within a report period, the first to "
                             "198.18.0.9:7000"),
              std::string::npos)
        << log.str();
    EXPECT_EQ(admission.abandonOverdue(sessions), 0u) << "given up once";
}
