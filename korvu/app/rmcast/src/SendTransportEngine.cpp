// The out-of-line part of the rmcast send transport: its construction, with the refusals of the settings that
// cannot work, each naming its key.
#include "korvu/app/rmcast/SendTransportEngine.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "korvu/app/engine/TopicPattern.hpp"

namespace korvu::app::rmcast::sendtransportengine_detail {

namespace {

// Checked before anything is sized by it.
std::uint64_t checkedMaxMessageSize(std::uint64_t maxMessageSize) {
    if (maxMessageSize > SendTransport::kMostMessageSize) {
        KORVU_THROW(std::out_of_range, "maxMessageSize_ needs to <=" << SendTransport::kMostMessageSize);
    }
    return maxMessageSize;
}

// A replay history of the whole out buffer would hold reader 1 a full buffer behind reader 0: no writer could
// claim a slot again. Checked before the buffer is built, from the size it will have.
config_detail::Config const& checkedReplayHistory(config_detail::Config const& cfg, std::uint64_t maxMessageSize) {
    std::uint64_t const capacity = SendTransport::Core::capacityFor(cfg, maxMessageSize);
    std::uint64_t const history = cfg.getExt<std::uint64_t>("replayHistoryForNewRecv");
    if (history >= capacity) {
        KORVU_THROW(std::out_of_range,
                    "replayHistoryForNewRecv=" << history << " needs to be below the out buffer capacity " << capacity);
    }
    return cfg;
}

// What the core refuses, in this engine's words.
[[noreturn]] void refuseSetting(reliable::SendCoreRefusal const& r) {
    if (r.kind == reliable::SendCoreRefusal::Kind::kSendBytesBurst) {
        KORVU_THROW(std::out_of_range, "sendBytesBurst needs to >= " << r.least);
    }
    KORVU_THROW(std::out_of_range, r.why);
}

} // namespace

SendTransport::SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : EngineTransport(cfg), topicRegexText_(config().getExt<std::string>("topicRegex")),
      topicRegex_(engine::compileConfiguredPattern("topicRegex", topicRegexText_, KORVU_TRAILER)),
      maxMessageSize_(checkedMaxMessageSize(maxMessageSize)),
      core_(checkedReplayHistory(config(), maxMessageSize_), maxMessageSize_, *this, refuseSetting),
      capacity_(core_.ring().capacity()), mc_(config(), maxMessageSize_, core_) {}

SendTransport::~SendTransport() = default;

} // namespace korvu::app::rmcast::sendtransportengine_detail
