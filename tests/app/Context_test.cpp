#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/SyncLogger.hpp"

#include "tests/TestSupport.hpp"

using korvu::app::Client;
using korvu::app::Context;
namespace cp = korvu::app::context_property;

using korvu::test::affinityOf;
using korvu::test::CpusForScope;
using korvu::test::cpusOfThreadNamed;
using korvu::test::kthCpu;
using korvu::test::narrowedCpus;
using korvu::test::spreadCpus;
using korvu::test::usableCpuMask;
using korvu::test::waitFor;
using korvu::test::waitWhileMoving;

namespace {

template <std::uint16_t Tag, std::size_t Size = 8>
struct Msg {
    static constexpr std::uint16_t typeTag = Tag;
    std::uint64_t value = 0;
    char pad[Size - 8] = {};
};
using A = Msg<1001>;
using B = Msg<1002>;
using Other = Msg<1005>;

// Records what it is given, in order.
struct Recorder : Client<Recorder, A, B> {
    void handleMessageCb(A& a) {
        seen.push_back("A" + std::to_string(a.value));
        count.fetch_add(1);
    }
    void handleMessageCb(B& b) {
        seen.push_back("B" + std::to_string(b.value));
        count.fetch_add(1);
    }
    void stoppedCb(std::exception const& e) override { stopText = e.what(); }
    bool droppedCb() override {
        droppedCount.fetch_add(1);
        return dropOnError;
    }
    std::vector<std::string> seen;
    std::atomic<int> count{0}, droppedCount{0};
    std::string stopText;
    bool dropOnError = true;
};

std::string threadNames() {
    std::string names;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(comm, n)) {
            names += n + " ";
        }
    }
    closedir(d);
    return names;
}

