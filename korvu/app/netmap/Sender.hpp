// netmap::Sender: the handle NetContext::getSender gives out for one topic. It keeps its send engine alive and
// queues every message on that engine with its topic (sendBytes through queueBytes, send through the typed
// queue). Any thread may send through it; sends block only while the engine's output queue is full.
#pragma once

#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/netmap/SendTransportEngine.hpp"

namespace korvu::app::netmap {

using Sender = engine::SenderT<SendTransportEngine>;

} // namespace korvu::app::netmap
