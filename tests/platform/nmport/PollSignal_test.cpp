// A signal that reaches the thread waiting in the port's poll ends the wait as a time-out: poll returns
// 0, never -1, so that an engine checks its stop flag instead of reporting an I/O error.
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/TestSupport.hpp"
#include "tests/platform/nmport/NmportTestSupport.hpp"

namespace np = korvu::platform::nmport;
using namespace korvu::test::nmport;

namespace {

std::atomic<int> signalsSeen{0};

void onSignal(int) {
    signalsSeen.fetch_add(1, std::memory_order_relaxed); // relaxed: a count the test only reads at the end
}

/// SIGUSR1 handled without SA_RESTART for the life of the object, so that it interrupts a waiting poll.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = &onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, &old_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
    InterruptingSignal(InterruptingSignal const&) = delete;
    InterruptingSignal& operator=(InterruptingSignal const&) = delete;

private:
    struct sigaction old_ {};
};

} // namespace

TEST(PortPoll, aSignalDuringTheWaitIsATimeOutNeverAnError) {
    InterruptingSignal const handler;
    for (int const timeout : {-1, 600000}) {
        Port const d = open("valesig0:a");
        ASSERT_NE(d, nullptr);
        std::promise<int> result;
        std::future<int> done = result.get_future();
        std::thread waiter([&] { result.set_value(np::poll(d.get(), POLLIN, timeout)); });
        // Signals until the poll returns; a poll that ignores them is woken by a frame after 30 s.
        korvu::test::Deadline const deadline(30);
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !deadline.passed()) {
            ::pthread_kill(waiter.native_handle(), SIGUSR1);
        }
        bool const returned = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (!returned) {
            std::string const frame = testFrame(0, 0);
            ASSERT_TRUE(np::inject(d.get(), 0, frame.data(), frame.size()));
        }
        waiter.join();
        EXPECT_TRUE(returned) << "timeout " << timeout << ": poll went on waiting through the signals";
        EXPECT_EQ(done.get(), 0) << "timeout " << timeout;
    }
    EXPECT_GT(signalsSeen.load(std::memory_order_relaxed), 0); // relaxed: the handlers ran before the joins
}
