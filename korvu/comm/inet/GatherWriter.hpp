// comm::inet::GatherWriter: writes one gather list to a stream socket with one sendmsg per call
// (MSG_DONTWAIT | MSG_NOSIGNAL), and after a partial write resumes at the exact byte where the socket
// stopped. The gather's own vectors are never changed, since several sessions write the same batch: what
// remains after a partial write is copied into the storage the owner hands in, and trimmed there.
// Used by the TCP send sessions; one thread, the socket's owner.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include <sys/socket.h>
#include <sys/uio.h>

#include "korvu/comm/inet/SocketIo.hpp"

namespace korvu::comm::inet {

class GatherWriter {
public:
    enum class Status {
        kDone,       ///< every byte of the gather went out
        kPartial,    ///< some went (or the call was interrupted); the rest waits, the socket may take more
        kWouldBlock, ///< nothing went: the socket is full, wait for its next writable edge
        kError,      ///< the socket failed; error() holds the errno and the rest stays unsent
    };

    /// At most this many vectors go to one sendmsg (the system refuses more); the rest count as unsent.
    static constexpr std::size_t kMaxVectorsPerCall = IOV_MAX;

    /// `storage` holds the remainder of a partial write: room for `capacity` vectors, the longest gather
    /// this writer is given. It must outlive the writer.
    GatherWriter(iovec* storage, std::size_t capacity) noexcept : storage_(storage), capacity_(capacity) {}

    GatherWriter(GatherWriter const&) = delete;
    GatherWriter& operator=(GatherWriter const&) = delete;

    /// Takes a new gather; its vectors and the bytes they point at must stay as they are until it is done
    /// or reset. False, and nothing changes, while an earlier gather is still pending or when `count`
    /// exceeds the storage's capacity.
    [[nodiscard]] bool start(iovec const* vectors, std::size_t count) noexcept {
        if (left_ != 0 || count > capacity_) {
            return false;
        }
        next_ = vectors;
        owned_ = nullptr;
        left_ = count;
        error_ = 0;
        return true;
    }

    /// One sendmsg of what remains. No call at all when nothing but empty vectors remains.
    Status write(int fd) noexcept {
        while (left_ != 0 && next_->iov_len == 0) {
            drop(1);
        }
        if (left_ == 0) {
            return Status::kDone;
        }
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(next_); // sendmsg does not write through it
        message.msg_iovlen = std::min(left_, kMaxVectorsPerCall);
        IoResult const r = sendMsg(fd, message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (!r.ok()) {
            error_ = r.err;
            if (r.wouldBlock()) {
                return Status::kWouldBlock;
            }
            return r.err == EINTR ? Status::kPartial : Status::kError;
        }
        error_ = 0;
        advance(static_cast<std::size_t>(r.n));
        return left_ == 0 ? Status::kDone : Status::kPartial;
    }

    /// Whether bytes of the last gather are still unsent.
    bool pending() const noexcept { return left_ != 0; }

    /// The errno of the last write that failed (kWouldBlock, kError), 0 after one that wrote.
    int error() const noexcept { return error_; }

    /// Forgets what remains unsent (the stream is given up).
    void reset() noexcept {
        next_ = nullptr;
        owned_ = nullptr;
        left_ = 0;
    }

private:
    void drop(std::size_t vectors) noexcept {
        next_ += vectors;
        if (owned_) {
            owned_ += vectors;
        }
        left_ -= vectors;
    }

    // Past `written` bytes: whole vectors dropped, the first remaining one trimmed. The first trim of a
    // gather moves the remainder into the storage, so the gather's own vectors stay untouched.
    void advance(std::size_t written) noexcept {
        std::size_t whole = 0;
        while (whole < left_ && written >= next_[whole].iov_len) {
            written -= next_[whole].iov_len;
            ++whole;
        }
        drop(whole);
        if (left_ == 0 || written == 0) {
            return;
        }
        if (!owned_) {
            std::copy_n(next_, left_, storage_);
            next_ = owned_ = storage_;
        }
        owned_->iov_base = static_cast<char*>(owned_->iov_base) + written;
        owned_->iov_len -= written;
    }

    iovec* storage_;
    std::size_t capacity_;
    iovec const* next_ = nullptr; // the first vector not yet wholly sent
    iovec* owned_ = nullptr;      // next_ when it points into the storage, else null
    std::size_t left_ = 0;        // vectors from next_ on
    int error_ = 0;
};

} // namespace korvu::comm::inet
