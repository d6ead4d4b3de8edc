// The raw TCP peer of the tcpcast throughput bench: one writer thread sends the records ratecheck1 would send
// (topic "t", an 8-byte head, a body of msgSize bytes holding msgSize and a sequence number) back to back in
// large writes over one loopback connection, and one reader thread cuts them off the stream and counts them as
// the throughput receiver does. No queue, no engine, no ring: the kernel's TCP path and a cutter.
//   TcpProbe_bench --msgSize 8 --cpus reader writer [--seconds 13] [--writeBytes 65536]
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvu/Exception.hpp"
#include "korvu/app/tcpcast/StreamRecord.hpp"

#include "bench/udpcast/BenchCommon.hpp"

namespace {

using korvu::app::tcpcast::StreamRecord;

int connectedPair(int& reader) {
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "listen ");
    }
    int const writer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (writer < 0 || ::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "connect ");
    }
    reader = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (reader < 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "accept ");
    }
    int const on = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)); // as the send engine sets it
    return writer;
}

void writeRecords(int fd, std::uint32_t msgSize, std::size_t writeBytes, std::atomic<bool>& stop,
                  std::atomic<std::uint64_t>& sent) {
    std::size_t const record = StreamRecord::size(1, msgSize);
    std::size_t const perWrite = std::max<std::size_t>(1, writeBytes / record);
    std::vector<std::uint8_t> buf(perWrite * record);
    std::vector<std::uint8_t> body(msgSize, 0);
    std::uint32_t seq = 0;
    while (!stop.load(std::memory_order_relaxed)) { // a stop signal, nothing published through it
        for (std::size_t i = 0; i < perWrite; ++i) {
            ++seq;
            std::memcpy(body.data(), &msgSize, 4);
            std::memcpy(body.data() + 4, &seq, 4);
            StreamRecord::write(buf.data() + i * record, "t", 1, false, 1001, body.data(), msgSize);
        }
        for (std::size_t off = 0; off < buf.size();) {
            ssize_t const n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            off += static_cast<std::size_t>(n);
        }
        korvu::bench::addSent(sent, perWrite);
    }
}

void readRecords(int fd, std::atomic<bool>& stop, std::atomic<std::uint64_t> const& sent) {
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t filled = 0;
    korvu::bench::SeqTally tally;
    korvu::bench::SecondReporter reporter("probe", "mps", sent);
    while (!stop.load(std::memory_order_relaxed)) { // a stop signal, nothing published through it
        ssize_t const n = ::recv(fd, buf.data() + filled, buf.size() - filled, MSG_DONTWAIT);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            std::size_t at = 0;
            StreamRecord::View v;
            while (StreamRecord::cut(buf.data() + at, filled - at, v) == StreamRecord::Cut::kRecord) {
                std::uint32_t seq = 0;
                std::memcpy(&seq, v.message + 8 + 4, 4);
                tally.count(seq);
                at += v.size;
            }
            std::memmove(buf.data(), buf.data() + at, filled - at);
            filled -= at;
        } else if (n == 0) {
            return;
        }
        reporter.maybeReport(tally);
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        korvu::bench::Args const args(argc, argv);
        auto const msgSize = static_cast<std::uint32_t>(args.number("msgSize", 8));
        if (msgSize < 8 || msgSize > StreamRecord::kMaxBodyLength) {
            KORVU_THROW(std::invalid_argument,
                        "msgSize " << msgSize << " is outside 8.." << StreamRecord::kMaxBodyLength);
        }
        std::vector<unsigned> const cpus = args.cpus(2);
        int reader = -1;
        int const writer = connectedPair(reader);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::exception_ptr failures[2];
        std::thread r([&] {
            try {
                korvu::bench::pin("probe-rx", cpus[0]);
                readRecords(reader, stop, sent);
            } catch (...) {
                failures[0] = std::current_exception();
                stop.store(true, std::memory_order_relaxed); // a stop signal
            }
        });
        std::thread w([&] {
            try {
                korvu::bench::pin("probe-tx", cpus[1]);
                writeRecords(writer, msgSize, args.number("writeBytes", 65536), stop, sent);
            } catch (...) {
                failures[1] = std::current_exception();
                stop.store(true, std::memory_order_relaxed); // a stop signal
            }
        });
        korvu::bench::runFor(args.number("seconds", 13), stop);
        ::shutdown(writer, SHUT_RDWR);
        w.join();
        r.join();
        ::close(writer);
        ::close(reader);
        korvu::bench::rethrowFirst(failures);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
