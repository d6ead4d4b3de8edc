// tcpcast::RecvTransport: the common base of tcpcast receive engines, through which the NetContext passes
// subscriptions on (listenTo, stopListenTo: any thread, they only queue a command for the engine's next
// pass; listenTo refuses, at once, a subscription past the most a sender takes), and the arbitrator type the
// tools build them with. The engine itself, a template over the Context's buffer and the arbitrator, is
// recvtransportengine_detail::RecvTransportEngine.
#pragma once

#include "korvu/app/tcpcast/Transport.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::tcpcast {

class RecvTransport : public Transport {
public:
    /// The arbitrator the tools pass; the engine never consults it.
    struct NoOpArb {};

    using Transport::Transport;

    /// An exact topic, or a prefix written with one trailing '*'. False, with nothing queued, when the engine
    /// would hold more subscriptions than a sender takes (SubscriptionText::kMostSubscriptions).
    virtual bool listenTo(comm::Topic const& pattern) = 0;
    virtual void stopListenTo(comm::Topic const& pattern) = 0;
};

namespace recvtransportengine_detail {

/// Buffer: the Context's ring; Arb: the arbitrator, a reference type when the engine holds it by reference.
template <typename Buffer, typename Arb>
class RecvTransportEngine;

} // namespace recvtransportengine_detail

} // namespace korvu::app::tcpcast
