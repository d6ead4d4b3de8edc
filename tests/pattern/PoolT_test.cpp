#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include "korvu/app/ContextDetail.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/pattern/PoolT.hpp"

#include "tests/TestSupport.hpp"

using korvu::pattern::LockFreeBufferT;
using korvu::pattern::PoolConsumer;
using korvu::pattern::PoolT;

using korvu::test::affinityOf;
using korvu::test::CpusForScope;
using korvu::test::cpusOfThreadNamed;
using korvu::test::kthCpu;
using korvu::test::kUnderTsan;
using korvu::test::narrowedCpus;
using korvu::test::spreadCpus;
using korvu::test::waitFor;
using korvu::test::waitWhileMoving;

namespace {

using Ring = LockFreeBufferT<4>;
using Pool = PoolT<Ring>;
using It = PoolConsumer::iterator;

std::uint64_t valueAt(It it) {
    std::uint64_t v;
    std::memcpy(&v, *it, sizeof v);
    return v;
}

// Counts what it receives and checks that it comes in order, without gaps unless it was put back.
struct Counting : PoolConsumer {
    explicit Counting(bool hasBuffer = true, korvu::time::TimerManager* tm = nullptr) : PoolConsumer(hasBuffer, tm) {}

    void dispatchStarted(std::uint16_t) override { started.fetch_add(1); }
    void consumeRange(It b, It e, std::uint16_t) override {
        if (running.exchange(true)) {
            overlap = true; // two threads at once
        }
        for (It it = b; it != e; ++it) {
            std::uint64_t const v = valueAt(it);
            if (next != ~std::uint64_t(0) && v != next && !(resumed && v > next)) {
                outOfOrder = true;
            }
            resumed = false;
            next = v + 1;
            received.fetch_add(1);
            if (throwAt != ~std::uint64_t(0) && v == throwAt) {
                running = false;
                throw 7;
            }
        }
        running = false;
    }
    void invoked(std::uint16_t) override { invokedCount.fetch_add(1); }
    void stopped(std::exception const& e) override { stopText = e.what(); }
    bool dropped() override {
        droppedCount.fetch_add(1);
        resumed = true;
        throwAt = ~std::uint64_t(0);
        return !comeBack;
    }
    void abandoned() override { abandonedCount.fetch_add(1); }

    std::atomic<std::uint64_t> next{~std::uint64_t(0)}; // watched by the test's thread
    std::uint64_t throwAt = ~std::uint64_t(0);
    bool comeBack = false, resumed = false;
    std::atomic<bool> running{false}, overlap{false}, outOfOrder{false};
    std::atomic<int> started{0}, droppedCount{0}, abandonedCount{0};
    std::atomic<std::uint64_t> received{0}, invokedCount{0};
    std::string stopText;
};

struct PoolFixture : ::testing::Test {
    PoolFixture() {
        for (std::uint16_t i = 0; i < 4; ++i) {
            ring.retireReader(i); // as a Context does: only the pool threads' slots are live
        }
    }
    // Room enough that the writer seldom waits for the slowest pool thread: on a busy machine each such wait
    // can cost a time slice, and what the cases look at is how consumers pass between threads. Its 64 wraps
    // are 512 passes' worth at a pass's most, an eighth of the ring.
    Ring ring{8, 10};
    void write(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t v = from; v < to; ++v) {
            ring.put(&v, sizeof v);
        }
    }
};

} // namespace

