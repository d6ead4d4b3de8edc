// What the transports' tests share to show that every power and size key is refused, naming it, with a value no
// engine can take: a table of cases and the loop that builds an engine for each and reads the refusal.
#pragma once

#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace korvu::test {

/// One key of one direction, the value given it (JSON), and how the refusal's text starts.
struct RefusedKey {
    char const* section;
    char const* key;
    char const* value;
    char const* refusal;
};

/// The powers of the rings every engine sizes from its configuration: the send engines' output queue, the receive
/// engines' command queue; a power beyond what its key holds is refused as one no ring can have.
inline RefusedKey const kRingPowers[] = {
    {"tx", "outBufferSizePower2", "40", "outBufferSizePower2=40: failed to allocated space at "},
    {"tx", "outBufferSizePower2", "\"70000\"", "outBufferSizePower2=70000: failed to allocated space at "},
    {"rx", "cmdBufferSizePower2", "40", "cmdBufferSizePower2=40: failed to allocated space at "},
};

/// The sizes of a transport over UDP sockets: the sockets' buffers, beyond an int.
inline RefusedKey const kUdpBuffers[] = {
    {"tx", "udpSendBufferBytes", "3000000000", "udpSendBufferBytes=3000000000 is outside -2147483648..2147483647"},
    {"rx", "udpRecvBufferBytes", "3000000000", "udpRecvBufferBytes=3000000000 is outside -2147483648..2147483647"},
};

/// The sizes of a transport over TCP sessions: the sockets' buffers beyond an int, a read buffer past any session's.
inline RefusedKey const kTcpBuffers[] = {
    {"tx", "tcpSendBufferBytes", "3000000000", "tcpSendBufferBytes=3000000000 is outside -2147483648..2147483647"},
    {"rx", "tcpRecvBufferBytes", "-3000000000", "tcpRecvBufferBytes=-3000000000 is outside -2147483648..2147483647"},
    {"rx", "maxTcpReadBytes", "1099511627776", "maxTcpReadBytes=1099511627776 is outside "},
};

/// For each case, build(section, the case's key and value as JSON members, "\"key\": value") must throw
/// std::out_of_range whose text starts with the case's refusal.
inline void expectRefusedNamingTheKey(std::span<RefusedKey const> cases,
                                      std::function<void(std::string const&, std::string const&)> const& build) {
    for (RefusedKey const& c : cases) {
        try {
            build(c.section, std::string("\"") + c.key + "\": " + c.value);
            ADD_FAILURE() << c.key << "=" << c.value << " taken";
        } catch (std::out_of_range const& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << c.key << "=" << c.value << ": " << e.what();
        }
    }
}

} // namespace korvu::test
