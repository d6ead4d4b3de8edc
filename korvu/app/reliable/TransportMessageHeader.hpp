// reliable::TransportMessageHeader: the sequenced record of the reliable transports, the same bytes in a send
// ring slot, in a datagram or frame and on the TCP backup stream (topic length, len, topic, 48-bit seq, type
// tag, body), with the 3-byte blank that stands for one unsubscribed record on the backup stream and the
// memory-attachment train (tag 5 start, tag 6 segments, then the message). Writers for the send ring, a
// cutter that checks every length of received bytes, the gather vectors of a record. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sys/uio.h>

#include "korvu/app/Message.hpp"
#include "korvu/pattern/LockFreeBufferMisc.hpp"

namespace korvu::app::reliable {

/// The body of a train's start record (tag 5): the message's own tag, the sender's attachment record and the
/// number of segment records that follow.
struct TrainStart {
    std::uint16_t realTag;
    std::uint8_t padding[6];
    hasMemoryAttachment attachment; // the sender's; meaningless to a receiver but for its length
    std::uint64_t segmentCount;
};
static_assert(sizeof(TrainStart) == 40 && std::is_standard_layout_v<TrainStart>, "the 40-byte start body");
static_assert(offsetof(TrainStart, attachment) == 8 && offsetof(TrainStart, segmentCount) == 32,
              "tag, padding, attachment record, segment count");

/// The body of a segment record (tag 6) in a send ring slot: where the piece lies and its length. On the wire
/// the piece's bytes stand in its place.
struct SegmentSlot {
    std::uint64_t address;
    std::uint16_t length;
};
static_assert(offsetof(SegmentSlot, address) == 0 && offsetof(SegmentSlot, length) == 8, "address, then length");

struct TransportMessageHeader {
    static constexpr std::size_t kTopicLengthOffset = 0; // 1 byte, 0..64
    static constexpr std::size_t kLenOffset = 1;         // u16: 8 + body length
    static constexpr std::size_t kPrefixSize = 3;        // the two fields above; the topic follows
    static constexpr std::size_t kMaxTopicLength = 64;
    static constexpr std::size_t kHeadSize = sizeof(MsgHead); // seq in bytes 0-5, the tag in 6-7
    /// Everything of a record but its body, for the longest topic: a ring value holds maxMessageSize + this.
    static constexpr std::size_t kMaxOverhead = kPrefixSize + kMaxTopicLength + kHeadSize;
    static constexpr std::size_t kMaxLen = 0xFFFF;
    /// The longest record the fields can describe.
    static constexpr std::size_t kMaxRecordSize = kPrefixSize + kMaxTopicLength + kMaxLen;
    static constexpr std::uint64_t kSeqMask = 0xFFFFFFFFFFFF;
    /// The seq of control records built outside the ring (adverts, heartbeats).
    static constexpr std::uint64_t kUnsequenced = kSeqMask;

    static constexpr std::uint16_t kTrainStartTag = 5;
    static constexpr std::uint16_t kSegmentTag = 6;
    static constexpr std::size_t kTrainStartLen = kHeadSize + sizeof(TrainStart);
    /// The bytes of a segment slot's body that are written (the piece's address and length).
    static constexpr std::size_t kSegmentSlotBytes = offsetof(SegmentSlot, length) + sizeof(SegmentSlot::length);
    /// Pieces never exceed this, on any transport.
    static constexpr std::size_t kMaxSegmentBytes = 951;

    static constexpr std::size_t kBlankSize = kPrefixSize;
    /// Topic length 0 and len 0: one sequence number on the backup stream, nothing else.
    static constexpr std::uint8_t kBlank[kBlankSize] = {0, 0, 0};

    /// The most records a sender's out buffer can hold (its values are at least kMaxOverhead bytes): no gap a
    /// sender could fill, nor any train, spans more.
    static constexpr std::uint64_t kMostOutBufferSlots = pattern::lf_misc::maxSlotsFor(kMaxOverhead);

    static_assert(kMaxOverhead == 75, "3 bytes, 64 topic chars, the 8-byte head");
    static_assert(kMostOutBufferSlots == std::uint64_t(1) << 25, "128-byte slots in a ring of at most 2^32 bytes");
    static_assert(kTrainStartLen == 48, "a start record's len");

    static constexpr std::size_t headOffset(std::size_t topicLength) noexcept { return kPrefixSize + topicLength; }
    static constexpr std::size_t size(std::size_t topicLength, std::size_t len) noexcept {
        return kPrefixSize + topicLength + len;
    }

    /// One record, pointing into the bytes it was read from.
    struct View {
        std::uint8_t const* record = nullptr;
        char const* topic = nullptr;
        std::size_t topicLength = 0;
        std::uint8_t const* message = nullptr; // the head (seq, tag), then the body
        std::size_t len = 0;                   // head plus body, >= 8
        std::size_t size = 0;                  // the whole record

        MsgHead head() const noexcept {
            MsgHead h;
            std::memcpy(&h, message, sizeof(h));
            return h;
        }
        std::uint64_t seq() const noexcept { return head().carrier48(); }
        std::uint16_t tag() const noexcept { return head().typeTag; }
        std::uint8_t const* body() const noexcept { return message + kHeadSize; }
        std::size_t bodyLength() const noexcept { return len - kHeadSize; }
    };

