// What bounds the backup server sets itself against its peers: the socket options that make the system give
// up a receiver whose host acknowledges nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/SocketCalls.hpp"

#include "tests/app/reliable/BackupSendServerFixture.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"

using namespace korvu::test::reliable;
using korvu::comm::inet::ScopedSocketCalls;
using korvu::comm::inet::SocketCalls;
using korvu::comm::inet::systemSocketCalls;

namespace {

class BackupSendServer : public BackupSendServerFixture {};

struct IntOption {
    int level;
    int name;
    int value;
    bool operator==(IntOption const&) const = default;
};
std::vector<IntOption> optionsSet;

int recordingSetsockopt(int fd, int level, int name, void const* value, socklen_t length) {
    if (length == sizeof(int)) {
        int v = 0;
        std::memcpy(&v, value, sizeof(v));
        optionsSet.push_back(IntOption{level, name, v});
    }
    return systemSocketCalls().setsockopt(fd, level, name, value, length);
}

} // namespace

TEST_F(BackupSendServer, acceptedConnectionsGiveUpAPeerThatAcknowledgesNothingForThreeAdvertPeriods) {
    SocketCalls calls = systemSocketCalls();
    calls.setsockopt = &recordingSetsockopt;
    ScopedSocketCalls const guard(calls);
    struct Case {
        std::uint32_t period;
        int keepAlive;
        int userTimeoutMs;
    };
    for (Case const& c : std::vector<Case>{{1, 1, 3000}, {2, 2, 6000}, {40000, 32767, 120000000}}) {
        build("\"topicAdvertisePeriodSeconds\": " + std::to_string(c.period));
        EXPECT_EQ(server->deadPeerTimeout().userTimeoutMs(), static_cast<unsigned>(c.userTimeoutMs)) << c.period;
        optionsSet.clear();
        auto const p = receiver();
        std::vector<IntOption> const want = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                                             {IPPROTO_TCP, TCP_KEEPIDLE, c.keepAlive},
                                             {IPPROTO_TCP, TCP_KEEPINTVL, c.keepAlive},
                                             {IPPROTO_TCP, TCP_KEEPCNT, 3},
                                             {IPPROTO_TCP, TCP_USER_TIMEOUT, c.userTimeoutMs}};
        for (IntOption const& o : want) {
            EXPECT_TRUE(std::find(optionsSet.begin(), optionsSet.end(), o) != optionsSet.end())
                << "period " << c.period << ", option " << o.name << " = " << o.value;
        }
        EXPECT_FALSE(log.has("failed to set")) << c.period;
        server.reset();
    }
}
