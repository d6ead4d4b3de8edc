// tcpcast::TopicSource: the advert body a send engine puts out every period on the topic "__tcpcastad"
// (type tag 203), as one udpcast record: where it listens, the topics it serves and the connection key a
// receiver must quote first. Receive engines decide from it whether to connect. A plain layout; the send
// engine's thread fills it, a receive engine's thread reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "korvu/app/engine/TopicRecord.hpp"

namespace korvu::app::tcpcast {

/// The reserved topic of adverts and relay requests.
inline constexpr char kAdvertTopic[] = "__tcpcastad";

struct __attribute__((packed)) TopicSource {
    static constexpr std::uint16_t typeTag = 203;
    static constexpr std::size_t kIpBytes = 16;
    static constexpr std::size_t kTopicRegexBytes = 128;

    char ip[kIpBytes];                 // dotted text, zero-padded, unterminated at 16 chars
    char topicRegex[kTopicRegexBytes]; // the last byte is always 0
    std::uint16_t port;                // host byte order
    std::uint32_t pid;
    std::uint8_t loopback;
    std::uint64_t key; // never 0

    /// Bounded copies: the address zero-padded into its 16 bytes, the pattern cut to 127 chars.
    void setIp(std::string const& text) noexcept { boundedCopy(ip, kIpBytes, text); }
    void setTopicRegex(std::string const& text) noexcept {
        boundedCopy(topicRegex, kTopicRegexBytes, text);
        topicRegex[kTopicRegexBytes - 1] = 0;
    }

    /// The pattern's text, never read past its field.
    std::string topicRegexText() const { return std::string(topicRegex, strnlen(topicRegex, kTopicRegexBytes)); }
    std::string ipText() const { return std::string(ip, strnlen(ip, kIpBytes)); }

private:
    static void boundedCopy(char* field, std::size_t size, std::string const& text) noexcept {
        std::size_t const n = text.size() < size ? text.size() : size;
        std::memcpy(field, text.data(), n);
        std::memset(field + n, 0, size - n);
    }
};

static_assert(std::is_trivially_copyable_v<TopicSource> && sizeof(TopicSource) == 159, "the advert body");
static_assert(offsetof(TopicSource, ip) == 0 && offsetof(TopicSource, topicRegex) == 16 &&
                  offsetof(TopicSource, port) == 144 && offsetof(TopicSource, pid) == 146 &&
                  offsetof(TopicSource, loopback) == 150 && offsetof(TopicSource, key) == 151,
              "the advert's field positions");

/// The advert as one udpcast record: length byte, the 11 topic chars, the head, the body.
inline constexpr std::size_t kAdvertRecordBytes =
    engine::TopicRecord::size(sizeof(kAdvertTopic) - 1, sizeof(TopicSource));
static_assert(kAdvertRecordBytes == 179, "one advert record");

/// The largest message the advert sender takes: the head and the advert body.
inline constexpr std::uint64_t kAdvertMaxMessageSize = engine::TopicRecord::kHeadSize + sizeof(TopicSource);
static_assert(kAdvertMaxMessageSize == 167);

} // namespace korvu::app::tcpcast
