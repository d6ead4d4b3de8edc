// tcpcast::StreamRecord: the record that flows from a send engine to each receiver on its TCP stream, back
// to back with no stream header: topic length, attachment flag, message length, topic, message (head and
// body), then, when the flag is 1, the attachment's bytes. The send engine writes records into its output
// queue slots exactly as they travel; a receiver cuts them with cut(). Pure functions over caller-owned
// bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvu/app/Message.hpp"

namespace korvu::app::tcpcast {

/// The 4 bytes in front of a record's topic. Little-endian, like every length and tag on the stream.
struct StreamRecordHead {
    std::uint8_t topicLength;    // 0..64
    std::uint8_t attachmentFlag; // 1: the attachment's bytes follow the record
    std::uint16_t messageLength; // head plus body
};
static_assert(sizeof(StreamRecordHead) == 4 && offsetof(StreamRecordHead, attachmentFlag) == 1 &&
                  offsetof(StreamRecordHead, messageLength) == 2,
              "the record head");

struct StreamRecord {
    static constexpr std::size_t kTopicOffset = sizeof(StreamRecordHead);
    static constexpr std::size_t kMaxTopicLength = 64;
    static constexpr std::size_t kHeadSize = sizeof(MsgHead);
    /// Everything but the body, for the longest topic: a slot holds maxMessageSize + this.
    static constexpr std::size_t kMaxOverhead = kTopicOffset + kMaxTopicLength + kHeadSize;
    /// The largest body the 16-bit message length can describe.
    static constexpr std::size_t kMaxBodyLength = 0xFFFF - kHeadSize;
    static_assert(kMaxOverhead == 76, "4 head bytes, 64 topic chars, the 8-byte message head");

    static constexpr std::size_t messageOffset(std::size_t topicLength) noexcept { return kTopicOffset + topicLength; }
    static constexpr std::size_t size(std::size_t topicLength, std::size_t bodyLength) noexcept {
        return kTopicOffset + topicLength + kHeadSize + bodyLength;
    }

    /// Writes one record at dst, which has room for size(topicLength, bodyLength) bytes; the caller has
    /// checked topicLength <= 64 and bodyLength <= kMaxBodyLength. The head's bytes 0-5 are zero.
    static void write(void* dst, char const* topic, std::size_t topicLength, bool attached, std::uint16_t typeTag,
                      void const* body, std::size_t bodyLength) noexcept {
        auto* const out = static_cast<std::uint8_t*>(dst);
        StreamRecordHead const head{static_cast<std::uint8_t>(topicLength), static_cast<std::uint8_t>(attached),
                                    static_cast<std::uint16_t>(kHeadSize + bodyLength)};
        std::memcpy(out, &head, sizeof(head));
        if (topicLength) {
            std::memcpy(out + kTopicOffset, topic, topicLength);
        }
        MsgHead message;
        message.typeTag = typeTag;
        std::memcpy(out + messageOffset(topicLength), &message, sizeof(message));
        if (bodyLength) {
            std::memcpy(out + messageOffset(topicLength) + kHeadSize, body, bodyLength);
        }
    }

    /// A record this process wrote itself (in an output queue slot): read without checks.
    struct Written {
        StreamRecordHead head;
        std::uint8_t* bytes;

        explicit Written(void* record) noexcept : bytes(static_cast<std::uint8_t*>(record)) {
            std::memcpy(&head, bytes, sizeof(head));
        }
        char const* topic() const noexcept { return reinterpret_cast<char const*>(bytes + kTopicOffset); }
        std::size_t topicLength() const noexcept { return head.topicLength; }
        bool attached() const noexcept { return head.attachmentFlag == 1; }
        /// The record's own bytes, without the attachment.
        std::size_t size() const noexcept { return kTopicOffset + head.topicLength + head.messageLength; }
        std::uint8_t* body() const noexcept { return bytes + messageOffset(head.topicLength) + kHeadSize; }
        std::size_t bodyLength() const noexcept { return head.messageLength - kHeadSize; }
        /// The attachment record at the start of the body; only for an attached record.
        hasMemoryAttachment attachment() const noexcept {
            hasMemoryAttachment a;
            std::memcpy(&a, body(), sizeof(a));
            return a;
        }
    };

    /// One record cut out of received bytes, pointing into them.
    struct View {
        char const* topic;
        std::size_t topicLength;
        bool attached;
        std::uint8_t const* message; // the head, then the body
        std::size_t messageLength;   // >= 8; >= 32 for an attached record
        std::size_t size;            // the record without its attachment
        std::uint64_t attachmentLength;
    };

    enum class Cut : std::uint8_t {
        kRecord,    // a whole record is at the front
        kShort,     // the bytes end inside the record: wait for more
        kMalformed, // no sender of this format writes what is at the front
    };

    /// Cuts the record at the front of [bytes, bytes + length). A topic above 64 chars, a flag other than
    /// 0 and 1, a message shorter than its head, or an attached one too short for its attachment record is
    /// malformed. Reads nothing outside the range.
    static Cut cut(std::uint8_t const* bytes, std::size_t length, View& out) noexcept {
        if (length < sizeof(StreamRecordHead)) {
            return Cut::kShort;
        }
        StreamRecordHead head;
        std::memcpy(&head, bytes, sizeof(head));
        bool const attached = head.attachmentFlag == 1;
        std::size_t const least = kHeadSize + (attached ? sizeof(hasMemoryAttachment) : 0);
        if (head.topicLength > kMaxTopicLength || head.attachmentFlag > 1 || head.messageLength < least) {
            return Cut::kMalformed;
        }
        std::size_t const recordSize = kTopicOffset + head.topicLength + head.messageLength;
        if (length < recordSize) {
            return Cut::kShort;
        }
        std::uint8_t const* const message = bytes + messageOffset(head.topicLength);
        std::uint64_t attachmentLength = 0;
        if (attached) {
            hasMemoryAttachment a;
            std::memcpy(&a, message + kHeadSize, sizeof(a));
            attachmentLength = a.len;
        }
        out = View{reinterpret_cast<char const*>(bytes + kTopicOffset),
                   head.topicLength,
                   attached,
                   message,
                   head.messageLength,
                   recordSize,
                   attachmentLength};
        return Cut::kRecord;
    }

    /// The bytes the record at the front says it takes, without its attachment; 0 while fewer than its 4
    /// head bytes are there. For a record cut() found short: whether it can ever fit a read buffer.
    static std::size_t announcedSize(std::uint8_t const* bytes, std::size_t length) noexcept {
        if (length < sizeof(StreamRecordHead)) {
            return 0;
        }
        StreamRecordHead head;
        std::memcpy(&head, bytes, sizeof(head));
        return kTopicOffset + head.topicLength + head.messageLength;
    }
};

} // namespace korvu::app::tcpcast
