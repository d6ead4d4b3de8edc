/*
 * Tests configureThread, which names the calling thread, binds it to the cores of a 64-bit mask
 * and sets a policy and priority. On failure it throws ThreadConfigException, whose text gives the
 * mask used and each pthread call's return code. Each case runs on a fresh thread via onThread,
 * and parse splits a failure text into those four numbers, so a test sees which calls failed and
 * which still ran. The last two tests check that nthCore and turnCore pick the k-th core round a
 * mask's set bits.
 */
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/os/Thread.hpp"

#include "tests/TestSupport.hpp"

using korvu::os::configureThread;
using korvu::os::ThreadConfigException;

namespace {

// Runs f on a fresh thread so that the test runner's own thread keeps its name and affinity.
std::string onThread(std::function<void()> f) {
    std::string error;
    std::thread t([&] {
        try {
            // Only ThreadConfigException is caught, so an empty result means nothing was thrown;
            // any other exception leaving the thread ends the process through std::terminate.
            f();
        } catch (ThreadConfigException const& e) {
            error = e.what();
        }
    });
    t.join();
    return error;
}

std::uint64_t affinityOfSelf() {
    cpu_set_t set;
    // The set is cleared first, so a failed query reads as mask 0; only CPUs 0 to 63 are read, the
    // range a 64-bit mask can name.
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    std::uint64_t mask = 0;
    for (unsigned c = 0; c < 64; ++c) {
        if (CPU_ISSET(c, &set)) {
            mask |= std::uint64_t(1) << c;
        }
    }
    return mask;
}

std::regex const kText("cpumask=([0-9]+) pthread_setaffinity_np=(-?[0-9]+) pthread_setschedparam=(-?[0-9]+) "
                       "pthread_setname_np=(-?[0-9]+) at \\./korvu/os/Thread\\.hpp:[0-9]+");

struct Results {
    std::string mask, affinity, sched, name;
};

Results parse(std::string const& text) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, kText)) << text;
    // A failed match leaves m empty, so empty fields come back and the later comparisons fail too.
    if (m.size() != 5) {
        return {};
    }
    return {m[1], m[2], m[3], m[4]};
}

} // namespace

