// rnetmap::Sender: the handle NetContext::getSender gives out for one topic. It keeps its send engine alive and
// queues every message on that engine with its topic: a typed message that carries a memory attachment as a
// train (queueWithAttachment), any other through queueBytes. Any thread may send through it; a send waits only
// while the engine's out buffer is full.
#pragma once

#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/rnetmap/SendTransportEngine.hpp"

namespace korvu::app::rnetmap {

using Sender = engine::SenderT<SendTransportEngine>;

} // namespace korvu::app::rnetmap
