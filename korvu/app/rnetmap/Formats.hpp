// rnetmap's records beyond the reliable layer's sequenced one: the advert of a send engine's backup server (tag
// 503, 179 bytes, the 168-byte body whose bytes 160 to 163 a receiver fills with the frame's IPv4 source), the
// sequence heartbeat (tag 506), the commands and notices of the receive engine, the bytes of a frame no record
// can use, and what the shared send core needs to know of this transport. Declarations only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvu/app/engine/SessionNotice.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/app/reliable/SeqAlert.hpp"
#include "korvu/app/reliable/TopicBackupSource.hpp"
#include "korvu/app/rnetmap/DefaultConfig.hpp"

namespace korvu::app::rnetmap {

/// The IPv4 and UDP headers that mtu counts beyond the Ethernet frame: a frame is at most mtu - this.
inline constexpr std::uint64_t kIpUdpHeaderBytes = 28;
/// The most virtio-net header room a port asks for in front of every frame.
inline constexpr std::uint64_t kMostVnetHdrBytes = 12;
/// The Ethernet II, IPv4 and UDP headers in front of the records.
inline constexpr std::uint64_t kFrameHeaderBytes = 42;

using TopicBackupSource = reliable::TopicBackupSourceT<503, false, 0>;
using Advert = TopicBackupSource;
using SeqAlert = reliable::SeqAlertT<506>;
/// Where a receiver writes the frame's IPv4 source in an advert body it keeps.
inline constexpr std::size_t kAdvertSourceOffset = 160;

static_assert(Advert::kRecordSize == 179 && Advert::kBodySize == 168, "no topic, len 176, the 168-byte body");
static_assert(offsetof(reliable::TopicBackupSourceFields, created) == kAdvertSourceOffset,
              "the source lies where a sender leaves the bytes unset");
static_assert(SeqAlert::kRecordSize == 19, "no topic, len 16");

/// The receive engine's command tags (an advert command carries the advert's own tag) and its notices.
inline constexpr engine::SubscriptionTags kSubscriptionTags{501, 502};
using Subscribe = engine::TopicCommand;
using Unsubscribe = engine::TopicCommand;
using SessionStarted = engine::SessionNoticeT<504>;
using SessionDropped = engine::SessionNoticeT<505>;
static_assert(Advert::typeTag == 503, "the advert's tag follows the commands'");
/// A command queue item: room for the advert command's head and body.
inline constexpr std::size_t kCommandBytes = 176;
static_assert(kCommandBytes == sizeof(MsgHead) + Advert::kBodySize && kCommandBytes >= sizeof(engine::TopicCommand),
              "an item holds every command");

/// The send core as rnetmap builds it: its out buffer sized for at least 512 KiB of payload, and no record longer
/// than a frame under the widest headers can carry.
struct SendTraits {
    using Advert = rnetmap::Advert;
    using SeqAlert = rnetmap::SeqAlert;
    static constexpr std::uint64_t kAutoBufferBytes = 524288;
    static constexpr std::uint64_t kFrameOverhead = kIpUdpHeaderBytes + kMostVnetHdrBytes + kFrameHeaderBytes;
    static constexpr char const* kDefaultConfig = rnetmap::kDefaultConfig;
};
static_assert(SendTraits::kFrameOverhead == 82, "28 + 12 + 42");

} // namespace korvu::app::rnetmap
