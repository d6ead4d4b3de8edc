// korvu::netmap: a message between two ports of a software switch inside this process, and a refused send
// engine showing the trailer the transport's source gives.
#include <cstdio>
#include <stdexcept>

#include "korvu/app/netmap/NetContext.hpp"

#include "RoundTrip.hpp"

int main() {
    char const* const tx = R"({"netmapPort": "vale0:tx", "nmResetWaitSec": 0, "srcIp": "198.18.0.1",
                              "dstIp": "198.18.0.2"})";
    char const* const rx = R"({"netmapPort": "vale0:rx", "nmResetWaitSec": 0})";
    {
        korvu::pattern::SingletonGuardian<korvu::app::netmap::NetContext> const guardian;
        try {
            korvu::app::netmap::NetContext::instance()->createSendTransportEngine(korvu::app::config_detail::Config(tx),
                                                                                  1 << 20);
        } catch (std::out_of_range const& e) {
            std::printf("refused: %s\n", e.what());
        }
    }
    return roundTrip<korvu::app::netmap::NetContext, korvu::app::netmap::RecvTransport::NoOpArb>("netmap", tx, rx);
}