template <typename E>
std::string whatOf(auto&& f) {
    try {
        f();
    } catch (E const& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

struct LongName : Client<LongName, A> {
    static constexpr char const* korvuName = "a-name-longer-than-fifteen";
    void handleMessageCb(A&) {}
    void stoppedCb(std::exception const& e) override { text = e.what(); }
    std::string text;
};

} // namespace

TEST(Context, sizingErrorsAndShapes) {
    EXPECT_EQ(whatOf<std::out_of_range>([] { Context<32> c(10, 40); })
                  .rfind("can only set maxMessageSizeRuntime when template value MaxMessageSize is 0 at "
                         "./korvu/app/Context.hpp:",
                         0),
              0u);
    Context<0> runtime(10, 40);
    EXPECT_EQ(runtime.buffer().valueSize(), 56u); // 48-byte values get 64-byte slots
    EXPECT_EQ(whatOf<std::out_of_range>([] {
                  Context<0> c(1, 8);
              }).rfind("messageQueueSizePower2Num need >= 2 at ./korvu/app/Context.hpp:", 0),
              0u);
    Context<0> pooled(1, 4, 8);
    EXPECT_EQ(pooled.buffer().capacity(), 4u);
    EXPECT_THROW((Context<0>(30, 1000)), std::out_of_range); // 2^30 slots of 1 KiB: refused, nothing leaks
    EXPECT_THROW((Context<0>(40, 4, 8)), std::out_of_range);
}

TEST(Context, sentMessageIsHeadWithZerosAndTagThenBody) {
    Context<24> ctx(4);
    ctx.buffer().reset(0);
    Msg<1001, 24> m;
    m.value = 0x1122334455667788ull;
    ctx.send(m);
    Context<24>::Buffer::iterator b, e;
    ASSERT_EQ(ctx.buffer().peek(0, b, e), 1u);
    unsigned char bytes[32];
    std::memcpy(bytes, *b, sizeof bytes);
    unsigned char const head[8] = {0, 0, 0, 0, 0, 0, 0xE9, 0x03};
    EXPECT_EQ(std::memcmp(bytes, head, 8), 0);
    EXPECT_EQ(std::memcmp(bytes + 8, &m, sizeof m), 0);
}

TEST(Context, capacityErrorsOfSendAndSendBatch) {
    Context<0> ctx(3, 8);
    EXPECT_THROW(ctx.send(Msg<1001, 16>{}), std::out_of_range);
    std::vector<A> many(9);
    EXPECT_THROW(ctx.sendBatch(many.data(), many.size()), std::out_of_range);
    ctx.buffer().reset(1);
    ctx.sendBatch(many.data(), 8);
    ctx.sendBatch(many.data(), 0);
    EXPECT_EQ(ctx.buffer().pendingCount(1), 8u);
}

TEST(Context, sendNeverBlocksWithNoClientStarted) {
    Context<8> ctx(2);
    for (int i = 0; i < 10000; ++i) {
        ctx.send(A{});
    }
    EXPECT_EQ(ctx.buffer().freeReaderSlots().size(), 4u);
}

TEST(Context, dispatchFollowsTheListAndSkipsUnknownTags) {
    Context<8> ctx(6);
    Recorder r;
    ctx.start(r, 0);
    ctx.send(A{1});
    ctx.send(Other{2});
    ctx.send(B{3});
    ASSERT_TRUE(waitFor([&] { return r.count.load() == 2; }));
    ASSERT_TRUE(waitFor([&] { return ctx.buffer().pendingCount(ctx.threadReaderSlots()[0]) == 0; }));
    ctx.stop();
    ctx.join();
    EXPECT_EQ(r.seen, (std::vector<std::string>{"A1", "B3"}));
    EXPECT_EQ(r.droppedCount.load(), 1); // once more when the Context stopped
    EXPECT_EQ(ctx.buffer().freeReaderSlots().size(), 4u);
}

TEST(Context, handlerExceptionsReachStoppedCbInTheirStandardForm) {
    struct Thrower : Client<Thrower, A> {
        void handleMessageCb(A& a) {
            calls.fetch_add(1);
            if (a.value == 1) {
                throw std::runtime_error("boom");
            }
            if (a.value == 2) {
                throw 42;
            }
            struct UserType {};
            throw UserType{};
        }
        void stoppedCb(std::exception const& e) override { texts.push_back(e.what()); }
        bool droppedCb() override { return false; }
        std::atomic<int> calls{0};
        std::vector<std::string> texts;
    };
    for (std::uint64_t v : {1, 2, 3}) {
        Context<8> ctx(4);
        Thrower t;
        ctx.start(t, 0);
        ctx.send(A{v});
        ASSERT_TRUE(waitFor([&] { return t.calls.load() >= 3; })) << v; // kept, so the batch comes again
        ctx.stop();
        ctx.join();
        ASSERT_GE(t.texts.size(), 2u) << v;
        char const* const expected[] = {"", "boom", "42", "Unknown excpetion"};
        EXPECT_EQ(t.texts[0], expected[v]);
    }
}

TEST(Context, defaultCallbacksPrintTheNameAndDropTheClient) {
    struct Named : Client<Named, A> {
        void handleMessageCb(A&) { throw std::runtime_error("boom"); }
    };
    std::ostringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    Context<8> ctx(4);
    Named n;
    ctx.start(n, 0);
    std::uint16_t const slot = ctx.threadReaderSlots()[0];
    ctx.send(A{});
    bool const retired = waitFor([&] { return ctx.buffer().freeReaderSlots().size() == 4; });
    ctx.stop();
    ctx.join();
    std::cerr.rdbuf(old);
    EXPECT_TRUE(retired) << "slot " << slot;
    EXPECT_EQ(err.str(), "Client korvu-anonymous exited with reason: boom\n");
    for (int i = 0; i < 100; ++i) {
        ctx.send(A{}); // nobody to wait for
    }
}

TEST(Context, timersFireAtMostOncePerPassOnTheClientThread) {
    struct Ticking : Client<Ticking, A>, korvu::time::TimerManager {
        Ticking() : timer(korvu::time::Duration(), [this](auto&, auto const&) { onTimer(); }) {
            schedule(korvu::time::SysTime(), timer);
        }
        void handleMessageCb(A&) {}
        void onTimer() {
            if (std::this_thread::get_id() != owner.load()) {
                wrongThread = true;
            }
            fired.fetch_add(1);
        }
        void dispatchStartedCb(std::uint16_t) override { owner = std::this_thread::get_id(); }
        void invokedCb(std::uint16_t) override {
            if (fired.load() != passes.fetch_add(1) + 1) {
                notOncePerPass = true;
            }
        }
        korvu::time::ReoccuringTimer timer;
        std::atomic<std::thread::id> owner{};
        std::atomic<int> fired{0}, passes{0};
        std::atomic<bool> wrongThread{false}, notOncePerPass{false};
    };
    Context<8> ctx(4);
    Ticking t;
    ctx.start(t, 0);
    ASSERT_TRUE(waitFor([&] { return t.passes.load() > 1000; }));
    ctx.stop();
    ctx.join();
    EXPECT_FALSE(t.wrongThread.load());
    EXPECT_FALSE(t.notOncePerPass.load());
}

TEST(Context, capacityOfDirectClientsAndPoolThreads) {
    Context<8> ctx(4, 4, 8);
    Recorder r[5];
    ctx.start(r[0], 0, r[1], 0, r[2], 0, r[3], 0);
    EXPECT_TRUE(ctx.buffer().freeReaderSlots().empty());
    EXPECT_EQ(whatOf<std::out_of_range>([&] {
                  ctx.start(r[4], 0);
              }).rfind("Context reached capacity, consider increasing max_parallel_consumer at ", 0),
              0u);
    EXPECT_EQ(whatOf<std::out_of_range>([&] {
                  ctx.start(1, 0);
              }).rfind("Context remaining capacilty = 0, consider increasing max_parallel_consumer at ", 0),
              0u);
    ctx.stop();
    ctx.join();
    EXPECT_EQ(ctx.buffer().freeReaderSlots().size(), 4u);
}

TEST(Context, startValidatesEverythingBeforeAnyThreadStarts) {
    Context<8, cp::broadcast<2>> ctx(4, 4, 8);
    Recorder r;
    EXPECT_THROW(ctx.start(r, 0, std::uint16_t(2), std::uint64_t(0)), std::out_of_range);
    EXPECT_EQ(ctx.buffer().freeReaderSlots().size(), 2u);
    EXPECT_TRUE(ctx.threadReaderSlots().empty());
    Context<8> noPool(4);
    EXPECT_THROW(noPool.start(1, 0), std::runtime_error);
    EXPECT_THROW(noPool.addToPool(r), std::runtime_error);
    EXPECT_THROW(noPool.start(r, 0, std::uint16_t(1), std::uint64_t(0)), std::runtime_error);
    EXPECT_TRUE(noPool.threadReaderSlots().empty());
}

TEST(Context, poolThreadsTakeTheLowestSlotsAndAreNamed) {
    Context<8> ctx(4, 4, 8);
    ctx.start(3, 0);
    EXPECT_EQ(ctx.threadReaderSlots(), (std::vector<std::uint16_t>{0, 1, 2}));
    ASSERT_TRUE(waitFor([] {
        auto const n = threadNames();
        return n.find("korvup0 ") != std::string::npos && n.find("korvup1 ") != std::string::npos &&
               n.find("korvup2 ") != std::string::npos;
    }));
    EXPECT_EQ(whatOf<std::runtime_error>([&] { ctx.start(1, 0); }).rfind("Context pool already started at ", 0), 0u);
    ctx.stop();
    ctx.join();
}

TEST(Context, threadsOfMaskZeroTakeTheCoresThisProcessMayUseInTurn) {
    // Each records the cpus its thread runs on, once the thread has configured itself.
    struct WhereItRuns : Client<WhereItRuns, A> {
        void handleMessageCb(A&) {}
        void dispatchStartedCb(std::uint16_t) override {
            cpus.store(affinityOf(), std::memory_order_release); // pairs with the test's acquire load
        }
        std::atomic<std::uint64_t> cpus{0};
    };
    std::uint64_t const allowed = narrowedCpus();
    std::array<WhereItRuns, 3> clients;
    Context<8, cp::broadcast<8>> ctx(4, 4, 8);
    {
        // the threads inherit the narrowed mask from this one, as from a process started by taskset
        CpusForScope narrowed(allowed);
        ASSERT_TRUE(narrowed.ok());
        ctx.start(clients[0], 0, clients[1], 0, clients[2], 0, std::uint16_t(2), std::uint64_t(0));
    }
    for (std::size_t k = 0; k < clients.size(); ++k) {
        ASSERT_TRUE(waitFor([&] { return clients[k].cpus.load(std::memory_order_acquire) != 0; })) << k;
        EXPECT_EQ(clients[k].cpus.load(std::memory_order_acquire), kthCpu(allowed, k))
            << "client thread " << k << " of cpus 0x" << std::hex << allowed;
    }
    // the pool's threads take the cores after the client threads', round the allowed ones
    std::uint64_t const poolCpus = kthCpu(allowed, 3) | kthCpu(allowed, 4);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cpusOfThreadNamed("korvup" + std::to_string(i)), kthCpu(poolCpus, i))
            << "pool thread " << i << " of cpus 0x" << std::hex << allowed;
    }
    ctx.stop();
    ctx.join();
}

