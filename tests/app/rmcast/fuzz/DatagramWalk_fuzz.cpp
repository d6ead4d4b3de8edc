// libFuzzer target of rmcast's datagram walk: every input is a run of ops on a receive engine's record walk
// (the reliable layer's walk, gap rule, held queues, session tables and trains over fake sessions and a fake
// Context ring, RecordWalkRig), among them datagrams received from two senders and a stranger, each at most a
// datagram's payload long. A datagram the ring has no room for stays loaded, as on the engine's socket, and is
// walked again from where it stopped. The rig checks order, counts and bounds after every op.
// scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "korvu/app/rmcast/Formats.hpp"
#include "korvu/comm/inet/SockAddrInKey.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/app/reliable/fuzz/RecordWalkRig.hpp"

namespace {

using korvu::test::fuzz::Input;
using Rig =
    korvu::test::reliable::fuzz::RecordWalkRig<sockaddr_in, korvu::app::rmcast::Advert, korvu::app::rmcast::SeqAlert,
                                               korvu::comm::inet::HashSockAddrIn<sockaddr_in>,
                                               korvu::comm::inet::SockAddrInEqual<sockaddr_in>>;

/// What a datagram carries at most on the default mtu.
constexpr std::size_t kDatagramLimit = 1500 - korvu::app::rmcast::kIpUdpHeaderBytes;

sockaddr_in source(char const* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

struct Loaded {
    std::vector<std::uint8_t> bytes;
    std::size_t at;
    sockaddr_in from;
};

/// The socket's datagrams in order, each walked until the ring stops it.
void read(Rig& rig, std::deque<Loaded>& socket) {
    while (!socket.empty()) {
        Loaded& d = socket.front();
        d.at += rig.walk(d.bytes.data() + d.at, d.bytes.size() - d.at, d.from);
        if (d.at < d.bytes.size()) {
            return;
        }
        socket.pop_front();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static sockaddr_in const senders[2] = {source("198.18.0.7", 4000), source("198.18.0.7", 4001)};
    static sockaddr_in const stranger = source("198.18.0.9", 4000);
    Input in(data, size);
    Rig rig(in, kDatagramLimit, senders);
    std::deque<Loaded> socket;
    while (!in.empty()) {
        std::uint8_t const code = in.byte() % 10;
        if (rig.op(code, in)) {
            continue;
        }
        if (code == 9) {
            read(rig, socket);
            continue;
        }
        std::uint8_t const who = in.byte();
        auto const bytes = in.take(in.u16() % (kDatagramLimit + 1));
        if (bytes.empty()) {
            continue; // a read of 0 bytes hands the walk nothing
        }
        socket.push_back(Loaded{{bytes.begin(), bytes.end()}, 0, code == 8 ? stranger : rig.source(who)});
        read(rig, socket);
    }
    rig.finish();
    return 0;
}
