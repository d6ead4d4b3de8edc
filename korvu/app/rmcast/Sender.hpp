// rmcast::sender_detail::Sender: the handle NetContext::getSender gives out for one topic. It keeps its send
// engine alive and queues every message on that engine with its topic: a typed message that carries a memory
// attachment as a train (queueWithAttachment), any other through queueBytes. Any thread may send through it;
// a send waits only while the engine's out buffer is full.
#pragma once

#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/rmcast/SendTransportEngine.hpp"

namespace korvu::app::rmcast {

namespace sender_detail {
using Sender = engine::SenderT<SendTransportEngine>;
} // namespace sender_detail

using sender_detail::Sender;

} // namespace korvu::app::rmcast
