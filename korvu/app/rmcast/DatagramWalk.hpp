// rmcast::DatagramWalkT: the reliable layer's record walk over rmcast's datagrams: its advert and heartbeat, each
// datagram known by the sockaddr_in it came from. The receive engine's thread only.
#pragma once

#include <netinet/in.h>

#include "korvu/app/reliable/RecordWalk.hpp"
#include "korvu/app/rmcast/Formats.hpp"

namespace korvu::app::rmcast {

using WalkCounters = reliable::WalkCounters;

template <typename Session, typename Buffer, typename Tables, typename HandOff>
using DatagramWalkT = reliable::RecordWalkT<Session, Buffer, Tables, HandOff, Advert, SeqAlert, sockaddr_in>;

} // namespace korvu::app::rmcast
