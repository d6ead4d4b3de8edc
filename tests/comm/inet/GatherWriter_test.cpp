// GatherWriter against loopback TCP: real partial writes into small socket buffers resumed to the exact
// byte stream, and cuts placed by the seam at vector boundaries, inside vectors and across several.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/GatherWriter.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/comm/inet/SocketIo.hpp"

#include "tests/TestSupport.hpp"
#include "tests/comm/inet/InetTestSupport.hpp"
#include "tests/comm/inet/SocketFaults.hpp"

namespace inet = korvu::comm::inet;
using korvu::test::inet::Fault;
using korvu::test::inet::IoCall;
using korvu::test::inet::SocketFaults;
using korvu::test::inet::TcpPair;
using korvu::test::inet::tcpPair;
using korvu::test::inet::waitFor;
using Status = inet::GatherWriter::Status;

namespace {

/// One read of what `fd` holds now, at most `most` bytes, appended to `out`; whether it read any.
bool readSome(int fd, std::string& out, std::size_t most) {
    // Takes at most 4096 bytes per call, and MSG_DONTWAIT returns at once from an empty socket, so
    // false means nothing was there right now or the call failed.
    char buf[4096];
    inet::IoResult const r = inet::recvBytes(fd, buf, std::min(most, sizeof(buf)), MSG_DONTWAIT);
    if (r.n > 0) {
        out.append(buf, static_cast<std::size_t>(r.n));
    }
    return r.n > 0;
}

/// Reads what arrives on `reader` until `writer` has room again, bounded in time.
bool drainUntilWritable(int reader, int writer, std::string& out) {
    return korvu::test::waitFor([&] {
        // Empties everything the reader holds first, so the sender's queue can drain and the
        // writer gets room.
        while (readSome(reader, out, SIZE_MAX)) {
        }
        pollfd p[2] = {{reader, POLLIN, 0}, {writer, POLLOUT, 0}};
        // A readable reader also ends the poll early; that round returns false, and waitFor goes
        // round again to read more until the writer shows POLLOUT.
        return ::poll(p, 2, 1000) > 0 && (p[1].revents & POLLOUT) != 0;
    });
}

/// Reads until `out` holds `total` bytes, bounded in time.
bool readUntil(int fd, std::string& out, std::size_t total) {
    return korvu::test::waitFor([&] {
        // Polls for a second at a time and asks only for the bytes still missing, so nothing past
        // total is taken from the socket.
        if (out.size() < total && waitFor(fd, POLLIN, 1)) {
            readSome(fd, out, total - out.size());
        }
        return out.size() >= total;
    });
}

// Lays the vectors one after another over one buffer, so the gathered stream is exactly its first
// sum-of-sizes bytes; a size of 0 gives an empty vector at the next byte, and the sizes must not
// add up to more than the buffer.
std::vector<iovec> vectorsOver(std::string& bytes, std::vector<std::size_t> const& sizes) {
    std::vector<iovec> v;
    std::size_t at = 0;
    for (std::size_t const n : sizes) {
        v.push_back(iovec{bytes.data() + at, n});
        at += n;
    }
    return v;
}

// Compares pointers and lengths, not contents, to show that writing never advanced the caller's
// vectors in place.
bool sameVectors(std::vector<iovec> const& a, std::vector<iovec> const& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].iov_base != b[i].iov_base || a[i].iov_len != b[i].iov_len) {
            return false;
        }
    }
    return true;
}

char const* name(Status s) {
    switch (s) {
    case Status::kDone:
        return "done";
    case Status::kPartial:
        return "partial";
    case Status::kWouldBlock:
        return "would block";
    case Status::kError:
        return "error";
    }
    // Reached only for a value that is none of the four enumerators.
    return "?";
}

} // namespace

