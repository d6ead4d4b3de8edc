// What a message is inside a process: the 8-byte head in front of every message with its type tag, how a
// message type declares that tag, and the memory-attachment record by which a message carries a large
// payload by reference. Plain layouts; any thread.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace korvu::app {

static_assert(std::endian::native == std::endian::little, "heads and records are little-endian in memory");

/// Tags up to this one belong to the library's commands and notifications; applications use the ones above.
inline constexpr std::uint16_t kMaxLibraryTag = 1000;

/// The head in front of every message. Bytes 0-5 belong to whoever carries the message (zero from
/// Context::send; a length or a 48-bit sequence on some wires); consumers read only the tag.
struct MsgHead {
    std::uint32_t carrier32 = 0;
    std::uint16_t carrier16 = 0;
    std::uint16_t typeTag = 0;

    /// The 48-bit number in bytes 0-5.
    std::uint64_t carrier48() const noexcept { return carrier32 | std::uint64_t(carrier16) << 32; }
    void setCarrier48(std::uint64_t v) noexcept {
        carrier32 = static_cast<std::uint32_t>(v);
        carrier16 = static_cast<std::uint16_t>(v >> 32);
    }
};
static_assert(sizeof(MsgHead) == 8 && std::is_trivially_copyable_v<MsgHead>);

/// The tag of a message type: its `static constexpr uint16_t typeTag`, unless this is specialised for it.
template <typename M>
struct MessageTag {};

template <typename M>
requires requires {
    std::uint16_t{M::typeTag};
}
struct MessageTag<M> {
    static constexpr std::uint16_t value = M::typeTag;
};

template <typename M>
inline constexpr std::uint16_t typeTagOf = MessageTag<M>::value;

/// A message type: trivially copyable with a tag.
template <typename M>
concept MessageType = std::is_trivially_copyable_v<M> && requires {
    MessageTag<M>::value;
};

/// A message type that holds its own head as its first member, built whole by whoever puts it (the library's
/// session notices): a handler is handed it from the head on, so each field lies where its writer put it.
template <typename M>
concept HoldsItsHead = MessageType<M> && std::is_standard_layout_v<M> && requires(M& m) {
    { m.head } -> std::same_as<MsgHead&>;
};

namespace message_detail {

template <typename M>
consteval std::size_t bodySize() {
    if constexpr (HoldsItsHead<M>) {
        static_assert(offsetof(M, head) == 0, "a message that holds its head holds it first");
        return sizeof(M) - sizeof(MsgHead);
    } else {
        return sizeof(M);
    }
}

} // namespace message_detail

/// The bytes of M that a ring slot holds after the head: all of M, or what follows its own head.
template <typename M>
inline constexpr std::size_t bodySizeOf = message_detail::bodySize<M>();

/// The attachment record at the very start of an attachment message's body. Whoever finally consumes the
/// message calls release() exactly once; after that the attachment pointer is no longer valid.
struct hasMemoryAttachment {
    using ReleaseFunc = void (*)(hasMemoryAttachment*);

    ReleaseFunc releaseFunc = nullptr;
    void* attachment = nullptr;
    std::uint64_t len = 0;

    void release() noexcept {
        if (releaseFunc) {
            releaseFunc(this);
        }
    }

    /// Release function of attachments from the C allocator: frees and nulls the pointer.
    static void free(hasMemoryAttachment* a) noexcept;

    /// Makes this an attachment mapping the whole file read-only; returns its length. Throws
    /// std::runtime_error "map failed for <path>" and leaves the record untouched when the file cannot be
    /// opened, sized or mapped (an empty file cannot be mapped).
    std::uint64_t mapFile(char const* path);

    /// Release function of mapFile(): unmaps and nulls the pointer.
    static void unmap(hasMemoryAttachment* a) noexcept;
};
static_assert(sizeof(hasMemoryAttachment) == 24 && std::is_trivially_copyable_v<hasMemoryAttachment>);

} // namespace korvu::app
