// The backup send server under ThreadSanitizer: producers write the output ring from their own threads while the
// engine thread moves reader 0 and runs the server, and receivers on their own threads ask for every range as soon
// as reader 0 has passed it. Every entry of every stream must be the record at its seq, or a blank for the topics
// a receiver did not subscribe to, with each producer's records in order.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/app/reliable/ReliableTestSupport.hpp"

using namespace korvu::test::reliable;

namespace {

constexpr int kProducers = 3;
constexpr int kReceivers = 2;

struct Payload {
    std::uint64_t producer;
    std::uint64_t seq; // the slot's own seq, as the producer saw it
    std::uint64_t count;
};

/// Exactly n bytes from a blocking socket, each wait bounded; false when the connection or the time ends.
bool readExactly(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) {
            return false;
        }
        ssize_t const r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool sendText(int fd, std::string const& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

/// One receiver: subscribes to p0 and p1, asks for everything reader 0 has passed, checks every entry.
std::string receive(std::uint16_t port, std::uint64_t total, std::atomic<std::uint64_t> const& readerZero,
                    std::atomic<int>& started) {
    // Counted however this ends, so that no producer waits for a receiver that failed before it started.
    struct Started {
        std::atomic<int>& n;
        bool counted = false;
        void count() {
            if (!counted) {
                counted = true;
                n.fetch_add(1, std::memory_order_release); // pairs with the producers' acquire: they start after
            }
        }
        ~Started() { count(); }
    } start{started};
    korvu::test::inet::Fd fd;
    if (korvu::comm::inet::openTcp(*fd.out()) != 0 ||
        korvu::comm::inet::setNoDelay(fd.get(), true) != 0 || // as the receive sessions do
        korvu::comm::inet::startConnect(fd.get(), korvu::test::inet::loopbackAddr(), port) != 0) {
        return "connect failed";
    }
    std::uint64_t next = 0;
    if (!sendText(fd.get(), "+p0\t+p1\t+\t") || !readExactly(fd.get(), reinterpret_cast<std::uint8_t*>(&next), 8)) {
        return "no minSeq";
    }
    start.count();
    std::uint64_t lastCount[kProducers] = {0, 0, 0};
    int rounds = 0;
    korvu::test::StallWatch watch;
    korvu::test::Spin spin;
    while (next < total) {
        std::uint64_t const passed = readerZero.load(std::memory_order_acquire); // pairs with the engine's release
        if (passed <= next) {
            if (watch.stalled(passed)) {
                return "stalled at " + std::to_string(next) + " of " + std::to_string(total) + ", reader 0 at " +
                       std::to_string(passed);
            }
            spin.pause();
            continue;
        }
        spin.reset();
        std::uint64_t const k = std::min<std::uint64_t>(passed - next, 50);
        if (!sendText(fd.get(), "=" + std::to_string(next) + "," + std::to_string(k) + "\t")) {
            return "request failed";
        }
        for (std::uint64_t e = 0; e < k; ++e, ++next) {
            std::uint8_t prefix[3];
            if (!readExactly(fd.get(), prefix, 3)) {
                return "stream ended at " + std::to_string(next);
            }
            std::uint16_t len;
            std::memcpy(&len, prefix + 1, 2);
            if (prefix[0] == 0 && len == 0) {
                continue; // p2, not subscribed
            }
            Bytes rec(3 + prefix[0] + len);
            std::memcpy(rec.data(), prefix, 3);
            if (!readExactly(fd.get(), rec.data() + 3, rec.size() - 3)) {
                return "record cut at " + std::to_string(next);
            }
            Record::View v;
            if (Record::cut(rec.data(), rec.size(), v) != Record::Cut::kRecord || v.bodyLength() != sizeof(Payload)) {
                return "malformed at " + std::to_string(next);
            }
            Payload p;
            std::memcpy(&p, v.body(), sizeof(p));
            std::string const topic(v.topic, v.topicLength);
            if (v.seq() != next || p.seq != next || p.producer >= 2 || topic != "p" + std::to_string(p.producer) ||
                p.count <= lastCount[p.producer]) {
                return "wrong record at " + std::to_string(next);
            }
            lastCount[p.producer] = p.count;
        }
        if (++rounds % 4 == 0 && !sendText(fd.get(), "=" + std::to_string(next) + ",0\t")) {
            return "acknowledgement failed";
        }
    }
    return "";
}

} // namespace

TEST(BackupSendServerStress, producersWriteWhileSessionsReplayEveryRecordAtItsSeq) {
    withPoller();
    SendRing ring(Record::kMaxOverhead + sizeof(Payload), 6);
    // Sized by the wraps of the 64-slot ring, replayed from as it wraps, five hundred: each wrap waits for
    // both receivers' acknowledgements, and on a busy machine that can cost a time slice or two.
    std::uint64_t const perProducer = korvu::test::laps(500) * ring.capacity() / kProducers;
    std::uint64_t const total = perProducer * kProducers;
    korvu::app::reliable::ReleaseQueue queue(ring.capacity() + 10);
    korvu::app::engine::SendPacing pacing(0, 0);
    Server server(config("\"maxSendBatch\": 8"), ring, pacing, queue);
    std::uint16_t const port = server.listener().boundPort();

    std::atomic<std::uint64_t> readerZero{0};
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::thread engine([&] {
        while (!done.load(std::memory_order_acquire)) { // pairs with the release after the receivers end
            poll();
            SendRing::iterator begin, end;
            std::uint64_t const n = ring.peek(0, begin, end, 16);
            queue.noteRun(ring, begin, end);
            ring.wasteAfterPeek(0, n);
            readerZero.store(ring.readSeq(0), std::memory_order_release); // pairs with the receivers' acquire
            server.runOnce();
        }
    });
    std::vector<std::string> results(kReceivers);
    std::vector<std::thread> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.emplace_back([&, i] { results[i] = receive(port, total, readerZero, started); });
    }
    std::vector<std::thread> producers;
    for (int id = 0; id < kProducers; ++id) {
        producers.emplace_back([&, id] {
            while (started.load(std::memory_order_acquire) < kReceivers) { // pairs with the receivers' release
                std::this_thread::yield();
            }
            std::string const topic = "p" + std::to_string(id);
            for (std::uint64_t c = 1; c <= perProducer; ++c) {
                SendRing::iterator const it = ring.claim();
                Payload const p{static_cast<std::uint64_t>(id), it.seq(), c};
                Record::write(*it, topic.data(), topic.size(), it.seq(), 1001, &p, sizeof(p));
                ring.commit(it);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    for (auto& t : receivers) {
        t.join();
    }
    done.store(true, std::memory_order_release);
    engine.join();
    for (int i = 0; i < kReceivers; ++i) {
        EXPECT_EQ(results[i], "") << "receiver " << i;
    }
}
