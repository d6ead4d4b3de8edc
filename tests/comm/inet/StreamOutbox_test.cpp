// StreamOutbox against loopback TCP: what a send does not take waits and follows in order, later text queues
// behind it, the bound refuses what would pass it, and the seam's short sends, EAGAIN, EINTR and errors.
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/SocketIo.hpp"
#include "korvu/comm/inet/StreamOutbox.hpp"

#include "tests/TestSupport.hpp"
#include "tests/comm/inet/InetTestSupport.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

namespace inet = korvu::comm::inet;
using korvu::test::inet::Fault;
using korvu::test::inet::IoCall;
using korvu::test::inet::SocketFaults;
using korvu::test::inet::TcpPair;
using korvu::test::inet::tcpPair;
using Status = inet::StreamOutbox::Status;

namespace {

/// Distinct bytes, so that a reordering or a repeat shows.
std::string pattern(std::size_t n, char salt) {
    // Byte i is 'a' + (7i + salt) mod 26. Since 7 and 26 share no factor, the letters repeat every
    // 26 bytes, so a lost or doubled run whose length is not a multiple of 26 breaks the
    // comparison.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
    }
    return s;
}

/// Reads what has arrived, without waiting.
void readAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        // Any result of zero or less ends the loop, so an empty socket, a closed peer and an error
        // all look alike here; callers keep calling inside waitFor.
        inet::IoResult const r = inet::recvBytes(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r.n <= 0) {
            return;
        }
        out.append(buf, static_cast<std::size_t>(r.n));
    }
}

TEST(StreamOutbox, whatTheSocketDoesNotTakeFollowsInOrderAsItDrains) {
    TcpPair const p = tcpPair();
    // A 32 MiB bound leaves room for the 16 MiB text plus the 1000 bytes pushed while it still
    // waits.
    inet::StreamOutbox box(1 << 25);
    std::string const first = pattern(16 << 20, 1), second = pattern(1000, 2);
    ASSERT_TRUE(box.push(first));
    EXPECT_EQ(box.flush(p.client.get()), Status::kWaiting) << "16 MiB into a reader that has not read yet";
    EXPECT_GT(box.waiting(), 0u);
    ASSERT_TRUE(box.push(second)); // behind what waits
    std::string got;
    // Each round reads on the server to free kernel buffer space, then flushes again, until flush
    // reports that the socket took everything.
    bool const drained = korvu::test::waitFor([&] {
        readAll(p.server.get(), got);
        return box.flush(p.client.get()) == Status::kDrained;
    });
    ASSERT_TRUE(drained);
    EXPECT_TRUE(box.empty());
    // kDrained means the socket took every byte, not that the server has read them, so reading
    // goes on until both texts have arrived.
    ASSERT_TRUE(korvu::test::waitFor([&] {
        readAll(p.server.get(), got);
        return got.size() >= first.size() + second.size();
    }));
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing two 16 MiB strings; only the
    // received size is reported.
    EXPECT_TRUE(got == first + second) << got.size() << " bytes";
}

TEST(StreamOutbox, theBoundRefusesWhatWouldPassItAndNothingElse) {
    // The bound is inclusive on waiting bytes: 6 + 5 = 11 is refused, 6 + 4 = 10 is taken, and at
    // 10 a single byte more is refused.
    inet::StreamOutbox box(10);
    EXPECT_TRUE(box.push("abcdef"));
    EXPECT_FALSE(box.push("ghijk")) << "11 bytes would wait";
    EXPECT_EQ(box.waiting(), 6u) << "nothing of a refused push is queued";
    EXPECT_TRUE(box.push("ghij"));
    EXPECT_FALSE(box.push("k"));
    EXPECT_EQ(box.bound(), 10u);
}

TEST(StreamOutbox, seamOutcomes) {
    struct Case {
        char const* name;
        std::vector<Fault> faults; // the next sends, in order; then the real call
        Status status;
        std::size_t waiting; // of 100 bytes
        int error;
    };
    // Traced on 100 bytes: cut(30) sends 30 and the real call sends 70; cut(30) then wouldBlock
    // leaves 70 waiting with EAGAIN; after EINTR the real call sends all 100; cut(10) then
    // ECONNRESET leaves 90 waiting and keeps the error.
    Case const cases[] = {
        {"a short send, then the rest", {Fault::cut(30)}, Status::kDrained, 0, 0},
        {"a short send, then a full socket", {Fault::cut(30), Fault::wouldBlock()}, Status::kWaiting, 70, EAGAIN},
        {"an interrupted send is retried", {Fault::error(EINTR)}, Status::kDrained, 0, 0},
        {"a broken connection", {Fault::cut(10), Fault::error(ECONNRESET)}, Status::kError, 90, ECONNRESET},
    };
    for (Case const& k : cases) {
        TcpPair const p = tcpPair();
        SocketFaults faults(p.client.get());
        for (Fault const& f : k.faults) {
            faults.add(IoCall::kSend, f);
        }
        inet::StreamOutbox box(1000);
        std::string const text = pattern(100, 3);
        ASSERT_TRUE(box.push(text));
        EXPECT_EQ(box.flush(p.client.get()), k.status) << k.name;
        EXPECT_EQ(box.waiting(), k.waiting) << k.name;
        // For the waiting and error outcomes only the remembered errno is checked; the server's
        // bytes are compared only after a full drain.
        if (k.status != Status::kDrained) {
            EXPECT_EQ(box.error(), k.error) << k.name;
            continue;
        }
        std::string got;
        ASSERT_TRUE(korvu::test::waitFor([&] {
            readAll(p.server.get(), got);
            return got.size() >= text.size();
        })) << k.name;
        EXPECT_EQ(got, text) << k.name;
    }
}

TEST(StreamOutbox, sentBytesMakeRoomForMore) {
    TcpPair const p = tcpPair();
    SocketFaults faults(p.client.get());
    inet::StreamOutbox box(100);
    std::string const a = pattern(100, 4), b = pattern(60, 5);
    ASSERT_TRUE(box.push(a));
    faults.add(IoCall::kSend, Fault::cut(70));
    faults.add(IoCall::kSend, Fault::wouldBlock());
    EXPECT_EQ(box.flush(p.client.get()), Status::kWaiting);
    EXPECT_EQ(box.waiting(), 30u);
    ASSERT_TRUE(box.push(b)) << "30 waiting and 60 more fit 100";
    // Both queued faults are used up, so this flush goes to the real socket and sends the 30 left
    // of a and then b's 60.
    EXPECT_EQ(box.flush(p.client.get()), Status::kDrained);
    std::string got;
    ASSERT_TRUE(korvu::test::waitFor([&] {
        readAll(p.server.get(), got);
        return got.size() >= a.size() + b.size();
    }));
    EXPECT_EQ(got, a + b);
}

} // namespace
