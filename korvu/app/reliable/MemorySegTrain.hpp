// reliable::MemorySegTrain: how a message with a memory attachment fills consecutive send ring slots, the start
// record (tag 5), one segment record (tag 6) per piece of the attachment, then the message itself, all with the
// same topic and consecutive sequence numbers, and so the longest train a sender can send, which receivers hold
// announced starts to. The reliable send engines' queueWithAttachment claims the slots and commits them; this
// writes them. Any writer thread, on slots it has claimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "korvu/app/Message.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"

namespace korvu::app::reliable {

struct MemorySegTrain {
    using Record = TransportMessageHeader;

    /// The most segments a train has: its records fill consecutive slots of one out buffer.
    static constexpr std::uint64_t kMaxSegments = Record::kMostOutBufferSlots - 2;
    static_assert(kMaxSegments == (std::uint64_t(1) << 25) - 2, "2^32 bytes of ring, slots of at least 128 bytes");
    /// The longest attachment a train carries: each piece at most kMaxSegmentBytes.
    static constexpr std::uint64_t kMaxBytes = kMaxSegments * Record::kMaxSegmentBytes;

    /// Whether `segments` pieces of `length` bytes in all can be a train a sender wrote: at most kMaxSegments
    /// pieces of 1 to kMaxSegmentBytes bytes each (the attachment cut at a segment size), none for 0 bytes.
    static constexpr bool possible(std::uint64_t length, std::uint64_t segments) noexcept {
        if (segments > kMaxSegments) {
            return false;
        }
        if (length == 0) {
            return segments == 0;
        }
        return segments != 0 && segments <= length && length <= segments * Record::kMaxSegmentBytes;
    }

    /// Slots of a train: the pieces of `attachmentLength` bytes cut at `segmentSize`, plus the start and the
    /// message. Saturates rather than wraps, so an impossible train asks for more slots than any ring has.
    static constexpr std::uint64_t slots(std::uint64_t attachmentLength, std::uint64_t segmentSize) noexcept {
        if (segmentSize == 0) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        std::uint64_t const pieces = attachmentLength / segmentSize + (attachmentLength % segmentSize != 0);
        return pieces > std::numeric_limits<std::uint64_t>::max() - 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : pieces + 2;
    }

    /// Writes the n = slots(message.len, segmentSize) records of a train into the claimed slots from `first`:
    /// `message` is the message's body (it starts with the attachment record), `messageLength` its bytes. The
    /// ring's values hold Record::kMaxOverhead and the longer of messageLength and a start body.
    template <typename Iterator>
    static void write(Iterator first, std::uint64_t n, char const* topic, std::size_t topicLength, std::uint16_t tag,
                      hasMemoryAttachment const& message, std::size_t messageLength,
                      std::uint16_t segmentSize) noexcept {
        TrainStart start{};
        start.realTag = tag;
        start.attachment = message;
        start.segmentCount = n - 2;
        Iterator it = first;
        Record::write(*it, topic, topicLength, it.seq(), Record::kTrainStartTag, &start, sizeof(start));
        ++it;
        auto const* const bytes = static_cast<std::uint8_t const*>(message.attachment);
        std::uint64_t offset = 0;
        for (std::uint64_t k = 0; k != n - 2; ++k, ++it) {
            std::uint64_t const left = message.len - offset;
            std::uint16_t const piece = static_cast<std::uint16_t>(left < segmentSize ? left : segmentSize);
            Record::writeSegment(*it, topic, topicLength, it.seq(), bytes + offset, piece);
            offset += piece;
        }
        Record::write(*it, topic, topicLength, it.seq(), tag, &message, messageLength);
    }
};

} // namespace korvu::app::reliable
