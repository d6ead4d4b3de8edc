// rmcast::mcrecvtransport_detail::McRecvTransport: the multicast socket of a receive engine, bound to
// mcastAddr:mcastPort and joined to the group on the `ifaceAddr` interface, and the read of its datagrams into one
// buffer of mtu - 28 bytes. Each datagram's bytes go to the engine's walk with the address they came from; a walk
// that stops inside a datagram (a gap to repair first) gets the rest of it again at the next pass, before anything
// new is read. The engine's thread only.
#pragma once

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/rmcast/McSocket.hpp"
#include "korvu/app/rmcast/Transport.hpp"
#include "korvu/comm/inet/Multicast.hpp"
#include "korvu/comm/inet/SocketIo.hpp"

namespace korvu::app::rmcast::mcrecvtransport_detail {

/// The walk of one datagram: given what is left of it and its source, answers how many bytes it is done with; fewer
/// than it was given holds the rest for a later pass.
template <typename W>
concept DatagramWalk = requires(W& w, std::uint8_t const* bytes, std::size_t length, sockaddr_in const& from) {
    { w(bytes, length, from) } -> std::convertible_to<std::size_t>;
};

class McRecvTransport : public Transport {
public:
    /// What Linux grants a socket by default (net.core.rmem_default, doubled), should the socket not say.
    static constexpr std::size_t kDefaultReceiveBufferBytes = 2 * 212992;

    /// Opens the socket, sets it up, binds and joins, and registers it with the poller for read readiness. Throws
    /// std::runtime_error "failed to bind " or "failed to join " with mcastAddr:mcastPort, the socket's own errors,
    /// and the Config's.
    explicit McRecvTransport(config_detail::Config const& cfg)
        : Transport(cfg), socket_(config()), buffer_(std::make_unique<std::uint8_t[]>(datagramLimit())) {
        setUp();
        utils::registerWithPoller(socket_, EPOLLIN | EPOLLET);
    }

    /// Offers the held rest of a datagram, then reads and offers datagrams until the socket has none, the walk
    /// holds one, or the socket failed; the socket is tried on every call. Returns the datagrams read.
    template <DatagramWalk Walk>
    std::uint64_t runOnce(Walk&& walk) {
        std::uint64_t read = 0;
        // Read whether or not a poll reported the socket: an idle pass's EAGAIN costs what a poll would, and a
        // datagram is taken one system call sooner.
        socket_.ready = 1;
        for (;;) {
            if (left_ != 0) {
                std::size_t const done = walk(buffer_.get() + cursor_, left_, from_);
                if (done < left_) {
                    cursor_ += done;
                    left_ -= done;
                    return read;
                }
                cursor_ = left_ = 0;
            }
            if (!receive()) {
                return read;
            }
            ++read;
        }
    }

    /// Whether a receive error closed the socket: nothing more arrives.
    bool receivesNoMore() const noexcept { return closed_; }
    /// Bytes of a held datagram not yet walked.
    std::size_t heldBytes() const noexcept { return left_; }
    /// What the socket's receive buffer holds, as the system granted it.
    std::size_t receiveBufferBytes() const noexcept { return receiveBufferBytes_; }

    McSocket& socket() noexcept { return socket_; }

private:
    void setUp() {
        comm::inet::MulticastRecvOptions o;
        o.group = configuredIpv4(config(), "mcastAddr");
        o.port = config().getExt<std::uint16_t>("mcastPort");
        o.iface = socket_.iface();
        o.recvBufferBytes = engine::sizeSetting<int>(config(), "udpRecvBufferBytes");
        comm::inet::MulticastSetup const s = comm::inet::setUpMulticastRecv(socket_.fd, o);
        if (s.reuseAddrErr != 0) {
            KORVU_LOG_C("failed to set reuse address errno=", s.reuseAddrErr);
        }
        if (s.bufferErr != 0) {
            KORVU_LOG_C("failed to set receive buffer size=", o.recvBufferBytes, " errno=", s.bufferErr);
        }
        std::string const where = config().getExt<std::string>("mcastAddr") + ":" + std::to_string(o.port);
        switch (s.failed) {
        case comm::inet::MulticastStep::kInterface:
            socket_.interfaceRefused();
        case comm::inet::MulticastStep::kBind:
            KORVU_THROW(std::runtime_error, "failed to bind " << where);
        case comm::inet::MulticastStep::kJoin:
            KORVU_THROW(std::runtime_error, "failed to join " << where);
        default:
            break;
        }
        int granted = 0;
        if (comm::inet::recvBufferBytes(socket_.fd, granted) == 0 && granted > 0) {
            receiveBufferBytes_ = static_cast<std::size_t>(granted);
        }
    }

    // Reads one datagram into the buffer; false when there is none now, it was empty, or the socket is gone.
    bool receive() {
        if (socket_.fd < 0 || !socket_.takeReady()) {
            return false;
        }
        comm::inet::IoResult const r =
            comm::inet::recvFrom(socket_.fd, buffer_.get(), datagramLimit(), MSG_NOSIGNAL | MSG_DONTWAIT, &from_);
        if (r.ok()) {
            left_ = static_cast<std::size_t>(r.n);
            return r.n > 0;
        }
        if (r.err == EINTR) {
            return false;
        }
        if (!socket_.checkErr(r.err)) {
            closed_ = socket_.fd < 0;
            KORVU_LOG_C("recvfrom failed errno=", r.err);
        }
        return false;
    }

    McSocket socket_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t cursor_ = 0;
    std::size_t left_ = 0;
    sockaddr_in from_{};
    bool closed_ = false;
    std::size_t receiveBufferBytes_ = kDefaultReceiveBufferBytes;
};

} // namespace korvu::app::rmcast::mcrecvtransport_detail

namespace korvu::app::rmcast {
using mcrecvtransport_detail::McRecvTransport;
} // namespace korvu::app::rmcast
