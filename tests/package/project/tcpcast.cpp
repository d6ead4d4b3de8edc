// korvu::tcpcast: a message over a TCP session, opened on the advert the send engine multicasts on lo.
#include "korvu/app/tcpcast/NetContext.hpp"
#include "korvu/app/tcpcast/RecvTransportEngine.hpp"

#include "RoundTrip.hpp"

int main() {
    return roundTrip<korvu::app::tcpcast::NetContext, korvu::app::tcpcast::RecvTransport::NoOpArb>("tcpcast");
}
