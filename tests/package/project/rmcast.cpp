// korvu::rmcast: a send engine found for a topic through its Sender, and a refused one showing the trailer the
// transport's source gives. Its receive side is not linked yet, so nothing goes round.
#include <cstdio>
#include <stdexcept>

#include "korvu/app/rmcast/NetContext.hpp"

int main() {
    korvu::pattern::SingletonGuardian<korvu::app::rmcast::NetContext> const guardian;
    korvu::app::rmcast::NetContext& net = *korvu::app::rmcast::NetContext::instance();
    try {
        net.createSendTransportEngine(korvu::app::config_detail::Config("{\"tx\": {}}", "tx"), 1 << 20);
    } catch (std::out_of_range const& e) {
        std::printf("refused: %s\n", e.what());
    }
    net.createSendTransportEngine(korvu::app::config_detail::Config("{\"tx\": {}}", "tx"), 100);
    if (net.getSender("ping") == nullptr) {
        return 1;
    }
    std::printf("rmcast: a send engine covers ping\n");
    return 0;
}
