// rmcast's records beyond the reliable layer's sequenced one: the advert of a send engine's backup server (tag
// 403, stamped with its creation time, 16 bytes a receiver fills with the datagram's source address), the sequence
// heartbeat (tag 406), and what the shared send core needs to know of this transport. Declarations only; any thread.
#pragma once

#include <cstdint>

#include <netinet/in.h>

#include "korvu/app/reliable/SeqAlert.hpp"
#include "korvu/app/reliable/TopicBackupSource.hpp"
#include "korvu/app/rmcast/DefaultConfig.hpp"

namespace korvu::app::rmcast {

/// The IPv4 and UDP headers: a datagram carries at most mtu - this.
inline constexpr std::uint64_t kIpUdpHeaderBytes = 28;

using Advert = reliable::TopicBackupSourceT<403, true, sizeof(sockaddr_in)>;
using SeqAlert = reliable::SeqAlertT<406>;

static_assert(Advert::kRecordSize == 195, "no topic, len 192, the 184-byte body");
static_assert(SeqAlert::kRecordSize == 19, "no topic, len 16");

/// The send core as rmcast builds it: its out buffer sized for at least 128 KiB of payload.
struct SendTraits {
    using Advert = rmcast::Advert;
    using SeqAlert = rmcast::SeqAlert;
    static constexpr std::uint64_t kAutoBufferBytes = 131072;
    static constexpr std::uint64_t kFrameOverhead = kIpUdpHeaderBytes;
    static constexpr char const* kDefaultConfig = rmcast::kDefaultConfig;
};

} // namespace korvu::app::rmcast
