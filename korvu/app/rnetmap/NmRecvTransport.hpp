// rnetmap::nmrecvtransport_detail::NmRecvTransport: the netmap port of a receive engine and the scan of its RX
// rings. Each slot is checked as a frame (engine::UdpFrame::check: UDP, don't-fragment alone, lengths inside the
// slot, link padding left out) and its payload handed to the engine's walk with the frame's IPv4 source. A walk
// that stops inside a frame (a gap to repair first, ring room) holds that ring: its head and cur stay at the frame,
// and the ring's own resume position brings the walk back to the same record at a later pass, with the source read
// again from that frame. The other rings go on. The engine's thread only; the counters readable from any thread.
#pragma once

#include <array>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/NmPort.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/rnetmap/Transport.hpp"
#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/Ring.hpp"

namespace korvu::app::rnetmap::nmrecvtransport_detail {

/// The walk of one frame's records: given what is left of its payload and its IPv4 source (network order),
/// answers how many bytes it is done with; fewer than it was given holds the frame for a later pass.
template <typename W>
concept FrameWalk = requires(W& w, std::uint8_t const* bytes, std::size_t length, std::uint32_t source) {
    { w(bytes, length, source) } -> std::convertible_to<std::size_t>;
};

/// Slots passed over, by why (engine::FrameCheck past kAccepted).
inline constexpr std::size_t kFrameChecks = static_cast<std::size_t>(engine::FrameCheck::kBadLength) + 1;

class NmRecvTransport : public Transport {
public:
    using Ring = platform::nmport::netmap_ring;

    /// Opens netmapPort, asks its virtio-net header length, waits nmResetWaitSec, syncs once and drops what the
    /// rings held. Throws std::runtime_error "cannot open " with the port, "Unable to get virtio-net header
    /// length", "IO error"; std::out_of_range naming nmOpenFlags or nmResetWaitSec; and the Config's errors.
    explicit NmRecvTransport(config_detail::Config const& cfg)
        : Transport(cfg), doChecksum_(config().getExt<bool>("doChecksum")),
          busyWait_(config().getExt<bool>("busyWait")),
          pollWaitTimeMillisec_(busyWait_ ? 0 : config().getExt<int>("pollWaitTimeMillisec")) {
        std::string const name = config().getExt<std::string>("netmapPort");
        if (!port_.open(portSettings(config(), engine::NmDirection::kRx))) {
            KORVU_THROW(std::runtime_error, "cannot open " << name);
        }
        if (!port_.queryVnetHdrLen()) {
            KORVU_THROW(std::runtime_error, "Unable to get virtio-net header length");
        }
        if (!port_.firstSync(engine::NmDirection::kRx, resetWaitSeconds(config()))) {
            KORVU_THROW(std::runtime_error, "IO error");
        }
        resume_.assign(port_.desc()->last_rx_ring + 1u, 0);
    }

    /// Fetches new RX slots: one NIOCRXSYNC when busyWait, else a poll of at most pollWaitTimeMillisec. Throws
    /// std::runtime_error "IO error" or "IO error errno=".
    void syncRx() {
        if (busyWait_) {
            if (port_.sync(engine::NmDirection::kRx) < 0) {
                KORVU_THROW(std::runtime_error, "IO error");
            }
            return;
        }
        if (platform::nmport::poll(port_.desc(), POLLIN, pollWaitTimeMillisec_) < 0) {
            KORVU_THROW_ERRNO(std::runtime_error, "IO error ");
        }
    }

    /// Walks the frames of every RX ring, from the first ring to the last, each from its resume position, and
    /// hands the slots read back. Returns the frames finished.
    template <FrameWalk Walk>
    std::uint64_t scan(Walk&& walk) {
        std::uint64_t finished = 0;
        for (std::uint32_t r = port_.desc()->first_rx_ring; r <= port_.desc()->last_rx_ring; ++r) {
            finished += scanRing(r, walk);
        }
        return finished;
    }

    engine::NmPort const& port() const noexcept { return port_; }
    Ring& rxRing(std::uint32_t r) const noexcept { return *port_.rxRing(r); }
    std::uint32_t vnetHdrLen() const noexcept { return port_.vnetHdrLen(); }
    bool busyWait() const noexcept { return busyWait_; }
    bool doChecksum() const noexcept { return doChecksum_; }
    int pollWaitTimeMillisec() const noexcept { return pollWaitTimeMillisec_; }
    /// Where the walk comes back to in the frame at ring r's cur: a payload offset, 0 for its start.
    std::size_t resumePosition(std::uint32_t r) const noexcept { return resume_[r]; }
    /// Frames the port's RX rings hold at most, all rings together.
    std::size_t rxSlots() const noexcept {
        std::size_t n = 0;
        for (std::uint32_t r = port_.desc()->first_rx_ring; r <= port_.desc()->last_rx_ring; ++r) {
            n += rxRing(r).num_slots;
        }
        return n;
    }
    /// Slots passed over as no frame of this transport, by why.
    std::uint64_t skipped(engine::FrameCheck why) const noexcept {
        return skipped_[static_cast<std::size_t>(why)].get();
    }

private:
    template <typename Walk>
    std::uint64_t scanRing(std::uint32_t r, Walk& walk) {
        Ring& ring = rxRing(r);
        std::uint64_t finished = 0;
        std::uint32_t i = ring.cur;
        while (i != ring.tail) {
            platform::nmport::netmap_slot const& slot = ring.slot[i];
            engine::ReceivedFrame f;
            engine::FrameCheck const c =
                engine::UdpFrame::check(platform::nmport::NETMAP_BUF(&ring, slot.buf_idx), slot.len, vnetHdrLen(), f);
            if (c != engine::FrameCheck::kAccepted) {
                skipped_[static_cast<std::size_t>(c)].bump();
            } else {
                std::size_t const at = resume_[r];
                std::size_t const left = f.payloadLength - at;
                std::size_t const done = walk(f.payload + at, left, f.srcIp);
                if (done < left) {
                    resume_[r] = at + done; // this ring waits at this frame; the others go on
                    break;
                }
                ++finished;
            }
            resume_[r] = 0;
            i = platform::nmport::ringNext(i, ring.num_slots);
        }
        ring.head = ring.cur = i;
        return finished;
    }

    engine::NmPort port_;
    bool doChecksum_;
    bool busyWait_;
    int pollWaitTimeMillisec_;
    std::vector<std::size_t> resume_; // per RX ring index
    std::array<engine::Counter, kFrameChecks> skipped_;
};

} // namespace korvu::app::rnetmap::nmrecvtransport_detail

namespace korvu::app::rnetmap {
using nmrecvtransport_detail::NmRecvTransport;
} // namespace korvu::app::rnetmap
