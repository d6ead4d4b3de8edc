// One send session over a real loopback connection, driven by hand: the subscription text it accepts and
// refuses, the peers it drops (also for holding too many subscriptions), and the remainder it keeps of a
// partial write.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/tcpcast/BatchQueue.hpp"
#include "korvu/app/tcpcast/SendSession.hpp"
#include "korvu/app/utils/EpollTask.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/tcpcast/TcpcastTestSupport.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

using korvu::app::tcpcast::BatchQueue;
using korvu::app::tcpcast::SendSession;
using korvu::test::tcpcast::linesWith;
using korvu::test::tcpcast::LoggerGuardian;

namespace {

constexpr std::uint64_t kKey = 42;

/// A connected loopback pair: the client's end and the accepted end, which the session takes.
struct Connection {
    int client = -1;
    int accepted = -1;

    Connection() {
        int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        accepted = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        ::close(listener);
    }
    ~Connection() {
        if (client >= 0) {
            ::close(client);
        }
        if (accepted >= 0) {
            ::close(accepted);
        }
    }
    std::string clientId() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
        return std::string("127.0.0.1:").append(std::to_string(ntohs(a.sin_port)));
    }
};

// Every case runs with the entries as the engine builds them (several records copied into one piece) and
// with their vectors as appended.
class SendSessionTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    std::unique_ptr<SendSession> open(Connection& c) {
        auto s = std::make_unique<SendSession>(c.accepted, kKey, batches_, 4);
        EXPECT_EQ(c.accepted, -1) << "the session took the descriptor";
        return s;
    }

    /// Sends one segment (or, when empty, closes the client's sending side), then serves the session
    /// until it has read everything and handled what it read; false once it asks to be dropped.
    static bool feed(SendSession& s, Connection& c, std::string const& segment) {
        if (segment.empty()) {
            EXPECT_EQ(::shutdown(c.client, SHUT_WR), 0);
        } else {
            EXPECT_EQ(::send(c.client, segment.data(), segment.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(segment.size()));
        }
        if (segment.empty()) { // served until the close shows
            return !korvu::test::waitFor([&] {
                korvu::app::utils::EpollTask::instance()->poll();
                return !s.recvSubscriptions();
            });
        }
        // Arrived (loopback delivers as the send returns, but do not rely on it), then read up.
        EXPECT_TRUE(korvu::test::waitFor([&] { return unread(s) >= segment.size(); }));
        bool alive = true;
        EXPECT_TRUE(korvu::test::waitFor([&] {
            korvu::app::utils::EpollTask::instance()->poll();
            alive = s.recvSubscriptions();
            return !alive || unread(s) == 0;
        }));
        if (!alive) {
            return false;
        }
        // What the last read brought is handled at the start of the next call.
        return s.recvSubscriptions();
    }

    static std::size_t unread(SendSession const& s) {
        int n = 0;
        EXPECT_EQ(::ioctl(s.readDescriptor(), FIONREAD, &n), 0);
        return static_cast<std::size_t>(n);
    }

    BatchQueue batches_{4, 8, GetParam() ? std::size_t(4096) : std::size_t(0)};
};

} // namespace

