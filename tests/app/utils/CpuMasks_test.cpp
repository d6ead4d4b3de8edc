/*
 * Tests the CPU pinning helpers with the core count and allowed mask passed in, so the results do
 * not depend on the host, except in the allowedCpus test. threadMasks turns the first `threads`
 * core numbers into one single-bit mask per thread. It refuses with BadRun if there are too few
 * numbers, if a number lies past the machine, or if a number lies outside the allowed mask, and
 * its message names the offending number. coresText prints a mask as runs. chooseCpus swaps a
 * defaulted list for allowed cores and writes a notice. everyCpu and lowestCpus build masks.
 */
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "korvu/app/utils/CpuMasks.hpp"

namespace {

using korvu::app::utils::BadRun;

} // namespace

TEST(CpuMasks, threadMasksNeedThreeExistingCores) {
    namespace u = korvu::app::utils;
    // Each number becomes the single bit 1 << cpu, and repeats are allowed, so threads 1 and 2
    // share core 1's mask 2.
    EXPECT_EQ(u::threadMasks({0, 1, 1}, 3, 2, 0x3), (std::vector<std::uint64_t>{1, 2, 2}));
    EXPECT_EQ(u::threadMasks({1, 0, 1, 999}, 3, 2, 0x3), (std::vector<std::uint64_t>{2, 1, 2})); // the rest unused
    // Fewer numbers than threads is refused, including an empty list.
    EXPECT_THROW(u::threadMasks({0, 1}, 3, 2, 0x3), BadRun);
    EXPECT_THROW(u::threadMasks({}, 3, 2, 0x3), BadRun);
    // Core 64 is refused even on a 128-core machine with every bit allowed, because a 64-bit mask
    // has no bit for it.
    EXPECT_THROW(u::threadMasks({0, 1, 64}, 3, 128, ~std::uint64_t(0)), BadRun);
    // A bad number in the middle of the list is caught, not just one at the end.
    EXPECT_THROW(u::threadMasks({0, 9999, 1}, 3, 2, 0x3), BadRun);
}

