// The out-of-line part of the rmcast send transport: its construction, with the refusals of the settings that
// cannot work, each naming its key.
#include "korvu/app/rmcast/SendTransportEngine.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/reliable/SendRefusals.hpp"

namespace korvu::app::rmcast::sendtransportengine_detail {

SendTransport::SendTransport(config_detail::Config const& cfg, std::uint64_t maxMessageSize)
    : EngineTransport(cfg), topicRegexText_(config().getExt<std::string>("topicRegex")),
      topicRegex_(engine::compileConfiguredPattern("topicRegex", topicRegexText_, KORVU_TRAILER)),
      maxMessageSize_(reliable::checkedMaxMessageSize(maxMessageSize, kMostMessageSize, KORVU_TRAILER)),
      core_(reliable::checkedReplayHistory(config(), Core::capacityFor(config(), maxMessageSize_), KORVU_TRAILER),
            maxMessageSize_, *this,
            [](reliable::SendCoreRefusal const& r) { reliable::refuseSetting(r, KORVU_TRAILER); }),
      capacity_(core_.ring().capacity()), mc_(config(), maxMessageSize_, core_) {}

SendTransport::~SendTransport() = default;

} // namespace korvu::app::rmcast::sendtransportengine_detail
