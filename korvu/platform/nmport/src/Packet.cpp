// Real interfaces through AF_PACKET: one ring pair per queue pair of the interface, "netmap:IF" binding
// all of them and "netmap:IF-N" pair N. Each TX ring has a packet socket with a TPACKET_V2 TX ring that
// TX syncs copy slots into and kick with one non-blocking sendto. Each RX ring, made at the first RX
// sync or poll so that TX-only descriptors never copy traffic, is a socket with a TPACKET_V2 RX ring
// that ignores outgoing frames; the kernel's fanout by queue spreads frames over the rings. The kernel and this thread
// share the TPACKET frames through their status words: acquire loads and release stores on them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvu/platform/nmport/src/Port.hpp"
#include "korvu/platform/nmport/src/PortName.hpp"

namespace korvu::platform::nmport {

namespace {

constexpr std::uint32_t kSlots = 1024;
constexpr std::uint32_t kTxFrames = 1024;
// Frames the kernel may hold for one port's RX rings while its engine is away: 32 MB at 2048 bytes a
// frame, 16384 / rings for each ring (8192 at most), at a page of kernel memory per two frames.
constexpr std::uint32_t kRxFramesPerPort = 16384;
constexpr std::uint32_t kRxFramesPerRing = 8192;
constexpr std::uint32_t kMaxBuf = 2048;
constexpr std::uint32_t kTxDataOffset = TPACKET_ALIGN(sizeof(tpacket2_hdr));

std::uint32_t statusOf(tpacket2_hdr* h) {
    return std::atomic_ref<std::uint32_t>(h->tp_status).load(std::memory_order_acquire); // pairs with the kernel
}

void setStatus(tpacket2_hdr* h, std::uint32_t s) {
    std::atomic_ref<std::uint32_t>(h->tp_status).store(s, std::memory_order_release); // the kernel reads it
}

bool transient(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ENETDOWN || e == EINTR;
}

/// One TPACKET_V2 ring and its socket.
struct MappedRing {
    int fd = -1;
    char* mem = nullptr;
    std::size_t size = 0;
    std::uint32_t frames = 0, frameSize = 0, next = 0;

    MappedRing() = default;
    MappedRing(MappedRing const&) = delete;
    MappedRing& operator=(MappedRing const&) = delete;
    ~MappedRing() { reset(); }

    void reset() {
        if (mem != nullptr) {
            ::munmap(mem, size);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
        mem = nullptr;
        size = 0;
        frames = frameSize = next = 0;
    }

    tpacket2_hdr* at(std::uint32_t i) const {
        return reinterpret_cast<tpacket2_hdr*>(mem + std::size_t{i} * frameSize);
    }
    void advance() { next = next + 1 == frames ? 0 : next + 1; }

    /// Makes `which` (PACKET_TX_RING or PACKET_RX_RING) on fd for frames of bufSize bytes; errno on false.
    bool map(int which, std::uint32_t count, std::uint32_t bufSize) {
        int const v2 = TPACKET_V2;
        frameSize = 16;
        while (frameSize < bufSize + 128) { // room for the frame header and the kernel's alignment of the data
            frameSize <<= 1;
        }
        std::uint32_t const block = std::max<std::uint32_t>(frameSize, 4096);
        frames = count;
        tpacket_req req{block, count * frameSize / block, frameSize, count};
        if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v2, sizeof v2) != 0 ||
            ::setsockopt(fd, SOL_PACKET, which, &req, sizeof req) != 0) {
            return false;
        }
        size = std::size_t{count} * frameSize;
        void* const p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        mem = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        return mem != nullptr;
    }

    bool bind(unsigned ifindex, std::uint16_t protocol) const {
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(protocol);
        a.sll_ifindex = static_cast<int>(ifindex);
        return ::bind(fd, reinterpret_cast<sockaddr const*>(&a), sizeof a) == 0;
    }
};

/// Ring pairs of the interface: its TX and RX queue counts as ethtool gives them, the smaller of the
/// two; 1 when the driver does not say (lo, and drivers without channel counts).
std::uint32_t queuePairs(int fd, std::string const& ifname) {
    ethtool_channels ch{};
    ch.cmd = ETHTOOL_GCHANNELS;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
    ifr.ifr_data = reinterpret_cast<char*>(&ch);
    if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) {
        return 1;
    }
    std::uint32_t const pairs = std::min(ch.tx_count, ch.rx_count) + ch.combined_count;
    return std::clamp<std::uint32_t>(pairs, 1, kMaxRings);
}

