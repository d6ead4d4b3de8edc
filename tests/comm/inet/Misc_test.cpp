#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/comm/inet/Misc.hpp"

using korvu::comm::inet::getLocalIpMatchMask;
using korvu::comm::inet::getPeerIpPort;

namespace {

std::string nsOf(char const* proc) {
    char buf[128] = {};
    ssize_t const n = readlink(proc, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool inPrivateNetns() {
    std::string const self = nsOf("/proc/self/ns/net");
    return !self.empty() && self != nsOf("/proc/1/ns/net");
}

bool sh(std::string const& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Interfaces of the test's own namespace, in getifaddrs order:
//   lo: 127.0.0.1/8, 198.18.100.1/32
//   d0: 198.18.0.1/24, 198.19.1.1/16, 198.18.0.7/24 (secondary)
//   d1: 198.19.200.1/32
class LocalInterfaces : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!inPrivateNetns()) {
            return; // never touch the machine's interfaces
        }
        bool const dummy = sh("ip link add d0 type dummy") && sh("ip link add d1 type dummy");
        if (!dummy) {
            sh("ip link del d0");
            // No dummy driver: a veth pair. Its peer end is made first, so it gets the lower index.
            ready_ = sh("ip link add d1 type veth peer name d0");
        } else {
            ready_ = true;
        }
        ready_ = ready_ && sh("ip addr add 198.18.100.1/32 dev lo") && sh("ip addr add 198.18.0.1/24 dev d0") &&
                 sh("ip addr add 198.19.1.1/16 dev d0") && sh("ip addr add 198.18.0.7/24 dev d0") &&
                 sh("ip addr add 198.19.200.1/32 dev d1") && sh("ip link set d0 up") && sh("ip link set d1 up");
        // getifaddrs lists interfaces by index: the cases rely on lo, d0, d1 in that order.
        ready_ = ready_ && if_nametoindex("d0") < if_nametoindex("d1");
    }

    void SetUp() override {
        if (!inPrivateNetns()) {
            GTEST_SKIP() << "needs a private network namespace (run through ctest)";
        }
        ASSERT_TRUE(ready_) << "could not set up the test interfaces";
    }

    static inline bool ready_ = false;
};

} // namespace

TEST_F(LocalInterfaces, getLocalIpMatchMaskPicksFirstMatch) {
    struct Case {
        char const* ipMask;
        char const* expected;
    } const cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0/0", "198.18.0.1"},      // loopback skipped, also its 198.18.100.1
        {"10.1.0.0/0", "127.0.0.1"},      // prefix 0 but not exactly 0.0.0.0/0: loopback counts
        {"198.18.0.0/24", "198.18.0.1"},  // the first of two in the subnet
        {"198.18.0.99/24", "198.18.0.1"}, // host bits are ignored
        {"198.18.0.7", "198.18.0.7"},     // a secondary address, exactly
        {"198.19.0.0/16", "198.19.1.1"},
        {"198.18.0.0/15", "198.18.100.1"}, // lo comes first and is not skipped
                                           // here
        {"198.19.128.0/17", "198.19.200.1"},
        {"198.19.0.0/17", "198.19.1.1"},
        {"198.19.1.2/30", "198.19.1.1"},
        {"198.19.1.1/40", "198.19.1.1"}, // above 32 reads as 32
        {"198.19.1.2/-3", "127.0.0.1"},  // below 0 reads as 0
        {"198.19.1.2/abc", "127.0.0.1"}, // no number reads as 0
    };
    for (auto const& k : cases) {
        EXPECT_EQ(getLocalIpMatchMask(k.ipMask), k.expected) << k.ipMask;
    }
}

TEST_F(LocalInterfaces, getLocalIpMatchMaskThrowsWhenNothingMatches) {
    char const* const cases[] = {"0.0.0.0", "", "198.19.1.2/31", "198.19.1.2/40", "198.20.0.1/15", "203.0.113.1",
                                 // No dotted quad, whatever the prefix, though inet_addr reads most as 127.0.0.1.
                                 "127.0.0.1 junk", "127.1", "0x7f.0.0.1", "127.0.0.1 junk/8", "junk/0", "127.0.0.01",
                                 "+127.0.0.1/32"};
    for (char const* ipMask : cases) {
        try {
            getLocalIpMatchMask(ipMask);
            ADD_FAILURE() << "resolved '" << ipMask << "'";
        } catch (std::runtime_error const& e) {
            std::string const expected = std::regex_replace(std::string(ipMask), std::regex("[.+]"), "\\$&") +
                                         " does not resolve locally at \\./korvu/comm/inet/Misc\\.hpp:[0-9]+";
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(expected))) << e.what();
        }
    }
}

TEST_F(LocalInterfaces, getPeerIpPortOfConnectedSocket) {
    int const server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int const client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int const accepted = accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    auto const [ip, port] = getPeerIpPort(client);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, ntohs(addr.sin_port));
    sockaddr_in local{};
    len = sizeof(local);
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(getPeerIpPort(accepted).second, ntohs(local.sin_port));
    close(accepted);
    close(client);
    close(server);
}

TEST(getPeerIpPort, failuresCarryErrno) {
    int const unconnected = socket(AF_INET, SOCK_STREAM, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct Case {
        int fd;
        char const* text;
        int err;
    } const cases[] = {
        {unconnected, "invalid socket errno=", ENOTCONN},
        {-1, "invalid socket errno=", EBADF},
        {pair[0], "no ip addr errno=", EAFNOSUPPORT},
    };
    for (auto const& k : cases) {
        try {
            getPeerIpPort(k.fd);
            ADD_FAILURE() << "no error for fd " << k.fd;
        } catch (std::runtime_error const& e) {
            std::string const expected =
                std::string(k.text) + std::to_string(k.err) + " at \\./korvu/comm/inet/Misc\\.hpp:[0-9]+";
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(expected))) << e.what();
        }
    }
    close(unconnected);
    close(pair[0]);
    close(pair[1]);
}

namespace {

/// In a child out of descriptors: 0 when getLocalIpMatchMask fails with the errno in its text.
[[noreturn]] void resolveOutOfDescriptors() {
    int const lowestFree = dup(0);
    close(lowestFree);
    rlimit const few{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    if (lowestFree < 0 || setrlimit(RLIMIT_NOFILE, &few) != 0) {
        std::_Exit(2);
    }
    try {
        (void)getLocalIpMatchMask("127.0.0.1");
    } catch (std::runtime_error const& e) {
        std::string const expected =
            " getifaddrs failed errno=" + std::to_string(EMFILE) + " at \\./korvu/comm/inet/Misc\\.hpp:[0-9]+";
        std::_Exit(std::regex_match(e.what(), std::regex(expected)) ? 0 : 3);
    }
    std::_Exit(4);
}

} // namespace

// A process out of descriptors cannot list its interfaces (getifaddrs opens a netlink socket): the failure names
// the errno, so that the line it ends up in says why.
TEST(getLocalIpMatchMask, aFailedInterfaceListCarriesErrno) {
    EXPECT_EXIT(resolveOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}
