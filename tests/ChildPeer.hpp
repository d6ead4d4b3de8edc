// A test peer written in Python as a child process: one command line in, one answer line out. While it works,
// the caller's pump (engine passes) runs on the test's thread. Its first line (a greeting, such as the port it
// listens on) is read at start. Every wait is bounded.
#pragma once

#include <cstddef>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/TestSupport.hpp"

namespace korvu::test {

class ChildPeer {
public:
    ChildPeer(char const* python, char const* script) {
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
            execl(python, python, script, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        greeting_ = answer([] {});
    }
    ~ChildPeer() {
        close(to_); // the peer ends at the end of its input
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
    ChildPeer(ChildPeer const&) = delete;
    ChildPeer& operator=(ChildPeer const&) = delete;

    /// The peer's first line.
    std::string const& greeting() const { return greeting_; }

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
                ADD_FAILURE() << "the peer did not answer";
                return "";
            }
            pump();
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                char buf[4096];
                ssize_t const n = read(from_, buf, sizeof(buf));
                if (n <= 0) {
                    ADD_FAILURE() << "the peer ended";
                    return "";
                }
                buffered_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string greeting_;
    std::string buffered_;
};

} // namespace korvu::test