/// A classic BPF program that takes only frames the kernel received on a queue q with q % pairs == ring:
/// the rule of the fanout by queue, for a socket that stands alone for one ring.
bool attachQueueFilter(int fd, std::uint32_t pairs, std::uint32_t ring) {
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_QUEUE)},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, pairs},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, ring},
        {BPF_RET | BPF_K, 0, 0, 0xffffffffu},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    sock_fprog const prog{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

class PacketDescriptor final : public PortDescriptor {
public:
    bool open(PortName const& name, std::string& error) {
        name_ = name.port;
        int const probe = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            error = errno == EPERM || errno == EACCES ? "AF_PACKET needs root or CAP_NET_RAW"
                                                      : std::string("AF_PACKET socket: ") + std::strerror(errno);
            return false;
        }
        ifindex_ = ::if_nametoindex(name.port.c_str());
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.port.c_str());
        int const mtuOk = ifindex_ != 0 ? ::ioctl(probe, SIOCGIFMTU, &ifr) : -1;
        int const mtuErrno = errno;
        pairs_ = ifindex_ != 0 ? queuePairs(probe, name.port) : 1;
        ::close(probe);
        if (ifindex_ == 0) {
            error = "no interface named " + name.port;
            return false;
        }
        if (mtuOk != 0) {
            error = std::string("cannot read the MTU: ") + std::strerror(mtuErrno);
            return false;
        }
        // A slot holds a whole frame the interface can carry: its MTU plus the Ethernet header.
        bufSize_ = std::min<std::uint32_t>(static_cast<std::uint32_t>(ifr.ifr_mtu) + ETH_HLEN, kMaxBuf);
        if (!setUp(RingShape{pairs_, pairs_, kSlots, kSlots, bufSize_}, name.ring, 0, error)) {
            return false;
        }
        tx_.resize(last_tx_ring - first_tx_ring + 1u);
        rx_.resize(last_rx_ring - first_rx_ring + 1u);
        for (auto& t : tx_) {
            t = std::make_unique<TxLink>();
            if (!openTx(*t, error)) {
                return false;
            }
        }
        fd = tx_[0]->ring.fd;
        return true;
    }

protected:
    bool put(std::uint32_t ring, char const* frame, std::uint32_t len) override {
        TxLink& t = *tx_[ring - first_tx_ring];
        tpacket2_hdr* const h = t.ring.at(t.ring.next);
        std::uint32_t const s = statusOf(h);
        if (s != TP_STATUS_AVAILABLE && s != TP_STATUS_WRONG_FORMAT) {
            return false; // the kernel still holds it: the TX ring is full
        }
        std::memcpy(reinterpret_cast<char*>(h) + kTxDataOffset, frame, len);
        h->tp_len = len;
        setStatus(h, TP_STATUS_SEND_REQUEST);
        t.ring.advance();
        ++t.queued;
        return true;
    }

    int endTx(bool /*sentAny*/) override {
        for (auto& t : tx_) {
            if (kick(*t) != 0) {
                return -1;
            }
        }
        return 0;
    }

    bool prepareRx() override {
        if (rxReady_) {
            return true;
        }
        bool ok = true;
        for (std::size_t i = 0; ok && i < rx_.size(); ++i) {
            rx_[i] = std::make_unique<MappedRing>();
            ok = openRx(*rx_[i], first_rx_ring + static_cast<std::uint32_t>(i));
        }
        if (!ok) {
            int const e = errno;
            std::fprintf(stderr, "nmport: cannot set up the RX rings of %s: %s\n", name_.c_str(), std::strerror(e));
            for (auto& r : rx_) {
                r.reset();
            }
            errno = e;
        }
        rxReady_ = ok;
        return ok;
    }

    void pullLink(std::uint32_t ring, RxAppender& to) override {
        MappedRing& rx = *rx_[ring - first_rx_ring];
        for (std::uint32_t k = 0; k < rx.frames && to.hasRoom(); ++k) {
            tpacket2_hdr* const h = rx.at(rx.next);
            std::uint32_t const s = statusOf(h);
            if ((s & TP_STATUS_USER) == 0) {
                return;
            }
            if ((s & TP_STATUS_LOSING) != 0) {
                countKernelDrops(rx.fd);
            }
            if (h->tp_snaplen != h->tp_len) {
                to.dropBad(); // cut by the ring's frame size: not whole
            } else {
                to.append(reinterpret_cast<char const*>(h) + h->tp_mac, h->tp_snaplen);
            }
            setStatus(h, TP_STATUS_KERNEL);
            rx.advance();
        }
    }

    void countLinkDrops() override {
        for (std::size_t i = 0; rxReady_ && i < rx_.size(); ++i) {
            countKernelDrops(rx_[i]->fd);
        }
    }

    int linkFds(pollfd* out, int room) const override {
        int n = 0;
        for (std::size_t i = 0; rxReady_ && i < rx_.size() && n < room; ++i) {
            out[n++] = pollfd{rx_[i]->fd, POLLIN, 0};
        }
        return n;
    }

