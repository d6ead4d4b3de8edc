// The session tables against fake sessions and the real timer manager: a source is checked against its newest
// started session, never one that has not started, and found again when that goes; a notice that finds no room is
// put on a later pass exactly once; a dropped session's timer fires no more; sessions that have not started are
// bounded in number (the oldest give way) and in time, so that a flood costs only itself and a real sender gets in
// while it lasts; an open gap that makes no progress ends only its own session; at the cap on all sessions (the
// setting, or the descriptors past the reserve) one whose next number stands still gives way to a new sender while
// one whose number moves is kept.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/functional/hash.hpp>
#include <gtest/gtest.h>

#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

using namespace korvu::test::reliable;
namespace rl = korvu::app::reliable;
using korvu::time::Duration;
using korvu::time::SysTime;
using korvu::time::TimerManager;

namespace {

/// As rmcast files its senders: address and port of the datagrams' source, nothing else of the sockaddr_in.
struct SourceHash {
    std::size_t operator()(sockaddr_in const& a) const noexcept {
        return boost::hash<std::uint64_t>()((std::uint64_t(a.sin_port) << 32) + a.sin_addr.s_addr);
    }
};
struct SourceEqual {
    bool operator()(sockaddr_in const& a, sockaddr_in const& b) const noexcept {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }
};

} // namespace

// The real session fits the tables.
static_assert(rl::TabledSession<RecvSession<rl::DumpMemoryAttachmentWriter>, sockaddr_in>);
template class korvu::app::reliable::SessionTables<RecvSession<rl::DumpMemoryAttachmentWriter>, sockaddr_in, SourceHash,
                                                   SourceEqual>;

