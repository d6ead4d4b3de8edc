// engine::SendCounters: what a send engine did with the records queued to it, so that a publisher can tell when
// what it queued has left. The engine's thread adds to them once per datagram, frame or pass (never per record);
// any thread reads them. Each transport's `sent` says what "handed to the network" means for it.
#pragma once

#include "korvu/app/engine/Counter.hpp"

namespace korvu::app::engine {

struct SendCounters {
    Counter taken; // records taken from the output queue: into a datagram, frame or batch, or given up unsent
    Counter sent;  // records handed to the network: taken by the socket, or by the port's sync
};

} // namespace korvu::app::engine
