// engine::SenderT<Engine>: the handle a NetContext's getSender hands out for one topic. It holds its send
// engine by shared ownership, so the engine lives as long as the handle, and queues every message on that
// engine with its topic. Any thread may send through it; a send waits only while the engine's output queue
// is full.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "korvu/comm/Topic.hpp"

namespace korvu::app::engine {

template <typename Engine>
class SenderT {
public:
    SenderT(std::shared_ptr<Engine> engine, comm::Topic const& topic) : engine_(std::move(engine)), topic_(topic) {}

    /// Raw bytes with a type tag, through the engine's queueBytes.
    void sendBytes(std::uint16_t tag, void const* bytes, std::uint64_t len) {
        engine_->queueBytes(topic_, tag, bytes, len);
    }

    /// A typed message with its type's tag, through the engine's queue.
    template <typename M>
    void send(M const& m) {
        engine_->queue(topic_, m);
    }

    Engine& engine() const noexcept { return *engine_; }
    comm::Topic const& topic() const noexcept { return topic_; }

private:
    std::shared_ptr<Engine> engine_;
    comm::Topic topic_;
};

} // namespace korvu::app::engine
