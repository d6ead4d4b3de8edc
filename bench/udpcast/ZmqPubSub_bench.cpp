// The ZeroMQ peer of the udpcast throughput bench: a PUB socket and a SUB socket over tcp://127.0.0.1, each
// in a context of its own with one I/O thread (as two processes would have), so four threads as in a korvu
// sender and receiver pair. The publisher numbers its messages and never drops one (XPUB_NODROP: a full
// pipe makes it retry); the subscriber prints messages per second and sequence faults once a second.
//   ZmqPubSub_bench --msgSize 8 --cpus subIo subApp pubIo pubApp [--seconds 13] [--hwm 10000]
//                   [--endpoint tcp://127.0.0.1:5557]
// Each I/O thread starts on the core its context was made on: a thread is made there, then moves to its own.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

#include "korvu/Exception.hpp"
#include "korvu/time/Time.hpp"

#include "bench/udpcast/BenchCommon.hpp"

namespace {

using korvu::bench::Args;

struct Setup {
    std::uint64_t msgSize = 8;
    int hwm = 10000;
    bool spin = false;
    std::string endpoint;
    unsigned subIo = 0, subApp = 0, pubIo = 0, pubApp = 0;
};

void check(int rc, char const* what) {
    if (rc != 0) {
        KORVU_THROW(std::runtime_error, what << " failed: " << zmq_strerror(zmq_errno()));
    }
}

/// A context and one socket of `type`, whose I/O thread is made on core `io`; the caller then runs on `app`.
struct Endpoint {
    Endpoint(int type, unsigned io, unsigned app, char const* name) {
        korvu::bench::pin(name, io);
        ctx = zmq_ctx_new();
        if (!ctx || zmq_ctx_set(ctx, ZMQ_IO_THREADS, 1) != 0) {
            KORVU_THROW(std::runtime_error, "zmq context: " << zmq_strerror(zmq_errno()));
        }
        socket = zmq_socket(ctx, type); // the context starts its threads here, on this core
        if (!socket) {
            KORVU_THROW(std::runtime_error, "zmq socket: " << zmq_strerror(zmq_errno()));
        }
        korvu::bench::pin(name, app);
        int const zero = 0;
        check(zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof(zero)), "ZMQ_LINGER");
    }
    ~Endpoint() {
        zmq_close(socket);
        zmq_ctx_term(ctx);
    }
    Endpoint(Endpoint const&) = delete;
    Endpoint& operator=(Endpoint const&) = delete;

    void* ctx = nullptr;
    void* socket = nullptr;
};

void subscribe(Setup const& s, std::atomic<bool> const& stop, std::atomic<std::uint64_t> const& sent) {
    Endpoint sub(ZMQ_SUB, s.subIo, s.subApp, "zmq-sub");
    int const timeoutMs = 100;
    check(zmq_setsockopt(sub.socket, ZMQ_RCVHWM, &s.hwm, sizeof(s.hwm)), "ZMQ_RCVHWM");
    check(zmq_setsockopt(sub.socket, ZMQ_RCVTIMEO, &timeoutMs, sizeof(timeoutMs)), "ZMQ_RCVTIMEO");
    check(zmq_setsockopt(sub.socket, ZMQ_SUBSCRIBE, "", 0), "ZMQ_SUBSCRIBE");
    check(zmq_connect(sub.socket, s.endpoint.c_str()), "zmq_connect");
    std::vector<std::uint8_t> buf(s.msgSize + 64);
    korvu::bench::SeqTally tally;
    std::uint64_t badSize = 0, sinceClock = 0;
    korvu::bench::SecondReporter reporter("msgSize=" + std::to_string(s.msgSize), "mps", sent);
    while (!stop.load(std::memory_order_relaxed)) { // a stop signal, nothing published through it
        int const n = zmq_recv(sub.socket, buf.data(), buf.size(), s.spin ? ZMQ_DONTWAIT : 0);
        if (n < 0) {
            reporter.maybeReport(tally);
            continue;
        }
        if (static_cast<std::uint64_t>(n) != s.msgSize) {
            ++badSize;
        } else {
            std::uint64_t seq;
            std::memcpy(&seq, buf.data(), sizeof(seq));
            tally.count(seq);
        }
        if (++sinceClock == 64) { // a clock read per message would cost a fifth of the rate
            sinceClock = 0;
            reporter.maybeReport(tally);
        }
    }
    if (badSize) {
        std::printf("badSize=%llu\n", static_cast<unsigned long long>(badSize));
    }
}

void publish(Setup const& s, std::atomic<bool> const& stop, std::atomic<std::uint64_t>& sent) {
    Endpoint pub(ZMQ_PUB, s.pubIo, s.pubApp, "zmq-pub");
    int const one = 1;
    check(zmq_setsockopt(pub.socket, ZMQ_SNDHWM, &s.hwm, sizeof(s.hwm)), "ZMQ_SNDHWM");
    check(zmq_setsockopt(pub.socket, ZMQ_XPUB_NODROP, &one, sizeof(one)), "ZMQ_XPUB_NODROP");
    check(zmq_bind(pub.socket, s.endpoint.c_str()), "zmq_bind");
    std::vector<std::uint8_t> buf(s.msgSize, 0);
    std::uint64_t seq = 1, pending = 0;
    while (!stop.load(std::memory_order_relaxed)) { // a stop signal, nothing published through it
        std::memcpy(buf.data(), &seq, sizeof(seq));
        if (zmq_send(pub.socket, buf.data(), buf.size(), ZMQ_DONTWAIT) < 0) {
            if (zmq_errno() == EAGAIN || zmq_errno() == EINTR) {
                continue; // the pipe is at its high-water mark: the same number goes again
            }
            KORVU_THROW(std::runtime_error, "zmq_send: " << zmq_strerror(zmq_errno()));
        }
        ++seq;
        if (++pending == 64) {
            korvu::bench::addSent(sent, pending);
            pending = 0;
        }
    }
}

int run(Setup const& s, std::uint64_t seconds) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::exception_ptr failures[2]; // one per thread, read after the joins
    auto guarded = [&](std::exception_ptr& failure, auto f) {
        return [&failure, &stop, f] {
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
                stop.store(true, std::memory_order_relaxed); // a stop signal, nothing published through it
            }
        };
    };
    std::thread publisher(guarded(failures[1], [&] { publish(s, stop, sent); }));
    std::thread subscriber(guarded(failures[0], [&] { subscribe(s, stop, sent); }));
    korvu::bench::runFor(seconds, stop);
    publisher.join();
    subscriber.join();
    korvu::bench::rethrowFirst(failures);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Args const args(argc, argv);
        Setup s;
        s.msgSize = args.number("msgSize", 8);
        s.hwm = static_cast<int>(args.number("hwm", 10000));
        s.spin = args.number("spin", 0) != 0;
        s.endpoint = args.text("endpoint", "tcp://127.0.0.1:5557");
        auto const cpus = args.cpus(4);
        s.subIo = cpus[0];
        s.subApp = cpus[1];
        s.pubIo = cpus[2];
        s.pubApp = cpus[3];
        if (s.msgSize < 8 || s.msgSize > 65536) {
            KORVU_THROW(std::invalid_argument, "--msgSize needs 8..65536");
        }
        return run(s, args.number("seconds", 13));
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
