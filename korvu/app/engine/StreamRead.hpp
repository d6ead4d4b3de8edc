// engine::readStream: one non-blocking read of a TCP session's read side, as every stream transport's session
// makes it (tcpcast's receive sessions, the reliable layer's backup sessions): what a closed peer and a failed
// read log, with the caller's own trailer, and what they do to the descriptor. The session's thread only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/socket.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/SocketIo.hpp"

namespace korvu::app::engine {

/// One non-blocking read of a stream connection's read side into [into, into + room), room > 0: `got` bytes,
/// maybe none. False when the connection is over: the read failed (CRITICAL "recv failed errno=", the descriptor
/// closed if it is broken) or the peer closed it (WARNING "peer dropped:" id); logged with the caller's trailer.
inline bool readStream(utils::EpollFd& side, void* into, std::size_t room, std::string const& id, LogTrailer here,
                       std::size_t& got) {
    got = 0;
    comm::inet::IoResult const r = comm::inet::recvBytes(side.fd, into, room, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r.ok() && r.n > 0) {
        got = static_cast<std::size_t>(r.n);
        return true;
    }
    if (r.ok()) {
        SyncLogger::log(SyncLogger::kWarning, "peer dropped:", id, here);
        return false;
    }
    if (r.wouldBlock()) {
        side.markBlocked();
        return true;
    }
    if (r.err == EINTR) {
        return true;
    }
    side.closeBroken();
    SyncLogger::log(SyncLogger::kCritical, "recv failed errno=", r.err, here);
    return false;
}

} // namespace korvu::app::engine
