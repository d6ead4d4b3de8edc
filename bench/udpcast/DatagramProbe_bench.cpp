// The kernel's ceiling for the udpcast bench: one thread sends numbered datagrams of one size to a multicast
// group on loopback with sendmmsg, another receives them with recvmmsg (or one recvfrom per datagram, as a
// korvu receive engine reads), and the receiver prints datagrams per second and sequence faults once a second.
//   DatagramProbe_bench --size 1458 --cpus 4 6 [--seconds 13] [--batch 32] [--rate 0] [--recvfrom 0]
//                       [--rcvbuf 0] [--sndbuf 0] [--group 232.43.211.235] [--port 4322]
//                       [--iface 127.0.0.1] [--rxIface IP] [--rxNetns NAME]
// --cpus: receiver core, sender core. --rate: datagrams per second, 0 sends as fast as the kernel takes them.
// --iface: the sender's multicast interface; --rxIface: the receiver's (the sender's by default), whose socket
// is made in network namespace --rxNetns when one is named, for two hosts joined by a link.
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvu/Exception.hpp"
#include "korvu/time/Time.hpp"

#include "bench/InNetns.hpp"
#include "bench/udpcast/BenchCommon.hpp"

namespace {

using korvu::bench::Args;
using korvu::time::SysTime;

struct Setup {
    std::uint64_t size = 0;
    std::uint64_t batch = 32;
    std::uint64_t rate = 0;
    bool recvfromMode = false;
    int rcvbuf = 0;
    int sndbuf = 0;
    std::string group;
    std::string iface, rxIface, rxNetns;
    std::uint16_t port = 0;
    unsigned rxCpu = 0, txCpu = 0;
};

sockaddr_in groupAddr(Setup const& s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port);
    a.sin_addr.s_addr = inet_addr(s.group.c_str());
    return a;
}

void setBuffer(int fd, int option, int bytes, char const* what) {
    if (bytes != 0 && setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes)) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "failed to set " << what << "=" << bytes << " ");
    }
}

int receiverSocket(Setup const& s) {
    int const fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "socket ");
    }
    int const one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setBuffer(fd, SO_RCVBUF, s.rcvbuf, "rcvbuf");
    sockaddr_in const a = groupAddr(s);
    if (bind(fd, reinterpret_cast<sockaddr const*>(&a), sizeof(a)) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "bind " << s.group << ":" << s.port << " ");
    }
    ip_mreq m{};
    m.imr_multiaddr = a.sin_addr;
    m.imr_interface.s_addr = inet_addr(s.rxIface.c_str());
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "join " << s.group << " ");
    }
    return fd;
}

// As a udpcast send engine sets its socket up: through one interface (loopback by default), no local loop, one
// hop.
int senderSocket(Setup const& s) {
    int const fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "socket ");
    }
    in_addr_t const iface = inet_addr(s.iface.c_str());
    std::uint8_t const loop = 0;
    int const ttl = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "multicast options ");
    }
    setBuffer(fd, SO_SNDBUF, s.sndbuf, "sndbuf");
    return fd;
}

void countDatagram(std::uint8_t const* bytes, std::size_t len, std::uint64_t size, korvu::bench::SeqTally& t,
                   std::uint64_t& badSize) {
    if (len != size) {
        ++badSize;
        return;
    }
    std::uint64_t seq;
    std::memcpy(&seq, bytes, sizeof(seq));
    t.count(seq);
}

