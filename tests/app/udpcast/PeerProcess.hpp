// The test side of udpcast_peer, the receiving process of the cross-process udpcast tests: starting it
// (in the test's network namespace, or in a child namespace of its own that takes the veth end kv1) and
// reading what it reports. Used from the test's main thread only, before any engine thread runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/app/udpcast/UdpcastTestSupport.hpp"

namespace korvu::test::udpcast {

/// Reads what the peer writes until `stop` says so, EOF, or the time is up.
class PeerOutput {
public:
    explicit PeerOutput(int fd) : fd_(fd) {}

    template <typename Stop>
    bool readUntil(Stop&& stop, int seconds) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!stop(text_)) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[256];
            ssize_t const n = read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                return stop(text_);
            }
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string const& text() const { return text_; }

private:
    int fd_;
    std::string text_;
};

enum class PeerNet {
    kSameNamespace, // another process on this host
    kOwnNamespace,  // another host: a child namespace that takes veth end kv1 before the peer runs
};

/// Starts the peer with argv `args`; its standard output goes to `out`. Returns its pid, or -1.
inline pid_t startPeer(std::vector<std::string> const& args, int& out, PeerNet net) {
    int ready[2], go[2], output[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(output) != 0) {
        return -1;
    }
    std::vector<char*> argv;
    for (auto const& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    bool const own = net == PeerNet::kOwnNamespace;
    pid_t const pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        char byte = 0;
        if ((own && unshare(CLONE_NEWNET) != 0) || write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1 ||
            dup2(output[1], STDOUT_FILENO) < 0) {
            _exit(3);
        }
        execv(argv[0], argv.data());
        _exit(4);
    }
    close(ready[1]);
    close(go[0]);
    close(output[1]);
    char byte = 0;
    bool const started = pid > 0 && read(ready[0], &byte, 1) == 1 &&
                         (!own || shell("ip link set kv1 netns " + std::to_string(pid))) && write(go[1], &byte, 1) == 1;
    close(ready[0]);
    close(go[1]);
    out = output[0];
    return started ? pid : -1;
}

/// The peer's report line for engine i with every message good: "engine <i> got <n> bad 0 malformed 0".
inline std::string allGood(int engine, std::uint64_t count) {
    return "engine " + std::to_string(engine) + " got " + std::to_string(count) + " bad 0 malformed 0\n";
}

} // namespace korvu::test::udpcast
