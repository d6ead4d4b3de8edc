// comm::inet::bytesAcked: how many bytes of a TCP connection the peer has acknowledged, that is, taken into its
// receive buffer: the kernel's count (tcp_info's tcpi_bytes_acked, Linux 4.1 on). A peer whose application does
// not read stops acknowledging once its buffer is full, whatever the sender still writes; a send side judges
// "took nothing" by it. glibc's struct tcp_info ends before that field and <linux/tcp.h> clashes with
// <netinet/tcp.h>, so the field is read at its fixed place in the kernel's structure. Any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "korvu/comm/inet/SocketCalls.hpp"

namespace korvu::comm::inet {

namespace tcpbytesacked_detail {
/// The offset of tcpi_bytes_acked in the kernel's struct tcp_info: after glibc's 104 bytes, tcpi_pacing_rate and
/// tcpi_max_pacing_rate (8 bytes each).
inline constexpr std::size_t kBytesAckedAt = 120;
static_assert(sizeof(tcp_info) == 104, "glibc's tcp_info is the kernel's first 104 bytes");
} // namespace tcpbytesacked_detail

/// 0 and the count in `acked`; the errno when the call fails, ENOSYS when the kernel does not report the count.
inline int bytesAcked(int fd, std::uint64_t& acked) noexcept {
    using tcpbytesacked_detail::kBytesAckedAt;
    alignas(8) std::uint8_t info[kBytesAckedAt + sizeof(std::uint64_t)] = {};
    socklen_t length = sizeof(info);
    if (socketCalls().getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) != 0) {
        return errno;
    }
    if (length < sizeof(info)) {
        return ENOSYS;
    }
    std::memcpy(&acked, info + kBytesAckedAt, sizeof(acked));
    return 0;
}

} // namespace korvu::comm::inet
