// tcpcast::SessionStarted and tcpcast::SessionDropped: what a tcpcast receive engine tells the application's
// clients when a session to a sender starts and when it ends, each 24 bytes (the head, then the session id, the
// peer's "address:port" cut to 15 chars and zero-terminated). Local messages only, never on the wire; put
// into the Context by the receive engine's thread.
#pragma once

#include "korvu/app/engine/SessionNotice.hpp"

namespace korvu::app::tcpcast {

using SessionStarted = engine::SessionNoticeT<204>;
using SessionDropped = engine::SessionNoticeT<205>;

} // namespace korvu::app::tcpcast
