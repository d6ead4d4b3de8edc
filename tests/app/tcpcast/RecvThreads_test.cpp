// The tcpcast receive engine on a thread of its own, as a Context runs it: subscriptions queued from another
// thread while it works, and its messages read off the ring by that other thread as they are committed.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/tcpcast/SessionNotices.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/time/Time.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/tcpcast/RecvTestSupport.hpp"

using korvu::test::tcpcast::FakeSender;
using korvu::test::tcpcast::hex;
using korvu::test::tcpcast::RecvEngine;
using korvu::test::tcpcast::Ring;
using korvu::test::tcpcast::Taken;

TEST(TcpcastRecvThreads, subscriptionsFromAnotherThreadAndDeliveryToIt) {
    korvu::app::utils::ensureEpollTask();
    Ring ring(64, 10);
    RecvEngine engine(korvu::test::tcpcast::rxConfig("\"heartbeatPeriodSeconds\": 1"), ring, {});
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop.load(std::memory_order_relaxed)) { // a stop flag, nothing published through it
            engine.checkTimers(korvu::time::SysTime::now());
            engine.runOnce();
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::string topic("x");
        topic.append(std::to_string(i)); // appended: g++ 12 -O3 misreads "x" + string as an overlapping copy
        engine.listenTo(korvu::comm::Topic(topic));
        engine.stopListenTo(korvu::comm::Topic(topic));
    }
    engine.listenTo(korvu::comm::Topic("t"));
    std::vector<Taken> taken;
    auto const read = [&] { korvu::test::tcpcast::takeAll(ring, taken); };
    auto const count = [&](std::uint16_t tag) {
        std::size_t n = 0;
        for (auto const& t : taken) {
            n += t.tag == tag;
        }
        return n;
    };
    {
        FakeSender fake;
        std::uint32_t const rounds = korvu::test::kUnderTsan ? 100 : 1000;
        // The subscription may still be on its way: advertise until a session has started.
        korvu::test::Deadline const d(60);
        while (count(korvu::app::tcpcast::SessionStarted::typeTag) == 0 && !d.passed()) {
            std::string advert("advert ");
            advert.append(std::to_string(korvu::test::tcpcast::kAdvertPort)).append(" 5");
            EXPECT_EQ(fake.ask(advert, read), "ok");
        }
        EXPECT_EQ(fake.ask("accept 20", read), "accepted");
        for (std::uint32_t i = 0; i < rounds; ++i) {
            std::string record("record t 1001 ");
            record.append(hex(&i, sizeof(i)));
            EXPECT_EQ(fake.ask(record, read), "ok");
        }
        EXPECT_TRUE(korvu::test::waitFor(
            [&] {
                read();
                return count(1001) == rounds;
            },
            60));
        std::uint32_t expected = 0;
        for (auto const& t : taken) {
            if (t.tag == 1001) {
                std::uint32_t got = 0;
                std::memcpy(&got, t.body.data(), sizeof(got));
                EXPECT_EQ(got, expected++) << "in order, once each";
            }
        }
    }
    stop.store(true, std::memory_order_relaxed); // a stop flag
    runner.join();
}
