// reliable::DumpMemoryAttachmentWriter and HeapMemoryAttachmentWriter: what a backup receive session does with
// the pieces of a memory-attachment train. The dump writer drops them (the message arrives with a null attachment
// of length 0); the heap writer gathers them into memory of the announced length, which the consumer releases.
// Each writer marks what it wrote with a release function of its own, which nothing else uses (OwnsWrittenAttachment
// recognises them). The announced length is a peer's number: every copy is bounded by what is still missing, a
// length beyond the longest train (MemorySegTrain::kMaxBytes) is never allocated, and a train that cannot be held is
// given up. Owned by the application, used on the receive engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvu/app/Message.hpp"
#include "korvu/app/reliable/MemorySegTrain.hpp"

namespace korvu::app::reliable {

class DumpMemoryAttachmentWriter {
public:
    /// Prepares the attachment record of a new train; false when the train cannot be held.
    bool start(hasMemoryAttachment& att, std::uint64_t /*announced*/) const noexcept {
        att = hasMemoryAttachment{&releaseNothing, nullptr, 0};
        return true;
    }
    /// Adds a piece; false when it does not fit the announced length.
    bool append(hasMemoryAttachment&, std::uint64_t /*announced*/, void const*, std::size_t) const noexcept {
        return true;
    }
    /// Gives up an unfinished train.
    void release(hasMemoryAttachment& att) const noexcept { att.release(); }

    /// The release function of what this writer wrote: there is nothing to release.
    static void releaseNothing(hasMemoryAttachment*) noexcept {}
};

class HeapMemoryAttachmentWriter {
public:
    bool start(hasMemoryAttachment& att, std::uint64_t announced) const noexcept {
        void* const memory =
            announced != 0 && announced <= MemorySegTrain::kMaxBytes ? std::malloc(announced) : nullptr;
        att = hasMemoryAttachment{&releaseHeap, memory, 0};
        return announced == 0 || memory != nullptr;
    }
    bool append(hasMemoryAttachment& att, std::uint64_t announced, void const* piece, std::size_t n) const noexcept {
        if (n > announced - att.len) {
            return false;
        }
        if (n != 0) {
            std::memcpy(static_cast<std::uint8_t*>(att.attachment) + att.len, piece, n);
        }
        att.len += n;
        return true;
    }
    void release(hasMemoryAttachment& att) const noexcept { att.release(); }

    /// The release function of what this writer wrote: frees the memory and nulls the pointer.
    static void releaseHeap(hasMemoryAttachment* a) noexcept {
        std::free(a->attachment);
        a->attachment = nullptr;
    }
};

} // namespace korvu::app::reliable