TEST(Context, engineWithoutMessagesTakesNoReaderSlot) {
    struct Engine : Client<Engine> {
        void invokedCb(std::uint16_t n) override {
            if (n != 0) {
                wrongNumber = true;
            }
            passes.fetch_add(1);
        }
        void dispatchStartedCb(std::uint16_t s) override { startedWith = s; }
        std::atomic<int> passes{0};
        std::atomic<bool> wrongNumber{false};
        std::atomic<int> startedWith{-1};
    };
    Context<8, cp::broadcast<1>> ctx(4);
    Engine e;
    Recorder r;
    ctx.start(e, 0, r, 0);
    EXPECT_EQ(ctx.threadReaderSlots(), (std::vector<std::uint16_t>{0xFFFF, 0}));
    ctx.send(A{7});
    EXPECT_TRUE(waitFor([&] { return e.passes.load() > 10 && r.count.load() == 1; }));
    ctx.stop();
    ctx.join();
    EXPECT_EQ(e.startedWith.load(), 0xFFFF);
    EXPECT_FALSE(e.wrongNumber.load());
}

TEST(Context, threadThatCannotBeConfiguredEndsAndFreesItsSlot) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
    Context<8, cp::broadcast<1>> ctx(2);
    LongName c;
    ctx.start(c, 0);
    EXPECT_TRUE(waitFor([&] { return ctx.buffer().freeReaderSlots().size() == 1; }));
    for (int i = 0; i < 100; ++i) {
        ctx.send(A{}); // the ring holds 4: writers must not wait for the dead thread
    }
    ctx.stop();
    ctx.join();
    EXPECT_NE(c.text.find("pthread_setname_np="), std::string::npos) << c.text;
    EXPECT_NE(log.str().find(" CRITICAL:  client thread a-name-longer-than-fifteen cannot start: cpumask="),
              std::string::npos)
        << log.str();
}

