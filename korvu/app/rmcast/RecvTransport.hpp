// rmcast::RecvTransport: the common base of rmcast receive engines, through which the NetContext passes
// subscriptions on (listenTo, stopListenTo: any thread, they only queue a command for the engine's next pass),
// and the arbitrator type the tools build them with.
#pragma once

#include "korvu/app/engine/ConfiguredTransport.hpp"
#include "korvu/app/rmcast/Transport.hpp"

namespace korvu::app::rmcast {

class RecvTransport : public engine::SubscribableT<EngineTransport> {
public:
    using SubscribableT::SubscribableT;
};

} // namespace korvu::app::rmcast
