// engine::TopicRecord: the one wire layout of a topic-tagged message record (length byte, topic, 8-byte head
// with the message length, payload), with the writer used by send queues and the cutter used by every receive
// path. udpcast datagrams, tcpcast adverts, netmap frames and rnetmap's inner records carry runs of them.
// Pure functions over caller-owned bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "korvu/app/Message.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::engine {

/// The head of a record's message as it travels: bytes 0-1 the message length (head plus payload), bytes 2-5
/// zero, bytes 6-7 the type tag. Same size and tag position as app::MsgHead, so a received message can go
/// into a ring slot head first, unchanged.
struct WireHead {
    std::uint16_t length;
    std::uint16_t zero0;
    std::uint16_t zero1;
    std::uint16_t typeTag;
};
static_assert(sizeof(WireHead) == 8 && sizeof(WireHead) == sizeof(MsgHead), "the wire head is a message head");
static_assert(offsetof(WireHead, typeTag) == offsetof(MsgHead, typeTag), "the tag sits where consumers read it");

struct TopicRecord {
    // Field positions from the start of a record; L is the topic length.
    static constexpr std::size_t kTopicLengthOffset = 0; // 1 byte, 0..64
    static constexpr std::size_t kTopicOffset = 1;       // L chars, no terminator
    static constexpr std::size_t kMaxTopicLength = 64;   // a comm::Topic
    static constexpr std::size_t kHeadSize = sizeof(WireHead);
    static constexpr std::size_t kLengthFieldSize = sizeof(WireHead::length);
    /// Everything but the payload, for the longest topic.
    static constexpr std::size_t kMaxOverhead = kTopicOffset + kMaxTopicLength + kHeadSize;
    /// The largest message length (head plus payload) the 16-bit field holds.
    static constexpr std::size_t kMaxMessageLength = 0xFFFF;

    static_assert(kMaxOverhead == 73, "one length byte, 64 topic chars, the 8-byte head");

    static constexpr std::size_t headOffset(std::size_t topicLength) noexcept { return kTopicOffset + topicLength; }

    /// Bytes of a record with that topic length and payload length.
    static constexpr std::size_t size(std::size_t topicLength, std::size_t payloadLength) noexcept {
        return kTopicOffset + topicLength + kHeadSize + payloadLength;
    }

    /// Writes one record at dst, which has room for size(topicLength, payloadLength) bytes; the caller has
    /// checked topicLength <= 64 and payloadLength + 8 <= 0xFFFF. Returns the record's size.
    static std::size_t write(void* dst, char const* topic, std::size_t topicLength, std::uint16_t typeTag,
                             void const* payload, std::size_t payloadLength) noexcept {
        auto* const out = static_cast<std::uint8_t*>(dst);
        out[kTopicLengthOffset] = static_cast<std::uint8_t>(topicLength);
        if (topicLength) {
            std::memcpy(out + kTopicOffset, topic, topicLength);
        }
        WireHead const head{static_cast<std::uint16_t>(kHeadSize + payloadLength), 0, 0, typeTag};
        std::memcpy(out + headOffset(topicLength), &head, kHeadSize);
        if (payloadLength) {
            std::memcpy(out + headOffset(topicLength) + kHeadSize, payload, payloadLength);
        }
        return size(topicLength, payloadLength);
    }

    /// The size of a record this process wrote itself (in a send queue slot): no checks.
    static std::size_t sizeOfWritten(void const* record) noexcept {
        auto const* const in = static_cast<std::uint8_t const*>(record);
        std::size_t const topicLength = in[kTopicLengthOffset];
        std::uint16_t length;
        std::memcpy(&length, in + headOffset(topicLength), kLengthFieldSize);
        return kTopicOffset + topicLength + length;
    }

    /// One record cut out of received bytes, pointing into them.
    struct View {
        char const* topic;
        std::size_t topicLength;
        std::uint8_t const* message; // the head, then the payload
        std::size_t messageLength;   // head plus payload, >= 8
        std::size_t size;            // the whole record
    };

    enum class Cut : std::uint8_t {
        kRecord,    // a whole record is at the front
        kEnd,       // no bytes left
        kMalformed, // what is left is no whole, well-formed record
    };

    /// Cuts the record at the front of [bytes, bytes + length). A topic length above 64, a message length
    /// below the head's 8 bytes, or a record running past the end is malformed. Reads nothing outside the
    /// range.
    static Cut cut(std::uint8_t const* bytes, std::size_t length, View& out) noexcept {
        if (length == 0) {
            return Cut::kEnd;
        }
        std::size_t const topicLength = bytes[kTopicLengthOffset];
        if (topicLength > kMaxTopicLength || length < headOffset(topicLength) + kLengthFieldSize) {
            return Cut::kMalformed;
        }
        std::uint16_t messageLength;
        std::memcpy(&messageLength, bytes + headOffset(topicLength), kLengthFieldSize);
        std::size_t const recordSize = headOffset(topicLength) + messageLength;
        if (messageLength < kHeadSize || recordSize > length) {
            return Cut::kMalformed;
        }
        out = View{reinterpret_cast<char const*>(bytes + kTopicOffset), topicLength, bytes + headOffset(topicLength),
                   messageLength, recordSize};
        return Cut::kRecord;
    }

    /// Hands every record of a datagram to onRecord(View const&), in order. Returns false when the datagram
    /// is malformed; the records before the fault have been handed over, nothing after it is looked at.
    template <typename OnRecord>
    static bool forEach(std::uint8_t const* bytes, std::size_t length, OnRecord&& onRecord) {
        View view;
        for (;;) {
            switch (cut(bytes, length, view)) {
            case Cut::kEnd:
                return true;
            case Cut::kMalformed:
                return false;
            case Cut::kRecord:
                onRecord(static_cast<View const&>(view));
                bytes += view.size;
                length -= view.size;
                break;
            }
        }
    }
};

/// The chars of a topic up to its first zero byte, at most 64, without copying.
inline char const* topicChars(comm::Topic const& topic) noexcept {
    static_assert(std::is_standard_layout_v<comm::Topic> && sizeof(comm::Topic) == TopicRecord::kMaxTopicLength,
                  "a topic is its 64 chars and nothing else");
    return reinterpret_cast<char const*>(&topic);
}

inline std::size_t topicLength(comm::Topic const& topic) noexcept {
    return strnlen(topicChars(topic), TopicRecord::kMaxTopicLength);
}

} // namespace korvu::app::engine