TEST(Context, poolAndDirectClientsTogetherEachSeeEveryMessageOnceInOrder) {
    struct Ordered : Client<Ordered, A> {
        void handleMessageCb(A& a) {
            if (a.value != next) {
                broken = true;
            }
            next = a.value + 1;
            got.fetch_add(1);
        }
        std::uint64_t next = 0;
        std::atomic<std::uint64_t> got{0};
        std::atomic<bool> broken{false};
    };
    constexpr int kPool = 10;
    // Room enough that the sender seldom waits for the slowest thread (on a busy machine such a wait can cost
    // a time slice): what this looks at is every client's order beside the others.
    Context<8> ctx(10, kPool, 8);
    std::uint64_t const kCount = korvu::test::laps(64) * ctx.buffer().capacity();
    std::vector<std::unique_ptr<Ordered>> clients;
    for (int k = 0; k < kPool + 2; ++k) {
        clients.push_back(std::make_unique<Ordered>());
    }
    for (int k = 0; k < kPool; ++k) {
        ctx.addToPool(*clients[k]);
    }
    ctx.start(*clients[kPool], usableCpuMask(), *clients[kPool + 1], usableCpuMask(), std::uint16_t(2), spreadCpus(2));
    for (std::uint64_t v = 0; v < kCount; ++v) {
        ctx.send(A{v});
    }
    auto got = [&] {
        std::uint64_t n = 0;
        for (auto& c : clients) {
            n += c->got.load();
        }
        return n;
    };
    EXPECT_TRUE(waitWhileMoving([&] { return got() == clients.size() * kCount; }, got));
    ctx.stop();
    ctx.join();
    for (int k = 0; k < kPool + 2; ++k) {
        EXPECT_FALSE(clients[k]->broken.load()) << k;
        EXPECT_EQ(clients[k]->got.load(), kCount) << k;
    }
}

