// What bounds the backup server sets itself against its peers: the length and number of a session's
// subscriptions, the bytes and the number of all its sessions, accept errors that leave a connection queued, and the
// socket options that make the system give up a receiver whose host acknowledges nothing.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/SocketCalls.hpp"

#include "tests/app/reliable/BackupSendServerFixture.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"

using namespace korvu::test::reliable;
using korvu::comm::inet::ScopedSocketCalls;
using korvu::comm::inet::SocketCalls;
using korvu::comm::inet::systemSocketCalls;

namespace {

class BackupSendServer : public BackupSendServerFixture {};

constexpr std::size_t kMax = SendSession::kMaxSubscriptions;

std::string subscribeMany(std::size_t n, char command = '+') {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(command);
        out.push_back('s');
        out.append(std::to_string(i));
        out.push_back('\t');
    }
    return out;
}

std::string repeat(std::string const& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::size_t wholeSecondsSince(std::chrono::steady_clock::time_point since) {
    auto const passed = std::chrono::steady_clock::now() - since;
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(passed).count());
}

} // namespace

TEST_F(BackupSendServer, subscriptionsThatCanNeverMatchAreRefusedAndTooManyDropTheSession) {
    std::string const t64(64, 't');
    struct Case {
        char const* name;
        std::string commands; // "+a\t+\t" follows, so every kept session also takes topic "a" and is ready
        bool kept;
        bool matches64; // the record of the 64-character topic replays whole, not as a blank
        std::uint64_t refused;
    };
    std::vector<Case> const cases = {
        {"64 characters", "+" + t64 + "\t", true, true, 0},
        {"64 characters as a prefix", "+" + t64 + "*\t", true, true, 0},
        {"a shorter prefix", "+" + std::string(10, 't') + "*\t", true, true, 0},
        {"65 characters", "+" + t64 + "t\t", true, false, 1},
        {"65 characters as a prefix", "+" + t64 + "t*\t", true, false, 1},
        {"1000 characters, three times", repeat("+" + std::string(1000, 't') + "\t", 3), true, false, 3},
        {"unsubscribing a long one", "-" + t64 + "t\t", true, false, 0},
        {"up to the bound", subscribeMany(kMax - 1), true, false, 0},
        {"refused ones do not count", subscribeMany(kMax - 1) + "+" + t64 + "tt\t", true, false, 1},
        {"the same topic again and again",
         subscribeMany(kMax) + subscribeMany(kMax) + subscribeMany(kMax, '-') + std::string("+s0\t+s0*\t"), true, false,
         0},
        {"unsubscribing makes room", subscribeMany(kMax) + "-s7\t", true, false, 0},
        {"one past the bound", subscribeMany(kMax), false, false, 0},
    };
    for (Case const& c : cases) {
        std::size_t const logFrom = log.text().size();
        build();
        put(*ring, t64, 1001, {1});
        put(*ring, "a", 1001, {2});
        takeByReaderZero(*ring, *queue, 2);
        auto p = receiver();
        std::string const id = idOf(*p);
        ASSERT_TRUE(p->sendPumping(c.commands + "+a\t+\t") || !c.kept) << c.name;
        if (!c.kept) {
            EXPECT_TRUE(p->closedBy()) << c.name;
            EXPECT_TRUE(log.has(id + " subscribed to more than 16384 topics, dropping ")) << c.name;
            EXPECT_EQ(server->sessionCount(), 0u) << c.name;
        } else {
            ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 1; })) << c.name;
            p->send("=0,2\t");
            Bytes const want = concat({c.matches64 ? record(t64, 0, 1001, {1}) : blank(), record("a", 1, 1001, {2})});
            EXPECT_EQ(p->read(want.size()), want) << c.name;
            EXPECT_TRUE(p->quietFor(10)) << c.name;
            EXPECT_EQ(server->sessionCount(), 1u) << c.name;
        }
        EXPECT_EQ(server->refusedSubscriptions(), c.refused) << c.name;
        EXPECT_EQ(log.count(id + " refused a subscription longer than 64 characters, 1 so far ", logFrom),
                  c.refused == 0 ? 0u : 1u)
            << c.name;
        p.reset();
        server.reset();
    }
}