TEST_F(PoolFixture, consumerOnThreeThreadsSeesEveryMessageOnceInOrder) {
    Pool pool(ring, 4);
    Counting c;
    pool.add(&c, 7);
    pool.startAt(3, spreadCpus(3), {0, 1, 2});
    std::uint64_t const kCount = korvu::test::laps(64) * ring.capacity();
    write(0, kCount);
    EXPECT_TRUE(waitWhileMoving([&] { return c.received.load() == kCount; }, [&] { return c.received.load(); }))
        << c.received.load() << " of " << kCount;
    pool.stop();
    pool.join();
    EXPECT_EQ(c.received.load(), kCount);
    EXPECT_EQ(c.next, kCount);
    EXPECT_FALSE(c.outOfOrder.load());
    EXPECT_FALSE(c.overlap.load());
    EXPECT_EQ(c.started.load(), 1);
    EXPECT_EQ(c.droppedCount.load(), 1); // let go once at shutdown
    EXPECT_EQ(ring.freeReaderSlots(), (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST_F(PoolFixture, manyConsumersAddedAndDroppedWhileRunningEachSeeOrderedMessages) {
    constexpr int kConsumers = 12;
    std::uint64_t const kCount = korvu::test::laps(64) * ring.capacity();
    Pool pool(ring, kConsumers);
    std::vector<std::unique_ptr<Counting>> cs;
    // Only consumers in from the start throw: one added late may first see a message past its mark.
    auto throws = [](int k) { return k % 3 == 0 && k < kConsumers / 2; };
    for (int k = 0; k < kConsumers; ++k) {
        cs.push_back(std::make_unique<Counting>());
        if (throws(k)) {
            cs.back()->throwAt = kCount / 8 * (k + 1); // these throw once, well before the end, and come back
            cs.back()->comeBack = true;
        }
        if (k < kConsumers / 2) {
            pool.add(cs.back().get());
        }
    }
    pool.startAt(3, spreadCpus(3), {1, 2, 3});
    std::thread writer([&] { write(0, kCount); });
    for (int k = kConsumers / 2; k < kConsumers; ++k) {
        pool.add(cs[k].get()); // added while messages flow
    }
    writer.join();
    // Every consumer must see the last message, so it goes in once each has a place in the ring: those that
    // threw are back, the late ones have been offered a range. The writer may have finished long before.
    EXPECT_TRUE(waitFor([&] {
        for (int k = 0; k < kConsumers; ++k) {
            std::uint64_t const state = cs[k]->state();
            if (state == PoolConsumer::kNotStarted || state == PoolConsumer::kDropped ||
                (throws(k) && cs[k]->droppedCount.load() == 0)) {
                return false;
            }
        }
        return true;
    })) << "a consumer never came into the pool";
    std::uint64_t last = kCount;
    ring.put(&last, sizeof last);
    auto caughtUp = [&] {
        std::uint64_t n = 0;
        for (auto& c : cs) {
            n += c->next == kCount + 1;
        }
        return n;
    };
    EXPECT_TRUE(waitWhileMoving([&] { return caughtUp() == kConsumers; },
                                [&] {
                                    std::uint64_t received = 0;
                                    for (auto& c : cs) {
                                        received += c->received.load();
                                    }
                                    return received;
                                }))
        << kConsumers - caughtUp() << " consumers never caught up";
    pool.stop();
    pool.join();
    for (int k = 0; k < kConsumers; ++k) {
        auto& c = *cs[k];
        EXPECT_FALSE(c.outOfOrder.load()) << k;
        EXPECT_FALSE(c.overlap.load()) << k;
        EXPECT_EQ(c.started.load(), 1) << k;
        if (throws(k)) {
            EXPECT_EQ(c.stopText, "7") << k;
            EXPECT_EQ(c.droppedCount.load(), 2) << k; // once after the throw, once at shutdown
        } else {
            EXPECT_EQ(c.droppedCount.load(), 1) << k; // at shutdown only
            if (k < kConsumers / 2) {
                EXPECT_EQ(c.received.load(), kCount + 1) << k; // in from the start: everything
            }
        }
    }
}

TEST_F(PoolFixture, consumerMaskedForAThreadThatNeverRunsIsNeverRun) {
    auto pool = std::make_unique<Pool>(ring, 4);
    Counting c;
    pool->add(&c, 2);
    pool->startAt(1, 0, {0});
    write(0, 100);
    pool->stop();
    pool->join();
    EXPECT_EQ(c.received.load(), 0u);
    EXPECT_EQ(c.started.load(), 0);
    pool.reset();
    EXPECT_EQ(c.abandonedCount.load(), 1);
}

TEST_F(PoolFixture, capacityLimitsConsumersWithBuffer) {
    struct Case {
        std::uint16_t capacity;
        int allowed;
    } const cases[] = {{4, 4}, {5, 8}, {1, 1}, {0, 1}};
    for (auto const& cs : cases) {
        std::vector<std::unique_ptr<Counting>> consumers; // outlive the pool, which lets go of them
        Counting extra;
        Pool pool(ring, cs.capacity);
        for (int k = 0; k < cs.allowed; ++k) {
            consumers.push_back(std::make_unique<Counting>());
            pool.add(consumers.back().get());
        }
        try {
            pool.add(&extra);
            ADD_FAILURE() << "no refusal at capacity " << cs.capacity;
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex("too many consumers, poolsize = " +
                                                              std::to_string(cs.allowed) + " at .*PoolT\\.hpp:[0-9]+")))
                << e.what();
        }
    }
}

TEST_F(PoolFixture, startErrors) {
    Pool pool(ring, 4);
    try {
        pool.startAt(3, 0, {0, 1});
        FAIL() << "no throw";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("Buffer instance support Client count = 2 at ./korvu/pattern/PoolT.hpp:", 0),
            0u)
            << e.what();
    }
    pool.startAt(1, 0, {0});
    try {
        pool.startAt(1, 0, {1});
        FAIL() << "no throw";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot restart a pool. at ./korvu/pattern/PoolT.hpp:", 0), 0u)
            << e.what();
    }
    pool.stop();
    pool.join();
}

