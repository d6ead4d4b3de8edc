// libFuzzer target of netmap's frame walk: every input is a run of ops on a real receive engine on two RX rings of
// the port layer's in-process switch, delivering into a small Context ring that the target reads when the input
// says so: frames arrive as fuzzed slots or as well-formed frames around a fuzzed payload, passes run, the ring is
// drained. What must hold, beyond no crash: every message in the ring is the next one its RX ring's frames carry
// for a subscribed topic (the frame check and the record cut as the wire format defines them), cut to the slot
// and zero behind, in order, at most once; the engine's count of deliveries is what the ring got; and once the
// ring has room again, passes deliver every such message of every frame that reached a ring.
// scripts/fuzz builds and runs it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/netmap/RecvTransportEngine.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"
#include "korvu/text/StringTrieSet.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/app/netmap/NetmapTestSupport.hpp"

namespace {

namespace np = korvu::platform::nmport;
using korvu::app::engine::TopicRecord;
using korvu::app::engine::UdpFrame;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;
using Bytes = std::vector<std::uint8_t>;
using Ring = korvu::pattern::LockFreeBufferT<1>;
using Engine = korvu::app::netmap::RecvTransportEngine<Ring, korvu::app::netmap::RecvTransport::NoOpArb>;

constexpr std::uint32_t kRings = 2;
constexpr char const* kTopics[] = {"t", "ab*", "", "ping"};

korvu::app::config_detail::Config const& config() {
    static korvu::app::config_detail::Config const cfg = korvu::test::netmap::config(
        "rx", "valeFuzzN:rx", R"("nmRxRings": 2, "nmRxSlots": 16, "nmTxRings": 1, "nmTxSlots": 16)");
    return cfg;
}

/// The messages a slot's frame carries for the subscriptions, as the ring's slots hold them.
std::vector<Bytes> expected(std::string const& slot, korvu::text::StringTrieSet const& subs, std::size_t valueSize) {
    std::vector<Bytes> out;
    korvu::app::engine::ReceivedFrame f;
    if (UdpFrame::check(slot.data(), slot.size(), 0, f) != korvu::app::engine::FrameCheck::kAccepted) {
        return out;
    }
    TopicRecord::forEach(f.payload, f.payloadLength, [&](TopicRecord::View const& r) {
        if (subs.check(r.topic, r.topicLength)) {
            Bytes m(valueSize, 0);
            std::memcpy(m.data(), r.message, std::min<std::size_t>(r.messageLength, valueSize));
            out.push_back(std::move(m));
        }
    });
    return out;
}

class Rig {
public:
    explicit Rig(Input& in)
        : ring_((in.byte() & 1) ? 16 : 80, 3), engine_(config(), ring_, korvu::app::netmap::RecvTransport::NoOpArb{}) {
        std::uint8_t const chosen = in.byte();
        for (std::size_t k = 0; k != std::size(kTopics); ++k) {
            if ((chosen >> k) & 1) {
                engine_.listenTo(korvu::comm::Topic(kTopics[k]));
                subs_.add(kTopics[k]);
            }
        }
    }

    void inject(std::uint32_t r, std::string const& slot) {
        if (np::inject(engine_.port(), r, slot.data(), slot.size())) {
            for (Bytes& m : expected(slot, subs_, ring_.valueSize())) {
                wanted_[r].push_back(std::move(m));
            }
        }
    }

    void pass() { engine_.invokedCb(0); }

    /// Reads at most n messages, each the next one of one of the rings.
    void drain(std::uint64_t n) {
        Ring::iterator b, e;
        std::uint64_t const got = ring_.peek(0, b, e, n);
        for (auto it = b; it != e; ++it) {
            auto const* p = static_cast<std::uint8_t const*>(*it);
            Bytes const m(p, p + ring_.valueSize());
            bool matched = false;
            for (auto& q : wanted_) {
                if (!q.empty() && q.front() == m) {
                    q.pop_front();
                    matched = true;
                    break;
                }
            }
            require(matched);
        }
        ring_.wasteAfterPeek(0, got);
        read_ += got;
        require(engine_.counters().delivery.delivered.get() == read_ + ring_.pendingCount(0));
    }

    /// Room again and passes enough: everything a frame carried arrives, unless a ring dropped frames.
    void finish() {
        for (int k = 0; k != 64 && (left() != 0 || engine_.holdsUndelivered()); ++k) {
            pass();
            drain(~std::uint64_t(0));
        }
        if (np::counters(engine_.port()).rxDropOverflow == 0) {
            require(left() == 0);
        }
    }

private:
    std::size_t left() const noexcept {
        std::size_t n = 0;
        for (auto const& q : wanted_) {
            n += q.size();
        }
        return n;
    }

    Ring ring_;
    Engine engine_;
    korvu::text::StringTrieSet subs_;
    std::deque<Bytes> wanted_[kRings];
    std::uint64_t read_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static bool const quiet = (np::setNoticeSink([](char const*) {}), true);
    (void)quiet;
    Input in(data, size);
    Rig rig(in);
    rig.pass(); // the subscriptions take effect
    while (!in.empty()) {
        switch (in.byte() % 4) {
        case 0: { // the slot as it came
            std::uint32_t const r = in.byte() % kRings;
            rig.inject(r, in.text(in.u16() % 2049));
            break;
        }
        case 1: { // a well-formed frame around the payload
            std::uint32_t const r = in.byte() % kRings;
            auto const payload = in.take(in.u16() % 1473);
            Bytes const slot = korvu::test::netmap::frame(0, Bytes(payload.begin(), payload.end()));
            rig.inject(r, std::string(slot.begin(), slot.end()));
            break;
        }
        case 2:
            rig.pass();
            break;
        default:
            rig.drain(in.byte());
            break;
        }
    }
    rig.finish();
    return 0;
}
