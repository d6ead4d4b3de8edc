// The adverts of a send engine as a receiver hears them, captured on a UDP socket inside the test's own
// network namespace: the 179-byte record and its fields, fresh keys, the period, the pattern cut to 127
// chars, the multicast group, and an advert sender that can no longer send.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/tcpcast/SendTransportEngine.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/time/Time.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/tcpcast/TcpcastTestSupport.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

using korvu::app::tcpcast::SendTransportEngine;
using korvu::app::tcpcast::TopicSource;
using korvu::test::tcpcast::Bytes;
using korvu::test::tcpcast::linesWith;
using korvu::test::tcpcast::LoggerGuardian;
using korvu::test::tcpcast::pump;
using korvu::test::tcpcast::txConfig;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

/// A UDP socket that adverts are sent to: bound to 127.0.0.1 on a port of the system's choice, or to a
/// multicast group's port and joined to the group on loopback.
class Capture {
public:
    // With no group the socket binds to loopback on port 0, so the system picks the port and
    // dest() can name it; with a group it binds to the group address on the given port, so it
    // takes only what is sent there.
    explicit Capture(char const* group = nullptr, std::uint16_t groupPort = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        int const on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(groupPort);
        a.sin_addr.s_addr = group ? inet_addr(group) : htonl(INADDR_LOOPBACK);
        // EXPECT rather than ASSERT, since gtest allows no fatal assertion in a constructor; a
        // failed bind is reported and the test goes on with a socket that captures nothing.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        if (group) {
            // Joining the group on the loopback interface is what delivers multicast that the
            // engine sends over lo to this socket.
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(group);
            m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << std::strerror(errno);
        }
        // getsockname reads back the port the system chose when groupPort is 0; with a group it
        // gives groupPort again.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Capture owns the descriptor and closes it when the test's scope ends.
    ~Capture() { ::close(fd_); }

    // Only the loopback case uses this; the multicast test writes its group into udpcastDests
    // itself.
    std::string dest() const { return "127.0.0.1:" + std::to_string(port_); }

    /// Takes what has arrived; returns how many datagrams were captured in all.
    std::size_t poll() {
        // A datagram longer than the 2048-byte buffer would be cut short by recv; adverts are far
        // shorter.
        std::uint8_t buf[2048];
        for (;;) {
            // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the drain; any
            // other error ends it the same way.
            ssize_t const n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                // The count covers every call so far, not just this one, so callers compare it
                // with a running total.
                return datagrams_.size();
            }
            // Datagrams pile up across calls, so back() is always the latest advert.
            datagrams_.emplace_back(buf, buf + n);
        }
    }
    std::vector<Bytes> const& datagrams() const { return datagrams_; }

private:
    int fd_;
    // Host byte order, as converted by ntohs in the constructor.
    std::uint16_t port_ = 0;
    std::vector<Bytes> datagrams_;
};

/// The advert body of a captured datagram, after checking the record around it.
TopicSource advertOf(Bytes const& d) {
    TopicSource s{};
    // A record of the wrong size yields the zeroed source, so the field checks after it fail
    // rather than read past the datagram.
    EXPECT_EQ(d.size(), korvu::app::tcpcast::kAdvertRecordBytes);
    if (d.size() != korvu::app::tcpcast::kAdvertRecordBytes) {
        return s;
    }
    // The first 20 bytes are checked as a whole against the fixed head; the advert body starts
    // right after them.
    Bytes const front{11, '_', '_', 't', 'c', 'p', 'c', 'a', 's', 't', 'a', 'd', 167, 0, 0, 0, 0, 0, 203, 0};
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 20), front) << "topic, length 167, zeros, tag 203";
    // Relies on 20 + sizeof(TopicSource) fitting in the record whose size was checked above.
    std::memcpy(&s, d.data() + 20, sizeof s);
    return s;
}

