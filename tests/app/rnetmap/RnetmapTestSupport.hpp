// What the rnetmap tests share: engine configurations on the port layer's in-process switch (a switch of its own
// per call, addresses of the test network 198.18.0.0/15 in the frames, the backup over loopback), reading the
// frames a port receives and cutting their records, and frames built by hand. Single-threaded helpers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <boost/property_tree/ptree.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/app/reliable/TransportMessageHeader.hpp"
#include "korvu/app/rnetmap/DefaultConfig.hpp"
#include "korvu/comm/inet/MacAddress.hpp"

#include "tests/platform/nmport/NmportTestSupport.hpp"

namespace korvu::test::rnetmap {

using Record = app::reliable::TransportMessageHeader;
using Bytes = std::vector<std::uint8_t>;
namespace np = platform::nmport;

inline constexpr char kSenderIp[] = "198.18.0.1";
inline constexpr char kReceiverIp[] = "198.18.0.2";

/// A switch name no other test of this process uses.
inline std::string freshSwitch() {
    static std::atomic<int> next{0};
    return "vale" + std::to_string(900 + next.fetch_add(1, std::memory_order_relaxed)); // relaxed: a counter
}

/// `section` of a document on port `port`, with the backup on loopback, frames from kSenderIp to kReceiverIp,
/// no reset wait, and `extra` keys ("\"mtu\": 1000") at the top level, replacing any of those; the defaults
/// chained behind.
inline app::config_detail::Config engineConfig(std::string const& port, char const* section,
                                               std::string const& extra = "") {
    std::istringstream base(R"({"netmapPort": ")" + port +
                            R"(", "tcpIfaceAddr": "127.0.0.1", "nmResetWaitSec": 0, "srcIp": ")" + kSenderIp +
                            R"(", "dstIp": ")" + kReceiverIp + R"(", "outBufferSizePower2": 8})");
    std::istringstream changes("{" + extra + "}");
    boost::property_tree::ptree doc;
    boost::property_tree::ptree over;
    app::config_detail::readJson(base, doc);
    app::config_detail::readJson(changes, over);
    for (auto const& [key, value] : over) {
        doc.put(key, value.data());
    }
    doc.put_child(section, boost::property_tree::ptree());
    app::config_detail::Config cfg(doc, section);
    cfg.setDefaultUserConfig(app::config_detail::Config(app::rnetmap::kDefaultConfig, section));
    return cfg;
}

/// The UDP payload of each frame that arrived on RX ring `ring` of d (synced first), released.
inline std::vector<Bytes> payloads(np::nm_desc* d, std::uint32_t ring = 0) {
    (void)np::ioctl(d, np::NIOCRXSYNC);
    std::vector<Bytes> out;
    for (std::string const& f : test::nmport::take(d, ring)) {
        app::engine::ReceivedFrame r;
        if (app::engine::UdpFrame::check(f.data(), f.size(), 0, r) == app::engine::FrameCheck::kAccepted) {
            out.emplace_back(r.payload, r.payload + r.payloadLength);
        }
    }
    return out;
}

/// The records of a payload, cut one after the other while they cut.
inline std::vector<Record::View> recordsOf(Bytes const& payload) {
    std::vector<Record::View> out;
    std::size_t at = 0;
    Record::View v;
    while (at < payload.size() && Record::cut(payload.data() + at, payload.size() - at, v) == Record::Cut::kRecord) {
        out.push_back(v);
        at += v.size;
    }
    return out;
}

/// A frame (no virtio-net room) from `srcIp` carrying `payload`; flags and protocol as given.
inline std::string frame(std::string const& srcIp, Bytes const& payload, std::uint16_t flags = 0x4000,
                         std::uint8_t protocol = 17) {
    in_addr s{}, d{};
    inet_pton(AF_INET, srcIp.c_str(), &s);
    inet_pton(AF_INET, kReceiverIp, &d);
    app::engine::UdpFrame const t(1, s.s_addr, d.s_addr, comm::inet::MacAddress{2, 0, 0, 0, 0, 1},
                                  comm::inet::MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1234, 1234);
    std::string f(42 + payload.size(), '\0');
    t.copyTo(f.data(), 0);
    std::copy(payload.begin(), payload.end(), f.begin() + 42);
    app::engine::UdpFrame::finalize(f.data(), payload.size(), false);
    f[20] = static_cast<char>(flags >> 8);
    f[21] = static_cast<char>(flags & 0xff);
    f[23] = static_cast<char>(protocol);
    return f;
}

} // namespace korvu::test::rnetmap
