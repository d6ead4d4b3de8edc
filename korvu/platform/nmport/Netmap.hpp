// The port layer under the netmap and rnetmap transports: nm_open / nm_close, the sync and query
// requests, and a poll for frames, on names "netmap:IF", "netmap:IF-N" (AF_PACKET on a real interface)
// and "vale<X>:<P>" (a software switch inside this process). One thread per descriptor syncs and polls
// it; open and close may run on any thread, and descriptors of one switch may sync on different threads.
#pragma once

#include <cstdint>

#include "korvu/platform/nmport/Request.hpp"
#include "korvu/platform/nmport/Ring.hpp"

namespace korvu::platform::nmport {

/// An open port: what the engines read of it. Built by nm_open, freed by nm_close.
struct nm_desc {
    int fd = -1;                     // the descriptor's own file descriptor (informational)
    netmap_if* nifp = nullptr;       // the rings
    std::uint16_t first_tx_ring = 0; // TX rings bound by this descriptor, both ends inclusive
    std::uint16_t last_tx_ring = 0;
    std::uint16_t first_rx_ring = 0; // RX rings bound, both ends inclusive
    std::uint16_t last_rx_ring = 0;
    nmreq req{}; // the open request as the port took it (nr_name, counts, flags)

protected:
    nm_desc() = default;
    ~nm_desc() = default;
};

/// Opens `name` with `req` (nullptr: all defaults) and `flags` (0 or NETMAP_NO_TX_POLL); `parent` must be
/// nullptr. On failure prints why on standard error and returns nullptr. The TX rings come back empty
/// (head = cur = 0, tail = num_slots - 1) and the RX rings hold no frame.
nm_desc* nm_open(char const* name, nmreq const* req, std::uint64_t flags, nm_desc const* parent);

/// Frees the descriptor and all it holds; nullptr is fine. No sync may run on it meanwhile.
void nm_close(nm_desc* d);

/// NIOCTXSYNC: sends slots [previous head, head) of every bound TX ring in order and frees the sent ones
/// by advancing tail; never blocks. NIOCRXSYNC: appends the frames that arrived to every bound RX ring,
/// dropping (and counting) what does not fit. NIOCREGIF with nr_cmd NETMAP_VNET_HDR_GET and nr_version
/// NETMAP_API: nr_arg1 := the virtio-net header length. Returns 0, or -1 with errno set.
int ioctl(nm_desc* d, unsigned long request, nmreq* req = nullptr);

/// Waits at most timeoutMillisec (negative: without limit) for frames on the bound RX rings, syncing
/// them meanwhile; events must be POLLIN. Runs a TX sync first unless opened with NETMAP_NO_TX_POLL.
/// Returns 1 when an RX ring holds frames (head != tail), 0 on time-out or when a signal interrupts the
/// wait, -1 with errno set.
int poll(nm_desc* d, short events, int timeoutMillisec);

} // namespace korvu::platform::nmport