class AdvertTest : public ::testing::Test {
protected:
    // Runs once for the suite, before any engine below is built.
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    /// Fires the advert timer at `t` and serves until `expected` adverts were captured in all.
    static void advertiseAt(SendTransportEngine& e, Capture& c, SysTime t, std::size_t expected) {
        // Firing the timer only queues the advert; pump then serves the engine until the running
        // count reaches `expected`, for example 3 on the third call.
        e.checkTimers(t);
        EXPECT_TRUE(pump(e, [&] { return c.poll() >= expected; })) << "advert " << expected;
    }
};

} // namespace

TEST_F(AdvertTest, theAdvertNamesTheListenerAndCarriesAFreshKeyEachTime) {
    // Each pass builds its own Capture and engine, so the adverts of one setting never reach the
    // other.
    for (bool const loopback : {false, true}) {
        Capture c;
        auto const e = std::make_unique<SendTransportEngine>(txConfig(R"("udpcastDests": ")" + c.dest() +
                                                                      R"(", "topicRegex": "a.*", "loopback": )" +
                                                                      (loopback ? "true" : "false")),
                                                             100);
        // Each round is one second after the last, and the default period is one second, so every
        // call to advertiseAt is due to fire.
        SysTime const t = SysTime::now() + Duration::fromSeconds(10);
        std::set<std::uint64_t> keys;
        for (int i = 0; i < 5; ++i) {
            advertiseAt(*e, c, t + Duration::fromSeconds(i), static_cast<std::size_t>(i) + 1);
            ASSERT_EQ(c.datagrams().size(), static_cast<std::size_t>(i) + 1);
            TopicSource const a = advertOf(c.datagrams().back());
            EXPECT_EQ(a.ipText(), "127.0.0.1");
            EXPECT_EQ(a.topicRegexText(), "a.*");
            // The listener port is carried in host byte order and must equal the one the server
            // actually bound.
            EXPECT_EQ(a.port, e->server().listenFd().port()) << "host byte order, the port the system chose";
            EXPECT_EQ(a.pid, static_cast<std::uint32_t>(::getpid()));
            EXPECT_EQ(a.loopback, loopback ? 1 : 0);
            EXPECT_NE(a.key, 0u);
            // The advertised key must equal the server's current one, since new sessions are
            // checked against it.
            EXPECT_EQ(a.key, e->server().advert().key) << "new sessions expect the key just advertised";
            keys.insert(a.key);
        }
        // Five firings giving five distinct keys shows the key is renewed on each advert.
        EXPECT_EQ(keys.size(), 5u) << "every advert has a key of its own";
    }
}

TEST_F(AdvertTest, advertsFollowThePeriodCountedFromEachFiring) {
    Capture c;
    auto const e = std::make_unique<SendTransportEngine>(
        txConfig(R"("udpcastDests": ")" + c.dest() + R"(", "topicAdvertisePeriodSeconds": 1)"), 100);
    SysTime const t = SysTime::now() + Duration::fromSeconds(10);
    struct Check {
        std::int64_t ms;
        std::size_t adverts; // captured in all once the check has been served
    };
    // With a period of one second counted from each firing: fires at 0, none at 500, fires at
    // 1000, none at 1900, fires at 2000; at 3500 it fires late, so the next one is due at 4500,
    // not 4000, and 4400 adds nothing.
    for (Check const k : {Check{0, 1}, Check{500, 1}, Check{1000, 2}, Check{1900, 2}, Check{2000, 3}, Check{3500, 4},
                          Check{4400, 4}, Check{4500, 5}}) {
        e->checkTimers(t + Duration::fromMilliseconds(k.ms));
        ASSERT_TRUE(pump(*e, [&] { return c.poll() >= k.adverts; })) << "at " << k.ms << " ms";
        // The extra serving lets any advert queued by mistake go out before the exact count below,
        // which a >= check would miss.
        for (int i = 0; i < 20; ++i) {
            e->invokedCb(0);
        }
        EXPECT_EQ(c.poll(), k.adverts) << "at " << k.ms << " ms";
    }
}

