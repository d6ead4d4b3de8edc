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

/// The fake sender as a child process: one command line in, one answer line out. While it works, the
/// caller's pump (engine passes) runs on the test's thread.
class FakeSender {
public:
    FakeSender() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            execl(KORVU_PYTHON, KORVU_PYTHON, KORVU_FAKE_SENDER, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        std::string const first = answer([] {});
        EXPECT_EQ(first.rfind("port ", 0), 0u) << first;
        port_ = static_cast<std::uint16_t>(std::stoul(first.substr(5)));
    }
    ~FakeSender() {
        close(to_); // the fake ends at the end of its input
        close(from_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                poll(nullptr, 0, 10);
            }
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    FakeSender(FakeSender const&) = delete;
    FakeSender& operator=(FakeSender const&) = delete;

    /// The TCP port it listens on.
    std::uint16_t port() const { return port_; }

    /// Sends one command and returns its answer, running pump() until it arrives (60 s at most).
    template <typename Pump>
    std::string ask(std::string const& command, Pump&& pump) {
        std::string const line = command + "\n";
        EXPECT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return answer(pump);
    }

private:
    template <typename Pump>
    std::string answer(Pump&& pump) {
        Deadline const d(60);
        for (;;) {
            if (auto const nl = buffered_.find('\n'); nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            if (d.passed()) {
                ADD_FAILURE() << "the fake sender did not answer";
                return "";
            }
            pump();
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                char buf[4096];
                ssize_t const n = read(from_, buf, sizeof(buf));
                if (n <= 0) {
                    ADD_FAILURE() << "the fake sender ended";
                    return "";
                }
                buffered_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::uint16_t port_ = 0;
    std::string buffered_;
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
