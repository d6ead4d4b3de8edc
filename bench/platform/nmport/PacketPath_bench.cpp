// Frames per second through the port layer's AF_PACKET backend beside the kernel's own UDP path, across
// a veth pair at the same frame size. The program makes its own network namespaces (root only): the
// sender works on nmva, the receiver on nmvb in the far namespace, each pinned.
//   PacketPath_bench --cpus TX RX [--seconds 3]        (frames of 64, 512 and 1514 bytes)
// nmport: the sender fills the TX ring and syncs; the receiver syncs its RX ring and counts. The frames
// go to a MAC the far end does not own, so its IP stack drops them at once, as a netmap port keeps
// them from it. kernel: sendmmsg and recvmmsg of 64 datagrams of the same frame size, non-blocking.
// Each side checks the sequence numbers; the rate is what the receiver counted over the window.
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
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvu/Exception.hpp"
#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "bench/udpcast/BenchCommon.hpp"
#include "tests/platform/nmport/NmportTestSupport.hpp"
#include "tests/platform/nmport/UdpFrame.hpp"
#include "tests/platform/nmport/VethPair.hpp"

namespace {

namespace np = korvu::platform::nmport;
namespace tn = korvu::test::nmport;
using korvu::bench::SeqTally;

constexpr std::uint16_t kPort = 7000;
constexpr unsigned kBatch = 64;

struct Run {
    unsigned txCpu = 0, rxCpu = 0;
    std::uint64_t seconds = 3;
    std::size_t frameSize = 64;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<std::uint64_t> received{0}; // the receiver's good count, one writer
    std::atomic<std::uint64_t> sent{0};     // the sender's count, one writer
    std::uint64_t outOfOrder = 0;
};

std::uint64_t seqAt(char const* payload) {
    std::uint64_t s = 0;
    std::memcpy(&s, payload, sizeof s);
    return s;
}

bool stopped(Run const& r) {
    return r.stop.load(std::memory_order_relaxed); // a stop signal, nothing published through it
}

void nmportSender(Run& r, tn::UdpAddress const& src, tn::UdpAddress const& dst) {
    korvu::bench::pin("nm-tx", r.txCpu);
    tn::Port const d = tn::open(std::string("netmap:") + tn::VethPair::kNear);
    if (d == nullptr) {
        KORVU_THROW(std::runtime_error, "cannot open the sending port");
    }
    std::string const frame = tn::udpFrame(src, dst, std::string(r.frameSize - 42, 'p'));
    np::netmap_ring* const ring = np::NETMAP_TXRING(d->nifp, 0);
    for (std::uint64_t seq = 1; !stopped(r);) {
        for (; ring->cur != ring->tail; ring->cur = np::ringNext(ring->cur, ring->num_slots), ++seq) {
            np::netmap_slot& slot = ring->slot[ring->cur];
            char* const buf = np::NETMAP_BUF(ring, slot.buf_idx);
            std::memcpy(buf, frame.data(), frame.size());
            std::memcpy(buf + 42, &seq, sizeof seq);
            slot.len = static_cast<std::uint16_t>(frame.size());
        }
        ring->head = ring->cur;
        if (np::ioctl(d.get(), np::NIOCTXSYNC) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "TXSYNC ");
        }
        r.sent.store(np::counters(d.get()).txFrames, std::memory_order_relaxed); // one writer
    }
}

void nmportReceiver(Run& r) {
    korvu::bench::pin("nm-rx", r.rxCpu);
    tn::Port const d = tn::open(std::string("netmap:") + tn::VethPair::kFar);
    if (d == nullptr || np::ioctl(d.get(), np::NIOCRXSYNC) != 0) {
        KORVU_THROW(std::runtime_error, "cannot open the receiving port");
    }
    r.ready.store(true, std::memory_order_release); // pairs with the acquire in measure()
    np::netmap_ring* const ring = np::NETMAP_RXRING(d->nifp, 0);
    SeqTally tally;
    while (!stopped(r)) {
        if (np::ioctl(d.get(), np::NIOCRXSYNC) != 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "RXSYNC ");
        }
        for (std::uint32_t i = ring->head; i != ring->tail; i = np::ringNext(i, ring->num_slots)) {
            char const* const f = np::NETMAP_BUF(ring, ring->slot[i].buf_idx);
            if (ring->slot[i].len == r.frameSize && static_cast<unsigned char>(f[23]) == 17) {
                tally.count(seqAt(f + 42));
            }
        }
        ring->head = ring->cur = ring->tail;
        korvu::bench::addSent(r.received, tally.good - r.received.load(std::memory_order_relaxed));
    }
    r.outOfOrder = tally.outOfOrder + tally.duplicate;
}

/// kBatch messages of one buffer each, `size` bytes apart in one block.
struct MsgBatch {
    explicit MsgBatch(std::size_t size) : bytes(kBatch * size, 'p'), stride(size) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {bytes.data() + i * size, size};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
    MsgBatch(MsgBatch const&) = delete; // the headers point into the object
    MsgBatch& operator=(MsgBatch const&) = delete;
    char* at(unsigned i) { return bytes.data() + i * stride; }

    std::vector<char> bytes;
    std::size_t stride;
    iovec iov[kBatch];
    mmsghdr msgs[kBatch] = {};
};

int udpSocket() {
    int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int const big = 8 << 20;
    if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "UDP socket ");
    }
    return s;
}