    enum class Cut : std::uint8_t {
        kRecord,    ///< a whole record is at the front
        kBlank,     ///< a blank (3 bytes) is at the front
        kShort,     ///< the front holds only part of a record: read more
        kMalformed, ///< the front is no record: a topic above 64, a len below 8, a start record whose len is not 48
    };

    /// Cuts the record at the front of received bytes, checking every length before using it; reads nothing
    /// outside [bytes, bytes + length).
    static Cut cut(std::uint8_t const* bytes, std::size_t length, View& out) noexcept {
        if (length < kPrefixSize) {
            return Cut::kShort;
        }
        std::size_t const topicLength = bytes[kTopicLengthOffset];
        std::size_t const len = lenOf(bytes);
        if (topicLength == 0 && len == 0) {
            return Cut::kBlank;
        }
        if (topicLength > kMaxTopicLength || len < kHeadSize) {
            return Cut::kMalformed;
        }
        if (length < size(topicLength, len)) {
            return Cut::kShort;
        }
        out = View{bytes,       reinterpret_cast<char const*>(bytes + kPrefixSize),
                   topicLength, bytes + headOffset(topicLength),
                   len,         size(topicLength, len)};
        if (out.tag() == kTrainStartTag && len != kTrainStartLen) {
            return Cut::kMalformed;
        }
        return Cut::kRecord;
    }

    /// A record this process wrote (a send ring slot): no checks.
    static View viewOfWritten(void const* record) noexcept {
        auto const* const bytes = static_cast<std::uint8_t const*>(record);
        std::size_t const topicLength = bytes[kTopicLengthOffset];
        std::size_t const len = lenOf(bytes);
        return View{bytes,       reinterpret_cast<char const*>(bytes + kPrefixSize),
                    topicLength, bytes + headOffset(topicLength),
                    len,         size(topicLength, len)};
    }

    /// Writes a record with that seq (its low 48 bits) at `out`, which has room for size(topicLength, 8 +
    /// bodyLength). The caller has cut the topic to 64 chars and checked 8 + bodyLength <= 0xFFFF. Returns the
    /// record's size.
    static std::size_t write(void* out, char const* topic, std::size_t topicLength, std::uint64_t seq,
                             std::uint16_t tag, void const* body, std::size_t bodyLength) noexcept {
        auto* const bytes = static_cast<std::uint8_t*>(out);
        writeHead(bytes, topic, topicLength, kHeadSize + bodyLength, seq, tag);
        if (bodyLength) {
            std::memcpy(bytes + headOffset(topicLength) + kHeadSize, body, bodyLength);
        }
        return size(topicLength, kHeadSize + bodyLength);
    }

    /// A segment record in a send ring slot: len counts the piece, the body holds only where it lies.
    static void writeSegment(void* out, char const* topic, std::size_t topicLength, std::uint64_t seq,
                             void const* piece, std::uint16_t pieceLength) noexcept {
        auto* const bytes = static_cast<std::uint8_t*>(out);
        writeHead(bytes, topic, topicLength, kHeadSize + pieceLength, seq, kSegmentTag);
        SegmentSlot const slot{reinterpret_cast<std::uint64_t>(piece), pieceLength};
        std::memcpy(bytes + headOffset(topicLength) + kHeadSize, &slot, kSegmentSlotBytes);
    }

    /// The bytes a record of this process's ring travels as: the whole record, or for a segment its first
    /// 11 + L bytes and then the piece. Fills 1 or 2 vectors; returns how many.
    static std::size_t gather(View const& r, iovec (&out)[2]) noexcept {
        if (r.tag() != kSegmentTag) {
            out[0] = iovec{const_cast<std::uint8_t*>(r.record), r.size};
            return 1;
        }
        SegmentSlot slot;
        std::memcpy(&slot, r.body(), kSegmentSlotBytes);
        out[0] = iovec{const_cast<std::uint8_t*>(r.record), headOffset(r.topicLength) + kHeadSize};
        out[1] = iovec{reinterpret_cast<void*>(slot.address), r.bodyLength()};
        return 2;
    }

    /// The start body of a train start record (tag 5, len 48).
    static TrainStart trainStart(View const& r) noexcept {
        TrainStart s;
        std::memcpy(&s, r.body(), sizeof(s));
        return s;
    }

private:
    static std::size_t lenOf(std::uint8_t const* bytes) noexcept {
        std::uint16_t len;
        std::memcpy(&len, bytes + kLenOffset, sizeof(len));
        return len;
    }

    static void writeHead(std::uint8_t* bytes, char const* topic, std::size_t topicLength, std::size_t len,
                          std::uint64_t seq, std::uint16_t tag) noexcept {
        bytes[kTopicLengthOffset] = static_cast<std::uint8_t>(topicLength);
        std::uint16_t const len16 = static_cast<std::uint16_t>(len);
        std::memcpy(bytes + kLenOffset, &len16, sizeof(len16));
        if (topicLength) {
            std::memcpy(bytes + kPrefixSize, topic, topicLength);
        }
        MsgHead head;
        head.setCarrier48(seq & kSeqMask);
        head.typeTag = tag;
        std::memcpy(bytes + headOffset(topicLength), &head, sizeof(head));
    }
};

} // namespace korvu::app::reliable
