// engine::NmPort: an open netmap port owned by one engine, closed with it, and the steps that open it
// (request, open, virtio-net header length, first sync with its rings emptied), each reporting whether it
// worked so that each transport throws its own text at its own place. Also the port-name rules the send
// sides share: the interface a name stands for and where the frames' source MAC comes from.
// Opened and closed on the thread that builds or destroys the engine; the engine thread syncs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/comm/inet/MacAddress.hpp"
#include "korvu/platform/nmport/Netmap.hpp"

namespace korvu::app::engine {

/// The open request's values; the counts matter only to software ports the open creates (0: default).
struct NmPortSettings {
    std::string name;
    std::uint16_t txRings = 0;
    std::uint16_t rxRings = 0;
    std::uint32_t txSlots = 0;
    std::uint32_t rxSlots = 0;
    std::uint64_t openFlags = 0;

    /// netmapPort, the four counts and nmOpenFlags of an engine's configuration.
    static NmPortSettings fromConfig(config_detail::Config const& cfg) {
        NmPortSettings s;
        s.name = cfg.getExt<std::string>("netmapPort");
        s.txSlots = sizeSetting<std::uint32_t>(cfg, "nmTxSlots");
        s.rxSlots = sizeSetting<std::uint32_t>(cfg, "nmRxSlots");
        s.txRings = sizeSetting<std::uint16_t>(cfg, "nmTxRings");
        s.rxRings = sizeSetting<std::uint16_t>(cfg, "nmRxRings");
        s.openFlags = cfg.getExt<std::uint32_t>("nmOpenFlags");
        return s;
    }
};

/// nmResetWaitSec; a negative wait throws std::out_of_range naming it, with `trailer` (the caller's).
inline unsigned configuredResetWait(config_detail::Config const& cfg, char const* trailer) {
    int const seconds = cfg.getExt<int>("nmResetWaitSec");
    if (seconds < 0) {
        throw std::out_of_range("nmResetWaitSec=" + std::to_string(seconds) + " needs >= 0" + trailer);
    }
    return static_cast<unsigned>(seconds);
}

enum class NmDirection : std::uint8_t { kTx, kRx };

class NmPort {
public:
    /// Longest virtio-net header the frame template leaves room for.
    static constexpr std::uint32_t kMaxVnetHdrLen = 12;

    NmPort() = default;
    NmPort(NmPort&&) noexcept = default;
    NmPort& operator=(NmPort&&) noexcept = default;

    /// Opens the port with the virtio-net flag; false if the layer refused (it said why on stderr).
    [[nodiscard]] bool open(NmPortSettings const& s) {
        platform::nmport::nmreq req{};
        req.nr_tx_slots = s.txSlots;
        req.nr_rx_slots = s.rxSlots;
        req.nr_tx_rings = s.txRings;
        req.nr_rx_rings = s.rxRings;
        req.nr_flags = platform::nmport::NR_ACCEPT_VNET_HDR;
        desc_.reset(platform::nmport::nm_open(s.name.c_str(), &req, s.openFlags, nullptr));
        return desc_ != nullptr;
    }

    /// Asks the open port for its virtio-net header length; false if the query fails or the length is
    /// more than the template's room.
    [[nodiscard]] bool queryVnetHdrLen() {
        platform::nmport::nmreq q{};
        std::memcpy(q.nr_name, desc_->req.nr_name, sizeof q.nr_name);
        q.nr_version = platform::nmport::NETMAP_API;
        q.nr_cmd = platform::nmport::NETMAP_VNET_HDR_GET;
        if (platform::nmport::ioctl(desc_.get(), platform::nmport::NIOCREGIF, &q) != 0 || q.nr_arg1 > kMaxVnetHdrLen) {
            return false;
        }
        vnetHdrLen_ = q.nr_arg1;
        return true;
    }

    /// Lets the interface finish its reset, syncs the direction once and sets head = cur = tail on each of
    /// its rings: whatever they held is dropped. False if the sync fails.
    [[nodiscard]] bool firstSync(NmDirection direction, unsigned resetWaitSec) {
        if (resetWaitSec != 0) {
            std::this_thread::sleep_for(std::chrono::seconds(resetWaitSec));
        }
        if (sync(direction) < 0) {
            return false;
        }
        bool const tx = direction == NmDirection::kTx;
        for (std::uint32_t i = tx ? desc_->first_tx_ring : desc_->first_rx_ring;
             i <= (tx ? desc_->last_tx_ring : desc_->last_rx_ring); ++i) {
            platform::nmport::netmap_ring* const r = tx ? txRing(i) : rxRing(i);
            r->head = r->cur = r->tail;
        }
        return true;
    }

    /// NIOCTXSYNC or NIOCRXSYNC; 0, or -1 with errno set.
    int sync(NmDirection direction) noexcept {
        return platform::nmport::ioctl(desc_.get(), direction == NmDirection::kTx ? platform::nmport::NIOCTXSYNC
                                                                                  : platform::nmport::NIOCRXSYNC);
    }

    platform::nmport::nm_desc* desc() const noexcept { return desc_.get(); }
    std::uint32_t vnetHdrLen() const noexcept { return vnetHdrLen_; }
    bool multipleTxRings() const noexcept { return desc_->first_tx_ring != desc_->last_tx_ring; }

    platform::nmport::netmap_ring* txRing(std::uint32_t i) const noexcept {
        return platform::nmport::NETMAP_TXRING(desc_->nifp, i);
    }
    platform::nmport::netmap_ring* rxRing(std::uint32_t i) const noexcept {
        return platform::nmport::NETMAP_RXRING(desc_->nifp, i);
    }

private:
    struct Closer {
        void operator()(platform::nmport::nm_desc* d) const noexcept { platform::nmport::nm_close(d); }
    };

    std::unique_ptr<platform::nmport::nm_desc, Closer> desc_;
    std::uint32_t vnetHdrLen_ = 0;
};

/// Software-switch ports keep the configured source MAC.
inline bool isValePort(std::string_view port) noexcept {
    return port.substr(0, 4) == "vale";
}

/// The interface a port name stands for: after its first ':' up to the first '-' or '^' behind it
/// ("netmap:eth0-2" gives "eth0"). False if the name has no ':'.
inline bool portInterfaceName(std::string_view port, std::string& out) {
    auto const colon = port.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view const rest = port.substr(colon + 1);
    out = std::string(rest.substr(0, rest.find_first_of("-^")));
    return true;
}

enum class SourceMac : std::uint8_t {
    kConfigured,       // a software-switch port: the configured MAC stands
    kInterface,        // the interface's own MAC replaced it
    kNoColon,          // the port name has no ':'
    kGetifaddrsFailed, // errno tells why
    kNoInterface,      // no local interface of that name
};

/// Where the frames' source MAC comes from for `port`: kept for "vale" ports, else the interface's own,
/// written into mac. interfaceName is the interface looked up (for the caller's error text).
inline SourceMac resolveSourceMac(std::string const& port, comm::inet::MacAddress& mac, std::string& interfaceName) {
    if (isValePort(port)) {
        return SourceMac::kConfigured;
    }
    if (!portInterfaceName(port, interfaceName)) {
        return SourceMac::kNoColon;
    }
    switch (comm::inet::interfaceMacAddress(interfaceName, mac)) {
    case comm::inet::MacLookup::kFound:
        return SourceMac::kInterface;
    case comm::inet::MacLookup::kGetifaddrsFailed:
        return SourceMac::kGetifaddrsFailed;
    case comm::inet::MacLookup::kNoInterface:
        break;
    }
    return SourceMac::kNoInterface;
}

} // namespace korvu::app::engine
