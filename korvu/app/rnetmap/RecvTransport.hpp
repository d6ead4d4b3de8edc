// rnetmap::RecvTransport: the common base of rnetmap receive engines, through which the NetContext passes
// subscriptions on (listenTo, stopListenTo: any thread, they only queue a command for the engine's next pass),
// and the arbitrator type the tools build them with.
#pragma once

#include "korvu/app/rnetmap/Transport.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::rnetmap {

class RecvTransport : public EngineTransport {
public:
    /// Accepts every message.
    struct NoOpArb {};

    using EngineTransport::EngineTransport;

    /// Queue a subscription change for the engine's next pass; any thread, waiting while the queue is full. An
    /// exact topic, or a prefix written with one trailing '*'.
    virtual void listenTo(comm::Topic const& topic) = 0;
    virtual void stopListenTo(comm::Topic const& topic) = 0;
};

} // namespace korvu::app::rnetmap