TEST_F(AdvertTest, aLongTopicRegexTravelsAsItsFirst127Chars) {
    Capture c;
    // Two hundred chars, well past what the record can hold.
    std::string const regex(200, 'r');
    auto const e = std::make_unique<SendTransportEngine>(
        txConfig(R"("udpcastDests": ")" + c.dest() + R"(", "topicRegex": ")" + regex + "\""), 100);
    advertiseAt(*e, c, SysTime::now() + Duration::fromSeconds(10), 1);
    ASSERT_EQ(c.datagrams().size(), 1u);
    TopicSource const a = advertOf(c.datagrams()[0]);
    EXPECT_EQ(std::string(a.topicRegex, 127), std::string(127, 'r'));
    // The 128th byte stays a terminator, so the cut pattern reads as a C string.
    EXPECT_EQ(a.topicRegex[127], 0);
    EXPECT_EQ(e->topicRegexText(), regex) << "the engine itself serves the whole pattern";
}

TEST_F(AdvertTest, advertsReachTheDefaultMulticastGroup) {
    // Without a private network namespace multicast can't be routed on loopback, so the test is
    // skipped rather than failed.
    if (!korvu::test::udpcast::enableLoopbackMulticast()) {
        GTEST_SKIP() << "needs a private network namespace to route multicast on loopback";
    }
    // Joins the default group and port, so a datagram arrives only if the engine sends to the
    // group itself.
    Capture c("232.43.211.235", 4321);
    auto const e = std::make_unique<SendTransportEngine>(txConfig(R"("udpcastDests": "232.43.211.235:4321")"), 100);
    advertiseAt(*e, c, SysTime::now() + Duration::fromSeconds(10), 1);
    ASSERT_EQ(c.datagrams().size(), 1u);
    EXPECT_EQ(advertOf(c.datagrams()[0]).port, e->server().listenFd().port());
}

TEST_F(AdvertTest, anAdvertSenderThatCannotSendNeverStopsTheEngine) {
    std::ostringstream log;
    LoggerGuardian const logger(log);
    Capture c;
    auto const e = std::make_unique<SendTransportEngine>(txConfig(R"("udpcastDests": ")" + c.dest() + "\""), 100);
    // Every sendmmsg on the advert sender's socket now fails with EBADF.
    korvu::test::inet::SocketFaults faults(e->advertSender().fd);
    faults.add(korvu::test::inet::IoCall::kSendmmsg, korvu::test::inet::Fault::error(EBADF)); // the socket dies
    SysTime t = SysTime::now() + Duration::fromSeconds(10);
    std::uint64_t lastQueuedKey = 0;
    // Twenty firings one second apart: eight fill the advert sender's queue and the other twelve
    // are skipped.
    for (int i = 0; i < 20; ++i, t += Duration::fromSeconds(1)) {
        e->checkTimers(t);
        if (i == 7) {
            // Taken at the eighth firing, the last advert that still found room in the queue.
            lastQueuedKey = e->server().advert().key;
        }
        for (int p = 0; p < 5; ++p) {
            e->invokedCb(0);
        }
    }
    EXPECT_TRUE(e->advertSender().sendsNoMore());
    EXPECT_EQ(e->advertsSkipped(), 12u) << "eight adverts fill the advert sender's queue";
    // Twelve skips give a single CRITICAL line, not one per advert.
    EXPECT_EQ(linesWith(log, " CRITICAL:  advert skipped").size(), 1u) << log.str();
    // Skipped adverts leave the key as it was, so sessions are still checked against the last
    // queued one.
    EXPECT_EQ(e->server().advert().key, lastQueuedKey) << "the key changes only with an advert that goes out";
    // TCP is served as ever.
    korvu::test::tcpcast::RawClient client(e->server().listenFd().port());
    // Subscribes with the key the server holds now, which is the one from the eighth firing.
    client.subscribe(e->server().advert().key, {"*"});
    korvu::test::tcpcast::Bytes const p = korvu::test::tcpcast::payload(10, 0, 9);
    ASSERT_TRUE(pump(*e, [&] { return e->started(); }));
    e->queueBytes(korvu::comm::Topic("t"), 1001, p.data(), p.size());
    // The TCP path delivers the record even though the advert socket is dead.
    ASSERT_TRUE(pump(*e, [&] {
        client.drain();
        return client.records().size() == 1;
    }));
    // Nothing reached the capture, since every send failed.
    EXPECT_EQ(c.poll(), 0u);
}
