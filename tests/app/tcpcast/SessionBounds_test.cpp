// A real tcpcast send engine and a real receive engine in this process, driven pass by pass on the test's thread
// inside its private network namespace, whose loopback gets the MTU 1500 of a real link (so that a socket's first
// send buffer is as small as it is there): a receiver of 1,300 or 10,000 subscriptions connects and is served,
// and a flood of forged adverts naming silent addresses costs only itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/engine/SessionAdmission.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/tcpcast/RecvTransportEngine.hpp"
#include "korvu/app/tcpcast/SendTransportEngine.hpp"
#include "korvu/app/tcpcast/SessionNotices.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/time/Time.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/tcpcast/RecvTestSupport.hpp"
#include "tests/app/tcpcast/TcpcastTestSupport.hpp"

using korvu::app::engine::SessionAdmission;
using korvu::app::tcpcast::SessionDropped;
using korvu::app::tcpcast::SessionStarted;
using korvu::app::tcpcast::TopicSource;
using korvu::comm::Topic;
using korvu::test::tcpcast::linesWith;
using korvu::test::tcpcast::LoggerGuardian;
using korvu::test::tcpcast::RecvEngine;
using korvu::test::tcpcast::Ring;
using korvu::test::tcpcast::rxConfig;
using korvu::test::tcpcast::Taken;
using korvu::test::tcpcast::txConfig;
using korvu::time::SysTime;

