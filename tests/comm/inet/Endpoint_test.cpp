/*
 * Checks how Endpoint parses "ip:port" text into an IPv4 sockaddr_in: which padding and trailing
 * text it accepts, which texts it rejects with a runtime_error that names the text and a source
 * location, and that equality looks only at address and port.
 */
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/Endpoint.hpp"

using korvu::comm::inet::Endpoint;

// The port may carry a leading plus sign, leading zeros and spaces, and anything after its digits
// is ignored; a host that is not a dotted quad is not refused.
TEST(Endpoint, parsesIpColonPort) {
    struct Case {
        char const* text;
        char const* ip;
        unsigned port;
    } const cases[] = {
        {"232.43.211.235:4321", "232.43.211.235", 4321},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"host:80", "255.255.255.255", 80}, // no dotted quad: inet_addr's error value
        {"1.2.3.4:80:extra", "1.2.3.4", 80},
        {"1.2.3.4:80x", "1.2.3.4", 80},
        {"1.2.3.4:+81", "1.2.3.4", 81},
        {"  1.2.3.4 : 82", "1.2.3.4", 82},
        {"1.2.3.4:0080", "1.2.3.4", 80},
    };
    for (auto const& k : cases) {
        Endpoint const e{std::string(k.text)};
        sockaddr_in const& a = e.sockAddrIn();
        EXPECT_EQ(a.sin_family, AF_INET) << k.text;
        // Comparing with inet_addr of the expected text checks the address in network byte order.
        EXPECT_EQ(a.sin_addr.s_addr, inet_addr(k.ip)) << k.text;
        EXPECT_EQ(ntohs(a.sin_port), k.port) << k.text;
        EXPECT_EQ(e.sockAddrLen(), sizeof(sockaddr_in)) << k.text;
        EXPECT_EQ(static_cast<void const*>(e.sockAddr()), static_cast<void const*>(&a)) << k.text;
        std::ostringstream os;
        os << e;
        // Printing gives the plain form, so padding, sign, leading zeros and trailing text do not
        // come back.
        EXPECT_EQ(os.str(), std::string(k.ip) + ":" + std::to_string(k.port)) << k.text;
    }
}

TEST(Endpoint, rejectsTextWithoutUsablePort) {
    std::string const longHost(64, '1');
    // Refused: a missing or empty port, non-digits, any minus sign, including on zero, and values
    // above 65535, also ones too large for 32 bits.
    char const* const cases[] = {
        "1.2.3.4",    "", "   ", "1.2.3.4:", "1.2.3.4:x", "1.2.3.4:-1", "1.2.3.4:65536", "1.2.3.4:99999999999",
        "1.2.3.4:-0",
    };
    auto expectRejected = [](std::string const& text) {
        try {
            Endpoint e(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (std::runtime_error const& err) {
            std::string const what = err.what();
            // The message must be the text, then the header's path, then only digits, so the line
            // number may change freely.
            std::string const head = "incorrect address " + text + " at ./korvu/comm/inet/Endpoint.hpp:";
            EXPECT_EQ(what.substr(0, head.size()), head) << what;
            EXPECT_TRUE(std::regex_match(what.substr(head.size()), std::regex("[0-9]+"))) << what;
        }
    };
    for (char const* text : cases) {
        expectRejected(text);
    }
    // A host word too long for any address, with digits where a bounded read would cut it.
    expectRejected(longHost + "123:80");
    expectRejected(std::string(10000, 'h') + ":80");
    // A 63-character host word is still accepted, so the limit lies between 63 and 64 characters.
    EXPECT_NO_THROW(Endpoint(std::string(63, '1') + ":80"));
}

TEST(Endpoint, equalityIsAddressAndPort) {
    // Leading spaces and trailing words leave the endpoint the same, so these compare equal.
    EXPECT_EQ(Endpoint("1.2.3.4:5"), Endpoint(" 1.2.3.4:5 trailing"));
    EXPECT_NE(Endpoint("1.2.3.4:5"), Endpoint("1.2.3.4:6"));
    EXPECT_NE(Endpoint("1.2.3.4:5"), Endpoint("1.2.3.5:5"));
}
