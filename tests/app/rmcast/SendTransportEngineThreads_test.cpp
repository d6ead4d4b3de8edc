#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/rmcast/SendTransportEngine.hpp"
#include "korvu/app/utils/EpollTask.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/rmcast/SendEngineTestSupport.hpp"

using korvu::test::rmcast::acknowledge;
using korvu::test::rmcast::Bytes;
using korvu::test::rmcast::EngineRig;
using korvu::test::rmcast::Record;
using korvu::test::rmcast::viewOf;

namespace {

class SendEngineThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }
    void SetUp() override {
        if (!korvu::test::udpcast::enableLoopbackMulticast()) {
            GTEST_SKIP() << "needs a private network namespace (run through ctest)";
        }
    }
};

/// The topic of producer p (built without string concatenation, which g++ 12 warns of wrongly at -O3).
std::string topicOf(std::uint32_t p) {
    char text[16];
    std::snprintf(text, sizeof(text), "p%u", static_cast<unsigned>(p));
    return text;
}

struct Stamp {
    std::uint32_t producer;
    std::uint32_t index;
};

} // namespace

// Producers on threads of their own fill one engine whose out buffer wraps many times; the engine's thread
// multicasts, and a receiver's acknowledgements let writers go on. Every message arrives once, each producer's in
// its order, under consecutive sequence numbers.
TEST_F(SendEngineThreads, manyProducersEachMessageMulticastOnceInOrder) {
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kEach = 10000;
    EngineRig rig(24601, "\"outBufferSizePower2\": 7, \"udpSendBufferBytes\": 1048576", 64);
    auto const peer = rig.receiver();
    ASSERT_TRUE(rig.passUntil([&] { return rig.engine.core().started(); }));

    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p != kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) { // pairs with the release store below
            }
            std::string const topic = topicOf(p);
            for (std::uint32_t i = 0; i != kEach; ++i) {
                Stamp const s{p, i};
                rig.engine.queueBytes(topic.c_str(), 1001, &s, sizeof(s));
            }
        });
    }
    go.store(true, std::memory_order_release); // pairs with the producers' acquire loads

    std::vector<std::uint32_t> next(kProducers, 0);
    std::uint64_t seen = 0;
    std::uint64_t acknowledged = 0;
    std::size_t walked = 0; // datagrams checked
    bool ordered = true;
    korvu::test::Deadline const deadline(240);
    while (seen != kProducers * kEach && ordered && !deadline.passed()) {
        rig.pass();
        for (; walked != rig.member.datagrams.size(); ++walked) {
            for (Record::View const& v : korvu::test::rmcast::cutAll(rig.member.datagrams[walked])) {
                if (v.seq() == Record::kUnsequenced) {
                    continue;
                }
                Stamp s{};
                if (v.bodyLength() != sizeof(s)) {
                    ADD_FAILURE() << "a body of " << v.bodyLength() << " bytes at seq " << v.seq();
                    ordered = false;
                    break;
                }
                std::memcpy(&s, v.body(), sizeof(s));
                if (s.producer >= kProducers) {
                    ADD_FAILURE() << "producer " << s.producer << " at seq " << v.seq();
                    ordered = false;
                    break;
                }
                ordered = v.seq() == seen && s.index == next[s.producer] &&
                          std::string(v.topic, v.topicLength) == topicOf(s.producer);
                if (!ordered) {
                    ADD_FAILURE() << "seq " << v.seq() << " after " << seen << ", producer " << s.producer << " index "
                                  << s.index << " expected " << next[s.producer];
                    break;
                }
                ++next[s.producer];
                ++seen;
            }
        }
        rig.member.datagrams.clear();
        walked = 0;
        if (seen != acknowledged) {
            acknowledge(*peer, seen);
            acknowledged = seen;
        }
    }
    EXPECT_EQ(seen, kProducers * kEach);
    if (seen != kProducers * kEach) {
        rig.engine.stop(); // lets waiting producers go
    }
    for (std::thread& t : producers) {
        t.join();
    }
    for (std::uint32_t p = 0; p != kProducers; ++p) {
        EXPECT_EQ(next[p], kEach) << "producer " << p;
    }
}

// A writer waiting for room in a full out buffer goes on when the engine is dropped.
TEST_F(SendEngineThreads, droppingTheEngineReleasesAWaitingWriter) {
    EngineRig rig(24602, "\"outBufferSizePower2\": 4");
    std::uint64_t const capacity = rig.engine.outBufferCapacity();
    for (std::uint64_t i = 0; i != capacity; ++i) {
        rig.engine.queueBytes("t", 1001, &i, sizeof(i));
    }
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        std::uint64_t const last = capacity;
        rig.engine.queueBytes("t", 1001, &last, sizeof(last));
        returned.store(true, std::memory_order_release); // pairs with the acquire loads below
    });
    for (int i = 0; i != 200; ++i) {
        rig.pass(); // no receiver: nothing leaves, the writer keeps waiting
    }
    EXPECT_FALSE(returned.load(std::memory_order_acquire)); // pairs with the writer's release store
    EXPECT_TRUE(rig.engine.droppedCb());
    bool const released = korvu::test::waitFor([&] { return returned.load(std::memory_order_acquire); }, 20);
    EXPECT_TRUE(released) << "the writer still waits";
    if (!released) {
        rig.engine.stop();
    }
    writer.join();
}
