// reliable::SeqAlertT: the sequence heartbeat of a reliable send engine, an unsequenced record whose body is the
// sequence number after the last record sent (0 before any), so that an idle receiver sees what it missed.
// Prebuilt once by the sender and updated in place on its engine's thread; read from received records anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvu/app/reliable/TransportMessageHeader.hpp"

namespace korvu::app::reliable {

template <std::uint16_t Tag>
class SeqAlertT {
public:
    using Record = TransportMessageHeader;
    static constexpr std::uint16_t typeTag = Tag;
    static constexpr std::size_t kLen = Record::kHeadSize + sizeof(std::uint64_t);
    static constexpr std::size_t kRecordSize = Record::size(0, kLen);
    static_assert(kRecordSize == 19, "3 bytes, the 8-byte head, the u64");

    SeqAlertT() noexcept {
        std::uint64_t const zero = 0;
        Record::write(bytes_, nullptr, 0, Record::kUnsequenced, Tag, &zero, sizeof(zero));
    }

    void setNext(std::uint64_t next) noexcept { std::memcpy(bytes_ + kNextOffset, &next, sizeof(next)); }
    std::uint64_t next() const noexcept {
        std::uint64_t v;
        std::memcpy(&v, bytes_ + kNextOffset, sizeof(v));
        return v;
    }
    std::uint8_t const* data() const noexcept { return bytes_; }

    /// The next sequence a received heartbeat announces; false for a record of another tag or length.
    static bool read(Record::View const& r, std::uint64_t& next) noexcept {
        if (r.tag() != Tag || r.len != kLen) {
            return false;
        }
        std::memcpy(&next, r.body(), sizeof(next));
        return true;
    }

private:
    static constexpr std::size_t kNextOffset = Record::headOffset(0) + Record::kHeadSize;
    std::uint8_t bytes_[kRecordSize];
};

} // namespace korvu::app::reliable
