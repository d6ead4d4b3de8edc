// udpcast::Sender: the handle NetContext::getSender gives out for one topic. It keeps its send engine alive
// and queues every message on that engine with its topic. Any thread may send through it; sends block only
// while the engine's output queue is full.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "korvu/app/udpcast/SendTransportEngine.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::udpcast {

class Sender {
public:
    Sender(std::shared_ptr<SendTransportEngine> engine, comm::Topic const& topic)
        : engine_(std::move(engine)), topic_(topic) {}

    /// Raw bytes with a type tag (SendTransport::queueBytes); throws std::out_of_range when too long.
    void sendBytes(std::uint16_t tag, void const* bytes, std::uint64_t len) {
        engine_->queueBytes(topic_, tag, bytes, len);
    }

    /// A typed message with its type's tag (SendTransportEngine::queue).
    template <typename M>
    void send(M const& m) {
        engine_->queue(topic_, m);
    }

    SendTransportEngine& engine() const noexcept { return *engine_; }
    comm::Topic const& topic() const noexcept { return topic_; }

private:
    std::shared_ptr<SendTransportEngine> engine_;
    comm::Topic topic_;
};

} // namespace korvu::app::udpcast
