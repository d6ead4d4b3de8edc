// engine::carriesReleaseMark and engine::forgesReleaseMark: how a transport whose receive engine rebuilds memory
// attachments in memory of its own keeps that mark unforgeable. Such an engine makes a release function nothing
// else uses (the mark) the release function of every attachment record it rebuilds, so a consumer that finds the
// mark knows the memory is this process's to release; and no delivery path hands on a received body that already
// starts with the mark, since it came from a peer that forged it and releasing it would free a peer's pointer.
// Pure functions of the bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "korvu/app/Message.hpp"

namespace korvu::app::engine {

/// The marks of one transport, as a constant array of its release functions.
using ReleaseMarks = std::span<hasMemoryAttachment::ReleaseFunc const>;

/// Whether `f` is one of `marks`.
inline bool isReleaseMark(hasMemoryAttachment::ReleaseFunc f, ReleaseMarks marks) noexcept {
    for (hasMemoryAttachment::ReleaseFunc const mark : marks) {
        if (f == mark) {
            return true;
        }
    }
    return false;
}

/// Whether the attachment record's release function is one of `marks`; it reads the record only, never the
/// memory it names.
inline bool carriesReleaseMark(hasMemoryAttachment const& record, ReleaseMarks marks) noexcept {
    return isReleaseMark(record.releaseFunc, marks);
}

/// Whether a received message body of `length` bytes starts with one of `marks`: a forged record, dropped and
/// counted by the delivery path, never delivered.
inline bool forgesReleaseMark(std::uint8_t const* body, std::size_t length, ReleaseMarks marks) noexcept {
    hasMemoryAttachment::ReleaseFunc first;
    if (length < sizeof(first)) {
        return false;
    }
    std::memcpy(&first, body, sizeof(first));
    return isReleaseMark(first, marks);
}

} // namespace korvu::app::engine
