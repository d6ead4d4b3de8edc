// tcpcast::SendSession: one receiver's TCP connection to a send engine. It reads the receiver's
// subscription text (the connection key first, then subscriptions and ready marks) into a 1024-byte
// buffer, keeps the receiver's subscription set (kMostSubscriptions at most: the text is outside input, and a
// receiver beyond that is dropped), and writes every batch entry whose topic the set matches,
// resuming a partial write at the exact byte where the socket stopped. The connection is registered with
// the poller twice: read through a duplicate of its descriptor, written through the accepted one.
// The send engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/uio.h>

#include "korvu/app/tcpcast/BatchQueue.hpp"
#include "korvu/app/tcpcast/SubscriptionText.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/TabTokenizer.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::tcpcast {
namespace sendsession_detail {

class SendSession {
public:
    using Tokenizer = comm::inet::TabTokenizerT<SubscriptionText::kBufferBytes>;
    /// The most subscriptions one receiver may hold: well above what a console or a tool subscribes to (a
    /// console of thousands of listen lines), while a receiver that sends without end costs this session a
    /// bounded amount (the trie takes some 21 MiB for 32,768 topics of 64 characters, some 50 MiB for items
    /// as long as the buffer takes).
    static constexpr std::size_t kMostSubscriptions = 32768;

    /// Takes over `acceptedFd` (set to -1 once taken, so that a caller whose allocation failed before
    /// still owns it); its first item must quote `key`. Throws std::runtime_error when the peer cannot be
    /// named, the descriptor cannot be duplicated or registered; the descriptors are closed then.
    SendSession(int& acceptedFd, std::uint64_t key, BatchQueue& batches, std::uint64_t maxSendBatch);
    ~SendSession();

    SendSession(SendSession const&) = delete;
    SendSession& operator=(SendSession const&) = delete;

    /// Handles the items buffered so far, then reads once more; false: drop the session.
    bool recvSubscriptions();
    /// Writes what is pending, then every further entry that matches; false: drop the session.
    bool sendBatches();
    /// After `written` bytes of `source` went out: what remains, into destination's own vector array,
    /// which holds at least as many vectors as remain. The two may be the same header.
    static void advanceIov(msghdr& destination, msghdr const& source, std::size_t written) noexcept;

    /// Peer address, ":", peer port.
    std::string const& id() const noexcept { return id_; }
    bool keyed() const noexcept { return key_ == 0; }
    bool ready() const noexcept { return ready_; }
    /// Entries at the front of the batch queue this session has sent or passed over.
    std::uint64_t done() const noexcept { return done_; }
    /// The first n entries went: the count follows the queue's front.
    void entriesRemoved(std::uint64_t n) noexcept { done_ -= n; }
    std::uint64_t partialBytes() const noexcept { return partialBytes_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_; }

    /// Whether the session has something to write and wrote or passed over nothing since the last
    /// markChecked (false before the first): what the slow-receiver check asks, so that a session is
    /// judged over a whole period, and one with nothing to do never is.
    bool stalledSinceCheck() const noexcept {
        bool const hasWork = partialBytes_ != 0 || done_ < batches_.size();
        return checked_ && hasWork && progress_ == checkedProgress_;
    }
    void markChecked() noexcept {
        checked_ = true;
        checkedProgress_ = progress_;
    }

    /// Asked at every advert: true when the session had not sent its key at the previous advert either, so
    /// it has been silent for a whole advert period.
    bool keyOverdue() noexcept {
        if (keyed()) {
            return false;
        }
        bool const overdue = keyLookedAt_;
        keyLookedAt_ = true;
        return overdue;
    }

    int writeDescriptor() const noexcept { return writeFd_.fd; }
    int readDescriptor() const noexcept { return readFd_.fd; }

private:
    bool handle(comm::inet::TabItem const& item);
    bool written(std::uint64_t bytes, std::uint64_t total, msghdr const& from) noexcept;

    std::uint64_t key_;      // 0 once the key item matched
    utils::EpollFd writeFd_; // the accepted socket, for output
    utils::EpollFd readFd_;  // its duplicate, for input
    Tokenizer buffer_;
    std::string id_;
    bool ready_ = false;
    BatchQueue& batches_;
    std::uint64_t done_ = 0;
    msghdr message_{}; // one whole entry, pointing at its vectors
    msghdr partial_{}; // what remains of a partly written entry, in partialIov_
    std::unique_ptr<iovec[]> partialIov_;
    std::uint64_t partialBytes_ = 0;
    text::StringTrieSet subscriptions_;
    std::uint64_t progress_ = 0; // writes and entries passed over, ever
    std::uint64_t checkedProgress_ = 0;
    bool checked_ = false;
    bool keyLookedAt_ = false; // seen without its key by an earlier keyOverdue
};

} // namespace sendsession_detail

using sendsession_detail::SendSession;

} // namespace korvu::app::tcpcast
