#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <dlfcn.h>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/utils/EpollTask.hpp"

using korvu::app::utils::ensureEpollTask;
using korvu::app::utils::EpollFd;
using korvu::app::utils::EpollTask;

// epoll_wait of this binary: forwards to the real one unless a test asks for a failure.
namespace {
std::atomic<int> gFailEpollWaitWith{0};
} // namespace

extern "C" int epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout) {
    using Fn = int (*)(int, epoll_event*, int, int);
    static Fn const real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "epoll_wait"));
    if (int const err = gFailEpollWaitWith.load(std::memory_order_relaxed)) { // set before the poll, same thread
        errno = err;
        return -1;
    }
    return real(epfd, events, maxevents, timeout);
}

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

/// A non-blocking UDP socket on 127.0.0.1, registered for input.
class UdpIn : public EpollFd {
public:
    UdpIn() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            throw std::runtime_error("socket");
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("bind");
        }
        addr = a;
        EpollTask::instance()->add(EPOLLIN | EPOLLET, *this);
    }

    /// Reads until EAGAIN as an owner does; returns the datagrams read.
    int drain() {
        int n = 0;
        char buf[64];
        while (takeReady()) {
            if (recv(fd, buf, sizeof(buf), 0) >= 0) {
                ++n;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                markBlocked();
            } else {
                throw std::runtime_error("recv");
            }
        }
        return n;
    }

    sockaddr_in addr{};
};

class Sender {
public:
    Sender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Sender() { close(fd_); }
    void to(UdpIn const& rx, int count = 1) const {
        for (int i = 0; i < count; ++i) {
            char const byte = static_cast<char>(i);
            ASSERT_EQ(sendto(fd_, &byte, 1, 0, reinterpret_cast<sockaddr const*>(&rx.addr), sizeof(rx.addr)), 1);
        }
    }

private:
    int fd_;
};

/// Polls on its own thread until destroyed, the way other engines' passes do.
class BusyPoller {
public:
    BusyPoller()
        : thread_([this] {
              while (!stop_.load(std::memory_order_acquire)) { // pairs with the release in the destructor
                  EpollTask::instance()->poll();
                  polls_.fetch_add(1, std::memory_order_relaxed); // a count for the report only
              }
          }) {}
    ~BusyPoller() {
        stop_.store(true, std::memory_order_release); // pairs with the acquire in the loop
        thread_.join();
    }
    std::uint64_t polls() const { return polls_.load(std::memory_order_relaxed); } // a count only

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> polls_{0};
    std::thread thread_;
};

class EpollTaskTest : public ::testing::Test {
protected:
    void SetUp() override { ensureEpollTask(); }
};

} // namespace

