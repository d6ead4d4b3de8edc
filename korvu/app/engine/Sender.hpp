// engine::SenderT<Engine>: the handle a NetContext's getSender hands out for one topic. It holds its send
// engine by shared ownership, so the engine lives as long as the handle, and queues every message on that
// engine with its topic: a typed message that carries a memory attachment (engine::CarriesAttachment) through
// the engine's attachment queue, which takes the attachment over, any other through the engine's typed queue
// where it has one, else as bytes. Any thread may send through it; a send waits only while the engine's output
// queue is full.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "korvu/app/Message.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::engine {

/// A message type whose body starts with the attachment record (its one, non-virtual base, which the ABI places
/// first).
template <typename M>
concept CarriesAttachment = MessageType<M> && std::is_base_of_v<hasMemoryAttachment, M> && !std::is_polymorphic_v<M>;

template <typename Engine>
class SenderT {
public:
    SenderT(std::shared_ptr<Engine> engine, comm::Topic const& topic) : engine_(std::move(engine)), topic_(topic) {}

    /// Raw bytes with a type tag, through the engine's queueBytes.
    void sendBytes(std::uint16_t tag, void const* bytes, std::uint64_t len) {
        engine_->queueBytes(topic_, tag, bytes, len);
    }

    /// A typed message with its type's tag: one that carries an attachment through the engine's
    /// queueWithAttachment (a train of segments), or its typed queue where that takes attachment messages
    /// (tcpcast's record with the attachment bytes behind it); any other through the typed queue where the
    /// engine has one for it, else through queueBytes.
    template <typename M>
    void send(M const& m) {
        static_assert(MessageType<M>, "a message type is trivially copyable and has a tag");
        if constexpr (CarriesAttachment<M> && requires(Engine & e) { e.queueWithAttachment(topic_, m); }) {
            engine_->queueWithAttachment(topic_, m);
        } else if constexpr (requires(Engine & e) { e.queue(topic_, m); }) {
            engine_->queue(topic_, m);
        } else {
            engine_->queueBytes(topic_, typeTagOf<M>, &m, sizeof(M));
        }
    }

    Engine& engine() const noexcept { return *engine_; }
    comm::Topic const& topic() const noexcept { return topic_; }

private:
    std::shared_ptr<Engine> engine_;
    comm::Topic topic_;
};

} // namespace korvu::app::engine