TEST(CpuMasks, aNumberThatNamesNoCoreIsRefusedByName) {
    struct Case {
        std::vector<std::uint16_t> cpus;
        std::size_t threads;
        int cores;
        std::string error; // empty: accepted
        // All 64 bits by default, so only the machine's limit applies unless a case narrows the
        // mask.
        std::uint64_t allowed = ~std::uint64_t(0);
    } const cases[] = {
        {{2, 3}, 2, 4, ""},
        {{3, 4}, 2, 4, "--cpus 4: this machine has cores 0 to 3"},
        {{63, 0}, 2, 64, ""},
        {{0, 64}, 2, 128, "--cpus 64: this machine has cores 0 to 127"},
        {{0, 65535}, 2, 2, "--cpus 65535: this machine has cores 0 to 1"},
        {{6}, 2, 8, "--cpus 6: needs 2 cpu numbers"},
        {{}, 3, 8, "--cpus: needs 3 cpu numbers"},
        {{0, 1, 2}, 3, 1, "--cpus 1: this machine has cores 0 to 0"},
        {{0, 1, 7}, 2, 2, ""}, // only the first two count
        // Within the machine, but outside the mask this process was started with (taskset -c 0-3, 6 and so on).
        {{6, 7}, 2, 8, "--cpus 6: this process may use cores 0 to 3", 0x0f},
        {{2, 6}, 2, 8, "--cpus 6: this process may use cores 0 to 3", 0x0f},
        {{6, 7}, 2, 8, "", 0xc0},
        {{0, 7}, 2, 8, "--cpus 0: this process may use cores 6 to 7", 0xc0},
        {{5, 7}, 2, 8, "--cpus 5: this process may use core 7", 0x80},
        {{0, 3}, 2, 8, "--cpus 3: this process may use cores 0, 2, 5 to 7", 0xe5},
        {{0, 1, 2}, 3, 8, "--cpus 1: this process may use cores 0, 2", 0x05},
        {{9, 0}, 2, 8, "--cpus 9: this machine has cores 0 to 7", 0x01}, // the machine's limit is named first
    };
    // A case that throws nothing leaves error empty; an exception other than BadRun escapes and
    // fails the test.
    for (auto const& c : cases) {
        std::string error;
        try {
            korvu::app::utils::threadMasks(c.cpus, c.threads, c.cores, c.allowed);
        } catch (BadRun const& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.cpus.size() << " numbers on " << c.cores << " cores";
    }
    // Core 63 maps to the top bit, 1ull << 63, with no overflow.
    EXPECT_EQ(korvu::app::utils::threadMasks({63, 0}, 2, 64, ~std::uint64_t(0)),
              (std::vector<std::uint64_t>{1ull << 63, 1}));
}

// Set bits are listed in ascending order. Consecutive bits collapse into "a to b", even a run of
// two, and the runs are joined by commas. For example, 0xe5 has bits 0, 2, 5, 6 and 7, which gives
// "cores 0, 2, 5 to 7".
TEST(CpuMasks, coresAreNamedAsRunsOfTheMask) {
    struct Case {
        std::uint64_t mask;
        char const* text;
    } const cases[] = {
        {0x0, "no core"},
        {0x1, "core 0"},
        {0x40, "core 6"},
        {0xc0, "cores 6 to 7"},
        {0xf, "cores 0 to 3"},
        {0x5, "cores 0, 2"},
        {0xe5, "cores 0, 2, 5 to 7"},
        {1ull << 63, "core 63"},
        {~std::uint64_t(0), "cores 0 to 63"},
        {0x8000000000000001ull, "cores 0, 63"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(korvu::app::utils::coresText(c.mask), c.text) << std::hex << c.mask;
    }
}

// Default numbers this process may not use give way to the lowest it may, as many as the tool needs, from the
// lowest again when there are fewer; numbers given are kept for checkCpus to judge.
TEST(CpuMasks, defaultCpusGiveWayToTheLowestAllowedAndSaySo) {
    struct Case {
        char const* name;
        std::vector<std::uint16_t> cpus;
        // True when the list came from the tool's default rather than from the user; only then may
        // it be replaced.
        bool defaulted;
        std::size_t threads;
        int cores;
        std::uint64_t allowed;
        std::vector<std::uint16_t> taken;
        std::string notice; // empty: none
    } const cases[] = {
        {"the default, all allowed", {0, 1}, true, 2, 8, 0xff, {0, 1}, ""},
        {"taskset -c 6,7",
         {0, 1},
         true,
         2,
         8,
         0xc0,
         {6, 7},
         "--cpus 0 1 (the default): this process may use cores 6 to 7; running on cpus 6 7"},
        {"taskset -c 1",
         {0, 1},
         true,
         2,
         8,
         0x02,
         {1, 1},
         "--cpus 0 1 (the default): this process may use core 1; running on cpus 1 1"},
        {"one of the two",
         {0, 1},
         true,
         2,
         8,
         0x0a,
         {1, 3},
         "--cpus 0 1 (the default): this process may use cores 1, 3; running on cpus 1 3"},
        {"three threads on two cores",
         {0, 1, 2},
         true,
         3,
         8,
         0x30,
         {4, 5, 4},
         "--cpus 0 1 2 (the default): this process may use cores 4 to 5; running on cpus 4 5 4"},
        {"a machine of two cores",
         {0, 1, 2},
         true,
         3,
         2,
         0xff,
         {0, 1, 0},
         "--cpus 0 1 2 (the default): this process may use cores 0 to 1; running on cpus 0 1 0"},
        {"the lowest in order, not the default's places",
         {0, 1, 2},
         true,
         3,
         8,
         0x0e,
         {1, 2, 3},
         "--cpus 0 1 2 (the default): this process may use cores 1 to 3; running on cpus 1 2 3"},
        {"given numbers are kept", {0, 1}, false, 2, 8, 0xc0, {0, 1}, ""},
        {"given numbers beyond the machine are kept", {0, 9}, false, 2, 8, 0xff, {0, 9}, ""},
        {"only the numbers used count", {0, 1, 7}, true, 2, 8, 0x03, {0, 1}, ""},
    };
    // Example: with allowed 0x30 and three threads, the allowed cores are 4 and 5, so the list
    // takes 4, 5 and then starts again from 4.
    for (auto const& c : cases) {
        korvu::app::utils::CpuChoice const got =
            korvu::app::utils::chooseCpus(c.cpus, c.defaulted, c.threads, c.cores, c.allowed);
        EXPECT_EQ(got.cpus, c.taken) << c.name;
        EXPECT_EQ(got.notice, c.notice) << c.name;
    }
}

TEST(CpuMasks, allowedCpusIsThisThreadsMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::uint64_t expected = 0;
    // Only the first 64 cores are compared, because allowedCpus returns a 64-bit mask.
    for (int c = 0; c < 64; ++c) {
        expected |= CPU_ISSET(c, &set) ? std::uint64_t(1) << c : 0;
    }
    EXPECT_EQ(korvu::app::utils::allowedCpus(), expected);
    // Narrowed to its lowest core, as taskset -c would start a process.
    int const lowest = std::countr_zero(expected);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(lowest, &one);
    // Pid 0 narrows the calling thread only, which is the thread whose mask allowedCpus reports.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::uint64_t const narrowed = korvu::app::utils::allowedCpus();
    // The mask is restored before the EXPECT, so a failing comparison does not leave this thread
    // pinned for the later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(narrowed, std::uint64_t(1) << lowest);
}

// everyCpu(n) sets the low n bits, saturates at 64 or more, and gives 1 for zero cores. lowestCpus
// keeps the lowest `count` set bits. For example, 0xa5a has bits 1, 3, 4, 6, 9 and 11, and keeping
// three leaves bits 1, 3 and 4, which is 0x1a. A count above the number of set bits keeps them
// all, and a count of 0 keeps none.
TEST(CpuMasks, everyCpuAndTheLowestOfAMask) {
    struct Every {
        int cores;
        std::uint64_t mask;
    } const every[] = {
        {0, 1}, {1, 1}, {2, 3}, {63, ~std::uint64_t(0) >> 1}, {64, ~std::uint64_t(0)}, {200, ~std::uint64_t(0)}};
    for (auto const& c : every) {
        EXPECT_EQ(korvu::app::utils::everyCpu(c.cores), c.mask) << c.cores;
    }
    struct Lowest {
        std::uint64_t mask;
        std::size_t count;
        std::uint64_t kept;
    } const lowest[] = {{0xa5a, 3, 0x1a},
                        {0xff, 4, 0xf},
                        {0xf0, 4, 0xf0},
                        {0x5, 9, 0x5},
                        {0, 3, 0},
                        {0xff, 0, 0},
                        {~std::uint64_t(0), 64, ~std::uint64_t(0)}};
    for (auto const& c : lowest) {
        EXPECT_EQ(korvu::app::utils::lowestCpus(c.mask, c.count), c.kept) << std::hex << c.mask << " " << c.count;
    }
}
