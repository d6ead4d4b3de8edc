// libFuzzer target of netmap's frame walk: every input is a run of ops on a real receive engine on two RX rings of
// the port layer's in-process switch, delivering into a small Context ring that the target reads when the input
// says so: frames arrive as fuzzed slots or as well-formed frames around a fuzzed payload, passes run, the ring is
// drained. What must hold, beyond no crash: every message in the ring is the next one its RX ring's frames carry
// for a subscribed topic (the frame check and the record cut as the wire format defines them), cut to the slot
// and zero behind, in order, at most once; the engine's count of deliveries is what the ring got; and once the
// ring has room again, passes deliver every such message of every frame that reached a ring (unless an RX ring
// dropped frames for want of slots, after which only that each message was one of a frame is checked).
// scripts/fuzz builds and runs it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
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
                (dropped_ ? loose_ : wanted_[r]).push_back(std::move(m));
            }
        }
    }

    void pass() { engine_.invokedCb(0); }

    /// Reads at most n messages: what the ring holds must be the two rings' messages merged, each ring's in order.
    /// Equal messages of both rings may be either's, so every way of reading the ring so far is kept: as how many
    /// of ring 0's messages it took. Once an RX ring has dropped frames for want of slots (which ones depends on
    /// the sync), only that each message is one of those left is checked.
    void drain(std::uint64_t n) {
        Ring::iterator b, e;
        std::uint64_t const got = ring_.peek(0, b, e, n);
        for (auto it = b; it != e; ++it) {
            auto const* p = static_cast<std::uint8_t const*>(*it);
            Bytes const m(p, p + ring_.valueSize());
            if (dropped()) {
                auto const left = std::find(loose_.begin(), loose_.end(), m);
                require(left != loose_.end());
                loose_.erase(left);
                continue;
            }
            std::set<std::size_t> next;
            for (std::size_t const first : ways_) {
                std::size_t const second = read_ - first;
                if (first < wanted_[0].size() && wanted_[0][first] == m) {
                    next.insert(first + 1);
                }
                if (second < wanted_[1].size() && wanted_[1][second] == m) {
                    next.insert(first);
                }
            }
            require(!next.empty());
            ways_ = std::move(next);
            ++read_;
        }
        ring_.wasteAfterPeek(0, got);
        delivered_ += got;
        require(engine_.counters().delivery.delivered.get() == delivered_ + ring_.pendingCount(0));
    }

    /// Room again and passes enough: everything a frame carried arrives, unless a ring dropped frames.
    void finish() {
        for (int k = 0; k != 64 && (left() != 0 || engine_.holdsUndelivered()); ++k) {
            pass();
            drain(~std::uint64_t(0));
        }
        require(dropped() || left() == 0);
    }

private:
    /// Messages not read yet: none once all arrived.
    std::size_t left() const noexcept {
        return loose_.empty() && !dropped_ ? wanted_[0].size() + wanted_[1].size() - read_ : loose_.size();
    }

    /// Whether an RX ring has dropped frames; the first time, the messages left go loose: those of ring 0 after
    /// one way of reading so far, those of ring 1 after it.
    bool dropped() {
        if (!dropped_ && np::counters(engine_.port()).rxDropOverflow != 0) {
            dropped_ = true;
            std::size_t const first = *ways_.begin();
            loose_.assign(wanted_[0].begin() + static_cast<std::ptrdiff_t>(first), wanted_[0].end());
            loose_.insert(loose_.end(), wanted_[1].begin() + static_cast<std::ptrdiff_t>(read_ - first),
                          wanted_[1].end());
        }
        return dropped_;
    }

    Ring ring_;
    Engine engine_;
    korvu::text::StringTrieSet subs_;
    std::vector<Bytes> wanted_[kRings];
    std::set<std::size_t> ways_{0};
    std::uint64_t read_ = 0; // in order
    bool dropped_ = false;
    std::vector<Bytes> loose_;
    std::uint64_t delivered_ = 0;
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