namespace {

bool shell(std::string const& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// Inside a namespace of the test's own: lo is the only interface.
bool inPrivateNetns() {
    struct if_nameindex* const list = ::if_nameindex();
    bool onlyLo = list != nullptr;
    for (struct if_nameindex const* i = list; onlyLo && i->if_index != 0; ++i) {
        onlyLo = std::string(i->if_name) == "lo";
    }
    if (list != nullptr) {
        ::if_freenameindex(list);
    }
    return onlyLo;
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

class SessionBoundsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    void SetUp() override {
        if (!inPrivateNetns()) {
            GTEST_SKIP() << "needs a private network namespace (run through ctest)";
        }
        ASSERT_TRUE(shell("ip link set lo mtu 1500"));
    }
    void TearDown() override {
        rx_.reset();
        tx_.reset();
        if (inPrivateNetns()) {
            shell("ip link set lo mtu 65536");
        }
    }

    /// A sender of every topic that advertises to the receiver every second, and the receiver.
    void build(std::string const& rxKeys = "") {
        tx_ = std::make_unique<korvu::app::tcpcast::SendTransportEngine>(
            txConfig(R"("udpcastDests": "127.0.0.1:)" + std::to_string(korvu::test::tcpcast::kAdvertPort) + "\""), 100);
        rx_ = std::make_unique<RecvEngine>(rxConfig(rxKeys), ring_, korvu::app::tcpcast::RecvTransport::NoOpArb{});
    }

    /// One pass of each engine with their due timers first, and the ring's new messages taken.
    void pass() {
        SysTime const now = SysTime::now();
        tx_->checkTimers(now);
        tx_->invokedCb(0);
        rx_->checkTimers(now);
        rx_->runOnce();
        korvu::test::tcpcast::takeAll(ring_, taken_);
    }
    template <typename Done>
    bool until(Done&& done, int seconds = 30) {
        return korvu::test::tcpcast::passUntil([this] { pass(); }, done, seconds);
    }
    std::size_t count(std::uint16_t tag) const { return korvu::test::tcpcast::countTag(taken_, tag); }

    /// The sender's one session, ready and holding `subscriptions` subscriptions.
    bool senderServes(std::size_t subscriptions) const {
        auto const& sessions = tx_->server().sessions();
        return sessions.size() == 1 && (*sessions.begin())->ready() &&
               (*sessions.begin())->subscriptions().size() == subscriptions;
    }

    std::ostringstream log_;
    LoggerGuardian logger_{log_};
    Ring ring_{256, 14};
    std::unique_ptr<korvu::app::tcpcast::SendTransportEngine> tx_;
    std::unique_ptr<RecvEngine> rx_;
    std::vector<Taken> taken_;
};

// Beside a real sender, 1,300 subscriptions of 60 characters did not fit one send of the opening text, and
// the receiver was dropped at every advert; 10,000 must connect and deliver as well.
TEST_F(SessionBoundsTest, aReceiverOfThousandsOfSubscriptionsConnectsAndIsServed) {
    for (std::size_t const n : {std::size_t(1300), std::size_t(10000)}) {
        SCOPED_TRACE(n);
        log_.str("");
        taken_.clear();
        build();
        std::vector<std::string> topics;
        for (std::size_t i = 0; i < n; ++i) {
            std::string t = "listen-" + std::to_string(i) + "-";
            t.resize(60, 'x');
            topics.push_back(t);
            rx_->listenTo(Topic(t.c_str()));
            if (i % 256 == 255) {
                pass(); // the command queue never fills
            }
        }
        ASSERT_TRUE(until([&] { return senderServes(n); })) << log_.str().substr(0, 4000);
        Topic const last(topics.back().c_str());
        tx_->queueBytes(last, 1001, "served", 6);
        ASSERT_TRUE(until([&] { return count(1001) == 1; }));
        EXPECT_EQ(count(SessionStarted::typeTag), 1u);
        EXPECT_EQ(count(SessionDropped::typeTag), 0u);
        EXPECT_TRUE(linesWith(log_, "error when sending").empty()) << log_.str().substr(0, 4000);
        rx_.reset();
        tx_.reset();
    }
}

/// A forged advert for 198.18.x.y:4000, where nothing answers (the route sends the SYN nowhere).
std::string silentAdvert(std::uint32_t n) {
    TopicSource a{};
    a.setIp("198.18." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
    a.setTopicRegex(".*");
    a.port = 4000;
    a.pid = 1;
    a.loopback = 1;
    a.key = n + 1;
    std::string record(korvu::app::tcpcast::kAdvertRecordBytes, '\0');
    korvu::app::engine::TopicRecord::write(record.data(), korvu::app::tcpcast::kAdvertTopic,
                                           sizeof(korvu::app::tcpcast::kAdvertTopic) - 1, TopicSource::typeTag, &a,
                                           sizeof(a));
    return record;
}

// 1,500 forged adverts naming silent addresses open at most SessionAdmission::kMostUnstarted sessions; the
// rest are passed over with a line at most once a second, each such session is given up within two heartbeat
// periods, the descriptors stay bounded, and the real sender is connected and serves.
TEST_F(SessionBoundsTest, aFloodOfAdvertsForSilentAddressesCostsOnlyItself) {
    ASSERT_TRUE(shell("ip route replace 198.18.0.0/15 dev lo")); // SYNs to 198.18/15 reach nobody
    std::size_t const before = openDescriptors();
    build(R"("heartbeatPeriodSeconds": 1, "udpRecvBufferBytes": 1048576)");
    rx_->listenTo(Topic("t"));
    std::size_t const baseline = openDescriptors();
    // What each side of the real session and a few sockets of the moment may add.
    std::size_t const bound = baseline + 2 * SessionAdmission::kMostUnstarted + 8;

    int const udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(korvu::test::tcpcast::kAdvertPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SysTime const start = SysTime::now();
    std::size_t most = 0;
    std::size_t mostSessions = 0;
    auto const watch = [&] {
        most = std::max(most, openDescriptors());
        mostSessions = std::max(mostSessions, rx_->sessionCount());
    };
    constexpr std::uint32_t kForged = 1500;
    for (std::uint32_t i = 0; i < kForged; ++i) {
        std::string const d = silentAdvert(i);
        ASSERT_EQ(::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to)),
                  static_cast<ssize_t>(d.size()));
        if (i % 100 == 99) {
            pass(); // the listener takes them as they come
            watch();
        }
    }
    ::close(udp);
    ASSERT_TRUE(until([&] {
        watch();
        return senderServes(1);
    })) << log_.str().substr(0, 4000);
    tx_->queueBytes(Topic("t"), 1001, "served", 6);
    ASSERT_TRUE(until([&] {
        watch();
        return count(1001) == 1;
    }));
    // Every forged session is given up; the real one stays.
    ASSERT_TRUE(until([&] {
        watch();
        return rx_->sessionCount() == 1 && rx_->admission().unstarted() == 0;
    }));
    double const seconds = (SysTime::now() - start).seconds();

    EXPECT_LE(mostSessions, SessionAdmission::kMostUnstarted + 1);
    EXPECT_LE(most, bound) << "from " << baseline;
    EXPECT_LE(openDescriptors(), baseline + 4 + 4);
    EXPECT_GT(rx_->admission().passedOver(), 0u);
    EXPECT_GE(rx_->admission().overdue(), SessionAdmission::kMostUnstarted);
    std::size_t const passLines = linesWith(log_, " passed over: ").size();
    EXPECT_GE(passLines, 1u);
    EXPECT_LE(passLines, static_cast<std::size_t>(seconds) + 1) << "at most one line a second";
    EXPECT_FALSE(linesWith(log_, "sessions that did not connect within a heartbeat period").empty());
    EXPECT_EQ(count(SessionStarted::typeTag), 1u);
    rx_.reset();
    tx_.reset();
    EXPECT_EQ(openDescriptors(), before);
    shell("ip route del 198.18.0.0/15");
}

} // namespace
