// pattern::KeptSends: messages a sender could not put into a ring because the ring's room waited for the
// sender's own thread to read on (see HeldRun). They are kept in order, as the bytes each would have in a
// slot, and put into the ring, oldest first, once there is room. One sender's: the thread that runs the
// sender alone touches it (a pool consumer's, through the consumer's run; a direct client's thread).
// Growing it allocates; that happens only on this rare path, and the memory is kept for the next time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvu::pattern {

class KeptSends {
public:
    /// Keeps `count` messages of `length` bytes each, which write(void* slot, k) writes.
    template <typename Write>
    void keep(std::uint64_t count, std::uint64_t length, Write&& write) {
        std::size_t const at = bytes_.size();
        bytes_.resize(at + sizeof(Entry) + count * length);
        Entry const e{count, length};
        std::memcpy(bytes_.data() + at, &e, sizeof e);
        for (std::uint64_t k = 0; k < count; ++k) {
            write(bytes_.data() + at + sizeof(Entry) + k * length, k);
        }
        messages_ += count;
    }

    bool empty() const noexcept { return messages_ == 0; }
    std::uint64_t messages() const noexcept { return messages_; }

    /// Puts the kept messages into `ring`, each entry's messages back to back, while the ring has room;
    /// makeRoom() is asked for room when there is none and says whether it made some. True when none is left.
    template <typename Buffer, typename MakeRoom>
    bool flushInto(Buffer& ring, MakeRoom&& makeRoom) {
        while (head_ != bytes_.size()) {
            Entry e;
            std::memcpy(&e, bytes_.data() + head_, sizeof e);
            typename Buffer::iterator first;
            while (!ring.tryClaimBatch(e.count, first)) {
                if (!makeRoom()) {
                    return false;
                }
            }
            std::byte const* values = bytes_.data() + head_ + sizeof(Entry);
            for (std::uint64_t k = 0; k < e.count; ++k) {
                std::memcpy(*(first + k), values + k * e.length, e.length);
            }
            ring.commitBatch(first, e.count);
            head_ += sizeof(Entry) + e.count * e.length;
            messages_ -= e.count;
        }
        bytes_.clear(); // the capacity stays
        head_ = 0;
        return true;
    }

private:
    struct Entry {
        std::uint64_t count;
        std::uint64_t length;
    };

    std::vector<std::byte> bytes_; // Entry, then count values of length bytes, ...
    std::size_t head_ = 0;         // the first entry not yet in the ring
    std::uint64_t messages_ = 0;
};

} // namespace korvu::pattern
