// reliable::OwnsWrittenAttachment and reliable::forgesWrittenMark: how a consumer knows that an attachment record was
// assembled by this process's backup receive session (its attachment writer's release function is the mark), and
// so points at memory of ours that it must release; and the check by which every delivery path of a reliable
// receive engine (the backup stream, the datagrams, the frames) drops a received body that already starts with a
// writer's release function, so that a peer cannot forge the mark. Any thread may test a record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvu/app/Message.hpp"
#include "korvu/app/engine/ReleaseMark.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"

namespace korvu::app::reliable {

/// The marks: the release functions of the writers.
inline constexpr hasMemoryAttachment::ReleaseFunc kWriterMarks[] = {&DumpMemoryAttachmentWriter::releaseNothing,
                                                                    &HeapMemoryAttachmentWriter::releaseHeap};

/// The ownership test of the tools' attachment policy (utils::RebuiltAttachments<OwnsWrittenAttachment>).
struct OwnsWrittenAttachment {
    bool operator()(hasMemoryAttachment const& record) const noexcept {
        return engine::carriesReleaseMark(record, kWriterMarks);
    }
};

/// Whether a received message body starts with the mark of an attachment a writer assembled here: a forged record,
/// dropped and counted, never delivered.
inline bool forgesWrittenMark(std::uint8_t const* body, std::size_t length) noexcept {
    return engine::forgesReleaseMark(body, length, kWriterMarks);
}

/// The same for a received record, whose message body follows its head.
inline bool forgesWrittenMark(TransportMessageHeader::View const& r) noexcept {
    return forgesWrittenMark(r.body(), r.bodyLength());
}

} // namespace korvu::app::reliable
