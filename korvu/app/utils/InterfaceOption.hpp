// The round-trip tool's interface option, one policy per kind of interface a transport names: IfaceAddrOption
// (-I is an address or a subnet, for the socket transports) and NetmapPortOption (-I is a netmap port, and
// --txRingIndex picks the send engine's ring). The round-trip driver adds the policy's options to its table
// and lets it put their values into the configuration overlay, on the main thread while it parses.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include <boost/program_options.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korvu/app/utils/OptionValues.hpp"

namespace korvu::app::utils {

/// Where in the option table a policy is asked for its options: right after --role, and right after
/// --msgPerSec. Each policy puts its options where its programs have always shown them.
enum class OptionPlace { kAfterRole, kAfterRate };

/// -I / --ifaceAddr: the interface's address or subnet, into the overlay's top level. An absent option
/// leaves the key unset, so that the transport's default applies.
class IfaceAddrOption {
public:
    void addTo(boost::program_options::options_description_easy_init& add, OptionPlace place) {
        if (place == OptionPlace::kAfterRate) {
            add("ifaceAddr,I", boost::program_options::value<std::string>(&addr_),
                "interface to use, for example: 192.168.0.101 or 192.168.1.0/24.");
        }
    }

    void putInto(boost::property_tree::ptree& doc, boost::program_options::variables_map const& vm, char const*,
                 char const*) const {
        if (vm.count("ifaceAddr")) {
            doc.put("ifaceAddr", addr_);
        }
    }

private:
    std::string addr_;
};

/// -I / --netmapPort and --txRingIndex: the process's own send engine's section gets the port with the ring
/// ("netmap:eth0-2"), the other section the port as given. An absent port leaves both unset.
class NetmapPortOption {
public:
    void addTo(boost::program_options::options_description_easy_init& add, OptionPlace place) {
        if (place == OptionPlace::kAfterRole) {
            add("netmapPort,I", boost::program_options::value<std::string>(&port_),
                "netmap port to use, for example: netmap:eth0");
            add("txRingIndex", boost::program_options::value(&txRingIndex_)->default_value({0}, "0"),
                "a netmap dev could contain multiple tx rings - specify which one to use in sending engine");
        }
    }

    void putInto(boost::property_tree::ptree& doc, boost::program_options::variables_map const& vm,
                 char const* ownSection, char const* otherSection) const {
        if (vm.count("netmapPort")) {
            doc.put(std::string(ownSection) + ".netmapPort", port_ + "-" + std::to_string(txRingIndex_.value));
            doc.put(std::string(otherSection) + ".netmapPort", port_);
        }
    }

private:
    std::string port_;
    Unsigned<std::uint16_t> txRingIndex_{0};
};

/// An interface option policy: adds its options at the places it chooses, then puts their parsed values
/// into the overlay, given the sections of the process's own send engine and of the other side.
template <typename O>
concept InterfaceOption = std::default_initializable<O> &&
    requires(O o, O const c, boost::program_options::options_description_easy_init& add,
             boost::property_tree::ptree& doc, boost::program_options::variables_map const& vm) {
    o.addTo(add, OptionPlace::kAfterRole);
    c.putInto(doc, vm, "ping", "pong");
};

} // namespace korvu::app::utils
