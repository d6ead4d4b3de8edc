// The receiving process of the cross-process udpcast tests. In "local" mode it runs in the test's own
// namespace, another process on the same host, with ifaceAddr 127.0.0.1. In "veth" mode it is another host:
// started in a namespace of its own that holds one veth end ("kv1"), it brings that end up as 198.18.0.2
// and answers probes on port 7777 until the test has seen the path work. Either way it runs one receive
// engine per listen address given, each on its own Context with a checker, prints "READY" once every socket
// is bound and joined, then one line per engine: "engine <i> got <n> bad <m> malformed <k>", once every
// engine has <count> messages or 30 s have passed.
//   udpcast_peer local|veth <count> <listenAddr:port>...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/app/udpcast/FlowChecker.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

namespace {

using korvu::app::udpcast::NetContext;
using korvu::app::udpcast::RecvTransport;
using korvu::test::udpcast::Body;
using korvu::test::udpcast::Checker;

constexpr char const* kVethAddr = "198.18.0.2";
constexpr std::uint16_t kProbePort = 7777;

int probeSocket() {
    int const fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kProbePort);
    a.sin_addr.s_addr = inet_addr(kVethAddr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::perror("probe socket");
        return -1;
    }
    return fd;
}

/// Answers one probe if one arrives within 10 ms; without a probe socket it only waits.
void echoProbe(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, fd < 0 ? 0 : 1, 10) == 1) {
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t const n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
            sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

struct Engine {
    std::unique_ptr<korvu::app::Context<>> context;
    std::unique_ptr<Checker> checker;
    korvu::app::udpcast::RecvTransportEngineImpl<korvu::app::Context<>::Buffer, RecvTransport::NoOpArb>* rx;
};

} // namespace

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (argc < 4 || (mode != "local" && mode != "veth")) {
        std::fprintf(stderr, "usage: udpcast_peer local|veth <count> <listenAddr:port>...\n");
        return 2;
    }
    bool const veth = mode == "veth";
    if (!korvu::test::udpcast::inPrivateNetns() ||
        (veth && !korvu::test::udpcast::shell(std::string("ip link set lo up && ip addr add ") + kVethAddr +
                                              "/24 dev kv1 && ip link set kv1 up"))) {
        std::fprintf(stderr, "udpcast_peer: not in a namespace of the test's making (with kv1 for veth)\n");
        return 2;
    }
    std::uint64_t const count = std::stoull(argv[2]);
    int const probe = veth ? probeSocket() : -1;
    if (veth && probe < 0) {
        return 2;
    }
    char const* const ifaceAddr = veth ? kVethAddr : "127.0.0.1";
    korvu::pattern::SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    std::vector<Engine> engines;
    for (int i = 3; i < argc; ++i) {
        std::string const endpoint = argv[i]; // address:port
        std::string const addr = endpoint.substr(0, endpoint.find(':'));
        std::string const port = endpoint.substr(endpoint.find(':') + 1);
        Engine e;
        e.context = std::make_unique<korvu::app::Context<>>(10, sizeof(Body));
        e.checker = std::make_unique<Checker>(1);
        std::string const keys = std::string(R"("ifaceAddr": ")") + ifaceAddr + R"(", "udpcastListenAddr": ")" + addr +
                                 R"(", "udpcastListenPort": )" + port;
        e.rx = net.createRecvTransportEngine(korvu::test::udpcast::rxConfig(keys), e.context->buffer(),
                                             RecvTransport::NoOpArb{});
        engines.push_back(std::move(e));
    }
    net.listenTo(korvu::comm::Topic("peer"));
    for (auto& e : engines) {
        e.context->start(*e.rx, 0, *e.checker, 0);
    }
    std::printf("READY\n");
    std::fflush(stdout);

    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto const done = [&] {
        for (auto const& e : engines) {
            if (e.checker->got() < count) {
                return false;
            }
        }
        return true;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        echoProbe(probe);
    }
    for (std::size_t i = 0; i < engines.size(); ++i) {
        engines[i].context->stop();
        engines[i].context->join();
        std::printf("engine %zu got %llu bad %llu malformed %llu\n", i,
                    static_cast<unsigned long long>(engines[i].checker->got()),
                    static_cast<unsigned long long>(engines[i].checker->bad()),
                    static_cast<unsigned long long>(engines[i].rx->counters().malformedDatagrams()));
    }
    std::fflush(stdout);
    if (probe >= 0) {
        close(probe);
    }
    return 0;
}
