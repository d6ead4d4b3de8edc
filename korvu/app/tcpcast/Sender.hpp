// tcpcast::Sender: the handle NetContext::getSender gives out for one topic. It keeps its send engine alive
// and queues every message on that engine with its topic: a typed message that carries a memory attachment
// through the engine's typed queue, any other typed message and raw bytes through queueBytes (as
// engine::SenderT routes them), and a raw body that starts with an attachment record through
// queueBytesWithAttachment. Any thread may send through it; sends wait only while the engine's output queue is
// full.
#pragma once

#include <cstdint>

#include "korvu/app/engine/Sender.hpp"
#include "korvu/app/tcpcast/SendTransportEngine.hpp"

namespace korvu::app::tcpcast {

class Sender : public engine::SenderT<SendTransportEngine> {
public:
    using SenderT::SenderT;

    /// bytes start with the attachment record; the engine releases the attachment after sending.
    void sendBytesWithAttachment(std::uint16_t tag, void const* bytes, std::uint64_t len) {
        engine().queueBytesWithAttachment(topic(), tag, bytes, len);
    }
};

} // namespace korvu::app::tcpcast
