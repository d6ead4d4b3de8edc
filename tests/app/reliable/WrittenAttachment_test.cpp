// The marks of the attachments the reliable layer's writers assemble: each writer's own release function, which
// the tools' ownership test recognises and nothing else carries (not the console's generic free), and the check
// that drops a received body forging one.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/reliable/WrittenAttachment.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"

using korvu::app::hasMemoryAttachment;
using korvu::app::reliable::DumpMemoryAttachmentWriter;
using korvu::app::reliable::forgesWrittenMark;
using korvu::app::reliable::HeapMemoryAttachmentWriter;
using korvu::app::reliable::OwnsWrittenAttachment;

namespace {

void somebodyElses(hasMemoryAttachment*) noexcept {}

using Written = korvu::app::utils::RebuiltAttachments<OwnsWrittenAttachment>;
// Written rebuilds only what OwnsWrittenAttachment recognises, and this assertion stops the build
// if it no longer meets the attachment policy concept.
static_assert(korvu::app::utils::AttachmentPolicy<Written>);

/// A body that starts with `f`, `length` bytes long.
std::vector<std::uint8_t> bodyStartingWith(hasMemoryAttachment::ReleaseFunc f, std::size_t length) {
    // The 0xAB filler makes the bytes after the mark nonzero, so a verdict cannot rest on a zero
    // tail.
    std::vector<std::uint8_t> body(length, 0xAB);
    // Copies at most sizeof f bytes of the pointer's representation, so a length shorter than the
    // pointer keeps only its first bytes.
    std::memcpy(body.data(), &f, std::min(length, sizeof f));
    return body;
}

} // namespace

TEST(WrittenAttachment, eachWriterMarksWhatItWroteWithAReleaseFunctionOfItsOwn) {
    hasMemoryAttachment heap;
    ASSERT_TRUE(HeapMemoryAttachmentWriter{}.start(heap, 16));
    hasMemoryAttachment dump;
    ASSERT_TRUE(DumpMemoryAttachmentWriter{}.start(dump, 16));
    // A writer's mark must differ from the console's free, or the ownership test would claim
    // records the console releases.
    EXPECT_NE(heap.releaseFunc, &hasMemoryAttachment::free) << "the console's generic free is no writer's mark";
    EXPECT_NE(heap.releaseFunc, dump.releaseFunc);
    EXPECT_TRUE(OwnsWrittenAttachment{}(heap));
    EXPECT_TRUE(OwnsWrittenAttachment{}(dump));
    EXPECT_TRUE(korvu::app::utils::rebuiltHere<Written>(heap));
    // Released by the writer that started it, the record's attachment pointer ends up null.
    HeapMemoryAttachmentWriter{}.release(heap);
    EXPECT_EQ(heap.attachment, nullptr);

    // The console's free and unmap, a foreign function and null must each fail both the ownership
    // test and rebuiltHere.
    hasMemoryAttachment::ReleaseFunc const others[] = {&hasMemoryAttachment::free, &hasMemoryAttachment::unmap,
                                                       &somebodyElses, nullptr};
    for (hasMemoryAttachment::ReleaseFunc const other : others) {
        hasMemoryAttachment record;
        record.releaseFunc = other;
        EXPECT_FALSE(OwnsWrittenAttachment{}(record));
        EXPECT_FALSE(korvu::app::utils::rebuiltHere<Written>(record));
    }
}

TEST(WrittenAttachment, aReceivedBodyThatStartsWithAWritersMarkIsAForgery) {
    struct Case {
        char const* name;
        hasMemoryAttachment::ReleaseFunc first;
        std::size_t length;
        bool forged;
    };
    for (Case const c : {
             // With 8-byte function pointers, a length of 8 holds the whole mark and counts as
             // forged, while 7 holds only part of it and does not.
             Case{"the heap writer's", &HeapMemoryAttachmentWriter::releaseHeap, 24, true},
             Case{"the dump writer's", &DumpMemoryAttachmentWriter::releaseNothing, 24, true},
             Case{"no more than the mark", &HeapMemoryAttachmentWriter::releaseHeap, 8, true},
             Case{"a mark cut short", &HeapMemoryAttachmentWriter::releaseHeap, 7, false},
             Case{"the generic free", &hasMemoryAttachment::free, 24, false},
             Case{"a sender's own", &somebodyElses, 24, false},
         }) {
        std::vector<std::uint8_t> const body = bodyStartingWith(c.first, c.length);
        // c.name tells which case failed.
        EXPECT_EQ(forgesWrittenMark(body.data(), body.size()), c.forged) << c.name;
    }
}
