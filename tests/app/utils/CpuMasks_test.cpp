#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/utils/CpuMasks.hpp"

namespace {

using korvu::app::utils::BadRun;

} // namespace

TEST(CpuMasks, threadMasksNeedThreeExistingCores) {
    namespace u = korvu::app::utils;
    EXPECT_EQ(u::threadMasks({0, 1, 1}, 3), (std::vector<std::uint64_t>{1, 2, 2}));
    EXPECT_EQ(u::threadMasks({1, 0, 1, 999}, 3), (std::vector<std::uint64_t>{2, 1, 2})); // the rest unused
    EXPECT_THROW(u::threadMasks({0, 1}, 3), BadRun);
    EXPECT_THROW(u::threadMasks({}, 3), BadRun);
    EXPECT_THROW(u::threadMasks({0, 1, 64}, 3), BadRun);
    EXPECT_THROW(u::threadMasks({0, 9999, 1}, 3), BadRun);
}

TEST(CpuMasks, aNumberThatNamesNoCoreIsRefusedByName) {
    struct Case {
        std::vector<std::uint16_t> cpus;
        std::size_t threads;
        int cores;
        std::string error; // empty: accepted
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
    };
    for (auto const& c : cases) {
        std::string error;
        try {
            korvu::app::utils::threadMasks(c.cpus, c.threads, c.cores);
        } catch (BadRun const& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.cpus.size() << " numbers on " << c.cores << " cores";
    }
    EXPECT_EQ(korvu::app::utils::threadMasks({63, 0}, 2, 64), (std::vector<std::uint64_t>{1ull << 63, 1}));
}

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
