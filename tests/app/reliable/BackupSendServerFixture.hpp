// The fixture of the backup send server's suites: an output ring the test fills and whose reader 0 it moves,
// the server over it, raw TCP receivers that pump the server while they wait, and the captured log.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/SocketCalls.hpp"

#include "tests/app/reliable/ReliableTestSupport.hpp"

namespace korvu::test::reliable {

/// Accepts through the socket-call seam that fail with `err` the next `failuresLeft` times, then are the
/// system's. The test's main thread only.
struct ScriptedAccept {
    static inline int err = 0;
    static inline int failuresLeft = 0;
    static inline int failed = 0;

    static void script(int e, int failures) {
        err = e;
        failuresLeft = failures;
        failed = 0;
    }
    static int accept(int fd, sockaddr* address, socklen_t* length) {
        if (failuresLeft > 0) {
            --failuresLeft;
            ++failed;
            errno = err;
            return -1;
        }
        return comm::inet::systemSocketCalls().accept(fd, address, length);
    }
    /// The system's calls with this accept, for a ScopedSocketCalls.
    static comm::inet::SocketCalls calls() {
        comm::inet::SocketCalls c = comm::inet::systemSocketCalls();
        c.accept = &ScriptedAccept::accept;
        return c;
    }
};

class BackupSendServerFixture : public ::testing::Test {
protected:
    void SetUp() override { withPoller(); }

    void build(std::string const& extra = "", std::uint32_t power = 6,
               std::size_t valueSize = Record::kMaxOverhead + 64) {
        ring = std::make_unique<SendRing>(valueSize, power);
        queue = std::make_unique<app::reliable::ReleaseQueue>(ring->capacity() + 10);
        server = std::make_unique<Server>(config(extra), *ring, pacing, *queue);
    }

    /// One pass of the engine: the poll, the pass's time (a clock of the test's, a microsecond a pass), the server.
    void pump() {
        poll();
        now += time::Duration::fromMicroseconds(1);
        pacing.beginPass(now);
        server->runOnce();
    }

    /// A receiver connected and started: its minSeq in `minSeq`. `recvBufferBytes`: see Peer::connectTo.
    /// `from`: see Peer::connectTo.
    std::unique_ptr<Peer> receiver(std::uint64_t* minSeq = nullptr, int recvBufferBytes = 0, in_addr_t from = 0) {
        auto p = std::make_unique<Peer>([this] { pump(); });
        EXPECT_TRUE(p->connectTo(server->listener().boundPort(), recvBufferBytes, from));
        std::uint64_t const seq = p->readU64();
        if (minSeq) {
            *minSeq = seq;
        }
        return p;
    }

    std::string idOf(Peer const& p) const { return "127.0.0.1:" + std::to_string(inet::boundPort(p.fd())); }

    bool waitFor(std::function<bool()> done, int seconds = 20) {
        return pumpUntil([this] { pump(); }, done, seconds);
    }

    /// A train of `attachmentLength` bytes at `attachment` (release counted there), segments of 2 bytes.
    std::uint64_t putTrain(std::string const& topic, int* attachment, std::uint64_t attachmentLength = 4) {
        struct Message : app::hasMemoryAttachment {
            std::uint64_t extra;
        } m{};
        m.releaseFunc = &ReleaseCounter::release;
        m.attachment = attachment;
        m.len = attachmentLength;
        std::uint64_t const n = app::reliable::MemorySegTrain::slots(attachmentLength, 2);
        SendRing::iterator const first = ring->claimBatch(n);
        app::reliable::MemorySegTrain::write(first, n, topic.data(), topic.size(), 1002, m, sizeof(m), 2);
        ring->commitBatch(first, n);
        return first.seq();
    }

    CapturedLog log;
    app::engine::SendPacing pacing{0, 0};
    time::SysTime now = time::SysTime::fromNanosecondsSinceEpoch(1000000000);
    std::unique_ptr<SendRing> ring;
    std::unique_ptr<app::reliable::ReleaseQueue> queue;
    std::unique_ptr<Server> server;
};

} // namespace korvu::test::reliable