// What every session may hold is bounded by the server as a whole too: the subscriptions of all its sessions share
// subscriptionBudgetBytes, so that connections cannot multiply the per-session bound, and it serves maxSessions at
// most. The session whose subscription would pass the budget goes, the others keep theirs, and what a session held
// goes back to the budget with it; a connection past maxSessions is closed at once.
TEST_F(BackupSendServer, theSessionsShareOneSubscriptionBudgetAndTheirNumberIsBounded) {
    using Budget = korvu::app::engine::SubscriptionBudget;
    // Room for 1000 entries of up to 5 characters: "a" and what the flooders take.
    std::uint64_t const budget = 1000 * Budget::entryBytes(5);
    build("\"maxSessions\": 3, \"subscriptionBudgetBytes\": " + std::to_string(budget));
    put(*ring, "a", 1001, {2});
    takeByReaderZero(*ring, *queue, 1);
    auto honest = receiver();
    honest->send("+a\t+\t");
    ASSERT_TRUE(waitFor([&] { return server->readySessionCount() == 1; }));
    EXPECT_EQ(server->subscriptionBudget().used(), Budget::entryBytes(1));
    // Two flooders, each well within its own bound of 16384: together past the budget.
    auto first = receiver();
    std::string const firstId = idOf(*first);
    ASSERT_TRUE(first->sendPumping(subscribeMany(600) + "+\t"));
    ASSERT_TRUE(waitFor([&] { return server->subscriptionBudget().used() > 600 * Budget::entryBytes(2); }));
    EXPECT_EQ(server->sessionCount(), 2u);
    auto second = receiver();
    std::string const secondId = idOf(*second);
    (void)second->sendPumping(subscribeMany(600) + "+\t");
    EXPECT_TRUE(second->closedBy());
    EXPECT_TRUE(log.has(
        secondId + " subscriptions would take the server past its subscriptionBudgetBytes=" + std::to_string(budget)));
    EXPECT_LE(server->subscriptionBudget().used(), budget);
    // Past maxSessions: closed before its minSeq.
    auto third = receiver();
    Peer fourth([this] { pump(); });
    ASSERT_TRUE(fourth.connectTo(server->listener().boundPort()));
    EXPECT_TRUE(fourth.closedBy());
    EXPECT_TRUE(log.has(": the server holds maxSessions=3 sessions; 1 refused so far"));
    EXPECT_EQ(server->sessionCount(), 3u);
    // The first flooder leaves: its share goes back, and the honest receiver is served as before.
    first.reset();
    EXPECT_TRUE(waitFor([&] { return server->sessionCount() == 2; }));
    EXPECT_EQ(server->subscriptionBudget().used(), Budget::entryBytes(1));
    honest->send("=0,1\t");
    EXPECT_EQ(honest->read(record("a", 0, 1001, {2}).size()), record("a", 0, 1001, {2}));
    EXPECT_FALSE(log.has(firstId + " subscriptions would take"));
}

TEST_F(BackupSendServer, afterAnAcceptErrorOfTheMomentTheQueuedConnectionIsTakenOnLaterPasses) {
    ScopedSocketCalls const guard(ScriptedAccept::calls());
    struct Case {
        char const* name;
        int err;
    };
    for (Case const& c : std::vector<Case>{{"EMFILE", EMFILE},
                                           {"ENFILE", ENFILE},
                                           {"ENOBUFS", ENOBUFS},
                                           {"ENOMEM", ENOMEM},
                                           {"EINTR", EINTR},
                                           {"ECONNABORTED", ECONNABORTED}}) {
        ScriptedAccept::script(c.err, 300);
        build();
        auto const start = std::chrono::steady_clock::now();
        Peer p([this] { pump(); });
        ASSERT_TRUE(p.connectTo(server->listener().boundPort())) << c.name;
        // No other connection comes, so no other edge: only retrying takes this one.
        if (waitFor([&] { return server->sessionCount() == 1; }, 10)) {
            EXPECT_NE(p.readU64(), ~std::uint64_t(0)) << c.name;
        } else {
            ADD_FAILURE() << c.name << ": the queued connection was never taken";
        }
        EXPECT_EQ(ScriptedAccept::failed, 300) << c.name;
        std::size_t const lines = log.count("accept failure, errno=" + std::to_string(c.err) + " ");
        EXPECT_GE(lines, 1u) << c.name;
        EXPECT_LE(lines, 1 + wholeSecondsSince(start)) << c.name << ": at most one line a second";
        server.reset();
    }
}

