// Helpers of the udpcast tests: engine configurations over the built-in defaults, hand-made records, and
// the guard that lets a test reconfigure networking only inside a private network namespace of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <net/if.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"

#include "tests/TestSupport.hpp"

namespace korvu::test::udpcast {

using Bytes = std::vector<std::uint8_t>;

/// One record as a sender writes it.
inline Bytes record(std::string const& topic, std::uint16_t tag, Bytes const& payload) {
    using Record = app::engine::TopicRecord;
    Bytes out(Record::size(topic.size(), payload.size()));
    out.resize(Record::write(out.data(), topic.data(), topic.size(), tag, payload.data(), payload.size()));
    return out;
}

using test::concat;

/// A Config over the JSON text of one section's keys (`"a": 1, "b": "x"`), defaults chained as a NetContext
/// chains them.
inline app::config_detail::Config sectionConfig(char const* section, std::string const& keys) {
    std::string const json = std::string("{\"") + section + "\": {" + keys + "}}";
    app::config_detail::Config cfg(json.c_str(), section);
    cfg.setDefaultUserConfig(app::config_detail::Config(app::udpcast::kDefaultConfig, section));
    return cfg;
}
inline app::config_detail::Config txConfig(std::string const& keys) {
    return sectionConfig("tx", keys);
}
inline app::config_detail::Config rxConfig(std::string const& keys) {
    return sectionConfig("rx", keys);
}

/// True when this process runs in a network namespace of its own making: one that holds no interface but
/// loopback and the test's own veth ends ("kv..."), so that interface and route changes stay inside it.
inline bool inPrivateNetns() {
    struct if_nameindex* const list = if_nameindex();
    if (!list) {
        return false;
    }
    bool onlyOurs = true;
    for (struct if_nameindex const* i = list; i->if_index != 0; ++i) {
        std::string const name = i->if_name;
        onlyOurs = onlyOurs && (name == "lo" || name.rfind("kv", 0) == 0);
    }
    if_freenameindex(list);
    return onlyOurs;
}

/// Runs a shell command; true when it exited 0. Callers check inPrivateNetns() first.
inline bool shell(std::string const& command) {
    int const rc = std::system(command.c_str());
    return rc == 0;
}

/// Loopback multicast inside the test's namespace: lo takes multicast and routes the multicast range.
inline bool enableLoopbackMulticast() {
    return inPrivateNetns() &&
           shell("ip link set lo multicast on && "
                 "(ip route show 224.0.0.0/4 dev lo | grep -q . || ip route add 224.0.0.0/4 dev lo)");
}

} // namespace korvu::test::udpcast
