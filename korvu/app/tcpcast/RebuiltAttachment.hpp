// tcpcast::releaseRebuilt and tcpcast::OwnsRebuiltAttachment: how a consumer knows that an attachment record was
// rebuilt by this process's tcpcast receive engine, and so points at memory of ours that it must release. The
// engine rebuilds an attachment in memory of its own from the C allocator and makes releaseRebuilt, a function
// nothing else uses, its release function; and it never delivers a message from the stream whose body already
// starts with that function's address, so a peer cannot forge the mark. Any thread may test a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "korvu/app/Message.hpp"
#include "korvu/app/engine/ReleaseMark.hpp"

namespace korvu::app::tcpcast {

/// The release function of rebuilt attachments: frees the memory and nulls the pointer.
inline void releaseRebuilt(hasMemoryAttachment* a) noexcept {
    std::free(a->attachment);
    a->attachment = nullptr;
}

/// The one mark of tcpcast's rebuilt attachments.
inline constexpr hasMemoryAttachment::ReleaseFunc kRebuiltMarks[] = {&releaseRebuilt};

/// The ownership test of the tools' attachment policy; it reads the record only, never the memory it names.
struct OwnsRebuiltAttachment {
    bool operator()(hasMemoryAttachment const& record) const noexcept {
        return engine::carriesReleaseMark(record, kRebuiltMarks);
    }
};

/// Whether a received body starts with the mark of a rebuilt attachment: a forged record, never delivered.
inline bool forgesRebuiltMark(std::uint8_t const* body, std::size_t length) noexcept {
    return engine::forgesReleaseMark(body, length, kRebuiltMarks);
}

} // namespace korvu::app::tcpcast