void receive(Setup const& s, int fd, std::atomic<bool> const& stop, std::atomic<std::uint64_t> const& sent) {
    korvu::bench::pin("probe-rx", s.rxCpu);
    std::size_t const room = s.size + 64; // a longer datagram shows as a size fault, not as a cut one
    std::vector<std::uint8_t> buffers(room * s.batch);
    std::vector<iovec> iovecs(s.batch);
    std::vector<mmsghdr> msgs(s.batch);
    for (std::size_t i = 0; i != s.batch; ++i) {
        iovecs[i] = iovec{&buffers[i * room], room};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iovecs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    korvu::bench::SeqTally tally;
    std::uint64_t badSize = 0;
    korvu::bench::SecondReporter reporter("dgramSize=" + std::to_string(s.size), "dps", sent);
    while (!stop.load(std::memory_order_relaxed)) { // a stop signal, nothing published through it
        if (s.recvfromMode) {
            ssize_t const n = recvfrom(fd, buffers.data(), room, MSG_DONTWAIT, nullptr, nullptr);
            if (n >= 0) {
                countDatagram(buffers.data(), static_cast<std::size_t>(n), s.size, tally, badSize);
            }
        } else {
            int const n = recvmmsg(fd, msgs.data(), static_cast<unsigned>(s.batch), MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                countDatagram(&buffers[static_cast<std::size_t>(i) * room], msgs[i].msg_len, s.size, tally, badSize);
            }
        }
        reporter.maybeReport(tally);
    }
    if (badSize) {
        std::printf("badSize=%llu\n", static_cast<unsigned long long>(badSize));
    }
}

void send(Setup const& s, int fd, std::atomic<bool> const& stop, std::atomic<std::uint64_t>& sent) {
    korvu::bench::pin("probe-tx", s.txCpu);
    sockaddr_in dest = groupAddr(s);
    std::vector<std::uint8_t> buffers(s.size * s.batch, 0);
    std::vector<iovec> iovecs(s.batch);
    std::vector<mmsghdr> msgs(s.batch);
    for (std::size_t i = 0; i != s.batch; ++i) {
        iovecs[i] = iovec{&buffers[i * s.size], s.size};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &dest;
        msgs[i].msg_hdr.msg_namelen = sizeof(dest);
        msgs[i].msg_hdr.msg_iov = &iovecs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t seq = 1, total = 0;
    SysTime const start = SysTime::now();
    while (!stop.load(std::memory_order_relaxed)) { // a stop signal, nothing published through it
        std::uint64_t n = s.batch;
        if (s.rate) {
            double const due = (SysTime::now() - start).seconds() * static_cast<double>(s.rate);
            std::uint64_t const allowed =
                due > static_cast<double>(total) ? static_cast<std::uint64_t>(due) - total : 0;
            n = allowed < n ? allowed : n;
            if (n == 0) {
                continue;
            }
        }
        for (std::uint64_t i = 0; i != n; ++i) {
            std::uint64_t const q = seq + i;
            std::memcpy(&buffers[i * s.size], &q, sizeof(q));
        }
        int const r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        if (r < 0) {
            if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) {
                continue;
            }
            KORVU_THROW_ERRNO(std::runtime_error, "sendmmsg ");
        }
        // Unsent ones keep their numbers for the next call: only accepted datagrams take a sequence.
        seq += static_cast<std::uint64_t>(r);
        total += static_cast<std::uint64_t>(r);
        korvu::bench::addSent(sent, static_cast<std::uint64_t>(r));
    }
}

int run(Setup const& s, std::uint64_t seconds) {
    int const rx = korvu::bench::inNetns(s.rxNetns, [&] { return receiverSocket(s); });
    int const tx = senderSocket(s);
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
    std::thread receiver(guarded(failures[0], [&] { receive(s, rx, stop, sent); }));
    std::thread sender(guarded(failures[1], [&] { send(s, tx, stop, sent); }));
    korvu::bench::runFor(seconds, stop);
    sender.join();
    receiver.join();
    close(tx);
    close(rx);
    korvu::bench::rethrowFirst(failures);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Args const args(argc, argv);
        Setup s;
        s.size = args.number("size", 0);
        s.batch = args.number("batch", 32);
        s.rate = args.number("rate", 0);
        s.recvfromMode = args.number("recvfrom", 0) != 0;
        s.rcvbuf = static_cast<int>(args.number("rcvbuf", 0));
        s.sndbuf = static_cast<int>(args.number("sndbuf", 0));
        s.group = args.text("group", "232.43.211.235");
        s.port = static_cast<std::uint16_t>(args.number("port", 4322));
        s.iface = args.text("iface", "127.0.0.1");
        s.rxIface = args.text("rxIface", s.iface);
        s.rxNetns = args.text("rxNetns", "");
        auto const cpus = args.cpus(2);
        s.rxCpu = cpus[0];
        s.txCpu = cpus[1];
        if (s.size < 8 || s.size > 65507 || s.batch == 0 || s.batch > 1024) {
            KORVU_THROW(std::invalid_argument, "--size needs 8..65507 and --batch 1..1024");
        }
        return run(s, args.number("seconds", 13));
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
