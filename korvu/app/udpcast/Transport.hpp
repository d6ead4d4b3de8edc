// udpcast::EpollFd, the IPv4 datagram socket of one udpcast engine (multicast sent through the `ifaceAddr`
// interface), and udpcast::Transport, what both directions read from the configuration: the engine thread's
// name and scheduling and the datagram limit. Built on the thread that creates the engine; afterwards only
// the engine's own thread touches the socket.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <netinet/in.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/engine/EngineThread.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/Misc.hpp"
#include "korvu/comm/inet/Socket.hpp"

namespace korvu::app::udpcast {

class EpollFd : public utils::EpollFd {
public:
    explicit EpollFd(config_detail::Config const& cfg) {
        if (comm::inet::openUdp(fd) != 0) {
            KORVU_THROW(std::runtime_error, "failed to create socket");
        }
        std::string const ifaceAddr = cfg.getExt<std::string>("ifaceAddr");
        in_addr iface{};
        if (comm::inet::parseIpv4(comm::inet::getLocalIpMatchMask(ifaceAddr), iface) != 0 ||
            comm::inet::setMulticastIf(fd, iface) != 0) {
            KORVU_THROW(std::runtime_error, "failed to set ifaceAddr " << ifaceAddr);
        }
    }
};

class Transport : public EpollFd {
public:
    /// A datagram carries at most mtu - 28 bytes (IPv4 and UDP headers); 38 leaves room for a record with a
    /// 1-byte payload, 65535 is the largest IPv4 packet.
    static constexpr std::uint64_t kMinMtu = 38;
    static constexpr std::uint64_t kMaxMtu = 65535;
    static constexpr std::uint64_t kIpUdpHeaderBytes = 28;

    explicit Transport(config_detail::Config const& cfg) : EpollFd(cfg), thread_(cfg), config_(cfg) {
        std::uint64_t const mtu = config_.getExt<std::uint64_t>("mtu");
        if (mtu < kMinMtu || mtu > kMaxMtu) {
            KORVU_THROW(std::out_of_range, "mtu=" << mtu << " is outside " << kMinMtu << ".." << kMaxMtu);
        }
        datagramLimit_ = mtu - kIpUdpHeaderBytes;
    }

    /// The most record bytes one datagram carries (a lone longer record excepted).
    std::uint64_t datagramLimit() const noexcept { return datagramLimit_; }
    config_detail::Config const& config() const noexcept { return config_; }
    /// korvuName, schedPolicy and schedPriority, for the engine's thread.
    engine::EngineThread const& engineThread() const noexcept { return thread_; }

private:
    engine::EngineThread thread_;
    config_detail::Config config_;
    std::uint64_t datagramLimit_ = 0;
};

} // namespace korvu::app::udpcast