TEST(PoolT, threadsArePinnedRoundTheMaskBits) {
    using korvu::pattern::pool_detail::coreOfThread;
    struct Case {
        std::uint16_t thread;
        std::uint64_t mask, core;
    } const cases[] = {{0, 0b1010, 0b10}, {1, 0b1010, 0b1000}, {2, 0b1010, 0b10}, {5, 1ull << 63, 1ull << 63}};
    for (auto const& c : cases) {
        EXPECT_EQ(coreOfThread(c.thread, c.mask), c.core) << c.thread << "/" << c.mask;
    }
    // 0 means every core this thread may use: wraps round them
    std::uint64_t const allowed = affinityOf();
    EXPECT_EQ(coreOfThread(std::uint16_t(std::popcount(allowed)), 0), allowed & (0 - allowed));
}

TEST_F(PoolFixture, threadsOfMaskZeroTakeTheCoresThisProcessMayUse) {
    std::uint64_t const allowed = narrowedCpus();
    Pool pool(ring, 4);
    {
        // the pool threads inherit the narrowed mask from this one, as from a process started by taskset
        CpusForScope narrowed(allowed);
        ASSERT_TRUE(narrowed.ok());
        pool.startAt(3, 0, {0, 1, 2});
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cpusOfThreadNamed("korvup" + std::to_string(i)), kthCpu(allowed, i))
            << "pool thread " << i << " of cpus 0x" << std::hex << allowed;
    }
    pool.stop();
    pool.join();
}

TEST_F(PoolFixture, throwingConsumerIsStoppedDroppedOnceAndResumesWithoutRestarting) {
    Pool pool(ring, 4);
    Counting c;
    c.throwAt = 10;
    c.comeBack = true;
    pool.add(&c, 3);
    pool.startAt(2, 0, {0, 1});
    write(0, 20);
    EXPECT_TRUE(waitFor([&] { return c.droppedCount.load() == 1; }));
    // Back in the pool (its state fresh) before more comes: one put back later starts where the threads are.
    EXPECT_TRUE(waitFor([&] { return c.state() != PoolConsumer::kDropped; }));
    EXPECT_EQ(c.stopText, "7");
    write(20, 40);
    EXPECT_TRUE(waitFor([&] { return c.next == 40; }));
    pool.stop();
    pool.join();
    EXPECT_EQ(c.started.load(), 1);
    EXPECT_FALSE(c.outOfOrder.load());
    EXPECT_EQ(c.droppedCount.load(), 2);
}

