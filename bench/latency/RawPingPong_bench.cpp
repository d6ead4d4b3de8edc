// The floor for the round-trip bench: a pinger thread and a ponger thread, each on its own core, bounce one
// datagram over loopback UDP with non-blocking sockets polled in a busy loop (no epoll, no queue, no thread
// hop). The pinger paces its Balls like echotimer2 does, times each round trip and prints one line with the
// mean, the min and percentiles of the samples after the warm-up.
//   RawPingPong_bench --size 16 --rate 1000 --cpus 2 5 [--seconds 5] [--warmup 1000] [--mcast 0]
//                     [--port 4331] [--shared 0] [--pingIp 127.0.0.1 --pongIp 127.0.0.1 --pongNetns NAME]
// --rate: Balls per second (0: back to back). --mcast 1: ping and pong go to a multicast group on lo, as
// udpcast's do (lo needs multicast on and a route for 224.0.0.0/4). --shared 1: both ways use one port, as
// echotimer2's pinger and ponger share udpcast's one group and port, so each socket also receives what its own
// side sends and passes over it. --pingIp and --pongIp: the two ends' own addresses (and multicast interfaces),
// for a pair of hosts joined by a link; --pongNetns: the ponger's socket is made in that network namespace.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvu/Exception.hpp"

#include "bench/InNetns.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* kGroup = "232.43.211.236";
constexpr std::int64_t kEchoTimeoutNs = 1000000000;        // a lost datagram ends one round, not the run
constexpr std::uint64_t kEchoBit = std::uint64_t(1) << 63; // set in an echo's seq: a ping never has it

struct Setup {
    std::size_t size = 16;
    std::uint64_t rate = 1000;
    double seconds = 5;
    std::uint64_t warmup = 1000;
    bool mcast = false;
    bool shared = false;
    std::uint16_t port = 4331;
    int pingCpu = 0, pongCpu = 1;
    std::string pingIp = "127.0.0.1", pongIp = "127.0.0.1", pongNetns;
};

struct Head {
    std::uint64_t seq;
    std::int64_t sendNs;
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (int const rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set); rc != 0) {
        errno = rc;
        KORVU_THROW_ERRNO(std::runtime_error, "cannot pin to cpu " << cpu << " ");
    }
}

sockaddr_in addrOf(char const* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

/// A non-blocking socket of the address `ip` that receives on `port` (of the group when mcast).
/// Not connected: a connected socket would refuse the multicast datagrams, whose source is no group.
int openSocket(Setup const& s, std::uint16_t port, std::string const& ip) {
    int const fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "socket ");
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in const local = addrOf(s.mcast ? kGroup : ip.c_str(), port);
    if (bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof(local)) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "bind " << port << " ");
    }
    if (s.mcast) {
        ip_mreq mreq{};
        mreq.imr_multiaddr.s_addr = inet_addr(kGroup);
        mreq.imr_interface.s_addr = inet_addr(ip.c_str());
        in_addr iface{};
        iface.s_addr = inet_addr(ip.c_str());
        unsigned char loop = 1;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "multicast set-up on " << ip << " ");
        }
    }
    return fd;
}

ssize_t sendTo(int fd, void const* bytes, std::size_t len, sockaddr_in const& peer) {
    return sendto(fd, bytes, len, 0, reinterpret_cast<sockaddr const*>(&peer), sizeof(peer));
}

void ponger(Setup const& s, int fd, sockaddr_in const& peer, std::atomic<bool> const& done, std::uint64_t& echoed) {
    pin(s.pongCpu);
    std::vector<char> buf(65536);
    while (!done.load(std::memory_order_relaxed)) { // a stop flag only: no data hangs on it
        ssize_t const n = recv(fd, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(Head))) {
            continue; // EAGAIN: poll again
        }
        Head h;
        std::memcpy(&h, buf.data(), sizeof(h));
        if (h.seq & kEchoBit) {
            continue; // its own echo, on a shared port
        }
        h.seq |= kEchoBit;
        std::memcpy(buf.data(), &h, sizeof(h));
        if (sendTo(fd, buf.data(), static_cast<std::size_t>(n), peer) == n) {
            ++echoed;
        }
    }
}

/// Waits for the echo of `seq`; returns its round trip in ns, or -1 when it does not come back in time.
std::int64_t awaitEcho(int fd, std::vector<char>& buf, std::uint64_t seq, std::int64_t sentNs) {
    for (;;) {
        ssize_t const n = recv(fd, buf.data(), buf.size(), 0);
        std::int64_t const now = nowNs();
        if (n >= static_cast<ssize_t>(sizeof(Head))) {
            Head h;
            std::memcpy(&h, buf.data(), sizeof(h));
            if (h.seq == (seq | kEchoBit)) {
                return now - h.sendNs;
            }
        }
        if (now - sentNs > kEchoTimeoutNs) {
            return -1;
        }
    }
}

struct Result {
    std::vector<std::int64_t> rtts;
    std::uint64_t sent = 0, lost = 0;
};

