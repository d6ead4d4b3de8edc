// rnetmap::nmsendtransport_detail::NmSendTransport: the netmap sender of reader 0 of the shared send core's out
// buffer. It owns the port (one TX ring) and fills its free slots with frames built from the prebuilt template:
// in each frame the advert when due, then records of the run within the frame's room, the pacing and maxSendBatch
// (a segment's piece copied straight from the attachment), then the heartbeat, only in a pass whose run was empty.
// One NIOCTXSYNC a pass. Built on the creating thread; everything else on the engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/NmPort.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/reliable/SendCore.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rnetmap/Formats.hpp"
#include "korvu/app/rnetmap/Transport.hpp"
#include "korvu/comm/inet/MacAddress.hpp"
#include "korvu/platform/nmport/Ring.hpp"

namespace korvu::app::rnetmap::nmsendtransport_detail {

class NmSendTransport : public Transport {
public:
    using Core = reliable::SendCoreT<SendTraits>;
    using Record = reliable::TransportMessageHeader;
    using Ring = platform::nmport::netmap_ring;

    /// The largest record the core writes for that maxMessageSize: the message under the longest topic, or a
    /// segment record of the longest topic.
    static std::uint64_t largestRecord(std::uint64_t maxMessageSize, std::uint16_t segmentSize) noexcept;

    /// Parses the MACs and finds the interface's own, opens the port, checks it has one TX ring and room for
    /// the largest record, builds the template, waits nmResetWaitSec, syncs once and empties the TX ring.
    /// Throws std::out_of_range "mtu needs to >= " (an mtu whose frames cannot carry the largest record),
    /// "multiple tx rings exist on ", a bad address or nmOpenFlags naming its key; std::runtime_error "cannot
    /// open ", "Unable to get virtio-net header length", "IO error", "wrong netmapPort format ", "getifaddrs
    /// failed for", "no local interface named "; and the Config's errors.
    NmSendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize, Core& core);

    /// Fills the TX ring if it has free slots, then syncs it; the records of its frames count as sent once the sync
    /// succeeded. Throws std::runtime_error "IO error" when the sync fails.
    void runOnce();

    /// Fills the free slots of `ring` from cur on, moves head and cur past them, and gives the records put into
    /// frames back to the core; returns how many.
    std::uint64_t fillTxRing(Ring& ring);

    engine::NmPort const& port() const noexcept { return port_; }
    Ring& txRing() const noexcept { return *port_.txRing(port_.desc()->first_tx_ring); }
    std::uint32_t vnetHdrLen() const noexcept { return port_.vnetHdrLen(); }
    comm::inet::MacAddress const& srcEthAddr() const noexcept { return srcEthAddr_; }
    comm::inet::MacAddress const& dstEthAddr() const noexcept { return dstEthAddr_; }
    engine::UdpFrame const& frameTemplate() const noexcept { return template_; }
    /// The most record bytes one frame carries in this port's slots.
    std::size_t frameRoom() const noexcept { return room_; }
    std::uint64_t maxSendBatch() const noexcept { return maxSendBatch_; }
    std::uint64_t framesSent() const noexcept { return frames_.get(); }

    /// srcEthAddr from the interface the port name stands for, unless it is a "vale" port.
    void getMacAddresses();

private:
    // One frame being built in a slot buffer.
    struct Frame {
        std::uint8_t* start = nullptr; // the Ethernet header
        std::size_t length = 0;        // of the records so far
        std::uint64_t records = 0;
        std::uint64_t sequenced = 0; // of the records, those from the out buffer (no advert, no heartbeat)
    };

    engine::UdpFrame buildTemplate();
    void open();
    bool append(Frame& f, std::uint8_t const* bytes, std::size_t size) noexcept;
    bool appendRecord(Frame& f, Record::View const& r) noexcept;
    void finish(Ring& ring, std::uint32_t slot, Frame const& f) noexcept;
    // Fills one frame; false when nothing more is to go in this pass.
    bool fillFrame(Frame& f, bool runWasEmpty);

    Core& core_;
    std::uint64_t maxMessageSize_;
    bool doChecksum_;
    std::uint64_t maxSendBatch_;
    comm::inet::MacAddress srcEthAddr_{};
    comm::inet::MacAddress dstEthAddr_{};
    engine::NmPort port_;
    engine::UdpFrame template_;
    std::size_t room_ = 0;
    engine::Counter frames_;
};

} // namespace korvu::app::rnetmap::nmsendtransport_detail

namespace korvu::app::rnetmap {
using nmsendtransport_detail::NmSendTransport;
} // namespace korvu::app::rnetmap