TEST_F(BackupSendServer, aFaultOfTheListenerItselfWaitsForTheNextEdgeInsteadOfSpinning) {
    ScopedSocketCalls const guard(ScriptedAccept::calls());
    ScriptedAccept::script(EINVAL, 1);
    build();
    Peer first([this] { pump(); });
    ASSERT_TRUE(first.connectTo(server->listener().boundPort()));
    ASSERT_TRUE(waitFor([&] { return ScriptedAccept::failed == 1; }));
    for (int i = 0; i < 50; ++i) {
        pump();
    }
    EXPECT_EQ(server->sessionCount(), 0u);
    EXPECT_TRUE(log.has("accept failure, errno=22 "));
    Peer second([this] { pump(); });
    ASSERT_TRUE(second.connectTo(server->listener().boundPort()));
    EXPECT_TRUE(waitFor([&] { return server->sessionCount() == 2; }));
}

// The system's own EMFILE: the process has no descriptor left when the connection comes, and gets them back
// with no other connection behind it.
TEST_F(BackupSendServer, aConnectionQueuedWhileDescriptorsRanOutIsTakenOnceTheyAreFree) {
    build();
    Peer p([this] { pump(); });
    ASSERT_TRUE(p.connectTo(server->listener().boundPort())); // queued, not yet accepted
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int const lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    bool const refused = pumpUntil([this] { pump(); }, [&] { return log.has("accept failure, errno=24 "); });
    for (int i = 0; i < 20; ++i) {
        pump();
    }
    std::size_t const whileOut = server->sessionCount();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(whileOut, 0u);
    EXPECT_TRUE(waitFor([&] { return server->sessionCount() == 1; }));
    EXPECT_NE(p.readU64(), ~std::uint64_t(0));
}

namespace {

struct IntOption {
    int level;
    int name;
    int value;
    bool operator==(IntOption const&) const = default;
};
std::vector<IntOption> optionsSet;

int recordingSetsockopt(int fd, int level, int name, void const* value, socklen_t length) {
    if (length == sizeof(int)) {
        int v = 0;
        std::memcpy(&v, value, sizeof(v));
        optionsSet.push_back(IntOption{level, name, v});
    }
    return systemSocketCalls().setsockopt(fd, level, name, value, length);
}

} // namespace

TEST_F(BackupSendServer, acceptedConnectionsGiveUpAPeerThatAcknowledgesNothingForThreeAdvertPeriods) {
    SocketCalls calls = systemSocketCalls();
    calls.setsockopt = &recordingSetsockopt;
    ScopedSocketCalls const guard(calls);
    struct Case {
        std::uint32_t period;
        int keepAlive;
        int userTimeoutMs;
    };
    for (Case const& c : std::vector<Case>{{1, 1, 3000}, {2, 2, 6000}, {40000, 32767, 120000000}}) {
        build("\"topicAdvertisePeriodSeconds\": " + std::to_string(c.period));
        EXPECT_EQ(server->deadPeerTimeout().userTimeoutMs(), static_cast<unsigned>(c.userTimeoutMs)) << c.period;
        optionsSet.clear();
        auto const p = receiver();
        std::vector<IntOption> const want = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                                             {IPPROTO_TCP, TCP_KEEPIDLE, c.keepAlive},
                                             {IPPROTO_TCP, TCP_KEEPINTVL, c.keepAlive},
                                             {IPPROTO_TCP, TCP_KEEPCNT, 3},
                                             {IPPROTO_TCP, TCP_USER_TIMEOUT, c.userTimeoutMs}};
        for (IntOption const& o : want) {
            EXPECT_TRUE(std::find(optionsSet.begin(), optionsSet.end(), o) != optionsSet.end())
                << "period " << c.period << ", option " << o.name << " = " << o.value;
        }
        EXPECT_FALSE(log.has("failed to set")) << c.period;
        server.reset();
    }
}
