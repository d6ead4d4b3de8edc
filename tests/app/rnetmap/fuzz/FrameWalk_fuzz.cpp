// libFuzzer target of rnetmap's frame walk: every input is a run of ops on a receive engine's RX side, the real
// port (two RX rings of the port layer's in-process switch), its frame check and ring scan with a resume position
// per ring, and the reliable layer's record walk behind it (RecordWalkRig: fake sessions and a fake Context ring,
// the walk, gap rule, held queues, session tables and trains real). Frames arrive as fuzzed slots or as well-formed
// frames from two senders and a stranger around a fuzzed payload; a scan walks what the rings hold. Beyond the
// rig's checks: every slot that arrived is read once, as a frame or counted as passed over.
// scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/rnetmap/Formats.hpp"
#include "korvu/app/rnetmap/NmRecvTransport.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/app/reliable/fuzz/RecordWalkRig.hpp"
#include "tests/app/rnetmap/RnetmapTestSupport.hpp"

namespace {

namespace rn = korvu::app::rnetmap;
namespace np = korvu::platform::nmport;
using korvu::app::engine::FrameCheck;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;

struct SameKey {
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
};
struct HashKey {
    std::size_t operator()(std::uint32_t a) const noexcept { return a; }
};
using Rig = korvu::test::reliable::fuzz::RecordWalkRig<std::uint32_t, rn::Advert, rn::SeqAlert, HashKey, SameKey>;

constexpr std::uint32_t kRings = 2;

std::uint32_t ipv4(char const* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

korvu::app::config_detail::Config const& config() {
    static korvu::app::config_detail::Config const cfg = korvu::test::rnetmap::engineConfig(
        "valeFuzz:rx", "rx", R"("nmRxRings": 2, "nmRxSlots": 16, "nmTxRings": 1, "nmTxSlots": 16)");
    return cfg;
}

std::uint64_t skippedSlots(rn::NmRecvTransport const& nm) {
    std::uint64_t n = 0;
    for (std::size_t c = 1; c < rn::nmrecvtransport_detail::kFrameChecks; ++c) {
        n += nm.skipped(static_cast<FrameCheck>(c));
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static char const* const kSenderIps[3] = {"198.18.0.11", "198.18.0.12", "198.18.0.13"};
    static std::uint32_t const senders[2] = {ipv4(kSenderIps[0]), ipv4(kSenderIps[1])};
    static bool const quiet = (np::setNoticeSink([](char const*) {}), true);
    (void)quiet;
    Input in(data, size);
    rn::NmRecvTransport nm(config());
    Rig rig(in, nm.frameLimit(), senders);
    std::uint64_t walked = 0;
    std::uint64_t finished = 0;
    std::uint64_t arrived = 0;
    while (!in.empty()) {
        std::uint8_t const code = in.byte() % 10;
        if (rig.op(code, in)) {
            continue;
        }
        if (code == 9) { // a sync and a scan
            nm.syncRx();
            std::uint64_t const before = skippedSlots(nm);
            std::uint64_t calls = 0;
            finished += nm.scan([&](std::uint8_t const* bytes, std::size_t length, std::uint32_t source) {
                ++calls;
                return rig.walk(bytes, length, source);
            });
            walked += calls;
            require(finished <= walked && skippedSlots(nm) >= before);
            require(finished + skippedSlots(nm) <= arrived); // each slot read once, as a frame or passed over
            continue;
        }
        std::uint8_t const how = in.byte();
        std::uint32_t const ring = how % kRings;
        auto const payload = in.take(in.u16() % (nm.frameLimit() + 1));
        std::string slot;
        if (code == 7) { // the slot as it came, frame check and all fuzzed
            slot.assign(reinterpret_cast<char const*>(payload.data()), payload.size());
        } else {
            korvu::test::rnetmap::Bytes const body(payload.begin(), payload.end());
            slot = korvu::test::rnetmap::frame(kSenderIps[(how >> 1) % 3], body);
        }
        arrived += np::inject(nm.port().desc(), ring, slot.data(), slot.size()); // a full arrival queue drops it
    }
    rig.finish();
    return 0;
}
