#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>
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

// The handler called the stored std::function while another thread replaced it: a signal taken during an
// install could run a callback half destroyed. Each signal must run one whole callback, old or new.
TEST(onStopSignals, replacingTheCallbackWhileSignalsArriveRunsOneWholeCallbackPerSignal) {
    int const rc = inChild([] {
        static std::atomic<int> calls{0}, broken{0};
        constexpr int kSignals = 20000;
        auto install = [](int k) {
            // A capture too large for the function's own storage: the callback lives on the heap.
            std::string const tag(100, static_cast<char>('a' + k % 26));
            korvu::os::onStopSignals([tag] {
                if (tag.size() != 100 || tag[0] != tag[99]) {
                    broken.fetch_add(1);
                }
                calls.fetch_add(1);
            });
        };
        install(0);
        std::atomic<bool> done{false};
        std::thread signaller([&] {
            for (int i = 0; i < kSignals; ++i) {
                pthread_kill(pthread_self(), i % 2 ? SIGINT : SIGTERM); // handled before it returns
            }
            done = true;
        });
        for (int k = 1; !done.load(); ++k) {
            install(k);
        }
        signaller.join();
        install(0);
        if (broken.load() != 0) {
            return 2;
        }
        return calls.load() == kSignals ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}
