// utils::ToolAdaptor: what a transport gives the tools' drivers, in one type per transport that the
// throughput, round-trip and console drivers all take, so that no driver holds a transport flag. A
// program's main names its adaptor once (startNetPerf<Tool>, startPingPong<Tool>, runConsole<Tool>); the
// drivers read it on the main thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"

namespace korvu::app::utils {

/// The driver that asks an adaptor for a receive engine: a transport whose engines take different
/// arguments per tool (an attachment writer that keeps the bytes or drops them, an arbitrator held by
/// reference) overloads on it; the others take any of them.
struct ForThroughput {};
struct ForRoundTrip {};
struct ForConsole {};

/// A tool adaptor holds:
/// - NetContext: the transport's NetContext (a guarded singleton);
/// - kDefaultConfig: its default configuration text (the throughput tool's options, the console's usage);
/// - kRecordOverhead: the wire bytes per message besides the topic (the throughput receiver's report);
/// - kKeyRanges: the configuration keys its engines read as narrower numbers than their defaults tell;
/// - InterfaceOption: the round-trip tool's -I (IfaceAddrOption or NetmapPortOption);
/// - Attachments: NoAttachments or RebuiltAttachments<OwnsAttachment>;
/// - static createRecvTransportEngine(NetContext&, config_detail::Config const&, Buffer& ring, ForX): a
///   receive engine over the ring with the transport's receive-engine arguments for driver X; it must
///   accept ForThroughput, ForRoundTrip and ForConsole;
/// - optionally, static skippedAttachments(engine): the records with an attachment that a receive engine
///   passed over, which the throughput receiver reports after its run.
template <typename T>
concept ToolAdaptor = requires {
    typename T::NetContext;
    { T::kDefaultConfig } -> std::convertible_to<char const*>;
    { T::kRecordOverhead } -> std::convertible_to<std::uint64_t>;
    std::span<KeyRange const>(T::kKeyRanges);
    requires InterfaceOption<typename T::InterfaceOption>;
    requires AttachmentPolicy<typename T::Attachments>;
};

} // namespace korvu::app::utils
