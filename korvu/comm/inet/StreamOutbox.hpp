// comm::inet::StreamOutbox: the bytes a stream session has to send that the socket has not taken yet, in order:
// what the peer is told goes out as far as one non-blocking send takes it, and the rest waits here, behind which
// anything said later queues, so that no item is ever cut by another. It holds at most a bound the owner sets,
// so a peer that stops reading costs a known amount. One thread, the socket's owner.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "korvu/comm/inet/SocketIo.hpp"

namespace korvu::comm::inet {

class StreamOutbox {
public:
    enum class Status {
        kDrained, ///< nothing waits any more
        kWaiting, ///< the socket is full: the rest goes at its next writable edge
        kError,   ///< the socket failed; error() holds the errno
    };

    /// Above this much memory kept once drained, the memory goes back: a big opening burst is rare.
    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    /// `bound`: the most bytes that may wait at once.
    explicit StreamOutbox(std::size_t bound) noexcept : bound_(bound) {}

    StreamOutbox(StreamOutbox const&) = delete;
    StreamOutbox& operator=(StreamOutbox const&) = delete;

    /// Queues `bytes` behind what waits; false, with nothing queued, when the bound would be passed.
    [[nodiscard]] bool push(std::string_view bytes) {
        if (bytes.size() > bound_ - waiting()) {
            return false;
        }
        if (sent_ != 0 && sent_ >= buffer_.size() / 2) { // what went is dropped once it is the larger part
            buffer_.erase(0, sent_);
            sent_ = 0;
        }
        buffer_.append(bytes);
        return true;
    }

    /// Sends what waits until it is all gone or the socket takes no more (MSG_DONTWAIT | MSG_NOSIGNAL).
    Status flush(int fd) noexcept {
        while (sent_ < buffer_.size()) {
            IoResult const r =
                sendBytes(fd, buffer_.data() + sent_, buffer_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r.ok() && r.n > 0) {
                sent_ += static_cast<std::size_t>(r.n);
                continue;
            }
            if (r.ok()) { // took nothing without saying why: as if full
                return Status::kWaiting;
            }
            error_ = r.err;
            if (r.wouldBlock()) {
                return Status::kWaiting;
            }
            if (r.err != EINTR) {
                return Status::kError;
            }
        }
        clear();
        return Status::kDrained;
    }

    bool empty() const noexcept { return sent_ == buffer_.size(); }
    /// Bytes queued and not yet taken by the socket.
    std::size_t waiting() const noexcept { return buffer_.size() - sent_; }
    std::size_t bound() const noexcept { return bound_; }
    /// The errno of the last send that failed.
    int error() const noexcept { return error_; }

private:
    void clear() noexcept {
        sent_ = 0;
        if (buffer_.capacity() > kKeptCapacity) {
            std::string().swap(buffer_);
        } else {
            buffer_.clear();
        }
    }

    std::size_t bound_;
    std::string buffer_;
    std::size_t sent_ = 0; // bytes at the front of buffer_ already sent
    int error_ = 0;
};

} // namespace korvu::comm::inet