private:
    struct TxLink {
        MappedRing ring;
        std::uint32_t queued = 0;
        bool kickPending = false;
    };

    bool openTx(TxLink& t, std::string& error) const {
        t.ring.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); // protocol 0: this socket receives nothing
        int const one = 1; // PACKET_LOSS: a frame the kernel refuses is dropped, not a stop of the ring
        int const sndbuf = static_cast<int>(kTxFrames * (bufSize_ + 512));
        if (t.ring.fd < 0 || ::setsockopt(t.ring.fd, SOL_PACKET, PACKET_LOSS, &one, sizeof one) != 0 ||
            // Straight to the driver's queue: the engines pace themselves, and a qdisc only adds a lock and
            // a copy of the frame's way through the stack.
            ::setsockopt(t.ring.fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0 ||
            !t.ring.map(PACKET_TX_RING, kTxFrames, bufSize_) || !t.ring.bind(ifindex_, 0)) {
            error = std::string("cannot set up the TX ring: ") + std::strerror(errno);
            return false;
        }
        // Room for a full TX ring in flight; without it the kernel refuses frames early (EAGAIN).
        if (::setsockopt(t.ring.fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0) {
            ::setsockopt(t.ring.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        }
        return true;
    }

    /// One sendto for what a TX ring queued (or still holds after a refused kick).
    static int kick(TxLink& t) {
        if (t.queued == 0 && !t.kickPending) {
            return 0;
        }
        t.queued = 0;
        if (::sendto(t.ring.fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) < 0) {
            if (!transient(errno)) {
                return -1;
            }
            t.kickPending = true; // frames wait in the TX ring: kick again on the next sync
            return 0;
        }
        t.kickPending = false;
        return 0;
    }

    /// The RX socket of one ring: alone on a one-queue interface; else in the descriptor's fanout group by
    /// queue (all rings bound) or filtered to its queues (one ring bound). errno on false.
    bool openRx(MappedRing& rx, std::uint32_t ring) {
        int const one = 1;
        rx.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); // bound to ETH_P_ALL below, on IF only
        bool const alone = pairs_ > 1 && first_rx_ring == last_rx_ring;
        bool ok = rx.fd >= 0 && ::setsockopt(rx.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) == 0 &&
                  (!alone || attachQueueFilter(rx.fd, pairs_, ring)) && rx.map(PACKET_RX_RING, rxFrames(), bufSize_) &&
                  rx.bind(ifindex_, ETH_P_ALL);
        if (!ok || pairs_ == 1 || alone) {
            return ok;
        }
        // Members take queue % members in the order they join, so ring r joins r-th.
        if (ring == first_rx_ring) {
            int const mode = (PACKET_FANOUT_QM | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
            socklen_t len = sizeof fanout_;
            return ::setsockopt(rx.fd, SOL_PACKET, PACKET_FANOUT, &mode, sizeof mode) == 0 &&
                   ::getsockopt(rx.fd, SOL_PACKET, PACKET_FANOUT, &fanout_, &len) == 0;
        }
        int const join = (PACKET_FANOUT_QM << 16) | (fanout_ & 0xffff);
        return ::setsockopt(rx.fd, SOL_PACKET, PACKET_FANOUT, &join, sizeof join) == 0;
    }

    std::uint32_t rxFrames() const {
        std::uint32_t const rings = last_rx_ring - first_rx_ring + 1u;
        return std::clamp<std::uint32_t>(kRxFramesPerPort / rings, kSlots, kRxFramesPerRing);
    }

    void countKernelDrops(int rxFd) {
        tpacket_stats st{};
        socklen_t len = sizeof st;
        if (::getsockopt(rxFd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
            rxKernel_.add(st.tp_drops);
        }
    }

    std::string name_;
    std::vector<std::unique_ptr<TxLink>> tx_;     // per bound TX ring
    std::vector<std::unique_ptr<MappedRing>> rx_; // per bound RX ring, made by prepareRx()
    bool rxReady_ = false;
    unsigned ifindex_ = 0;
    std::uint32_t pairs_ = 1;
    std::uint32_t bufSize_ = 0;
    int fanout_ = 0;
};

} // namespace

std::unique_ptr<PortDescriptor> openPacket(PortName const& name, std::string& error) {
    auto d = std::make_unique<PacketDescriptor>();
    if (!d->open(name, error)) {
        return nullptr;
    }
    return d;
}

} // namespace korvu::platform::nmport
