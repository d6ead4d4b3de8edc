// korvu::udpcast: a message over the default group on lo, and a refused send engine showing the trailer
// the transport's source gives.
#include <cstdio>
#include <stdexcept>

#include "korvu/app/udpcast/NetContext.hpp"

#include "RoundTrip.hpp"

int main() {
    {
        korvu::pattern::SingletonGuardian<korvu::app::udpcast::NetContext> const guardian;
        try {
            korvu::app::udpcast::NetContext::instance()->createSendTransportEngine(
                korvu::app::config_detail::Config("{}"), 1 << 20);
        } catch (std::out_of_range const& e) {
            std::printf("refused: %s\n", e.what());
        }
    }
    return roundTrip<korvu::app::udpcast::NetContext, korvu::app::udpcast::RecvTransport::NoOpArb>("udpcast");
}
