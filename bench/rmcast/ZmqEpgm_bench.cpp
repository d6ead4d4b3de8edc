// The ZeroMQ peer of the rmcast bench: PUB/SUB over epgm:// (PGM in UDP, as Debian's libzmq is built), one side
// per process so that the publisher and the subscriber sit in the two namespaces of the veth pair. Messages
// are numbered from 1 in their first 8 bytes; the publisher never drops one (ZMQ_XPUB_NODROP: at the
// high-water mark zmq_send says EAGAIN and the same number goes again).
//   ZmqEpgm_bench --role pub|sub --msgSize 8 --cpus io app --endpoint "epgm://198.18.0.1;239.192.7.1:5601"
//                 [--rateKbps 1000000] [--recoveryMs 10000] [--bufBytes 4194304] [--hwm 100000]
//                 [--seconds 20] [--lingerSeconds 5]      (pub: send for --seconds, then serve repairs)
// The subscriber runs until SIGINT or SIGTERM and prints its totals then.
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

#include "bench/rmcast/PeerCommon.hpp"

namespace {

using korvu::bench::Args;

void check(int rc, char const* what) {
    if (rc != 0) {
        KORVU_THROW(std::runtime_error, what << " failed: " << zmq_strerror(zmq_errno()));
    }
}

void setInt(void* socket, int option, std::uint64_t value, char const* name) {
    int const v = static_cast<int>(value);
    check(zmq_setsockopt(socket, option, &v, sizeof(v)), name);
}

struct Setup {
    bool pub = false;
    std::uint64_t msgSize = 8, rateKbps = 1000000, recoveryMs = 10000, bufBytes = 4194304, hwm = 100000;
    std::uint64_t seconds = 20, lingerSeconds = 5;
    unsigned io = 0, app = 0;
    std::string endpoint;
};

/// One context with one I/O thread made on core `io`, one socket, and the caller moved to `app`.
struct Endpoint {
    Endpoint(Setup const& s, int type) {
        korvu::bench::pin(type == ZMQ_PUB ? "zmq-pub" : "zmq-sub", s.io);
        ctx = zmq_ctx_new();
        if (!ctx || zmq_ctx_set(ctx, ZMQ_IO_THREADS, 1) != 0) {
            KORVU_THROW(std::runtime_error, "zmq context: " << zmq_strerror(zmq_errno()));
        }
        socket = zmq_socket(ctx, type); // the context starts its I/O thread here, on this core
        if (!socket) {
            KORVU_THROW(std::runtime_error, "zmq socket: " << zmq_strerror(zmq_errno()));
        }
        korvu::bench::pin(type == ZMQ_PUB ? "zmq-pub" : "zmq-sub", s.app);
        // What the ZeroMQ guide and zmq_setsockopt(3) name for multicast throughput: the PGM rate (kilobits a
        // second; the default is 100), the recovery interval (how long repairs stay possible), kernel buffers.
        setInt(socket, ZMQ_LINGER, 0, "ZMQ_LINGER");
        setInt(socket, ZMQ_RATE, s.rateKbps, "ZMQ_RATE");
        setInt(socket, ZMQ_RECOVERY_IVL, s.recoveryMs, "ZMQ_RECOVERY_IVL");
        setInt(socket, ZMQ_SNDBUF, s.bufBytes, "ZMQ_SNDBUF");
        setInt(socket, ZMQ_RCVBUF, s.bufBytes, "ZMQ_RCVBUF");
        setInt(socket, type == ZMQ_PUB ? ZMQ_SNDHWM : ZMQ_RCVHWM, s.hwm, "HWM");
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

void subscribe(Setup const& s) {
    Endpoint sub(s, ZMQ_SUB);
    setInt(sub.socket, ZMQ_RCVTIMEO, 100, "ZMQ_RCVTIMEO");
    check(zmq_setsockopt(sub.socket, ZMQ_SUBSCRIBE, "", 0), "ZMQ_SUBSCRIBE");
    check(zmq_connect(sub.socket, s.endpoint.c_str()), "zmq_connect");
    std::printf("READY\n");
    std::fflush(stdout);
    std::vector<std::uint8_t> buf(s.msgSize + 64);
    korvu::bench::SeqTally tally;
    korvu::bench::RxReporter reporter("zmq-epgm msgSize=" + std::to_string(s.msgSize));
    std::uint64_t badSize = 0, sinceClock = 0;
    while (!korvu::bench::stopping()) {
        int const n = zmq_recv(sub.socket, buf.data(), buf.size(), 0);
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
        if (++sinceClock == 64) { // a clock read per message would cost a share of the rate
            sinceClock = 0;
            reporter.maybeReport(tally);
        }
    }
    reporter.total(tally);
    if (badSize) {
        std::printf("badSize=%llu\n", static_cast<unsigned long long>(badSize));
    }
}

void publish(Setup const& s) {
    Endpoint pub(s, ZMQ_PUB);
    setInt(pub.socket, ZMQ_XPUB_NODROP, 1, "ZMQ_XPUB_NODROP");
    check(zmq_connect(pub.socket, s.endpoint.c_str()), "zmq_connect");
    std::vector<std::uint8_t> buf(s.msgSize, 0);
    korvu::bench::TxReporter reporter("zmq-epgm msgSize=" + std::to_string(s.msgSize));
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds);
    std::uint64_t seq = 1, sinceClock = 0;
    while (!korvu::bench::stopping()) {
        std::memcpy(buf.data(), &seq, sizeof(seq));
        if (zmq_send(pub.socket, buf.data(), buf.size(), ZMQ_DONTWAIT) < 0) {
            if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) {
                KORVU_THROW(std::runtime_error, "zmq_send: " << zmq_strerror(zmq_errno()));
            }
        } else {
            ++seq;
        }
        if (++sinceClock == 64) {
            sinceClock = 0;
            reporter.maybeReport(seq - 1);
            if (std::chrono::steady_clock::now() >= end) {
                break;
            }
        }
    }
    std::printf("zmq-epgm msgSize=%llu tx total sent=%llu\n", static_cast<unsigned long long>(s.msgSize),
                static_cast<unsigned long long>(seq - 1));
    std::fflush(stdout);
    // PGM repairs come from the sender's window: keep the session up while the receiver catches up.
    for (std::uint64_t i = 0; i < s.lingerSeconds * 10 && !korvu::bench::stopping(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int main(int argc, char** argv) {
    return korvu::bench::peerMain(argc, argv, [](Args const& args) {
        Setup s;
        korvu::bench::PeerArgs const head = korvu::bench::peerArgs(args, "pub", "sub");
        s.pub = head.first;
        s.msgSize = head.msgSize;
        s.io = head.io;
        s.app = head.app;
        s.rateKbps = args.number("rateKbps", s.rateKbps);
        s.recoveryMs = args.number("recoveryMs", s.recoveryMs);
        s.bufBytes = args.number("bufBytes", s.bufBytes);
        s.hwm = args.number("hwm", s.hwm);
        s.seconds = args.number("seconds", s.seconds);
        s.lingerSeconds = args.number("lingerSeconds", s.lingerSeconds);
        s.endpoint = args.text("endpoint", "");
        if (s.endpoint.empty()) {
            KORVU_THROW(std::invalid_argument, "--endpoint needs epgm://iface;group:port");
        }
        std::printf("zmq-epgm settings: role=%s endpoint=%s ZMQ_RATE=%llu kbit/s ZMQ_RECOVERY_IVL=%llu ms "
                    "ZMQ_SNDBUF=ZMQ_RCVBUF=%llu HWM=%llu\n",
                    head.role.c_str(), s.endpoint.c_str(), static_cast<unsigned long long>(s.rateKbps),
                    static_cast<unsigned long long>(s.recoveryMs), static_cast<unsigned long long>(s.bufBytes),
                    static_cast<unsigned long long>(s.hwm));
        if (s.pub) {
            publish(s);
        } else {
            subscribe(s);
        }
    });
}
