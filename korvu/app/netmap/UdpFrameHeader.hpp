// netmap::UdpFrameHeader: the 54-byte frame template of a netmap send engine (virtio-net room, Ethernet II,
// IPv4 and UDP headers) and its per-frame finalisation, as the frame machinery below the transports builds
// them. Built once in the engine's constructor; read-only afterwards, on the engine's thread.
#pragma once

#include "korvu/app/engine/UdpFrame.hpp"

namespace korvu::app::netmap {

using UdpFrameHeader = engine::UdpFrame;

} // namespace korvu::app::netmap
