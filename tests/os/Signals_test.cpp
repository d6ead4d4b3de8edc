#include <csignal>
#include <stdexcept>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/os/Signals.hpp"

namespace {

volatile sig_atomic_t gFirst = 0;
volatile sig_atomic_t gSecond = 0;

// Runs body in a child process and returns its exit code (or 128 + signal when a signal ended it).
int inChild(int (*body)()) {
    pid_t const pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(onStopSignals, eachSignalCallsTheCallbackOnceAndTheProcessGoesOn) {
    int const rc = inChild([] {
        korvu::os::onStopSignals([] { gFirst = gFirst + 1; });
        raise(SIGINT);
        raise(SIGTERM);
        kill(getpid(), SIGINT);
        return gFirst == 3 ? 0 : 10 + int(gFirst);
    });
    EXPECT_EQ(rc, 0);
}

TEST(onStopSignals, laterCallReplacesTheCallback) {
    int const rc = inChild([] {
        korvu::os::onStopSignals([] { gFirst = gFirst + 1; });
        korvu::os::onStopSignals([] { gSecond = gSecond + 1; });
        raise(SIGTERM);
        return gFirst == 0 && gSecond == 1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}
