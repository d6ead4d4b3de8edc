// What the netmap engine tests share: configurations on software-switch ports with the test hosts' addresses,
// a plain port on the same switch to watch or inject frames, frames and records built by hand, and passes run
// until something shows. Used by one test thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/NmPort.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/netmap/DefaultConfig.hpp"
#include "korvu/platform/nmport/Netmap.hpp"

namespace korvu::test::netmap {

namespace np = korvu::platform::nmport;
using Bytes = std::vector<std::uint8_t>;

inline constexpr char const* kSrcIp = "198.18.0.1";
inline constexpr char const* kDstIp = "198.18.0.2";

/// The keys every test engine has: the port, no reset wait, and the test hosts' addresses in the frames.
inline std::string baseKeys(std::string const& port) {
    return R"("netmapPort": ")" + port + R"(", "nmResetWaitSec": 0, "srcIp": ")" + kSrcIp + R"(", "dstIp": ")" +
           kDstIp + R"(", "srcEthAddr": "02:00:00:00:00:01", "dstEthAddr": "02:00:00:00:00:02")";
}

/// A configuration of section `section` as a tool gives it to the NetContext.
inline app::config_detail::Config userConfig(char const* section, std::string const& port,
                                             std::string const& extra = "") {
    // The extra keys first: of two equal keys the first is read.
    std::string const json =
        std::string(R"({")") + section + R"(": {)" + extra + (extra.empty() ? "" : ", ") + baseKeys(port) + "}}";
    return app::config_detail::Config(json.c_str(), section);
}

/// The same over the transport's defaults, as the NetContext builds it.
inline app::config_detail::Config config(char const* section, std::string const& port, std::string const& extra = "") {
    app::config_detail::Config cfg = userConfig(section, port, extra);
    cfg.setDefaultUserConfig(app::config_detail::Config(app::netmap::kDefaultConfig, section));
    return cfg;
}

inline std::uint32_t ipv4(char const* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

/// The template the test engines' frames are built from.
inline app::engine::UdpFrame testTemplate() {
    return app::engine::UdpFrame(1, ipv4(kSrcIp), ipv4(kDstIp), {2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, 1234, 1234);
}

/// One record: topic length, topic, head (length 8 + payload, the tag), payload.
inline Bytes record(std::string const& topic, std::uint16_t tag, Bytes const& payload) {
    Bytes r(app::engine::TopicRecord::size(topic.size(), payload.size()));
    app::engine::TopicRecord::write(r.data(), topic.data(), topic.size(), tag, payload.data(), payload.size());
    return r;
}

inline Bytes cat(std::vector<Bytes> const& parts) {
    Bytes out;
    for (Bytes const& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

/// A whole slot: v zero bytes, the test headers, the payload, finalised.
inline Bytes frame(std::size_t v, Bytes const& payload, bool doChecksum = false) {
    Bytes slot(v + app::engine::UdpFrameLayout::kHeadersSize + payload.size());
    std::size_t const at = testTemplate().copyTo(slot.data(), v);
    std::copy(payload.begin(), payload.end(), slot.begin() + static_cast<std::ptrdiff_t>(at));
    app::engine::UdpFrame::finalize(slot.data() + v, payload.size(), doChecksum);
    return slot;
}

/// A plain port of a software switch beside the engines: reads what they send.
class Peer {
public:
    explicit Peer(std::string const& name, std::uint16_t rings = 0, std::uint32_t slots = 0) {
        app::engine::NmPortSettings s;
        s.name = name;
        s.txRings = s.rxRings = rings;
        s.txSlots = s.rxSlots = slots;
        ok_ = port_.open(s) && port_.queryVnetHdrLen() && port_.firstSync(app::engine::NmDirection::kRx, 0);
    }

    bool ok() const { return ok_; }

    /// The frames that arrived since the last call, ring by ring, each with the ring it came in on.
    std::vector<std::pair<std::uint32_t, Bytes>> drain() {
        std::vector<std::pair<std::uint32_t, Bytes>> out;
        port_.sync(app::engine::NmDirection::kRx);
        for (std::uint32_t i = port_.desc()->first_rx_ring; i <= port_.desc()->last_rx_ring; ++i) {
            np::netmap_ring* const r = port_.rxRing(i);
            for (; r->head != r->tail; r->head = np::ringNext(r->head, r->num_slots)) {
                auto const* const b =
                    reinterpret_cast<std::uint8_t const*>(np::NETMAP_BUF(r, r->slot[r->head].buf_idx));
                out.emplace_back(i, Bytes(b, b + r->slot[r->head].len));
            }
            r->cur = r->head;
        }
        return out;
    }

    app::engine::NmPort& port() { return port_; }

private:
    app::engine::NmPort port_;
    bool ok_ = false;
};

/// Runs pass() until done() holds, at most `passes` times; whether it held.
template <typename Pass, typename Done>
bool passUntil(Pass&& pass, Done&& done, int passes = 10000) {
    for (int i = 0; i < passes; ++i) {
        if (done()) {
            return true;
        }
        pass();
    }
    return done();
}

} // namespace korvu::test::netmap
