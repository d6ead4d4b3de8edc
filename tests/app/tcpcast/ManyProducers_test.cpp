// Many producer threads into one send engine running on a Context's thread, with two raw receivers: every
// record reaches every receiver subscribed to its topic exactly once and in each writer's order, through an
// output queue small enough to wrap a thousand times, and every attachment is released exactly once.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/tcpcast/SendTransportEngine.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/time/Time.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/tcpcast/TcpcastTestSupport.hpp"

using korvu::app::hasMemoryAttachment;
using korvu::app::tcpcast::SendTransportEngine;
using korvu::comm::Topic;
using korvu::test::tcpcast::Got;
using korvu::test::tcpcast::RawClient;

namespace {

std::atomic<std::uint64_t> released{0};

void countingFree(hasMemoryAttachment* a) noexcept {
    released.fetch_add(1, std::memory_order_relaxed); // a count the test reads after the run, no ordering
    std::free(a->attachment);
    a->attachment = nullptr;
}

struct Tagged : hasMemoryAttachment {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint32_t writer;
    std::uint32_t seq;
};

constexpr std::uint32_t kWriters = 4;
constexpr std::uint32_t kAttachingWriter = 2;

/// Writer and sequence of a received record; for an attached one, the attachment repeats them.
struct Mark {
    std::uint32_t writer;
    std::uint32_t seq;
};
Mark markOf(Got const& g) {
    Mark m{~0u, ~0u};
    std::size_t const at = g.attached ? sizeof(hasMemoryAttachment) : 0;
    if (g.body.size() >= at + 8) {
        std::memcpy(&m.writer, g.body.data() + at, 4);
        std::memcpy(&m.seq, g.body.data() + at + 4, 4);
    }
    return m;
}

/// Every writer's records exactly once, in order, for the writers `wanted` says.
void expectEachOnceInOrder(std::vector<Got> const& got, std::vector<bool> const& wanted, std::uint32_t perWriter,
                           char const* who) {
    std::vector<std::uint32_t> next(kWriters, 0);
    for (Got const& g : got) {
        Mark const m = markOf(g);
        ASSERT_LT(m.writer, kWriters) << who;
        ASSERT_TRUE(wanted[m.writer]) << who << " got writer " << m.writer;
        ASSERT_EQ(g.topic, "p" + std::to_string(m.writer)) << who;
        ASSERT_EQ(m.seq, next[m.writer]) << who << " writer " << m.writer;
        ++next[m.writer];
        if (g.attached) {
            ASSERT_EQ(g.attachment.size(), 8u) << who;
            ASSERT_EQ(std::memcmp(g.attachment.data(), g.body.data() + sizeof(hasMemoryAttachment), 8), 0) << who;
        }
    }
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        EXPECT_EQ(next[w], wanted[w] ? perWriter : 0u) << who << " writer " << w;
    }
}

/// Where each writer's records stand in what a receiver got: the count of each writer's records.
std::string perWriterCounts(std::vector<Got> const& got) {
    std::vector<std::uint64_t> n(kWriters, 0);
    for (Got const& g : got) {
        Mark const m = markOf(g);
        if (m.writer < kWriters) {
            ++n[m.writer];
        }
    }
    std::string out;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        out += " writer " + std::to_string(w) + ": " + std::to_string(n[w]);
    }
    return out;
}

} // namespace

// Sized by the wraps of the 8-slot output queue, a thousand: on a busy machine a wrap can cost a time slice,
// a record almost nothing.
TEST(TcpcastManyProducers, everyRecordReachesEverySubscriberOnceInWriterOrder) {
    korvu::app::utils::ensureEpollTask();
    std::uint32_t const perWriter = static_cast<std::uint32_t>(korvu::test::laps(1000) * 8 / kWriters);
    auto const engine = std::make_unique<SendTransportEngine>(
        korvu::test::tcpcast::txConfig(
            R"("outBufferSizePower2": 3, "maxSendBatch": 8, "minRecvToStart": 2, "topicAdvertisePeriodSeconds": 1000000)"),
        64);
    // The one advert of the run goes before the engine's thread starts, so its key is read race-free.
    engine->checkTimers(korvu::time::SysTime::now());
    RawClient all(engine->server().listenFd().port());
    RawClient some(engine->server().listenFd().port());
    all.subscribe(engine->server().advert().key, {"*"});
    some.subscribe(engine->server().advert().key, {"p1", "p3", "p2x"});

    released.store(0);
    korvu::app::Context<> context(4, 16);
    context.start(*engine, korvu::test::usableCpuMask());

    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            while (!go.load(std::memory_order_acquire)) { // pairs with the release store below
                std::this_thread::yield();
            }
            Topic const topic("p" + std::to_string(w));
            for (std::uint32_t seq = 0; seq < perWriter; ++seq) {
                if (w == kAttachingWriter) {
                    Tagged m{};
                    m.writer = w;
                    m.seq = seq;
                    m.releaseFunc = &countingFree;
                    m.attachment = std::malloc(8);
                    std::memcpy(m.attachment, &m.writer, 4);
                    std::memcpy(static_cast<char*>(m.attachment) + 4, &m.seq, 4);
                    m.len = 8;
                    engine->queue(topic, m);
                } else {
                    std::uint32_t body[2] = {w, seq};
                    engine->queueBytes(topic, 1001, body, sizeof body);
                }
            }
        });
    }
    go.store(true, std::memory_order_release); // pairs with the writers' acquire loads

    // Waits on the streams themselves, giving up only when nothing more arrives for a long while.
    korvu::test::StallWatch watch;
    while (all.records().size() < kWriters * perWriter || some.records().size() < 2 * perWriter) {
        pollfd fds[2] = {{all.fd(), POLLIN, 0}, {some.fd(), POLLIN, 0}};
        ::poll(fds, 2, 100); // bytes on either stream, or a look at the counts again
        all.drain();
        some.drain();
        if (watch.stalled(all.records().size() + some.records().size())) {
            // The writers may wait for room in the queue for ever: no join would return.
            korvu::test::hungUp("the * receiver got" + perWriterCounts(all.records()) + ", the p1 p3 receiver got" +
                                perWriterCounts(some.records()) + ", of " + std::to_string(perWriter) + " from each");
        }
    }
    for (auto& t : writers) {
        t.join();
    }
    std::vector<Got> const& gotAll = all.records();
    std::vector<Got> const& gotSome = some.records();
    expectEachOnceInOrder(gotAll, {true, true, true, true}, perWriter, "the * receiver");
    expectEachOnceInOrder(gotSome, {false, true, false, true}, perWriter, "the p1 p3 receiver");
    EXPECT_TRUE(korvu::test::waitFor([&] { return released.load(std::memory_order_relaxed) == perWriter; }))
        << released.load(std::memory_order_relaxed) << " of " << perWriter << " released";
    context.stop();
    context.join();
    EXPECT_EQ(released.load(std::memory_order_relaxed), perWriter) << "none released twice, at the stop either";
}
