// Runs the frame tool (nmport_frames) as another process of the test's namespace and collects what it
// prints. Used from the test's main thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvu::test::nmport {

class ToolProcess {
public:
    /// Starts the tool with `args`; `env` ("NAME=value", or empty) is added to its environment.
    ToolProcess(std::vector<std::string> args, std::string const& env = "") {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        args.insert(args.begin(), KORVU_NMPORT_FRAMES);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string envCopy = env;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!envCopy.empty()) {
                ::putenv(envCopy.data());
            }
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~ToolProcess() {
        wait();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ToolProcess(ToolProcess const&) = delete;
    ToolProcess& operator=(ToolProcess const&) = delete;

    /// Reads until the output holds `marker` or the process closes it, at most `seconds`.
    bool readUntil(std::string const& marker, int seconds = 30) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (text_.find(marker) == std::string::npos && fd_ >= 0) {
            auto const ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (ms.count() <= 0 || ::poll(&p, 1, static_cast<int>(ms.count())) <= 0) {
                break;
            }
            char buf[4096];
            ssize_t const n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_.find(marker) != std::string::npos;
    }
    /// Waits for the process; its exit status, or -1.
    int wait() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exit_;
    }
    std::string const& text() const { return text_; }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int exit_ = -1;
    std::string text_;
};

} // namespace korvu::test::nmport