TEST_F(PoolFixture, consumerWithNoMessagesStillGetsItsTimersAndCallback) {
    Pool pool(ring, 4);
    korvu::time::TimerManager tm;
    std::atomic<int> fired{0};
    korvu::time::ReoccuringTimer t(korvu::time::Duration(), [&](auto&, auto const&) { fired.fetch_add(1); });
    tm.schedule(korvu::time::SysTime(), t);
    Counting c(true, &tm);
    pool.add(&c);
    pool.startAt(1, 0, {0});
    EXPECT_TRUE(waitFor([&] { return fired.load() > 10 && c.invokedCount.load() > 10; }));
    pool.stop();
    pool.join();
}

TEST_F(PoolFixture, bufferLessConsumerThrowsReachStoppedInTheirStandardForm) {
    struct Thrower : Counting {
        explicit Thrower(int k) : Counting(false), kind(k) {}
        void invoked(std::uint16_t) override {
            if (kind == 0) {
                throw 42;
            }
            struct UserType {};
            throw UserType{};
        }
        int kind;
    };
    Pool pool(ring, 4);
    Thrower a(0), b(1);
    pool.add(&a);
    pool.add(&b);
    pool.startAt(2, 0, {0, 1});
    EXPECT_TRUE(waitFor([&] { return a.droppedCount.load() == 1 && b.droppedCount.load() == 1; }));
    pool.stop();
    pool.join();
    EXPECT_EQ(a.stopText, "42");
    EXPECT_EQ(b.stopText, "Unknown excpetion");
}

TEST_F(PoolFixture, threadOnAMissingCoreLogsAndRunsUnpinned) {
    int const n = get_nprocs();
    if (n >= 63) {
        GTEST_SKIP() << "no missing core to name";
    }
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
    korvu::app::context_detail::routeReportsToLog(); // as every Context does
    Pool pool(ring, 4);
    Counting c;
    pool.add(&c);
    pool.startAt(1, std::uint64_t(1) << n, {0});
    write(0, 10);
    EXPECT_TRUE(waitFor([&] { return c.received.load() == 10; }));
    pool.stop();
    pool.join();
    EXPECT_NE(log.str().find("CRITICAL:  pool thread 0 runs unpinned: cpumask=0"), std::string::npos) << log.str();
}

TEST_F(PoolFixture, shutdownLetsGoOfBufferLessConsumersNoRunningThreadMayRun) {
    Pool pool(ring, 4);
    Counting served(false), orphan(false);
    pool.add(&served, 1);
    pool.add(&orphan, 0b1000);
    pool.startAt(2, 0, {0, 1});
    EXPECT_TRUE(waitFor([&] { return served.invokedCount.load() > 0; }));
    pool.stop();
    pool.join(); // would never end if the orphan were waited for
    EXPECT_EQ(served.droppedCount.load(), 1);
    EXPECT_EQ(orphan.droppedCount.load(), 1);
    EXPECT_EQ(orphan.invokedCount.load(), 0u);
}

TEST_F(PoolFixture, poolThatNeverStartsLetsGoOfEveryConsumerOnce) {
    Counting a, b(false);
    {
        Pool pool(ring, 4);
        pool.add(&a);
        pool.add(&b);
    }
    EXPECT_EQ(a.abandonedCount.load(), 1);
    EXPECT_EQ(b.abandonedCount.load(), 1);
}

namespace {

// Throws every fifth message it is given and always asks to come back; counts how it is let go.
struct ComesBackAfterEveryFifth : PoolConsumer {
    ComesBackAfterEveryFifth() : PoolConsumer(true, nullptr) {}
    void consumeRange(It b, It e, std::uint16_t) override {
        for (It it = b; it != e; ++it) {
            if (++seen % 5 == 0) {
                throw 7;
            }
        }
    }
    bool dropped() override {
        droppedCount.fetch_add(1);
        return false;
    }
    void abandoned() override { abandonedCount.fetch_add(1); }
    std::uint64_t seen = 0; // one thread at a time, handed over by the consumer's state
    std::atomic<int> droppedCount{0}, abandonedCount{0};
};

} // namespace

