// rnetmap::RecvTransport: the common base of rnetmap receive engines, through which the NetContext passes
// subscriptions on (listenTo, stopListenTo: any thread, they only queue a command for the engine's next pass),
// and the arbitrator type the tools build them with.
#pragma once

#include "korvu/app/engine/ConfiguredTransport.hpp"
#include "korvu/app/rnetmap/Transport.hpp"

namespace korvu::app::rnetmap {

class RecvTransport : public engine::SubscribableT<EngineTransport> {
public:
    using SubscribableT::SubscribableT;
};

} // namespace korvu::app::rnetmap