sockaddr_in farAddress() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_aton(tn::VethPair::kFarIp, &a.sin_addr);
    return a;
}

void udpSender(Run& r) {
    korvu::bench::pin("udp-tx", r.txCpu);
    int const s = udpSocket();
    sockaddr_in const to = farAddress();
    if (::connect(s, reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "connect ");
    }
    MsgBatch batch(r.frameSize - 42);
    for (std::uint64_t seq = 1; !stopped(r);) {
        for (unsigned i = 0; i < kBatch; ++i) {
            std::uint64_t const v = seq + i;
            std::memcpy(batch.at(i), &v, sizeof v);
        }
        int const n = ::sendmmsg(s, batch.msgs, kBatch, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != ENOBUFS) {
            KORVU_THROW_ERRNO(std::runtime_error, "sendmmsg ");
        }
        seq += n > 0 ? static_cast<unsigned>(n) : 0;
        korvu::bench::addSent(r.sent, n > 0 ? static_cast<unsigned>(n) : 0);
    }
    ::close(s);
}

void udpReceiver(Run& r) {
    korvu::bench::pin("udp-rx", r.rxCpu);
    int const s = udpSocket();
    sockaddr_in const at = farAddress();
    if (::bind(s, reinterpret_cast<sockaddr const*>(&at), sizeof at) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "bind ");
    }
    r.ready.store(true, std::memory_order_release); // pairs with the acquire in measure()
    MsgBatch batch(2048);
    SeqTally tally;
    while (!stopped(r)) {
        int const n = ::recvmmsg(s, batch.msgs, kBatch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            tally.count(seqAt(batch.at(static_cast<unsigned>(i))));
        }
        korvu::bench::addSent(r.received, tally.good - r.received.load(std::memory_order_relaxed));
    }
    r.outOfOrder = tally.outOfOrder + tally.duplicate;
    ::close(s);
}

/// Runs one sender and one receiver; returns the frames per second the receiver counted, and the
/// sender's rate in sentRate.
template <typename Send, typename Receive>
double measure(tn::VethPair& veth, Run& r, Send&& send, Receive&& receive, double& sentRate) {
    std::exception_ptr failures[2];
    std::thread rx = veth.startOnFar([&] {
        try {
            receive(r);
        } catch (...) {
            failures[0] = std::current_exception();
            r.stop.store(true, std::memory_order_relaxed); // a stop signal
        }
    });
    while (!r.ready.load(std::memory_order_acquire) && !stopped(r)) { // pairs with the receiver's release
        std::this_thread::yield();
    }
    std::thread tx([&] {
        try {
            send(r);
        } catch (...) {
            failures[1] = std::current_exception();
            r.stop.store(true, std::memory_order_relaxed); // a stop signal
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));         // warm-up
    std::uint64_t const c0 = r.received.load(std::memory_order_relaxed); // a statistic
    std::uint64_t const s0 = r.sent.load(std::memory_order_relaxed);
    auto const t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(r.seconds));
    std::uint64_t const c1 = r.received.load(std::memory_order_relaxed);
    std::uint64_t const s1 = r.sent.load(std::memory_order_relaxed);
    double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sentRate = static_cast<double>(s1 - s0) / s;
    r.stop.store(true, std::memory_order_relaxed);
    tx.join();
    rx.join();
    korvu::bench::rethrowFirst(failures);
    if (c1 == c0 || r.outOfOrder != 0) {
        KORVU_THROW(std::runtime_error,
                    "the receiver counted " << c1 - c0 << " frames, " << r.outOfOrder << " out of order");
    }
    return static_cast<double>(c1 - c0) / s;
}

} // namespace

int main(int argc, char** argv) {
    try {
        korvu::bench::Args const args(argc, argv);
        std::vector<unsigned> const cpus = args.cpus(2);
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "PacketPath_bench needs root: it makes its own network namespaces\n");
            return 2;
        }
        tn::shell("ip link set lo up");
        tn::VethPair veth;
        tn::UdpAddress src{{}, tn::VethPair::kNearIp, 7001}, dst{{0x02, 0, 0, 0, 0, 0x99}, tn::VethPair::kFarIp, kPort};
        if (!veth.ok() || !tn::macOf(tn::VethPair::kNear, src.mac)) {
            KORVU_THROW(std::runtime_error, "cannot set up the veth pair");
        }
        std::printf("| frame bytes | nmport received/s (sent/s) | kernel UDP received/s (sent/s) | nmport/kernel |\n"
                    "| ---: | ---: | ---: | ---: |\n");
        for (std::uint64_t size : {64, 512, 1514}) {
            Run a, b;
            for (Run* r : {&a, &b}) {
                r->txCpu = cpus[0];
                r->rxCpu = cpus[1];
                r->seconds = args.number("seconds", 3);
                r->frameSize = size;
            }
            double nmSent = 0, udpSent = 0;
            double const nm = measure(
                veth, a, [&](Run& r) { nmportSender(r, src, dst); }, nmportReceiver, nmSent);
            double const udp = measure(veth, b, udpSender, udpReceiver, udpSent);
            std::printf("| %llu | %.0f (%.0f) | %.0f (%.0f) | %.2f |\n", static_cast<unsigned long long>(size), nm,
                        nmSent, udp, udpSent, nm / udp);
            std::fflush(stdout);
        }
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "PacketPath_bench: %s\n", e.what());
        return 1;
    }
}