namespace {

// ctxdemo's request/response workload in small: every client answers every request it sees, from its
// per-pass callback, and sends its next request once every client has answered the last one.
struct Request {
    static constexpr std::uint16_t typeTag = 1001;
    std::uint16_t id;
    std::uint64_t seq;
};
struct Response {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint16_t id;
    std::uint64_t seq;
};

template <typename Ctx>
struct Answering : Client<Answering<Ctx>, Request, Response> {
    Answering(Ctx& c, std::uint16_t i, std::uint64_t r, std::uint64_t p) : ctx(c), id(i), roundsLeft(r), peers(p) {}
    void handleMessageCb(Request& r) { pending.push_back(Response{r.id, r.seq}); }
    void handleMessageCb(Response& r) {
        if (r.id != id || r.seq != seq || ++responses < peers) {
            return;
        }
        responses = 0;
        ++seq;
        if (--roundsLeft == 0) {
            finished.store(true);
        } else {
            ctx.send(Request{id, seq});
        }
    }
    void invokedCb(std::uint16_t) override {
        if (!pending.empty()) {
            ctx.sendBatch(pending.data(), pending.size());
            pending.clear();
        }
    }
    Ctx& ctx;
    std::uint16_t id;
    std::uint64_t seq = 0, roundsLeft, peers, responses = 0;
    std::vector<Response> pending;
    std::atomic<bool> finished{false};
};

// Counts the traffic, and takes its time over it.
struct Throttled : Client<Throttled, Request, Response> {
    void handleMessageCb(Request&) {
        pause();
        requests.fetch_add(1);
    }
    void handleMessageCb(Response&) {
        pause();
        responses.fetch_add(1);
    }
    void pause() {
        timespec const ts{0, 1000};
        nanosleep(&ts, nullptr);
    }
    std::atomic<std::uint64_t> requests{0}, responses{0};
};

} // namespace

// A pool pass once took every message available, up to a whole ring, and released them only after all its
// consumers had run; consumers send from their handlers and callbacks. With a reader slow enough to fall a
// ring behind, the slowest reader became a pool thread's own held run, and its consumers' claims waited for
// it for ever. Now the workload ends, with every message once.
TEST(Context, poolClientsThatAnswerEveryRequestBesideASlowReaderFinish) {
    constexpr std::uint16_t kClients = 5;
    std::uint64_t const kRounds = korvu::test::laps(500);
    using Ctx = Context<32>;
    Ctx ctx(6, kClients, 32); // 64 slots: 500 rounds of 30 messages wrap it over two hundred times
    std::vector<std::unique_ptr<Answering<Ctx>>> clients;
    for (std::uint16_t id = 0; id < kClients; ++id) {
        clients.push_back(std::make_unique<Answering<Ctx>>(ctx, id, kRounds, kClients));
        ctx.addToPool(*clients.back());
    }
    Throttled slow;
    ctx.start(slow, usableCpuMask(), std::uint16_t(3), spreadCpus(3));
    for (std::uint16_t id = 0; id < kClients; ++id) {
        ctx.send(Request{id, 0});
    }
    std::uint64_t const requests = kClients * kRounds;
    std::uint64_t const responses = kClients * requests;
    bool const finished =
        waitWhileMoving([&] { return slow.requests.load() == requests && slow.responses.load() == responses; },
                        [&] { return slow.requests.load() + slow.responses.load(); });
    if (!finished) {
        // The pool's threads wait in their claims for ever: no join would return.
        std::printf("stuck: requests %llu of %llu, responses %llu of %llu\n",
                    static_cast<unsigned long long>(slow.requests.load()), static_cast<unsigned long long>(requests),
                    static_cast<unsigned long long>(slow.responses.load()), static_cast<unsigned long long>(responses));
        std::fflush(stdout);
        std::_Exit(1);
    }
    ctx.stop();
    ctx.join();
    for (auto& c : clients) {
        EXPECT_TRUE(c->finished.load()) << "client " << c->id;
    }
    EXPECT_EQ(slow.requests.load(), requests);
    EXPECT_EQ(slow.responses.load(), responses);
}

