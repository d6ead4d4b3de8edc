// Helpers of the tcpcast receive tests: the fake sender (tests/app/tcpcast/fake_sender.py, a sender written
// from the wire formats alone) run as a child process and driven line by line, a receive engine over a
// single-reader ring driven pass by pass on the test's thread while the fake works, and the ring's messages.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/RecvTransportEngine.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

#include "tests/ChildPeer.hpp"
#include "tests/TestSupport.hpp"

namespace korvu::test::tcpcast {

using Ring = pattern::MonoLockFreeBuffer;
using RecvEngine = app::tcpcast::RecvTransportEngine<Ring, app::tcpcast::RecvTransport::NoOpArb>;

/// The advert port of the engines under test; each test binary runs in a network namespace of its own.
inline constexpr std::uint16_t kAdvertPort = 4391;

/// An "rx" Config over the defaults: adverts on 127.0.0.1:kAdvertPort, sessions from 127.0.0.1, plus `keys`.
inline app::config_detail::Config rxConfig(std::string const& keys = "") {
    std::string const json = std::string("{\"rx\": {\"ifaceAddr\": \"127.0.0.1\", \"udpcastListenAddr\": "
                                         "\"127.0.0.1\", \"udpcastListenPort\": ") +
                             std::to_string(kAdvertPort) + (keys.empty() ? "" : ", ") + keys + "}}";
    app::config_detail::Config cfg(json.c_str(), "rx");
    cfg.setDefaultUserConfig(app::config_detail::Config(app::tcpcast::kDefaultConfig, "rx"));
    return cfg;
}

/// One message taken out of the ring: its tag and its whole slot after the head.
struct Taken {
    std::uint16_t tag;
    std::vector<std::uint8_t> body;
    std::string text() const {
        return std::string(reinterpret_cast<char const*>(body.data()),
                           strnlen(reinterpret_cast<char const*>(body.data()), body.size()));
    }
};

/// How many of the messages taken carry `tag`.
inline std::size_t countTag(std::vector<Taken> const& taken, std::uint16_t tag) {
    std::size_t n = 0;
    for (Taken const& t : taken) {
        n += t.tag == tag;
    }
    return n;
}

/// Runs pass() until done() holds; false when the time is up first.
template <typename Pass, typename Done>
bool passUntil(Pass&& pass, Done&& done, int seconds) {
    Deadline const d(seconds);
    while (!done()) {
        if (d.passed()) {
            return done();
        }
        pass();
    }
    return true;
}

/// Takes every message committed to the ring.
inline void takeAll(Ring& ring, std::vector<Taken>& out) {
    Ring::iterator begin, end;
    std::uint64_t const n = ring.peek(begin, end);
    for (auto it = begin; it != end; ++it) {
        auto const* const bytes = static_cast<std::uint8_t const*>(*it);
        app::MsgHead head;
        std::memcpy(&head, bytes, sizeof(head));
        EXPECT_EQ(head.carrier48(), 0u) << "head bytes 0-5 are delivered zero";
        out.push_back(Taken{head.typeTag, std::vector<std::uint8_t>(bytes + 8, bytes + ring.valueSize())});
    }
    ring.wasteAfterPeek(begin, n);
}

/// The fake sender as a child process (ChildPeer); it greets with the TCP port it listens on.
class FakeSender : public ChildPeer {
public:
    FakeSender() : ChildPeer(KORVU_PYTHON, KORVU_FAKE_SENDER) {
        EXPECT_EQ(greeting().rfind("port ", 0), 0u) << greeting();
        port_ = greeting().size() > 5 ? static_cast<std::uint16_t>(std::stoul(greeting().substr(5))) : 0;
    }

    /// The TCP port it listens on.
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
};

/// Hex text of bytes, as the fake sender reads and writes it.
inline std::string hex(void const* data, std::size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        auto const b = static_cast<std::uint8_t const*>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out.empty() ? "-" : out;
}
inline std::string hex(std::string const& s) {
    return hex(s.data(), s.size());
}

/// The bytes of hex text.
inline std::string unhex(std::string const& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

} // namespace korvu::test::tcpcast
