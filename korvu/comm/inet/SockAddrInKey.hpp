// comm::inet::HashSockAddrIn and SockAddrInEqual: an IPv4 socket address as the key of a hash table (a receive
// engine files its senders by the address their datagrams come from). Only the address and the port count, both
// as stored (network order); the padding and the family do not. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

namespace korvu::comm::inet {

template <typename SockAddr = sockaddr_in>
struct HashSockAddrIn {
    /// (port << 32) + address.
    std::size_t operator()(SockAddr const& a) const noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(a.sin_port) << 32) +
                                        static_cast<std::uint64_t>(a.sin_addr.s_addr));
    }
};

template <typename SockAddr = sockaddr_in>
struct SockAddrInEqual {
    bool operator()(SockAddr const& a, SockAddr const& b) const noexcept {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }
};

} // namespace korvu::comm::inet