namespace {

using Session = FakeSession;
using Tables = rl::SessionTables<Session, std::uint32_t>;
using Endpoint = Tables::Endpoint;

SysTime const kStart = SysTime::fromNanosecondsSinceEpoch(1000000000);
std::uint32_t const kSource = inet_addr("198.18.0.7");
constexpr std::uint16_t kMostUnstarted = korvu::app::engine::SessionAdmission::kMostUnstarted;
Endpoint const kFirst{inet_addr("198.18.0.7"), 4001};
Endpoint const kSecond{inet_addr("198.18.0.7"), 4002};

std::shared_ptr<Session> started(std::uint32_t source) {
    return std::make_shared<Session>(source, 0);
}

TEST(SessionTables, replacementKeepsItsSourceEntryWhenTheOldOneIsDropped) {
    TimerManager timers;
    Tables tables(timers);
    auto const old = started(kSource);
    auto const newer = started(kSource);
    ASSERT_TRUE(tables.insert(kFirst, old, kStart));
    ASSERT_TRUE(tables.insert(kSecond, newer, kStart));
    EXPECT_EQ(tables.bySource(kSource), newer.get()) << "the newest sender of a source is checked";
    EXPECT_EQ(tables.byEndpoint(kFirst), old.get()) << "the older one runs on under its endpoint";
    EXPECT_EQ(tables.count(), 2u);

    old->markDropped();
    tables.runOnce(kStart);
    EXPECT_EQ(tables.bySource(kSource), newer.get());
    EXPECT_EQ(tables.byEndpoint(kFirst), nullptr);
    EXPECT_EQ(tables.byEndpoint(kSecond), newer.get());
    EXPECT_EQ(tables.count(), 1u);
    EXPECT_EQ(old->noticesPut, 1);

    newer->keepRunning = false;
    tables.runOnce(kStart);
    EXPECT_EQ(tables.bySource(kSource), nullptr);
    EXPECT_EQ(tables.count(), 0u);
    EXPECT_EQ(tables.counters().dropped.get(), 2u);
}

// What the receive engine's poll cadence reads: a session that has not started, or awaits a replay, keeps the
// poller on every pass; once every session is started and none awaits, the poll may wait.
TEST(SessionTables, awaitTheStreamWhileASessionIsUnstartedOrAGapIsOutstanding) {
    TimerManager timers;
    Tables tables(timers);
    EXPECT_FALSE(tables.awaitsStream()) << "no session";
    auto const s = std::make_shared<Session>(kSource); // next number unknown: not started
    ASSERT_TRUE(tables.insert(kFirst, s, kStart));
    EXPECT_TRUE(tables.awaitsStream()) << "inserted unstarted";
    tables.runOnce(kStart);
    EXPECT_TRUE(tables.awaitsStream()) << "still unstarted after a pass";
    s->setNextSeq(10);
    tables.runOnce(kStart);
    EXPECT_FALSE(tables.awaitsStream()) << "started, no gap";
    s->setGap(14);
    tables.runOnce(kStart);
    EXPECT_TRUE(tables.awaitsStream()) << "a gap outstanding";
    s->clearGapOutstanding();
    tables.runOnce(kStart);
    EXPECT_FALSE(tables.awaitsStream()) << "the gap filled";
    s->setGap(20);
    s->markDropped();
    tables.runOnce(kStart);
    EXPECT_FALSE(tables.awaitsStream()) << "a dropped session awaits nothing";
}

TEST(SessionTables, sourceKeyedBySockAddrIn) {
    using ByAddr = rl::SessionTables<FakeSessionT<sockaddr_in>, sockaddr_in, SourceHash, SourceEqual>;
    TimerManager timers;
    ByAddr tables(timers);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("198.18.0.9");
    from.sin_port = htons(5000);
    auto const s = std::make_shared<FakeSessionT<sockaddr_in>>(from, 0);
    ASSERT_TRUE(tables.insert(kFirst, s, kStart));
    sockaddr_in same = from;
    same.sin_zero[0] = 1; // padding plays no part
    EXPECT_EQ(tables.bySource(same), s.get());
    sockaddr_in otherPort = from;
    otherPort.sin_port = htons(5001);
    EXPECT_EQ(tables.bySource(otherPort), nullptr);
}

TEST(SessionTables, knownEndpointIsRefused) {
    TimerManager timers;
    Tables tables(timers);
    auto const first = started(kSource);
    auto const again = started(kSource + 1);
    ASSERT_TRUE(tables.insert(kFirst, first, kStart));
    EXPECT_FALSE(tables.insert(kFirst, again, kStart));
    EXPECT_EQ(tables.byEndpoint(kFirst), first.get());
    EXPECT_EQ(tables.bySource(kSource + 1), nullptr);
    EXPECT_FALSE(again->armed()) << "its timer was never scheduled";
}

/// The engine reads the Context ring too: a notice that finds no room is tried once a pass until it goes in.
TEST(SessionTables, droppedNoticeWaitsForRoomAndGoesOnce) {
    TimerManager timers;
    Tables tables(timers);
    auto s = started(kSource);
    std::weak_ptr<Session> const alive = s;
    s->noticeFailures = 2;
    ASSERT_TRUE(tables.insert(kFirst, s, kStart));
    Session& fake = *s;
    s.reset();

    fake.keepRunning = false;
    tables.runOnce(kStart);
    EXPECT_EQ(tables.count(), 0u) << "out of both tables at once";
    EXPECT_EQ(tables.bySource(kSource), nullptr);
    EXPECT_EQ(tables.dying(), 1u);
    EXPECT_EQ(fake.noticeTries, 1) << "one try a pass, no waiting";
    EXPECT_EQ(fake.noticesPut, 0);

    tables.runOnce(kStart);
    EXPECT_EQ(fake.noticeTries, 2);
    EXPECT_EQ(fake.noticesPut, 0);
    EXPECT_EQ(fake.passes, 1) << "a dying session runs no more";
    ASSERT_FALSE(alive.expired());

    tables.runOnce(kStart);
    EXPECT_TRUE(alive.expired()) << "gone once its notice is in";
    EXPECT_EQ(tables.dying(), 0u);
    tables.runOnce(kStart);
    EXPECT_EQ(tables.dying(), 0u);
}

/// Notices keep the order of the drops: a later one waits behind one that found no room.
TEST(SessionTables, noticesKeepTheOrderOfTheDrops) {
    TimerManager timers;
    Tables tables(timers);
    auto const first = started(kSource);
    auto const second = started(kSource + 1);
    first->noticeFailures = 1;
    ASSERT_TRUE(tables.insert(kFirst, first, kStart));
    ASSERT_TRUE(tables.insert(kSecond, second, kStart));
    tables.drop(kFirst);
    tables.drop(kSecond);
    EXPECT_EQ(first->noticesPut, 0);
    EXPECT_EQ(second->noticeTries, 0) << "behind the first";
    tables.runOnce(kStart);
    EXPECT_EQ(first->noticesPut, 1);
    EXPECT_EQ(second->noticesPut, 1);
    EXPECT_EQ(first->noticeTries + second->noticeTries, 3);
}

TEST(SessionTables, droppedSessionsTimerFiresNoMore) {
    TimerManager timers;
    Tables tables(timers);
    auto const s = started(kSource);
    s->noticeFailures = 100; // it stays with the tables, dying
    ASSERT_TRUE(tables.insert(kFirst, s, kStart));
    EXPECT_EQ(timers.timerCount(), 1u);
    timers.checkTimers(kStart);
    EXPECT_EQ(s->reportsFired, 1) << "scheduled at the insert's time";

    s->markDropped();
    tables.runOnce(kStart);
    EXPECT_EQ(tables.dying(), 1u);
    EXPECT_EQ(timers.timerCount(), 0u);
    EXPECT_FALSE(s->armed());
    timers.checkTimers(kStart + Duration::fromSeconds(10));
    EXPECT_EQ(s->reportsFired, 1);
}

/// Sessions waiting for their start: beyond the bound the oldest give way, those still connecting first; started
/// ones do not count, and one that starts is counted no more.
TEST(SessionTables, unstartedSessionsBeyondTheBoundGiveWayOldestAndUnconnectedFirst) {
    TimerManager timers;
    Tables tables(timers);
    auto const running = started(1);
    ASSERT_TRUE(tables.insert(Endpoint{1, 1}, running, kStart));
    std::vector<std::shared_ptr<Session>> waiting;
    for (std::uint16_t k = 0; k != kMostUnstarted; ++k) {
        waiting.push_back(std::make_shared<Session>(100 + k));
        ASSERT_TRUE(tables.insert(Endpoint{2, k}, waiting.back(), kStart + Duration::fromMilliseconds(k)));
    }
    waiting[0]->setConnected(true); // the oldest has connected: it awaits only its sender's minSeq
    tables.runOnce(kStart);
    EXPECT_EQ(tables.count(), kMostUnstarted + 1u) << "at the bound nobody goes";
    std::vector<std::shared_ptr<Session>> newer;
    for (std::uint16_t k = 0; k != 3; ++k) {
        newer.push_back(std::make_shared<Session>(200 + k));
        ASSERT_TRUE(tables.insert(Endpoint{3, k}, newer.back(), kStart + Duration::fromSeconds(1)));
    }
    EXPECT_EQ(tables.count(), kMostUnstarted + 4u) << "an insert always gets in";
    tables.runOnce(kStart + Duration::fromSeconds(1));
    EXPECT_EQ(tables.count(), kMostUnstarted + 1u);
    EXPECT_EQ(tables.unstarted(), std::size_t(kMostUnstarted));
    EXPECT_EQ(tables.admission().gaveWay(), 3u);
    EXPECT_NE(tables.byEndpoint(Endpoint{2, 0}), nullptr) << "connected: kept although oldest";
    for (std::uint16_t k = 1; k != 4; ++k) {
        EXPECT_EQ(tables.byEndpoint(Endpoint{2, k}), nullptr) << k << ": the oldest still connecting went";
        EXPECT_EQ(waiting[k]->noticesPut, 1) << k;
    }
    for (std::uint16_t k = 0; k != 3; ++k) {
        EXPECT_NE(tables.byEndpoint(Endpoint{3, k}), nullptr) << k << ": the newest stay";
    }
    waiting[7]->setNextSeq(0); // its minSeq came
    tables.runOnce(kStart + Duration::fromSeconds(1));
    EXPECT_EQ(tables.unstarted(), kMostUnstarted - 1u);
    EXPECT_EQ(tables.admission().unstarted(), kMostUnstarted - 1u);
    EXPECT_EQ(tables.byEndpoint(Endpoint{1, 1}), running.get());
    EXPECT_EQ(running->noticesPut, 0);
}

TEST(SessionTables, unstartedSessionIsDroppedWhenItsTimeIsUp) {
    TimerManager timers;
    Tables tables(timers);
    EXPECT_EQ(Tables::kStartDeadline, Duration::fromSeconds(5));
    auto const slow = std::make_shared<Session>(1);
    auto const starting = std::make_shared<Session>(2);
    ASSERT_TRUE(tables.insert(kFirst, slow, kStart));
    ASSERT_TRUE(tables.insert(kSecond, starting, kStart));
    tables.runOnce(kStart + Tables::kStartDeadline - Duration::fromNanoseconds(1));
    EXPECT_EQ(tables.count(), 2u);
    starting->setNextSeq(40); // its minSeq came
    tables.runOnce(kStart + Tables::kStartDeadline);
    EXPECT_EQ(tables.byEndpoint(kFirst), nullptr);
    EXPECT_EQ(tables.byEndpoint(kSecond), starting.get());
    EXPECT_EQ(tables.admission().overdue(), 1u);
    EXPECT_EQ(slow->noticesPut, 1);
    EXPECT_FALSE(slow->armed());
    tables.runOnce(kStart + Duration::fromSeconds(100));
    EXPECT_EQ(tables.byEndpoint(kSecond), starting.get()) << "a started session has no deadline";
}

/// A flood of adverts naming silent addresses goes on while a real sender advertises once: the real session, which
/// connects within the next pass, outlives the flood's, which give way to each other; a started session is never
/// touched.
TEST(SessionTables, aRealSenderIsFoundWhileAFloodGoesOn) {
    CapturedLog log;
    TimerManager timers;
    Tables tables(timers);
    auto const running = started(1);
    ASSERT_TRUE(tables.insert(Endpoint{1, 1}, running, kStart));
    Endpoint const real{inet_addr("198.18.0.50"), 4100};
    auto const sender = std::make_shared<Session>(50);
    SysTime now = kStart;
    for (std::uint16_t k = 0; k != 1000; ++k) {
        now = now + Duration::fromMilliseconds(3); // some 300 adverts a second
        ASSERT_TRUE(tables.insert(Endpoint{2, k}, std::make_shared<Session>(100 + k), now));
        if (k == 500) {
            ASSERT_TRUE(tables.insert(real, sender, now));
        }
        tables.runOnce(now);
        if (k == 501) {
            sender->setConnected(true); // its connect completed at the next pass
        } else if (k == 502) {
            sender->setNextSeq(0); // and its sender's minSeq came after it
        }
        ASSERT_LE(tables.unstarted(), std::size_t(kMostUnstarted)) << k;
    }
    EXPECT_EQ(tables.byEndpoint(real), sender.get()) << "found within the flood";
    EXPECT_EQ(tables.bySource(50), sender.get());
    EXPECT_EQ(sender->noticesPut, 0);
    EXPECT_EQ(tables.byEndpoint(Endpoint{1, 1}), running.get());
    EXPECT_EQ(running->noticesPut, 0);
    EXPECT_EQ(tables.admission().gaveWay(), 1000u - kMostUnstarted);
    EXPECT_EQ(log.count("sessions still connecting gave way to newer ones, the first to 2.0.0.0:"), 3u)
        << "once a second: " << log.text();
}

/// An advert forged from a started sender's source, naming an endpoint that never answers: its session never takes
/// the source over, and when it goes the real one is still found. A newer session that does start takes the source
/// over, and gives it back when it goes.
TEST(SessionTables, anUnstartedSessionNeverTakesAStartedOnesSource) {
    TimerManager timers;
    Tables tables(timers);
    auto const real = started(kSource);
    ASSERT_TRUE(tables.insert(kFirst, real, kStart));
    auto const forged = std::make_shared<Session>(kSource); // never starts
    ASSERT_TRUE(tables.insert(kSecond, forged, kStart));
    EXPECT_EQ(tables.bySource(kSource), real.get()) << "the real sender's records are still checked";
    tables.runOnce(kStart + Tables::kStartDeadline);
    EXPECT_EQ(tables.byEndpoint(kSecond), nullptr) << "given up";
    EXPECT_EQ(tables.bySource(kSource), real.get()) << "and the real sender is found";

    Endpoint const third{kSecond.first, 4003};
    auto const restarted = std::make_shared<Session>(kSource);
    ASSERT_TRUE(tables.insert(third, restarted, kStart + Tables::kStartDeadline));
    EXPECT_EQ(tables.bySource(kSource), real.get());
    restarted->setNextSeq(70); // a sender restarted on the same host: its minSeq came
    tables.runOnce(kStart + Tables::kStartDeadline);
    EXPECT_EQ(tables.bySource(kSource), restarted.get()) << "the newest started session takes over";
    restarted->markDropped();
    tables.runOnce(kStart + Tables::kStartDeadline);
    EXPECT_EQ(tables.bySource(kSource), real.get()) << "the survivor is found again";
    EXPECT_EQ(real->noticesPut, 0);
}

/// While no session of a source has started, its newest one is checked; once the last goes, nothing is.
TEST(SessionTables, withoutAStartedSessionTheNewestIsChecked) {
    TimerManager timers;
    Tables tables(timers);
    auto const first = std::make_shared<Session>(kSource);
    auto const second = std::make_shared<Session>(kSource);
    ASSERT_TRUE(tables.insert(kFirst, first, kStart));
    ASSERT_TRUE(tables.insert(kSecond, second, kStart));
    EXPECT_EQ(tables.bySource(kSource), second.get());
    second->markDropped();
    tables.runOnce(kStart);
    EXPECT_EQ(tables.bySource(kSource), first.get());
    first->markDropped();
    tables.runOnce(kStart);
    EXPECT_EQ(tables.bySource(kSource), nullptr);
}

/// An open gap that the stream fills nothing of for three of its sender's advert periods ends that session only;
/// any entry taken (or a wait for ring room, the application's doing) starts the count again. The period is
/// measured between the sender's adverts, never below a second.
TEST(SessionTables, anOpenGapThatMakesNoProgressForThreeAdvertPeriodsEndsOnlyThatSession) {
    CapturedLog log;
    TimerManager timers;
    Tables tables(timers);
    auto const stuck = started(kSource);
    auto const healthy = started(kSource + 1);
    auto const slow = started(kSource + 2);
    stuck->setId("198.18.0.7:4001");
    ASSERT_TRUE(tables.insert(kFirst, stuck, kStart));
    ASSERT_TRUE(tables.insert(kSecond, healthy, kStart));
    Endpoint const third{kSecond.first, 4003};
    ASSERT_TRUE(tables.insert(third, slow, kStart));
    EXPECT_EQ(tables.stallLimit(kFirst), Duration::fromSeconds(3));
    stuck->setGap(20);
    slow->setGap(30);
    SysTime const opened = kStart + Duration::fromMilliseconds(10);
    tables.runOnce(opened);
    for (int ms = 100; ms < 3000; ms += 100) {
        slow->progressed(); // an entry, or a wait for ring room, now and then
        tables.runOnce(opened + Duration::fromMilliseconds(ms));
    }
    EXPECT_EQ(tables.byEndpoint(kFirst), stuck.get()) << "2.9 s: not yet";
    tables.runOnce(opened + Duration::fromSeconds(3));
    EXPECT_EQ(tables.byEndpoint(kFirst), nullptr) << "three periods without an entry";
    EXPECT_EQ(stuck->noticesPut, 1) << "its SessionDropped, as for a lost peer";
    EXPECT_EQ(tables.counters().stalled.get(), 1u);
    EXPECT_EQ(log.count("198.18.0.7:4001 replayed nothing of an open gap for 3s, dropping"), 1u) << log.text();
    EXPECT_EQ(tables.byEndpoint(kSecond), healthy.get());
    EXPECT_EQ(tables.byEndpoint(third), slow.get()) << "a gap that moves is never dropped";

    // A sender that advertises every 10 s gives its gaps 30 s; a burst of adverts cannot make it less than 3 s.
    tables.heardAgain(third, kStart + Duration::fromSeconds(10));
    EXPECT_EQ(tables.stallLimit(third), Duration::fromSeconds(30));
    tables.heardAgain(third, kStart + Duration::fromSeconds(10) + Duration::fromMilliseconds(1));
    EXPECT_EQ(tables.stallLimit(third), Duration::fromSeconds(3));
}

TEST(SessionTables, forEachVisitsEverySession) {
    TimerManager timers;
    Tables tables(timers);
    for (std::uint16_t k = 0; k != 4; ++k) {
        ASSERT_TRUE(tables.insert(Endpoint{3, k}, started(k), kStart));
    }
    int seen = 0;
    tables.forEach([&](Session& s) {
        s.markDropped();
        ++seen;
    });
    EXPECT_EQ(seen, 4);
    tables.runOnce(kStart);
    EXPECT_EQ(tables.count(), 0u);
}

using korvu::app::engine::SessionCap;

/// `n` started sessions of their own sources at 198.18.2.1, ports 4100 on, inserted a second apart.
std::vector<std::shared_ptr<Session>> startedCrowd(Tables& tables, std::uint16_t n) {
    std::vector<std::shared_ptr<Session>> all;
    for (std::uint16_t k = 0; k != n; ++k) {
        all.push_back(started(k));
        EXPECT_TRUE(tables.insert({inet_addr("198.18.2.1"), std::uint16_t(4100 + k)}, all.back(),
                                  kStart + Duration::fromSeconds(k)));
    }
    return all;
}

TEST(SessionTables, atTheCapASessionThatDeliversNothingGivesWayToANewSenderAndOneThatDeliversIsKept) {
    TimerManager timers;
    Tables tables(timers, SessionCap(3, {}));
    auto const all = startedCrowd(tables, 3);
    SysTime const now = kStart + Duration::fromSeconds(5);
    all[0]->setNextSeq(7); // the oldest delivers
    tables.runOnce(now);
    Endpoint const newcomer{inet_addr("198.18.0.8"), 5000};
    EXPECT_TRUE(tables.makeRoom(newcomer, now));
    EXPECT_EQ(tables.count(), 2u);
    EXPECT_EQ(tables.byEndpoint({inet_addr("198.18.2.1"), 4100}), all[0].get()) << "it delivers";
    EXPECT_EQ(tables.byEndpoint({inet_addr("198.18.2.1"), 4101}), nullptr) << "quiet longest";
    EXPECT_EQ(tables.byEndpoint({inet_addr("198.18.2.1"), 4102}), all[2].get());
    EXPECT_EQ(all[1]->noticesPut, 1) << "its SessionDropped, as for any drop";
    EXPECT_EQ(tables.admission().quietGaveWay(), 1u);
    ASSERT_TRUE(tables.insert(newcomer, std::make_shared<Session>(99), now)); // not started yet

    // The next new sender takes the place of the other quiet started one, then of the newcomer that never
    // started; the one that delivers stays as long as it goes on delivering.
    all[0]->setNextSeq(8);
    Endpoint const next{inet_addr("198.18.0.9"), 5001};
    EXPECT_TRUE(tables.makeRoom(next, now + Duration::fromSeconds(1)));
    EXPECT_EQ(tables.byEndpoint({inet_addr("198.18.2.1"), 4102}), nullptr);
    ASSERT_TRUE(tables.insert(next, std::make_shared<Session>(98), now + Duration::fromSeconds(1)));
    EXPECT_TRUE(tables.makeRoom({inet_addr("198.18.0.9"), 5002}, now + Duration::fromSeconds(2)));
    EXPECT_EQ(tables.byEndpoint(newcomer), nullptr) << "quiet longer than the one after it";
    EXPECT_NE(tables.byEndpoint(next), nullptr);
    EXPECT_EQ(tables.byEndpoint({inet_addr("198.18.2.1"), 4100}), all[0].get());
    EXPECT_EQ(tables.count(), 2u);
    EXPECT_TRUE(tables.makeRoom({inet_addr("198.18.0.9"), 5003}, now + Duration::fromSeconds(3)));
    EXPECT_EQ(tables.count(), 2u) << "below the cap: room without anyone giving way";
    EXPECT_EQ(tables.admission().quietGaveWay(), 3u);
}

TEST(SessionTables, theDescriptorsPastTheReserveCapTheSessionsAndRunningOutCapsThemAtWhatIsHeld) {
    TimerManager timers;
    // The descriptor limit leaves room for four sessions past the ten open and the reserve.
    Tables tables(timers, SessionCap(1000, {10 + SessionCap::kDescriptorReserve + 4 * 2, 10}));
    EXPECT_EQ(tables.admission().cap().limit(kStart), 4u);
    auto const all = startedCrowd(tables, 4);
    SysTime const now = kStart + Duration::fromSeconds(5);
    EXPECT_TRUE(tables.makeRoom({inet_addr("198.18.0.8"), 5000}, now));
    EXPECT_EQ(tables.count(), 3u) << "the oldest quiet one gave way";
    EXPECT_EQ(tables.byEndpoint({inet_addr("198.18.2.1"), 4100}), nullptr);

    // Another part of the process took descriptors: opening the next session fails with EMFILE at three.
    std::runtime_error const emfile("failed to create socket, errno=24 at ./korvu/app/reliable/TcpEpollFd.hpp:34");
    EXPECT_TRUE(tables.openFailed(emfile, now));
    EXPECT_FALSE(tables.openFailed(std::runtime_error("connect fail, errno=111"), now));
    EXPECT_EQ(tables.admission().cap().limit(now), 3u);
    EXPECT_TRUE(tables.makeRoom({inet_addr("198.18.0.8"), 5000}, now));
    EXPECT_EQ(tables.count(), 2u) << "room for the sender's next advert";
    EXPECT_EQ(tables.admission().quietGaveWay(), 2u);
}

TEST(SessionTables, atTheCapASessionWhoseNoticeWaitsForRingRoomHoldsItsPlaceUntilItGoes) {
    TimerManager timers;
    Tables tables(timers, SessionCap(2, {}));
    auto const all = startedCrowd(tables, 2);
    all[0]->noticeFailures = 1; // its SessionDropped finds the ring full once
    SysTime const now = kStart + Duration::fromSeconds(5);
    Endpoint const newcomer{inet_addr("198.18.0.8"), 5000};
    EXPECT_FALSE(tables.makeRoom(newcomer, now)) << "its descriptors are not free yet";
    EXPECT_EQ(tables.count(), 1u);
    EXPECT_EQ(tables.dying(), 1u);
    EXPECT_EQ(tables.byEndpoint({inet_addr("198.18.2.1"), 4101}), all[1].get()) << "one at a time";
    tables.runOnce(now); // the notice goes, and the session with it
    EXPECT_EQ(tables.dying(), 0u);
    EXPECT_TRUE(tables.makeRoom(newcomer, now));
    EXPECT_EQ(tables.count(), 1u);
}

} // namespace
