// Real interfaces through AF_PACKET: "netmap:IF" and "netmap:IF-0" give one ring pair. TX syncs copy
// slots into a TPACKET_V2 TX ring and kick it with one non-blocking sendto; the RX side, made at the
// first RX sync or poll so that TX-only descriptors never copy traffic, is a TPACKET_V2 RX ring that
// ignores outgoing frames and that RX syncs copy out of. The kernel and this thread share the
// TPACKET frames through their status words: acquire loads and release stores on them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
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
constexpr std::uint32_t kRxFrames = 2048;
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

class PacketDescriptor final : public PortDescriptor {
public:
    bool open(PortName const& name, std::string& error) {
        name_ = name.port;
        tx_.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); // protocol 0: this socket receives nothing
        if (tx_.fd < 0) {
            error = errno == EPERM || errno == EACCES ? "AF_PACKET needs root or CAP_NET_RAW"
                                                      : std::string("AF_PACKET socket: ") + std::strerror(errno);
            return false;
        }
        ifindex_ = ::if_nametoindex(name.port.c_str());
        if (ifindex_ == 0) {
            error = "no interface named " + name.port;
            return false;
        }
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.port.c_str());
        if (::ioctl(tx_.fd, SIOCGIFMTU, &ifr) != 0) {
            error = std::string("cannot read the MTU: ") + std::strerror(errno);
            return false;
        }
        // A slot holds a whole frame the interface can carry: its MTU plus the Ethernet header.
        bufSize_ = std::min<std::uint32_t>(static_cast<std::uint32_t>(ifr.ifr_mtu) + ETH_HLEN, kMaxBuf);
        if (!setUp(RingShape{1, 1, kSlots, kSlots, bufSize_}, name.ring, 0, error)) {
            return false;
        }
        int const loss = 1; // a frame the kernel refuses is dropped, not a stop of the ring
        int const sndbuf = static_cast<int>(kTxFrames * (bufSize_ + 512));
        if (::setsockopt(tx_.fd, SOL_PACKET, PACKET_LOSS, &loss, sizeof loss) != 0 ||
            !tx_.map(PACKET_TX_RING, kTxFrames, bufSize_) || !tx_.bind(ifindex_, 0)) {
            error = std::string("cannot set up the TX ring: ") + std::strerror(errno);
            return false;
        }
        // Room for a full TX ring in flight; without it the kernel refuses frames early (EAGAIN).
        if (::setsockopt(tx_.fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0) {
            ::setsockopt(tx_.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        }
        fd = tx_.fd;
        return true;
    }

protected:
    bool put(std::uint32_t /*ring*/, char const* frame, std::uint32_t len) override {
        tpacket2_hdr* const h = tx_.at(tx_.next);
        std::uint32_t const s = statusOf(h);
        if (s != TP_STATUS_AVAILABLE && s != TP_STATUS_WRONG_FORMAT) {
            return false; // the kernel still holds it: the TX ring is full
        }
        std::memcpy(reinterpret_cast<char*>(h) + kTxDataOffset, frame, len);
        h->tp_len = len;
        setStatus(h, TP_STATUS_SEND_REQUEST);
        tx_.advance();
        ++queued_;
        return true;
    }

    int endTx(bool /*sentAny*/) override {
        if (queued_ == 0 && !kickPending_) {
            return 0;
        }
        queued_ = 0;
        if (::sendto(tx_.fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) < 0) {
            if (!transient(errno)) {
                return -1;
            }
            kickPending_ = true; // frames wait in the TX ring: kick again on the next sync
            return 0;
        }
        kickPending_ = false;
        return 0;
    }

    bool prepareRx() override {
        if (rx_.fd >= 0) {
            return true;
        }
        int const one = 1;
        rx_.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0); // bound to ETH_P_ALL below, on IF only
        bool const ok = rx_.fd >= 0 &&
                        ::setsockopt(rx_.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) == 0 &&
                        rx_.map(PACKET_RX_RING, kRxFrames, bufSize_) && rx_.bind(ifindex_, ETH_P_ALL);
        if (!ok) {
            int const e = errno;
            std::fprintf(stderr, "nmport: cannot set up the RX ring of %s: %s\n", name_.c_str(), std::strerror(e));
            rx_.reset();
            errno = e;
        }
        return ok;
    }

    void pullLink(std::uint32_t /*ring*/, RxAppender& to) override {
        for (std::uint32_t k = 0; k < rx_.frames; ++k) {
            tpacket2_hdr* const h = rx_.at(rx_.next);
            std::uint32_t const s = statusOf(h);
            if ((s & TP_STATUS_USER) == 0) {
                return;
            }
            if ((s & TP_STATUS_LOSING) != 0) {
                countKernelDrops();
            }
            if (h->tp_snaplen != h->tp_len) {
                to.dropBad(); // cut by the ring's frame size: not whole
            } else {
                to.append(reinterpret_cast<char const*>(h) + h->tp_mac, h->tp_snaplen);
            }
            setStatus(h, TP_STATUS_KERNEL);
            rx_.advance();
        }
    }

    int linkFd() const override { return rx_.fd; }

private:
    void countKernelDrops() {
        tpacket_stats st{};
        socklen_t len = sizeof st;
        if (::getsockopt(rx_.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
            rxKernel_.add(st.tp_drops);
        }
    }

    std::string name_;
    MappedRing tx_, rx_;
    unsigned ifindex_ = 0;
    std::uint32_t bufSize_ = 0;
    std::uint32_t queued_ = 0;
    bool kickPending_ = false;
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