// A consumer that failed in the last passes and was put back while the threads stopped could land in a queue
// its thread had already emptied, and was then never let go. Every run must let it go exactly once.
TEST_F(PoolFixture, consumerPutBackWhileThePoolStopsIsLetGoExactlyOnce) {
    int const runs = kUnderTsan ? 60 : 150; // every one of them, however long a busy machine makes them
    int lost = 0, twice = 0, done = 0;
    for (; done < runs; ++done) {
        ring.retireReader(0);
        ring.retireReader(1);
        ComesBackAfterEveryFifth c;
        {
            Pool pool(ring, 4);
            pool.add(&c, 3);
            pool.startAt(2, spreadCpus(2), {0, 1});
            std::atomic<bool> writing{true};
            std::thread writer([&] {
                for (std::uint64_t v = 0; writing.load(); ++v) {
                    ring.put(&v, sizeof v); // never waits once the pool's threads have retired their slots
                }
            });
            int const drops = 1 + done % 7; // stop at a different point each run
            bool const reached = waitFor([&] { return c.droppedCount.load() >= drops; });
            pool.stop();
            pool.join();
            writing = false;
            writer.join();
            ASSERT_TRUE(reached) << "run " << done << ": the consumer was never run";
            int const afterJoin = c.abandonedCount.load();
            lost += afterJoin == 0;
            twice += afterJoin > 1;
        }
        ASSERT_LE(c.abandonedCount.load(), 1) << "run " << done << ": let go again when the pool went";
    }
    EXPECT_EQ(lost, 0) << "of " << done << " runs";
    EXPECT_EQ(twice, 0) << "of " << done << " runs";
}

// A consumer that asks to come back into a pool that has filled up meanwhile is let go for good, once.
TEST_F(PoolFixture, consumerPutBackIntoAFullPoolIsLetGoForGood) {
    struct Filler : PoolConsumer {
        explicit Filler(bool hasBuffer) : PoolConsumer(hasBuffer, nullptr) {}
        void invoked(std::uint16_t) override { invokedCount.fetch_add(1); }
        std::atomic<std::uint64_t> invokedCount{0};
    };
    // Fills the pool from inside its own dropped(), then asks to come back.
    struct Failing : PoolConsumer {
        Failing(bool hasBuffer, Pool& p, std::vector<std::unique_ptr<Filler>>& f)
            : PoolConsumer(hasBuffer, nullptr), pool(p), fillers(f) {}
        void invoked(std::uint16_t) override { throw 7; }
        bool dropped() override {
            droppedCount.fetch_add(1);
            for (auto& f : fillers) {
                pool.add(f.get());
            }
            return false;
        }
        void abandoned() override { abandonedCount.fetch_add(1); }
        Pool& pool;
        std::vector<std::unique_ptr<Filler>>& fillers;
        std::atomic<int> droppedCount{0}, abandonedCount{0};
    };
    struct Case {
        char const* name;
        bool hasBuffer;
        int room; // consumers of that kind a pool of capacity 1 takes
    } const cases[] = {{"with messages", true, 1}, {"buffer-less", false, 2}};
    for (auto const& k : cases) {
        std::vector<std::unique_ptr<Filler>> fillers;
        for (int n = 0; n < k.room; ++n) {
            fillers.push_back(std::make_unique<Filler>(k.hasBuffer));
        }
        Pool pool(ring, 1);
        Failing c(k.hasBuffer, pool, fillers);
        pool.add(&c);
        pool.startAt(1, 0, {0});
        EXPECT_TRUE(waitFor([&] { return c.abandonedCount.load() == 1; })) << k.name;
        EXPECT_TRUE(waitFor([&] {
            for (auto& f : fillers) {
                if (f->invokedCount.load() == 0) {
                    return false;
                }
            }
            return true;
        })) << k.name
            << ": the consumers that took its place run";
        pool.stop();
        pool.join();
        EXPECT_EQ(c.droppedCount.load(), 1) << k.name;
        EXPECT_EQ(c.abandonedCount.load(), 1) << k.name;
    }
}