// The client's thread is the ring's only reader and a producer keeps the ring full: every pass starts with
// the ring full up to its own first slot, and the client answers each message from its handler. The answer
// to a pass's first message has room only once that message is done with: it must not wait for it, and the
// answers keep their order.
TEST(Context, clientAnsweringFromItsHandlerWhileAProducerKeepsTheRingFullFinishesWithEveryAnswerInOrder) {
    struct Echo : Client<Echo, Request, Response> {
        explicit Echo(Context<32>& c) : ctx(c) {}
        void handleMessageCb(Request& r) { ctx.send(Response{r.id, r.seq}); }
        void handleMessageCb(Response& r) {
            if (r.seq != next) {
                outOfOrder.fetch_add(1);
            }
            next = r.seq + 1;
            responses.fetch_add(1);
        }
        Context<32>& ctx;
        std::uint64_t next = 0;
        std::atomic<std::uint64_t> responses{0};
        std::atomic<std::uint64_t> outOfOrder{0};
    };
    // Every wrap of the ring starts a pass on a full ring; two hundred of them a run. On a busy machine a
    // wrap can cost a time slice, a message almost nothing.
    std::uint64_t const kRequests = korvu::test::laps(200) * 16 / 2;
    for (int run : {0, 1, 2}) {    // on one pool thread, on two, on a direct thread
        Context<32> ctx(4, 2, 32); // 16 slots
        Echo echo(ctx);
        if (run == 2) {
            ctx.start(echo, usableCpuMask());
        } else {
            ctx.addToPool(echo);
            ctx.start(static_cast<std::uint16_t>(run + 1), spreadCpus(static_cast<unsigned>(run + 1)));
        }
        std::thread producer([&] {
            for (std::uint64_t k = 0; k < kRequests; ++k) {
                ctx.send(Request{0, k});
            }
        });
        bool const finished =
            waitWhileMoving([&] { return echo.responses.load() == kRequests; }, [&] { return echo.responses.load(); });
        if (!finished) {
            std::printf("stuck in run %d: %llu responses of %llu\n", run,
                        static_cast<unsigned long long>(echo.responses.load()),
                        static_cast<unsigned long long>(kRequests));
            std::fflush(stdout);
            std::_Exit(1); // the reader and the producer wait for each other: no join would return
        }
        producer.join();
        ctx.stop();
        ctx.join();
        EXPECT_EQ(echo.outOfOrder.load(), 0u) << "run " << run;
    }
}

// Starting a client that runs already, or listing it twice, ran it on two threads at once: each message
// was handled twice. The second start is refused, and nothing of it stays reserved.
TEST(Context, clientIsStartedOnceAtATime) {
    struct Counter : Client<Counter, A> {
        void handleMessageCb(A&) { count.fetch_add(1); }
        std::atomic<int> count{0};
    };
    using Ctx = Context<8>;
    struct Case {
        char const* name;
        void (*first)(Ctx&, Counter&);
        void (*second)(Ctx&, Counter&);
    } const cases[] = {
        {"started twice", [](Ctx& x, Counter& c) { x.start(c, 0); }, [](Ctx& x, Counter& c) { x.start(c, 0); }},
        {"listed twice in one start", nullptr, [](Ctx& x, Counter& c) { x.start(c, 0, c, 0); }},
        {"added to the pool twice", [](Ctx& x, Counter& c) { x.addToPool(c); },
         [](Ctx& x, Counter& c) { x.addToPool(c); }},
        {"pool, then a thread", [](Ctx& x, Counter& c) { x.addToPool(c); }, [](Ctx& x, Counter& c) { x.start(c, 0); }},
        {"a thread, then the pool", [](Ctx& x, Counter& c) { x.start(c, 0); },
         [](Ctx& x, Counter& c) { x.addToPool(c); }},
    };
    constexpr int kCount = 2000;
    for (auto const& k : cases) {
        Ctx ctx(12, 4, 8);
        Counter c;
        if (k.first) {
            k.first(ctx, c);
        }
        auto const freeBefore = ctx.buffer().freeReaderSlots().size();
        std::string const what = whatOf<std::runtime_error>([&] { k.second(ctx, c); });
        EXPECT_TRUE(std::regex_match(what, std::regex("client korvu-anonymous already runs in a Context; a client is "
                                                      "started once at \\./korvu/app/Context\\.hpp:\\d+")))
            << k.name << ": " << what;
        EXPECT_EQ(ctx.buffer().freeReaderSlots().size(), freeBefore) << k.name;
        if (!k.first) {
            ctx.start(c, 0); // the refused call left the client free to start
        }
        ctx.start(1, 0); // the pool's thread, for the pool cases
        for (int i = 0; i < kCount; ++i) {
            ctx.send(A{});
        }
        EXPECT_TRUE(waitFor([&] {
            for (std::uint16_t slot : ctx.threadReaderSlots()) {
                if (ctx.buffer().pendingCount(slot) != 0) {
                    return false;
                }
            }
            return c.count.load() >= kCount;
        })) << k.name;
        ctx.stop();
        ctx.join();
        EXPECT_EQ(c.count.load(), kCount) << k.name;
    }
}

