// reliable::TopicBackupSourceT: the advert of a backup server (where receivers connect, the topics it covers and
// the acknowledgement period they must keep), sent unsequenced by the reliable transports every advert period.
// Parameterised by what differs between them: the type tag, whether the server stamps the creation time, and
// the bytes a receiver fills with the advert's source address. Plain value; built on the engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "korvu/app/reliable/TransportMessageHeader.hpp"

namespace korvu::app::reliable {

/// The fields every advert body has.
struct TopicBackupSourceFields {
    static constexpr std::size_t kIpBytes = 16;
    static constexpr std::size_t kRegexBytes = 128; // the last byte is always zero: 127 chars travel

    char ip[kIpBytes];             // the server's bound address, dotted text, zero padded
    char topicRegex[kRegexBytes];  // the send engine's topicRegex
    std::uint16_t tcpPort;         // the server's bound port
    std::uint8_t padding[6];       // zero
    std::uint64_t recvReportDelay; // nanoseconds between a receiver's acknowledgements
    std::uint64_t created;         // nanoseconds since the epoch, where the transport stamps it

    /// The address text, at most 16 chars even without a terminator (a received advert).
    std::string ipText() const { return std::string(ip, strnlen(ip, kIpBytes)); }
    std::string topicRegexText() const { return std::string(topicRegex, strnlen(topicRegex, kRegexBytes)); }
};
static_assert(sizeof(TopicBackupSourceFields) == 168 && std::is_standard_layout_v<TopicBackupSourceFields>);
static_assert(offsetof(TopicBackupSourceFields, topicRegex) == 16 &&
                  offsetof(TopicBackupSourceFields, tcpPort) == 144 &&
                  offsetof(TopicBackupSourceFields, recvReportDelay) == 152 &&
                  offsetof(TopicBackupSourceFields, created) == 160,
              "the advert body's field positions");

namespace topicbackupsource_detail {
template <std::size_t SourceBytes>
struct Body : TopicBackupSourceFields {
    std::uint8_t source[SourceBytes]; // the receiver writes where the advert came from
};
template <>
struct Body<0> : TopicBackupSourceFields {};
} // namespace topicbackupsource_detail

template <std::uint16_t Tag, bool StampsCreated, std::size_t SourceBytes>
struct TopicBackupSourceT : topicbackupsource_detail::Body<SourceBytes> {
    using Record = TransportMessageHeader;
    static constexpr std::uint16_t typeTag = Tag;
    /// Whether the server sets `created` when it is built.
    static constexpr bool kStampsCreated = StampsCreated;
    static constexpr std::size_t kSourceBytes = SourceBytes;
    static constexpr std::size_t kSourceOffset = sizeof(TopicBackupSourceFields);
    static constexpr std::size_t kBodySize = sizeof(TopicBackupSourceFields) + SourceBytes;
    static constexpr std::size_t kRecordSize = Record::size(0, Record::kHeadSize + kBodySize);

    /// The advert record: no topic, unsequenced, this body. `out` has kRecordSize bytes.
    void writeRecord(std::uint8_t* out) const noexcept {
        static_assert(sizeof(TopicBackupSourceT) == kBodySize && std::is_trivially_copyable_v<TopicBackupSourceT>,
                      "the body travels as it lies in memory");
        Record::write(out, nullptr, 0, Record::kUnsequenced, Tag, this, kBodySize);
    }
};

} // namespace korvu::app::reliable
