// korvu::rnetmap: a refused send engine showing the trailer the transport's source gives, then a send engine and a
// receive engine on one in-process software switch, the backup over loopback, and a message going round.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rnetmap/NetContext.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"

namespace {

// Top-level keys are shared, and Config(kConfig, "tx") or Config(kConfig, "rx") picks a section.
// The rx section names its own port on switch vale7, so the two engines sit on two ports of one
// switch.
constexpr char kConfig[] = R"({"netmapPort": "vale7:tx", "tcpIfaceAddr": "127.0.0.1", "nmResetWaitSec": 0,
    "srcIp": "198.18.0.1", "dstIp": "198.18.0.2", "tx": {}, "rx": {"netmapPort": "vale7:rx"}})";

} // namespace

int main() {
    namespace rn = korvu::app::rnetmap;
    korvu::pattern::SingletonGuardian<rn::NetContext> const guardian;
    rn::NetContext& net = *rn::NetContext::instance();
    try {
        // A message size of 1 << 20 is expected to be refused with out_of_range; the same call
        // with 100 below is accepted.
        net.createSendTransportEngine(korvu::app::config_detail::Config(kConfig, "tx"), 1 << 20);
    } catch (std::out_of_range const& e) {
        std::printf("refused: %s\n", e.what());
    }
    // One reader slot and 2^8 = 256 slots of at least 64 bytes. The receive engine writes into it,
    // and this loop reads it as reader 0.
    korvu::pattern::LockFreeBufferT<1> ring(64, 8);
    rn::RecvTransport::NoOpArb arb;
    auto* recv = net.createRecvTransportEngine(korvu::app::config_detail::Config(kConfig, "rx"), ring, arb,
                                               korvu::app::reliable::DumpMemoryAttachmentWriter{});
    auto* send = net.createSendTransportEngine(korvu::app::config_detail::Config(kConfig, "tx"), 100);
    net.listenTo("ping");
    rn::Sender* sender = net.getSender("ping");
    if (sender == nullptr) {
        return 1;
    }
    std::uint64_t const value = 42;
    // Type tag 1001 and the value 42 are what the check below looks for.
    sender->sendBytes(1001, &value, sizeof value);
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // No thread drives the engines here, so each pass fires their due timers and then runs one
    // send pass and one receive pass.
    while (std::chrono::steady_clock::now() < end) {
        send->checkTimersNow();
        send->runPass();
        recv->checkTimersNow();
        recv->runOnce();
        korvu::pattern::LockFreeBufferT<1>::iterator begin, stop;
        std::uint64_t const n = ring.peek(0, begin, stop);
        for (auto it = begin; it != stop; ++it) {
            korvu::app::MsgHead head;
            // Each slot holds a MsgHead followed by the payload. memcpy reads both without
            // assuming the slot's alignment.
            std::memcpy(&head, *it, sizeof head);
            std::uint64_t got = 0;
            std::memcpy(&got, static_cast<char const*>(*it) + sizeof head, sizeof got);
            if (head.typeTag == 1001 && got == value) {
                std::printf("rnetmap: a message came round\n");
                return 0;
            }
        }
        // Every peeked slot is handed back, matching or not, so the receive engine keeps finding
        // room.
        ring.wasteAfterPeek(0, n);
    }
    // Returning 2 tells a timeout apart from 1, the case where no sender covered ping.
    return 2;
}