Result pinger(Setup const& s, int fd, sockaddr_in const& peer) {
    pin(s.pingCpu);
    Result r;
    std::vector<char> out(s.size, 0), in(65536);
    std::int64_t const period = s.rate != 0 ? 1000000000 / static_cast<std::int64_t>(s.rate) : 0;
    std::int64_t const start = nowNs();
    std::int64_t const end = start + static_cast<std::int64_t>(s.seconds * 1e9);
    std::int64_t due = start;
    r.rtts.reserve(s.rate != 0 ? static_cast<std::size_t>(s.seconds * static_cast<double>(s.rate)) + 16 : 1 << 20);
    for (std::uint64_t seq = 0;; ++seq) {
        std::int64_t now = nowNs();
        while (now < due) {
            now = nowNs();
        }
        if (now >= end) {
            break;
        }
        due = std::max(due + period, now); // a late round is not made up with a burst, as the pinger's pacing
        Head const h{seq, now};
        std::memcpy(out.data(), &h, sizeof(h));
        if (sendTo(fd, out.data(), out.size(), peer) != static_cast<ssize_t>(out.size())) {
            KORVU_THROW_ERRNO(std::runtime_error, "send ");
        }
        ++r.sent;
        std::int64_t const rtt = awaitEcho(fd, in, seq, now);
        if (rtt < 0) {
            ++r.lost;
        } else if (seq >= s.warmup) {
            r.rtts.push_back(rtt);
        }
    }
    return r;
}

double us(std::int64_t ns) {
    return static_cast<double>(ns) / 1000.0;
}

void report(Setup const& s, Result& r) {
    std::vector<std::int64_t>& v = r.rtts;
    if (v.empty()) {
        std::printf("raw size=%zu rate=%lu sent=%lu lost=%lu samples=0\n", s.size, s.rate, r.sent, r.lost);
        return;
    }
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (auto x : v) {
        sum += static_cast<double>(x);
    }
    auto pct = [&v](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))]; };
    std::printf("raw size=%zu rate=%lu mcast=%d shared=%d sent=%lu lost=%lu samples=%zu mean_us=%.3f min_us=%.3f "
                "p50_us=%.3f p90_us=%.3f p99_us=%.3f max_us=%.3f\n",
                s.size, s.rate, s.mcast ? 1 : 0, s.shared ? 1 : 0, r.sent, r.lost, v.size(),
                sum / double(v.size()) / 1000.0, us(v.front()), us(pct(0.5)), us(pct(0.9)), us(pct(0.99)),
                us(v.back()));
}

unsigned long number(char const* name, char const* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long const v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
        KORVU_THROW(std::invalid_argument, "--" << name << " " << text << ": not a number");
    }
    return v;
}

Setup parse(int argc, char** argv) {
    Setup s;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        auto next = [&]() -> char const* {
            if (i + 1 >= argc) {
                KORVU_THROW(std::invalid_argument, a << " needs a value");
            }
            return argv[++i];
        };
        if (a == "--size") {
            s.size = number("size", next());
        } else if (a == "--rate") {
            s.rate = number("rate", next());
        } else if (a == "--seconds") {
            s.seconds = static_cast<double>(number("seconds", next()));
        } else if (a == "--warmup") {
            s.warmup = number("warmup", next());
        } else if (a == "--mcast") {
            s.mcast = number("mcast", next()) != 0;
        } else if (a == "--shared") {
            s.shared = number("shared", next()) != 0;
        } else if (a == "--port") {
            s.port = static_cast<std::uint16_t>(number("port", next()));
        } else if (a == "--pingIp") {
            s.pingIp = next();
        } else if (a == "--pongIp") {
            s.pongIp = next();
        } else if (a == "--pongNetns") {
            s.pongNetns = next();
        } else if (a == "--cpus") {
            s.pingCpu = static_cast<int>(number("cpus", next()));
            s.pongCpu = static_cast<int>(number("cpus", next()));
        } else {
            KORVU_THROW(std::invalid_argument, "unknown option " << a);
        }
    }
    if (s.size < sizeof(Head) || s.size > 65000) {
        KORVU_THROW(std::invalid_argument, "--size " << s.size << ": 16 to 65000");
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Setup const s = parse(argc, argv);
        std::uint16_t const pingPort = s.port, pongPort = s.shared ? s.port : static_cast<std::uint16_t>(s.port + 1);
        // receives the pings, sends the pongs
        int const pongFd = korvu::bench::inNetns(s.pongNetns, [&] { return openSocket(s, pingPort, s.pongIp); });
        int const pingFd = openSocket(s, pongPort, s.pingIp);
        sockaddr_in const toPong = addrOf(s.mcast ? kGroup : s.pongIp.c_str(), pingPort);
        sockaddr_in const toPing = addrOf(s.mcast ? kGroup : s.pingIp.c_str(), pongPort);
        std::atomic<bool> done{false};
        std::uint64_t echoed = 0;
        std::exception_ptr pongError;
        std::thread pong([&] {
            try {
                ponger(s, pongFd, toPing, done, echoed);
            } catch (...) {
                pongError = std::current_exception();
            }
        });
        Result r;
        try {
            r = pinger(s, pingFd, toPong);
        } catch (...) {
            done.store(true, std::memory_order_relaxed);
            pong.join();
            throw;
        }
        done.store(true, std::memory_order_relaxed);
        pong.join();
        if (pongError) {
            std::rethrow_exception(pongError);
        }
        close(pingFd);
        close(pongFd);
        report(s, r);
        // every Ball the pinger sent was echoed once, or counted as lost
        if (echoed + r.lost < r.sent) {
            std::fprintf(stderr, "echoed %lu of %lu sent (%lu lost)\n", echoed, r.sent, r.lost);
            return 1;
        }
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
