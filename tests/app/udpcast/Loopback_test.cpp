// Send and receive engines of one process on a Context's threads, over loopback inside the test's own
// network namespace: unicast to 127.0.0.1, the default multicast group, and several publishing threads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Client.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/udpcast/FlowChecker.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using korvu::app::udpcast::NetContext;
using korvu::app::udpcast::RecvTransport;
using korvu::comm::Topic;
using korvu::test::udpcast::Body;
using korvu::test::udpcast::Checker;
using korvu::test::udpcast::makeBody;
using korvu::test::udpcast::rxConfig;
using korvu::test::udpcast::txConfig;

namespace {

struct Flow {
    std::string tx;
    std::string rx;
};

enum class Run { kDirect, kPool, kAllOnPool };

/// The datagrams this network namespace dropped for want of room in a receiving socket (RcvbufErrors).
std::string udpReceiveBufferErrors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp: ", 0) == 0) {
            (names.empty() ? names : values) = line;
        }
    }
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
        if (name == "RcvbufErrors") {
            return value;
        }
    }
    return "?";
}

/// Runs one sender engine, one receiver engine and a checker on a Context of 2^ringPower slots: the engines
/// on direct threads, both on one pool thread, or everything on `poolThreads` pool threads, where the
/// receive engine's thread is also one of the ring's readers. `writers` threads publish `perWriter` messages
/// each on topic "flow".
void runFlow(Flow const& flow, std::uint32_t writers, std::uint32_t perWriter, Run run = Run::kDirect,
             std::uint32_t ringPower = 10, std::uint16_t poolThreads = 1) {
    korvu::pattern::SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::app::Context<> context(ringPower, 3, sizeof(Body));
    auto* const tx = net.createSendTransportEngine(txConfig(flow.tx), sizeof(Body));
    // Room in the socket for every datagram of the run, however few records each carries: on a busy machine
    // the receive engine's thread can be kept off its core while the senders run, and udpcast does not send
    // again what was dropped.
    std::string const rxKeys =
        std::string(R"("udpRecvBufferBytes": 1048576)") + (flow.rx.empty() ? "" : ", ") + flow.rx;
    auto* const rx = net.createRecvTransportEngine(rxConfig(rxKeys), context.buffer(), RecvTransport::NoOpArb{});
    net.listenTo(Topic("flow"));
    Checker checker(writers);
    // Threads float, or pin off the cores other suites take, instead of queueing on cores 0, 1 and 2.
    std::uint64_t const anyCpu = korvu::test::usableCpuMask();
    if (run == Run::kDirect) {
        context.start(*tx, anyCpu, *rx, anyCpu, checker, anyCpu);
    } else if (run == Run::kPool) {
        context.addToPool(*tx);
        context.addToPool(*rx);
        context.start(checker, anyCpu, std::uint16_t(1), korvu::test::spreadCpus(1));
    } else {
        context.addToPool(*tx);
        context.addToPool(*rx);
        context.addToPool(checker);
        context.start(poolThreads, korvu::test::spreadCpus(poolThreads));
    }

    std::vector<std::thread> threads;
    for (std::uint32_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            auto* const sender = net.getSender(Topic("flow"));
            for (std::uint32_t s = 0; s < perWriter; ++s) {
                Body const b = makeBody(w, s);
                sender->sendBytes(static_cast<std::uint16_t>(1001 + w % 8), &b, sizeof b);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::uint64_t const total = std::uint64_t(writers) * perWriter;
    bool const arrived =
        korvu::test::waitWhileMoving([&] { return checker.got() >= total; }, [&] { return checker.got(); });
    context.stop();
    context.join();
    EXPECT_TRUE(arrived) << checker.got() << " of " << total << " arrived; " << rx->counters().datagrams()
                         << " datagrams read, " << tx->droppedDatagrams() << " dropped by the sender, "
                         << udpReceiveBufferErrors() << " dropped for want of socket room here";
    EXPECT_EQ(checker.got(), total);
    EXPECT_EQ(checker.bad(), 0u);
    EXPECT_EQ(rx->counters().malformedDatagrams(), 0u);
}

// Few enough that every datagram fits the receiver's socket buffer, whatever the threads' pace: even one
// record a datagram, 600 take some 500 KB of it (the system's default of 208 KB held 256).
constexpr std::uint32_t kMessages = 600;

} // namespace

TEST(Loopback, unicastTo127001) {
    runFlow({R"("udpcastDests": "127.0.0.1:24321")", R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 24321)"},
            1, kMessages);
}

TEST(Loopback, multicastOnTheDefaultGroup) {
    if (!korvu::test::udpcast::enableLoopbackMulticast()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    runFlow({R"("loopback": true)", ""}, 1, kMessages);
}

TEST(Loopback, severalPublishersIntoOneEngine) {
    runFlow({R"("udpcastDests": "127.0.0.1:24322", "outBufferSizePower2": 3)",
             R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 24322)"},
            3, kMessages / 3);
}

TEST(Loopback, enginesOnThePool) {
    runFlow({R"("udpcastDests": "127.0.0.1:24323")", R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 24323)"},
            1, kMessages, Run::kPool);
}

TEST(Loopback, oneEngineToUnicastAndMulticastAtOnce) {
    if (!korvu::test::udpcast::enableLoopbackMulticast()) {
        GTEST_SKIP() << "needs a private network namespace (run through ctest)";
    }
    // Every datagram goes to both destinations; only the group has a listener here.
    runFlow({R"("udpcastDests": "127.0.0.1:24329 232.43.211.234:4321", "loopback": true)", ""}, 1, kMessages);
}

TEST(Loopback, receiveEngineSharingAPoolThreadWithTheRingsReadersNeverWaitsForItself) {
    // A 16-slot ring and datagrams of up to 60 records: a receive pass that waited for room would wait for
    // the checker, which only its own pool thread can run.
    for (std::uint16_t threads : {1, 2}) {
        runFlow(
            {R"("udpcastDests": "127.0.0.1:24324")", R"("udpcastListenAddr": "ifaceAddr", "udpcastListenPort": 24324)"},
            1, kMessages, Run::kAllOnPool, 4, threads);
    }
}
