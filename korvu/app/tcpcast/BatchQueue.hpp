// tcpcast::BatchQueue: the batch entries of a send engine, each a run of consecutive records of one topic
// (plus their attachments) to be written with one gather write, read by every session of the engine's
// server. The engine builds entries at the back (open, append, close) and removes them from the front once
// every session is past them. The gather vectors of all entries live in one array sized at construction,
// moved to its start when the back runs out of room; sessions keep no pointer into it between calls.
// The engine's thread only; nothing allocates after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <sys/uio.h>

#include <boost/circular_buffer.hpp>

namespace korvu::app::tcpcast {

/// One entry as sessions read it.
struct BatchEntry {
    iovec const* iov;     // one per record, and one more after each record that carries an attachment
    std::size_t count;    // vectors
    std::uint64_t bytes;  // what the entry writes, attachments included
    std::uint64_t endSeq; // output queue sequence one past the entry's last record
    char const* topic;    // the first record's topic chars, in its slot
    std::size_t topicLength;
};

class BatchQueue {
public:
    /// Entries of several vectors and at most this many bytes are copied into one piece.
    static constexpr std::uint64_t kPackMax = 64 * 1024;

    /// At most `entries` entries and `vectors` vectors are live at once (the engine's maxSendBatch records
    /// taken and not yet freed, two vectors each at most). With `packBytes`, an entry of several vectors is
    /// copied into one piece of a byte ring of that size when it closes: the kernel walks a gather vector of
    /// small pieces far more slowly than it copies one. The bytes written are the same; an entry that finds
    /// no room keeps its vectors. The pieces stay where they are until their entry is removed, so a session
    /// may hold vectors into them between calls.
    BatchQueue(std::size_t entries, std::size_t vectors, std::size_t packBytes = 0)
        : entries_(std::max<std::size_t>(entries, 1)), maxVectors_(std::max<std::size_t>(vectors, 1)),
          arenaSize_(2 * maxVectors_), arena_(std::make_unique<iovec[]>(arenaSize_)), packCapacity_(packBytes),
          packed_(packBytes != 0 ? std::make_unique<std::uint8_t[]>(packBytes) : nullptr) {}

    // ---- building, at the back -------------------------------------------------------------------------

    bool groupOpen() const noexcept { return open_; }
    std::uint64_t groupBytes() const noexcept { return group_.bytes; }
    /// Whether the open group's topic has the same length and chars.
    bool sameTopic(char const* topic, std::size_t length) const noexcept {
        return open_ && group_.topicLength == length && std::memcmp(group_.topic, topic, length) == 0;
    }

    /// Opens a group on a topic whose chars stay where they are while it is live.
    void open(char const* topic, std::size_t length) noexcept {
        if (arenaSize_ - tail_ < maxVectors_) {
            compact();
        }
        group_ = Stored{tail_, 0, 0, 0, topic, length};
        open_ = true;
    }

    /// Adds a vector of `bytes` to the open group.
    void append(void const* base, std::size_t bytes) {
        if (tail_ == arenaSize_) {
            throw std::logic_error("batch vectors full: more vectors live than records taken allow");
        }
        arena_[tail_++] = iovec{const_cast<void*>(base), bytes}; // sendmsg only reads through it
        ++group_.count;
        group_.bytes += bytes;
    }

    /// Ends the open group: it becomes the last entry.
    void close(std::uint64_t endSeq) {
        if (entries_.full()) {
            throw std::logic_error("batch queue full: more entries live than records taken");
        }
        group_.endSeq = endSeq;
        pack(group_);
        entries_.push_back(group_);
        open_ = false;
    }

    // ---- reading and removal -----------------------------------------------------------------------------

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    BatchEntry entry(std::size_t i) const noexcept {
        Stored const& s = entries_[i];
        return BatchEntry{&arena_[s.offset], s.count, s.bytes, s.endSeq, s.topic, s.topicLength};
    }

    /// Removes the first n entries.
    void popFront(std::size_t n) noexcept {
        n = std::min(n, entries_.size());
        for (std::size_t i = 0; i != n; ++i) {
            if (entries_[i].packed) {
                packedLive_ -= entries_[i].bytes;
            }
        }
        entries_.erase_begin(n);
        if (entries_.empty() && !open_) {
            tail_ = 0;
        }
    }

    void clear() noexcept {
        entries_.clear();
        open_ = false;
        tail_ = 0;
        packedLive_ = 0;
        packTail_ = 0;
    }

    /// Entries copied into one piece so far (a statistic).
    std::uint64_t packedEntries() const noexcept { return packedEntries_; }

private:
    struct Stored {
        std::size_t offset; // of the first vector in the arena
        std::size_t count;
        std::uint64_t bytes;
        std::uint64_t endSeq;
        char const* topic;
        std::size_t topicLength;
        bool packed = false;       // its one vector points into the byte ring
        std::uint64_t packedAt = 0; // where, when packed
    };

    void pack(Stored& g) noexcept {
        if (g.count < 2 || g.bytes > kPackMax || !packed_) {
            return;
        }
        std::uint64_t at;
        if (!reserve(g.bytes, at)) {
            return;
        }
        std::uint8_t* const start = packed_.get() + at;
        std::uint8_t* to = start;
        for (std::size_t i = g.offset; i != g.offset + g.count; ++i) {
            if (arena_[i].iov_len != 0) { // an empty attachment may have no address
                std::memcpy(to, arena_[i].iov_base, arena_[i].iov_len);
                to += arena_[i].iov_len;
            }
        }
        arena_[g.offset] = iovec{start, g.bytes};
        tail_ = g.offset + 1;
        g.count = 1;
        g.packed = true;
        g.packedAt = at;
        packedLive_ += g.bytes;
        packTail_ = at + g.bytes;
        ++packedEntries_;
    }

    // Room for n bytes in the byte ring after the newest live piece, wrapping to the start when the end is
    // short; live pieces form one run from the oldest live entry's on, in entry order.
    bool reserve(std::uint64_t n, std::uint64_t& at) const noexcept {
        if (packedLive_ == 0) {
            at = 0;
            return n <= packCapacity_;
        }
        std::uint64_t head = 0;
        for (Stored const& e : entries_) {
            if (e.packed) {
                head = e.packedAt;
                break;
            }
        }
        if (packTail_ > head) {
            if (packCapacity_ - packTail_ >= n) {
                at = packTail_;
                return true;
            }
            at = 0;
            return head >= n;
        }
        at = packTail_;
        return head - packTail_ >= n; // wrapped; equal means full
    }

    // The live vectors (at most maxVectors_) move to the start: the back then has room for a whole group.
    void compact() noexcept {
        std::size_t const from = entries_.empty() ? tail_ : entries_.front().offset;
        std::memmove(arena_.get(), arena_.get() + from, (tail_ - from) * sizeof(iovec));
        for (Stored& s : entries_) {
            s.offset -= from;
        }
        tail_ -= from;
    }

    boost::circular_buffer<Stored> entries_;
    std::size_t maxVectors_;
    std::size_t arenaSize_;
    std::unique_ptr<iovec[]> arena_;
    std::size_t tail_ = 0; // one past the last vector in use
    std::uint64_t packCapacity_;
    std::unique_ptr<std::uint8_t[]> packed_; // the byte ring
    std::uint64_t packedLive_ = 0;           // bytes of live packed entries
    std::uint64_t packTail_ = 0;             // one past the newest live piece
    std::uint64_t packedEntries_ = 0;
    Stored group_{};
    bool open_ = false;
};

} // namespace korvu::app::tcpcast
