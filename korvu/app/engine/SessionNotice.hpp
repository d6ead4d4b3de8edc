// engine::SessionNoticeT: what a receive session (tcpcast's, the reliable layer's backup sessions) tells the
// application when it starts and when it is dropped (SessionStarted, SessionDropped): a message with the
// transport's tag and the session id, cut to 15 chars. Local messages only, never on the wire. Built on the
// receive engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "korvu/app/Message.hpp"

namespace korvu::app::engine {

template <std::uint16_t Tag>
struct SessionNoticeT {
    static constexpr std::uint16_t typeTag = Tag;
    static constexpr std::size_t kTextBytes = 16;

    MsgHead head{0, 0, Tag};
    char text[kTextBytes] = {};

    /// The first 15 chars of the id and a zero.
    void setId(std::string const& id) noexcept {
        std::memset(text, 0, sizeof(text));
        std::memcpy(text, id.data(), id.size() < kTextBytes - 1 ? id.size() : kTextBytes - 1);
    }
};
static_assert(sizeof(SessionNoticeT<0>) == 24 && std::is_trivially_copyable_v<SessionNoticeT<0>>,
              "the head, then 16 bytes of text");

} // namespace korvu::app::engine