TEST(configureThread, zeroMaskAndOtherPolicyChangeOnlyTheName) {
    std::uint64_t before = 0, after = 0;
    char name[16] = {};
    auto const error = onThread([&] {
        before = affinityOfSelf();
        // A zero mask leaves affinity unchanged, and SCHED_OTHER with priority 0 is the Linux
        // default, so only the name changes.
        configureThread("x", 0, "SCHED_OTHER", 0);
        after = affinityOfSelf();
        pthread_getname_np(pthread_self(), name, sizeof(name));
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(before, after);
    EXPECT_STREQ(name, "x");
}

TEST(configureThread, maskBindsToTheNamedCores) {
    int const n = get_nprocs();
    if (n < 2) {
        GTEST_SKIP() << "needs two cores";
    }
    // 0b110 where there are three cores or more, else the last core alone.
    std::uint64_t const mask = n >= 3 ? 0b110 : std::uint64_t(1) << (n - 1);
    std::uint64_t after = 0;
    auto const error = onThread([&] {
        configureThread("pinned", mask, "SCHED_OTHER", 0);
        after = affinityOfSelf();
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(after, mask);
}

TEST(configureThread, maskBeyondTheLastCoreThrowsWithAnEmptyMask) {
    int const n = get_nprocs();
    if (n >= 64) {
        GTEST_SKIP() << "every bit names a core";
    }
    // Bit n names core n, one past cores 0 to n-1. The text shows mask 0 and a failed affinity
    // call, while scheduling and naming still returned 0. The test skips when n is 64 or more,
    // because shifting 1 by 64 is undefined.
    auto const r = parse(onThread([&] { configureThread("x", std::uint64_t(1) << n, "SCHED_OTHER", 0); }));
    EXPECT_EQ(r.mask, "0");
    EXPECT_NE(r.affinity, "0");
    EXPECT_EQ(r.sched, "0");
    EXPECT_EQ(r.name, "0");
}

TEST(configureThread, overlongNameThrowsAfterMakingTheOtherCalls) {
    // Twenty characters exceed the 15 a Linux thread name holds, so only pthread_setname_np fails
    // while the other calls still return 0.
    auto const r = parse(onThread([] { configureThread("twenty-characters-xx", 0, "SCHED_OTHER", 0); }));
    EXPECT_EQ(r.mask, "0");
    EXPECT_EQ(r.affinity, "0");
    EXPECT_EQ(r.sched, "0");
    EXPECT_NE(r.name, "0");
}

TEST(configureThread, idlePolicyIgnoresThePriority) {
    int policy = -1;
    auto const error = onThread([&] {
        // Linux requires priority 0 under SCHED_IDLE, so succeeding with 10 shows the priority is
        // not passed on for this policy.
        configureThread("idle", 0, "SCHED_IDLE", 10);
        sched_param p;
        pthread_getschedparam(pthread_self(), &policy, &p);
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(policy, SCHED_IDLE);
}

TEST(configureThread, realTimePolicyWithoutTheRightThrows) {
    // In a child that has given up the right to real-time scheduling (root gives it up by becoming nobody).
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An RLIMIT_RTPRIO of 0 removes an unprivileged process's real-time right. Root is not
        // bound by it, so the child changes user and exits 3 if it cannot.
        rlimit const none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        if (geteuid() == 0 && setuid(65534) != 0) {
            _exit(3);
        }
        try {
            configureThread("y", 0, "SCHED_RR", 10);
        } catch (ThreadConfigException const& e) {
            std::string const text = e.what();
            // Success needs a nonzero scheduling result together with a zero affinity result.
            _exit(text.find(" pthread_setschedparam=0 ") == std::string::npos &&
                          text.find(" pthread_setaffinity_np=0 ") != std::string::npos
                      ? 0
                      : 2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: nothing thrown, 2: wrong text, 3: setuid failed";
}

TEST(nthCore, takesTheKthSetBitRoundTheMask) {
    using korvu::os::thread_detail::nthCore;
    // nthCore picks set bit k mod popcount(mask), counting from the lowest. For 0b1111 with k = 5,
    // 5 mod 4 = 1 gives bit 1, and cores 4 and 7 with k = 2 wrap back to core 4. An empty mask
    // gives 0.
    struct Case {
        char const* name;
        std::uint64_t mask, k, core;
    } const cases[] = {
        {"first of four", 0b1111, 0, 0b1},
        {"thread 5 of four cores: core 1", 0b1111, 5, 0b10},
        {"a mask of cores 4 and 7, thread 0", 0b1001'0000, 0, 0b1'0000},
        {"a mask of cores 4 and 7, thread 1", 0b1001'0000, 1, 0b1000'0000},
        {"a mask of cores 4 and 7, thread 2", 0b1001'0000, 2, 0b1'0000},
        {"the last core of 64", std::uint64_t(1) << 63, 9, std::uint64_t(1) << 63},
        {"a count past 16 bits", 0b111, 65537, 0b100}, // 65537 = 3 * 21845 + 2
        {"no core", 0, 3, 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(nthCore(c.mask, c.k), c.core) << c.name;
    }
}

TEST(turnCore, keepsToTheCoresTheCallingThreadMayUse) {
    std::uint64_t const allowed = korvu::test::narrowedCpus();
    std::vector<std::uint64_t> got;
    auto const error = onThread([&] {
        korvu::test::CpusForScope narrowed(allowed);
        ASSERT_TRUE(narrowed.ok());
        // Within narrowed's scope, turnCore(k) for k = 0 to 4 must match kthCpu over allowed, so
        // it walks only the cores this thread may use. An ASSERT inside the lambda returns only
        // from it, and the size check below catches that.
        EXPECT_EQ(korvu::os::allowedCores(), allowed);
        for (std::uint64_t k = 0; k < 5; ++k) {
            got.push_back(korvu::os::turnCore(k));
        }
    });
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k], korvu::test::kthCpu(allowed, k)) << "thread " << k << " of cpus 0x" << std::hex << allowed;
    }
}