TEST_P(SendSessionTest, subscriptionTextTable) {
    struct Case {
        char const* name;
        std::vector<std::string> segments; // sent in order, each once the session has taken the previous
        char const* dropLine;              // null: the session stays
        bool ready;
        std::vector<std::string> matching;
        std::vector<std::string> notMatching;
    };
    std::string const longItem = std::string("+").append(1022, 'a').append("\t"); // 1024 bytes with its TAB
    std::vector<Case> const cases{
        {"key, subscription and ready in one segment", {"@42\t+abc\t+\t"}, nullptr, true, {"abc"}, {"ab", "abcd"}},
        {"a topic cut across two segments", {"@42\t+ab", "c\t+\t"}, nullptr, true, {"abc"}, {"ab"}},
        {"the key cut across two segments", {"@4", "2\t+\t"}, nullptr, true, {}, {"abc"}},
        {"prefix", {"@42\t+ab*\t"}, nullptr, false, {"ab", "abc"}, {"a", "b"}},
        {"every topic, then not", {"@42\t+*\t", "-*\t"}, nullptr, false, {}, {"x", ""}},
        {"every topic", {"@42\t+*\t"}, nullptr, false, {"x", "", "abc"}, {}},
        {"removal", {"@42\t+a\t+b\t-a\t"}, nullptr, false, {"b"}, {"a"}},
        {"any command without text is the ready mark", {"@42\tx\t"}, nullptr, true, {}, {}},
        {"white space and a sign before the key, text after it", {"@ +42abc\t+\t"}, nullptr, true, {}, {}},
        {"an item of exactly the buffer", {"@42\t", longItem}, nullptr, false, {std::string(1022, 'a')}, {}},
        {"missing key", {"+abc\t"}, "invalid connection attempted by ", false, {}, {}},
        {"stale key", {"@41\t+abc\t"}, "invalid connection attempted by ", false, {}, {}},
        {"key without digits", {"@\t"}, "invalid connection attempted by ", false, {}, {}},
        {"negative key", {"@-42\t"}, "invalid connection attempted by ", false, {}, {}},
        {"key beyond 64 bits", {"@99999999999999999999\t"}, "invalid connection attempted by ", false, {}, {}},
        {"a lone TAB first", {"\t"}, "invalid connection attempted by ", false, {}, {}},
        {"unknown command", {"@42\txabc\t"}, "voilating protocle by ", false, {}, {}},
        {"a lone TAB after the key", {"@42\t\t+abc\t"}, "voilating protocle by ", false, {}, {}},
        {"an item longer than the buffer",
         {"@42\t", std::string("+").append(1023, 'a').append("\t")},
         "peer dropped:",
         false,
         {},
         {}},
        {"a buffer full of bytes without a TAB", {"@42\t", std::string(1024, 'a')}, "peer dropped:", false, {}, {}},
        {"the peer closes", {"@42\t+abc\t", ""}, "peer dropped:", false, {}, {}},
        {"the peer closes before the key", {""}, "peer dropped:", false, {}, {}},
    };
    for (auto const& k : cases) {
        std::ostringstream log;
        LoggerGuardian const logger(log);
        Connection c;
        auto const s = open(c);
        bool alive = true;
        for (std::size_t n = 0; n < k.segments.size() && alive; ++n) {
            alive = feed(*s, c, k.segments[n]);
        }
        if (k.dropLine) {
            EXPECT_FALSE(alive) << k.name;
            auto const lines = linesWith(log, std::string(k.dropLine) + c.clientId());
            EXPECT_EQ(lines.size(), 1u) << k.name << "\n" << log.str();
            continue;
        }
        EXPECT_TRUE(alive) << k.name << "\n" << log.str();
        EXPECT_TRUE(s->keyed()) << k.name;
        EXPECT_EQ(s->ready(), k.ready) << k.name;
        for (auto const& t : k.matching) {
            EXPECT_TRUE(s->subscriptions().check(t.data(), t.size())) << k.name << ": " << t;
        }
        for (auto const& t : k.notMatching) {
            EXPECT_FALSE(s->subscriptions().check(t.data(), t.size())) << k.name << ": " << t;
        }
    }
}

// The subscription text is outside input: a receiver holds at most kMostSubscriptions subscriptions, and
// one that goes beyond is dropped; removals make room again, and repeating a held topic takes none.
TEST_P(SendSessionTest, subscriptionsPerReceiverAreCapped) {
    constexpr std::size_t kCap = SendSession::kMostSubscriptions;
    struct Case {
        char const* name;
        std::size_t adds;    // distinct topics added
        std::size_t removes; // of those, removed again before the last kCap / 2 adds
        std::size_t repeats; // adds of a topic already held
        bool dropped;
    };
    Case const cases[] = {
        {"as many as the cap", kCap, 0, 0, false},
        {"one beyond the cap", kCap + 1, 0, 0, true},
        {"beyond the cap with as many removed", kCap + 100, 100, 0, false},
        {"repeats take no room", kCap, 0, 1000, false},
    };
    for (Case const& k : cases) {
        std::ostringstream log;
        LoggerGuardian const logger(log);
        Connection c;
        std::string text = "@42\t";
        for (std::size_t i = 0; i < k.adds; ++i) {
            text += "+s" + std::to_string(i) + "\t";
            if (i == k.adds - kCap / 2) {
                for (std::size_t r = 0; r < k.removes; ++r) {
                    text += "-s" + std::to_string(r) + "\t";
                }
                for (std::size_t r = 0; r < k.repeats; ++r) {
                    text += "+s" + std::to_string(r + k.removes) + "\t";
                }
            }
        }
        text += "+\t";
        // The peer writes on a thread of its own while the session reads, 1024 bytes at a time; a session
        // that drops it closes the connection, which ends a write still waiting for room.
        std::thread writer([&] { (void)::send(c.client, text.data(), text.size(), MSG_NOSIGNAL); });
        auto session = open(c);
        bool alive = true;
        bool const settled = korvu::test::waitFor(
            [&] {
                korvu::app::utils::EpollTask::instance()->poll();
                alive = session->recvSubscriptions();
                return !alive || session->ready();
            },
            60);
        std::size_t const held = session->subscriptions().size();
        session.reset();
        writer.join();
        EXPECT_TRUE(settled) << k.name;
        EXPECT_EQ(!alive, k.dropped) << k.name << "\n" << log.str().substr(0, 2000);
        auto const lines =
            linesWith(log, " CRITICAL:  more than " + std::to_string(kCap) + " subscriptions from " + c.clientId());
        EXPECT_EQ(lines.size(), k.dropped ? 1u : 0u) << k.name;
        if (!k.dropped) {
            EXPECT_EQ(held, kCap) << k.name;
        }
    }
}