// A reader that reads only when the writer is stuck, through 8 KiB buffers: writes stop in the middle of
// vectors again and again, and the far side must still see every byte once, in order.
TEST(GatherWriter, resumesRealPartialWritesToTheExactByteStream) {
    TcpPair const p = tcpPair();
    // A 4096-byte send buffer makes the kernel take only part of the larger vectors per call.
    ASSERT_EQ(inet::setSendBuffer(p.client.get(), 4096), 0);

    // One cycle holds 112991 bytes in 12 vectors; 20 rounds make 240 vectors and 2259820 bytes.
    std::vector<std::size_t> const cycle = {1, 0, 7, 1000, 3, 65536, 0, 12345, 2, 4096, 1, 30000};
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (int round = 0; round < 20; ++round) {
        for (std::size_t const n : cycle) {
            sizes.push_back(n);
            total += n;
        }
    }
    std::string stream(total, '\0');
    for (std::size_t i = 0; i < total; ++i) {
        stream[i] = static_cast<char>((i * 131 + i / 251) & 0xFF); // no period that a vector size matches
    }
    std::vector<iovec> const vectors = vectorsOver(stream, sizes);
    // A copy of every pointer and length, compared at the end.
    std::vector<iovec> const before = vectors;

    constexpr std::size_t kGather = 50; // several gathers, each cut somewhere
    std::vector<iovec> storage(kGather);
    inet::GatherWriter writer(storage.data(), storage.size());
    std::string received;
    std::size_t partials = 0;
    std::size_t blocks = 0;
    // 240 vectors in gathers of 50 make five starts, the last one with 40 vectors.
    for (std::size_t first = 0; first < vectors.size(); first += kGather) {
        // The previous gather ended in kDone, so nothing is pending and start must accept.
        ASSERT_TRUE(writer.start(vectors.data() + first, std::min(kGather, vectors.size() - first)));
        for (;;) {
            Status const s = writer.write(p.client.get());
            ASSERT_NE(s, Status::kError) << writer.error();
            if (s == Status::kDone) {
                break;
            }
            if (s == Status::kPartial) {
                ++partials;
            } else {
                ++blocks;
                EXPECT_EQ(writer.error(), EAGAIN);
                // The send buffer is full; the reader drains until the client can write again, or
                // the loop would only keep blocking.
                ASSERT_TRUE(drainUntilWritable(p.server.get(), p.client.get(), received));
            }
            // Anything short of kDone must leave the rest of the gather pending.
            ASSERT_TRUE(writer.pending());
        }
    }
    EXPECT_FALSE(writer.pending());
    // Lower bounds only, since where the kernel cuts depends on buffer sizes and timing.
    EXPECT_GT(partials, 10u) << "the buffers were meant to cut writes, blocks " << blocks;
    EXPECT_GT(blocks, 0u);
    // Bytes still in flight after the last kDone are read here.
    ASSERT_TRUE(readUntil(p.server.get(), received, total));
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == stream) << "the far side saw other bytes than were gathered";
    EXPECT_TRUE(sameVectors(vectors, before)) << "the gather's own vectors must stay as they were";
}

// Cuts placed by the seam; every case ends with the whole stream on the far side, and the vectors of the
// gather unchanged.
TEST(GatherWriter, resumesAfterCutsAtEveryKindOfPlace) {
    struct Case {
        char const* what;
        std::vector<Fault> faults;
        std::vector<Status> statuses;
    };
    Fault const eagain = Fault::wouldBlock();
    // With vectors of 2, 0, 3, 1 and 4 bytes, cuts of 2, 3 and 1 end at offsets 2, 5 and 6, all
    // boundaries; cuts of 1, 2 and 4 end at 1, 3 and 7, inside vectors; one cut of 7 spans the 3-
    // and 1-byte vectors and part of the 4-byte one; EINTR and a write of no bytes come back as
    // kPartial, not as errors.
    std::vector<Case> const cases = {
        {"cuts at vector boundaries",
         {Fault::cut(2), Fault::cut(3), Fault::cut(1)},
         {Status::kPartial, Status::kPartial, Status::kPartial, Status::kDone}},
        {"cuts inside vectors",
         {Fault::cut(1), Fault::cut(2), Fault::cut(4)},
         {Status::kPartial, Status::kPartial, Status::kPartial, Status::kDone}},
        {"one cut across several vectors", {Fault::cut(7)}, {Status::kPartial, Status::kDone}},
        {"a write of no bytes", {Fault::cut(0), Fault::cut(5)}, {Status::kPartial, Status::kPartial, Status::kDone}},
        {"would block between cuts",
         {eagain, Fault::cut(4), eagain, eagain},
         {Status::kWouldBlock, Status::kPartial, Status::kWouldBlock, Status::kWouldBlock, Status::kDone}},
        {"interrupted", {Fault::error(EINTR), Fault::cut(9)}, {Status::kPartial, Status::kPartial, Status::kDone}},
        {"no cut", {}, {Status::kDone}},
    };
    for (Case const& c : cases) {
        TcpPair const p = tcpPair();
        std::string text = "abcdefghij";
        std::vector<iovec> const vectors = vectorsOver(text, {2, 0, 3, 1, 4});
        std::vector<iovec> const before = vectors;
        std::vector<iovec> storage(vectors.size());
        inet::GatherWriter writer(storage.data(), storage.size());
        // The faults are used by the client's sendmsg calls in order, and the call after the last
        // fault writes the rest, which is why each list of statuses ends in kDone.
        SocketFaults faults(p.client.get());
        for (Fault const& f : c.faults) {
            faults.add(IoCall::kSendmsg, f);
        }
        ASSERT_TRUE(writer.start(vectors.data(), vectors.size())) << c.what;
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            Status const s = writer.write(p.client.get());
            EXPECT_EQ(s, c.statuses[i]) << c.what << ", write " << i << " was " << name(s);
        }
        EXPECT_FALSE(writer.pending()) << c.what;
        // Each status came from exactly one sendmsg, so write never retries on its own, not even
        // after EINTR.
        EXPECT_EQ(faults.calls(IoCall::kSendmsg), c.statuses.size()) << c.what;
        std::string received;
        ASSERT_TRUE(readUntil(p.server.get(), received, text.size())) << c.what;
        EXPECT_EQ(received, text) << c.what;
        EXPECT_TRUE(sameVectors(vectors, before)) << c.what;
    }
}