TEST_F(EpollTaskTest, oneProcessPoller) {
    EpollTask* const first = EpollTask::instance();
    ASSERT_NE(first, nullptr);
    ensureEpollTask();
    EXPECT_EQ(EpollTask::instance(), first);
    try {
        korvu::pattern::SingletonGuardian<EpollTask> second(512);
        FAIL() << "a second poller was made";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot reinitialize typeid=N5korvu3app5utils9EpollTaskE at ", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(EpollTask::instance(), first);
}

TEST_F(EpollTaskTest, anotherThreadsPollMarksPendingOwnerReadsUntilEagain) {
    UdpIn rx;
    Sender tx;
    EXPECT_FALSE(rx.takeReady());
    auto const deadline = std::chrono::steady_clock::now() + kDeadline;
    for (int round = 0; round < 3; ++round) {
        tx.to(rx, 5); // all queued before anyone polls: one edge
        int got = 0;
        {
            BusyPoller poller;
            while (got < 5 && std::chrono::steady_clock::now() < deadline) {
                got += rx.drain(); // the owner never polls itself
                sched_yield();
            }
        }
        EXPECT_EQ(got, 5) << "round " << round;
        EXPECT_EQ(rx.ready, 0) << "round " << round;
        EXPECT_FALSE(rx.takeReady()) << "round " << round; // nothing new arrived: no new edge
    }
}

TEST_F(EpollTaskTest, interruptedWaitIsNoError) {
    UdpIn rx;
    Sender tx;
    tx.to(rx);
    gFailEpollWaitWith.store(EINTR, std::memory_order_relaxed); // same thread polls
    EXPECT_NO_THROW(EpollTask::instance()->poll());
    EXPECT_EQ(rx.pending.load(std::memory_order_acquire), 0);   // nothing was done; pairs with poll()'s release
    gFailEpollWaitWith.store(EBADF, std::memory_order_relaxed); // same thread polls
    try {
        EpollTask::instance()->poll();
        ADD_FAILURE() << "EBADF was not reported";
    } catch (std::runtime_error const& e) {
        EXPECT_TRUE(std::regex_match(e.what(), std::regex("epoll_pwait errno=9 at (\\./)?korvu/app/utils/src/"
                                                          "EpollTask\\.cpp:[0-9]+")))
            << e.what();
    }
    gFailEpollWaitWith.store(0, std::memory_order_relaxed); // same thread polls
    EpollTask::instance()->poll();
    EXPECT_EQ(rx.drain(), 1);
}

TEST_F(EpollTaskTest, moreThan512ReadyAreServedOverSeveralPolls) {
    constexpr int kSockets = 600;
    std::vector<std::unique_ptr<UdpIn>> rxs;
    Sender tx;
    for (int i = 0; i < kSockets; ++i) {
        rxs.push_back(std::make_unique<UdpIn>());
        tx.to(*rxs.back());
    }
    auto pendingCount = [&rxs] {
        int n = 0;
        for (auto const& rx : rxs) {
            n += rx->pending.load(std::memory_order_acquire); // pairs with poll()'s release
        }
        return n;
    };
    EpollTask::instance()->poll();
    EXPECT_EQ(pendingCount(), EpollTask::kMaxEvents);
    EpollTask::instance()->poll();
    EXPECT_EQ(pendingCount(), kSockets);
    int got = 0;
    for (auto& rx : rxs) {
        got += rx->drain();
    }
    EXPECT_EQ(got, kSockets);
}

TEST_F(EpollTaskTest, registrationErrorsAndDel) {
    EpollFd unopened;
    EXPECT_EQ(unopened.fd, -1);
    EXPECT_FALSE(EpollTask::instance()->del(unopened));
    EXPECT_FALSE(unopened.closeBroken());
    try {
        EpollTask::instance()->add(EPOLLIN | EPOLLET, unopened);
        FAIL() << "added fd -1";
    } catch (std::runtime_error const& e) {
        EXPECT_TRUE(std::regex_match(e.what(), std::regex("cannot add into epoll, errno=9 at (\\./)?korvu/app/utils/"
                                                          "src/EpollTask\\.cpp:[0-9]+")))
            << e.what();
    }
    UdpIn rx;
    EXPECT_TRUE(EpollTask::instance()->del(rx));
    EXPECT_FALSE(EpollTask::instance()->del(rx)); // no longer registered
}

TEST_F(EpollTaskTest, brokenDescriptorIsClosedOnceAndNeverAgain) {
    auto broken = std::make_unique<UdpIn>();
    int const number = broken->fd;
    ASSERT_TRUE(broken->closeBroken());
    EXPECT_EQ(broken->fd, -1);
    EXPECT_EQ(fcntl(number, F_GETFD), -1);
    // The number is reused by a new socket; destroying the broken wrapper must leave that one alone.
    UdpIn fresh;
    ASSERT_EQ(fresh.fd, number);
    broken.reset();
    EXPECT_NE(fcntl(number, F_GETFD), -1);
    Sender tx;
    tx.to(fresh);
    EpollTask::instance()->poll();
    EXPECT_EQ(fresh.drain(), 1); // still registered
}

TEST_F(EpollTaskTest, descriptorZeroIsUnregisteredAndClosed) {
    int const saved = dup(0);
    auto rx = std::make_unique<UdpIn>();
    ASSERT_EQ(EpollTask::instance()->del(*rx), true);
    ASSERT_EQ(dup2(rx->fd, 0), 0);
    close(rx->fd);
    rx->fd = 0;
    EpollTask::instance()->add(EPOLLIN | EPOLLET, *rx);
    int const keep = dup(0); // keeps the socket open past the wrapper: only del removes the registration
    std::atomic<std::uint8_t>& cell = rx->pending;
    sockaddr_in const addr = rx->addr;
    rx.reset();
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    int const s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr const*>(&addr), sizeof(addr)), 1);
    EpollTask::instance()->poll();
    EXPECT_EQ(cell.load(std::memory_order_acquire), 0) << "fd 0 was not removed from epoll"; // pairs with poll()
    close(s);
    close(keep);
    dup2(saved, 0);
    close(saved);
}

// A wrapper destroyed while another thread polls hard must never be written after its destruction.
// Run under AddressSanitizer (no use after free) and ThreadSanitizer (no race).
TEST_F(EpollTaskTest, destroyWhilePolling) {
    constexpr int kRounds = 2000;
    constexpr int kBatch = 16;
    Sender tx;
    auto const deadline = std::chrono::steady_clock::now() + kDeadline;
    BusyPoller poller;
    BusyPoller another;
    int seen = 0;
    int round = 0;
    for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        std::vector<UdpIn*> batch;
        for (int i = 0; i < kBatch; ++i) {
            batch.push_back(new UdpIn);
            tx.to(*batch.back());
        }
        for (int i = 0; i < kBatch; ++i) {
            if (i % 2 && batch[i]->takeReady()) {
                ++seen;
            }
            delete batch[i]; // the poller may hold this wrapper's event right now
        }
    }
    std::cout << round << " rounds, " << seen << " seen pending before destruction, "
              << poller.polls() + another.polls() << " polls\n";
    EXPECT_GT(poller.polls() + another.polls(), 0u);
}