TEST(SendSession, advanceIovKeepsWhatRemainsAfterAPartialWrite) {
    char a[10], b[20], c[30];
    iovec source[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    struct Case {
        std::size_t written;
        std::size_t count; // vectors left
        char* firstBase;   // where the first one starts
        std::size_t firstLength;
    };
    for (Case const k : {Case{0, 3, a, 10}, Case{5, 3, a + 5, 5}, Case{10, 2, b, 20}, Case{11, 2, b + 1, 19},
                         Case{30, 1, c, 30}, Case{59, 1, c + 29, 1}, Case{60, 0, nullptr, 0}}) {
        iovec own[3] = {};
        msghdr src{};
        src.msg_iov = source;
        src.msg_iovlen = 3;
        msghdr dst{};
        dst.msg_iov = own;
        SendSession::advanceIov(dst, src, k.written);
        ASSERT_EQ(dst.msg_iovlen, k.count) << "written " << k.written;
        EXPECT_EQ(dst.msg_iov, own) << "the destination keeps its own array";
        EXPECT_EQ(source[0].iov_base, a) << "the source's vectors stay as they were";
        EXPECT_EQ(source[0].iov_len, 10u);
        if (k.count == 0) {
            continue;
        }
        EXPECT_EQ(own[0].iov_base, k.firstBase) << "written " << k.written;
        EXPECT_EQ(own[0].iov_len, k.firstLength) << "written " << k.written;
        if (k.count > 1) {
            EXPECT_EQ(own[k.count - 1].iov_base, c) << "the vectors after the cut follow unchanged";
        }
    }
    // The same header as source and destination: a remainder advanced again.
    iovec own[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    msghdr partial{};
    partial.msg_iov = own;
    partial.msg_iovlen = 3;
    SendSession::advanceIov(partial, partial, 15);
    SendSession::advanceIov(partial, partial, 20);
    ASSERT_EQ(partial.msg_iovlen, 1u);
    EXPECT_EQ(own[0].iov_base, c + 5);
    EXPECT_EQ(own[0].iov_len, 25u);
}

TEST_P(SendSessionTest, writesMatchingEntriesResumingAtTheExactByteAndPassesOverTheRest) {
    std::string const e0a = "AAAA", e0b = "BBBBBB", e1 = "CC", e2 = "DDD";
    std::string const t = "t", u = "u";
    batches_.open(t.data(), t.size());
    batches_.append(e0a.data(), e0a.size());
    batches_.append(e0b.data(), e0b.size());
    batches_.close(1);
    batches_.open(u.data(), u.size());
    batches_.append(e1.data(), e1.size());
    batches_.close(2);
    batches_.open(t.data(), t.size());
    batches_.append(e2.data(), e2.size());
    batches_.close(3);

    Connection c;
    auto const s = open(c);
    EXPECT_TRUE(s->sendBatches());
    EXPECT_EQ(s->done(), 0u) << "nothing is passed over before the socket is known writable";

    korvu::test::inet::SocketFaults faults(s->writeDescriptor());
    faults.add(korvu::test::inet::IoCall::kSendmsg, korvu::test::inet::Fault::cut(5)); // "AAAAB"
    faults.add(korvu::test::inet::IoCall::kSendmsg, korvu::test::inet::Fault::cut(3)); // "BBB"
    ASSERT_TRUE(feed(*s, c, "@42\t+t\t+\t"));
    EXPECT_TRUE(s->sendBatches());
    EXPECT_EQ(s->done(), 0u);
    EXPECT_EQ(s->partialBytes(), 5u);
    EXPECT_TRUE(s->sendBatches());
    EXPECT_EQ(s->partialBytes(), 2u);
    EXPECT_TRUE(s->sendBatches());
    EXPECT_EQ(s->partialBytes(), 0u);
    EXPECT_EQ(s->done(), 3u) << "the u entry is passed over";
    EXPECT_EQ(faults.calls(korvu::test::inet::IoCall::kSendmsg), 4u) << "one write per step, none for u";

    std::string got;
    EXPECT_TRUE(korvu::test::waitFor([&] {
        char buf[64];
        ssize_t const n = ::recv(c.client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.size() >= 13;
    }));
    EXPECT_EQ(got, "AAAABBBBBBDDD");
}

INSTANTIATE_TEST_SUITE_P(EntriesPackedOrNot, SendSessionTest, ::testing::Bool(),
                         [](::testing::TestParamInfo<bool> const& i) { return i.param ? "packed" : "vectors"; });
