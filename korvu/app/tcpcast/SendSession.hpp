// tcpcast::SendSession: one receiver's TCP connection to a send engine. It reads the receiver's
// subscription text (the connection key first, then subscriptions and ready marks) into a 1024-byte
// buffer, keeps the receiver's subscription set (SubscriptionText::kMostSubscriptions at most, each entry charged
// to the server's engine::SubscriptionBudget: the text is outside input, and a receiver beyond either is
// dropped), and writes every batch entry whose topic the set matches,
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

#include "korvu/app/engine/BudgetedSubscriptions.hpp"
#include "korvu/app/engine/SubscriptionBudget.hpp"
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
    static constexpr std::size_t kMostSubscriptions = SubscriptionText::kMostSubscriptions;

    /// Takes over `acceptedFd` (set to -1 once taken, so that a caller whose allocation failed before
    /// still owns it); its first item must quote `key`; its subscriptions are charged to `budget` (null: to
    /// none). Throws std::runtime_error when the peer cannot be named, the descriptor cannot be duplicated or
    /// registered; the descriptors are closed then.
    SendSession(int& acceptedFd, std::uint64_t key, BatchQueue& batches, std::uint64_t maxSendBatch,
                engine::SubscriptionBudget* budget = nullptr);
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
    /// The peer's IPv4 address, network order.
    std::uint32_t peerAddress() const noexcept { return peerAddress_; }
    bool keyed() const noexcept { return key_ == 0; }
    bool ready() const noexcept { return ready_; }
    /// Entries at the front of the batch queue this session has sent or passed over.
    std::uint64_t done() const noexcept { return done_; }
    /// The first n entries went: the count follows the queue's front.
    void entriesRemoved(std::uint64_t n) noexcept { done_ -= n; }
    std::uint64_t partialBytes() const noexcept { return partialBytes_; }
    text::StringTrieSet const& subscriptions() const noexcept { return subscriptions_.set(); }

    /// Whether something waits to be written or passed over.
    bool hasWork() const noexcept { return partialBytes_ != 0 || done_ < batches_.size(); }
    /// Whether a slow check has seen the session before.
    bool checked() const noexcept { return checked_; }
    /// What the peer has taken so far: the bytes its TCP acknowledged, or, where the kernel does not say, the
    /// bytes written (a write is then the only sign of progress). Costs one system call: the slow check's only.
    std::uint64_t bytesTaken() const noexcept;
    /// Whether bytes already waited for the peer at the last markChecked (in the socket, or entries still to
    /// write) and it has taken none of them since: what the slow check asks, so that a session is judged over a
    /// whole period, one with nothing waiting never is, and one that writes is not spared while its peer takes
    /// nothing. `taken`: bytesTaken() now.
    bool tookNothingSinceCheck(std::uint64_t taken) const noexcept {
        return checked_ && waitingAtCheck_ && taken == takenAtCheck_;
    }
    void markChecked(std::uint64_t taken) noexcept {
        checked_ = true;
        takenAtCheck_ = taken;
        waitingAtCheck_ = hasWork() || bytesWritten_ > taken;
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
    bool subscribe(std::string const& pattern);
    bool written(std::uint64_t bytes, std::uint64_t total, msghdr const& from) noexcept;

    std::uint64_t key_;      // 0 once the key item matched
    utils::EpollFd writeFd_; // the accepted socket, for output
    utils::EpollFd readFd_;  // its duplicate, for input
    Tokenizer buffer_;
    std::string id_;
    std::uint32_t peerAddress_ = 0;
    bool ready_ = false;
    BatchQueue& batches_;
    std::uint64_t done_ = 0;
    msghdr message_{}; // one whole entry, pointing at its vectors
    msghdr partial_{}; // what remains of a partly written entry, in partialIov_
    std::unique_ptr<iovec[]> partialIov_;
    std::uint64_t partialBytes_ = 0;
    engine::BudgetedSubscriptions subscriptions_; // gives back its charge to the budget when the session goes
    std::uint64_t bytesWritten_ = 0;              // what the socket took, ever
    std::uint64_t takenAtCheck_ = 0;
    bool waitingAtCheck_ = false;
    bool checked_ = false;
    bool keyLookedAt_ = false; // seen without its key by an earlier keyOverdue
};

} // namespace sendsession_detail

using sendsession_detail::SendSession;

} // namespace korvu::app::tcpcast