TEST(Context, clientWhoseThreadHasEndedMayStartAgain) {
    struct Once : Client<Once, A> {
        void handleMessageCb(A& a) {
            if (a.value == 1) {
                throw std::runtime_error("done");
            }
            count.fetch_add(1);
        }
        void stoppedCb(std::exception const&) override {}
        std::atomic<int> count{0};
    };
    Context<8> ctx(6);
    Once c;
    ctx.start(c, 0);
    ctx.send(A{1}); // dropped: its thread ends and retires its slot
    ASSERT_TRUE(waitFor([&] {
        try {
            ctx.start(c, 0); // refused while its first thread still winds down
            return true;
        } catch (std::runtime_error const&) {
            return false;
        }
    }));
    ctx.send(A{2});
    EXPECT_TRUE(waitFor([&] { return c.count.load() == 1; }));
    ctx.stop();
    ctx.join();
}

// A run-time message size within 8 of 2^64 made the value size wrap round to a few bytes: a ring of tiny
// slots was built and sends wrote past them.
TEST(Context, runTimeMessageSizeThatLeavesNoRoomForTheHeadIsRefused) {
    std::uint64_t const sizes[] = {~std::uint64_t(0) - 7, ~std::uint64_t(0) - 1, ~std::uint64_t(0)};
    for (std::uint64_t size : sizes) {
        std::regex const text("maxMessageSizeRuntime = " + std::to_string(size) +
                              " leaves no room for the message head at \\./korvu/app/Context\\.hpp:\\d+");
        std::string const plain = whatOf<std::out_of_range>([&] { Context<0> c(4, size); });
        EXPECT_TRUE(std::regex_match(plain, text)) << size << ": " << plain;
        std::string const pooled = whatOf<std::out_of_range>([&] { Context<0> c(4, 4, size); });
        EXPECT_TRUE(std::regex_match(pooled, text)) << size << ": " << pooled;
    }
    EXPECT_THROW((Context<0>(4, ~std::uint64_t(0) - 8)), std::out_of_range); // no wrap, but far too large
}