// The system takes at most IOV_MAX vectors per call; the rest go with the next one.
TEST(GatherWriter, moreVectorsThanOneCallTakes) {
    TcpPair const p = tcpPair();
    // Twice the per-call limit plus 452 one-byte vectors need three calls: two full ones and a
    // last one with 452.
    std::size_t const n = 2 * inet::GatherWriter::kMaxVectorsPerCall + 452;
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    std::vector<iovec> const vectors = vectorsOver(text, std::vector<std::size_t>(n, 1));
    std::vector<iovec> storage(n);
    inet::GatherWriter writer(storage.data(), storage.size());
    // With no faults added, SocketFaults only counts the calls.
    SocketFaults const faults(p.client.get());
    ASSERT_TRUE(writer.start(vectors.data(), vectors.size()));
    EXPECT_EQ(writer.write(p.client.get()), Status::kPartial);
    EXPECT_EQ(writer.write(p.client.get()), Status::kPartial);
    EXPECT_EQ(writer.write(p.client.get()), Status::kDone);
    EXPECT_EQ(faults.calls(IoCall::kSendmsg), 3u);
    std::string received;
    ASSERT_TRUE(readUntil(p.server.get(), received, n));
    EXPECT_TRUE(received == text);
}

TEST(GatherWriter, nothingToWriteMakesNoCall) {
    TcpPair const p = tcpPair();
    char byte = 'x';
    // Three zero-length vectors hold no bytes, like a gather of none.
    iovec const empties[3] = {{&byte, 0}, {&byte, 0}, {&byte, 0}};
    iovec storage[3];
    inet::GatherWriter writer(storage, 3);
    SocketFaults const faults(p.client.get());
    ASSERT_TRUE(writer.start(empties, 0));
    EXPECT_EQ(writer.write(p.client.get()), Status::kDone);
    ASSERT_TRUE(writer.start(empties, 3));
    EXPECT_EQ(writer.write(p.client.get()), Status::kDone);
    // Neither gather reached the socket.
    EXPECT_EQ(faults.calls(IoCall::kSendmsg), 0u);
}

TEST(GatherWriter, startRefusesWhilePendingOrTooLong) {
    TcpPair const p = tcpPair();
    std::string text = "abcdef";
    std::vector<iovec> const vectors = vectorsOver(text, {3, 3});
    iovec storage[2];
    inet::GatherWriter writer(storage, 2);
    iovec const three[3] = {vectors[0], vectors[1], vectors[0]};
    // Three vectors do not fit the two-entry storage, so start refuses before any write.
    EXPECT_FALSE(writer.start(three, 3));
    SocketFaults faults(p.client.get());
    faults.add(IoCall::kSendmsg, Fault::cut(4));
    ASSERT_TRUE(writer.start(vectors.data(), 2));
    // A cut of 4 leaves the last 2 bytes of the second vector pending.
    ASSERT_EQ(writer.write(p.client.get()), Status::kPartial);
    EXPECT_FALSE(writer.start(vectors.data(), 2)) << "a new gather would lose the last two bytes";
    EXPECT_EQ(writer.write(p.client.get()), Status::kDone);
    std::string received;
    ASSERT_TRUE(readUntil(p.server.get(), received, 6));
    EXPECT_EQ(received, "abcdef");
}

// A peer that went away: an error, never SIGPIPE, and the unsent rest stays until reset.
TEST(GatherWriter, peerGoneIsAnErrorWithoutSigpipe) {
    TcpPair p = tcpPair();
    // With the accepted end closed, the first writes may still land in the buffer, so the loop
    // starts a new gather whenever one completes until a write fails.
    p.server.reset();
    std::string text(1000, 'z');
    iovec const v{text.data(), text.size()};
    iovec storage[1];
    inet::GatherWriter writer(storage, 1);
    Status last = Status::kDone;
    EXPECT_TRUE(korvu::test::waitFor([&] {
        if (!writer.pending()) {
            EXPECT_TRUE(writer.start(&v, 1));
        }
        last = writer.write(p.client.get());
        return last == Status::kError;
    }));
    // Which of the two errors comes depends on when the reset arrives; reaching this line at all
    // means no SIGPIPE ended the process.
    EXPECT_TRUE(writer.error() == EPIPE || writer.error() == ECONNRESET) << writer.error();
    EXPECT_TRUE(writer.pending());
    // reset drops the unsent rest, and with nothing pending a new start is accepted again.
    writer.reset();
    EXPECT_FALSE(writer.pending());
}