// What a client's callbacks throw where no one can take it is logged, with the place that caught it.
TEST(Context, exceptionsOutOfCallbacksAreLogged) {
    struct Throwing : Client<Throwing, A> {
        void handleMessageCb(A& a) {
            if (a.value == 1) {
                throw std::runtime_error("boom");
            }
        }
        void stoppedCb(std::exception const&) override {
            if (inStopped) {
                throw std::runtime_error("stopped hook");
            }
        }
        bool droppedCb() override {
            droppedCalls.fetch_add(1);
            if (inDropped) {
                throw 5;
            }
            return true;
        }
        bool inStopped = false, inDropped = false;
        std::atomic<int> droppedCalls{0};
    };
    struct Case {
        char const* name;
        bool pool, inStopped, inDropped, throwInHandler;
        std::string expected;
    } const cases[] = {
        {"direct, stoppedCb", false, true, false, true,
         "CRITICAL:  stoppedCb of client korvu-anonymous threw, ignored: stopped hook ./korvu/app/ContextDetail.hpp:"},
        {"direct, droppedCb", false, false, true, true,
         "CRITICAL:  droppedCb of client korvu-anonymous threw, taken as dropped: int 5 "
         "./korvu/app/ContextDetail.hpp:"},
        {"direct, droppedCb at stop", false, false, true, false,
         "CRITICAL:  droppedCb of client korvu-anonymous threw as its Context stopped, ignored: int 5 "
         "./korvu/app/ContextDetail.hpp:"},
        {"pool, stoppedCb", true, true, false, true,
         "CRITICAL:  a pool consumer's stopped hook threw, ignored: stopped hook ./korvu/pattern/PoolConsumer.hpp:"},
        {"pool, droppedCb", true, false, true, true,
         "CRITICAL:  droppedCb of client korvu-anonymous threw, taken as dropped: int 5 "
         "./korvu/app/ContextDetail.hpp:"},
    };
    for (auto const& k : cases) {
        std::ostringstream log;
        {
            korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
            Context<8> ctx(4, 4, 8);
            Throwing t;
            t.inStopped = k.inStopped;
            t.inDropped = k.inDropped;
            if (k.pool) {
                ctx.addToPool(t);
                ctx.start(1, 0);
            } else {
                ctx.start(t, 0);
            }
            ctx.send(A{k.throwInHandler ? 1u : 0u});
            if (k.throwInHandler) {
                EXPECT_TRUE(waitFor([&] { return t.droppedCalls.load() == 1; })) << k.name;
            }
            ctx.stop();
            ctx.join();
        }
        EXPECT_NE(log.str().find(k.expected), std::string::npos) << k.name << ":\n" << log.str();
    }
}

// A stop dropped what was still in the ring for a direct reader; for messages that own memory (a rebuilt
// attachment) that memory was lost. A reader that takes leftovers now sees every message its Context's
// threads wrote exactly once, handled or handed over, also when a writer had filled the ring at the stop.
TEST(Context, aStopHandsEveryUnreadMessageToAClientThatTakesLeftovers) {
    struct Writer : Client<Writer> {
        explicit Writer(Context<8>& c) : ctx(c) {}
        void invokedCb(std::uint16_t) override {
            ctx.send(A{next});
            sent.store(++next, std::memory_order_release);
        }
        Context<8>& ctx;
        std::uint64_t next = 0;
        std::atomic<std::uint64_t> sent{0};
    };
    struct Owner : Client<Owner, A> {
        void handleMessageCb(A& a) {
            mark(a.value);
            handled.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(20)); // slower than the writer: the ring fills
        }
        void leftAtStopCb(std::uint16_t tag, std::uint8_t* body) {
            if (tag == A::typeTag) {
                A a;
                std::memcpy(&a, body, sizeof a);
                mark(a.value);
                ++leftovers;
            }
        }
        void mark(std::uint64_t v) {
            if (v >= seen.size()) {
                seen.resize(v + 1, 0);
            }
            ++seen[v];
        }
        std::vector<int> seen;
        std::atomic<std::uint64_t> handled{0};
        std::uint64_t leftovers = 0;
    };
    std::uint64_t leftovers = 0;
    for (int round = 0; round < 3; ++round) {
        Context<8> ctx(4); // 16 slots
        Writer writer(ctx);
        Owner owner;
        ctx.start(owner, 0, writer, 0);
        ASSERT_TRUE(waitFor([&] { return owner.handled.load() >= 50; })) << "round " << round;
        ctx.stop();
        ctx.join();
        std::uint64_t const sent = writer.sent.load(std::memory_order_acquire);
        leftovers += owner.leftovers;
        ASSERT_EQ(owner.seen.size(), sent) << "round " << round;
        for (std::uint64_t v = 0; v < sent; ++v) {
            ASSERT_EQ(owner.seen[v], 1) << "round " << round << ": message " << v;
        }
    }
    EXPECT_GT(leftovers, 0u) << "the writer kept the ring full: a stop left messages unread";
}
