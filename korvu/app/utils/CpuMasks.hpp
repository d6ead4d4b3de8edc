// The tools' cpu masks: the single-cpu masks of a driver's pinned threads from the --cpus numbers, checked
// against the machine's cores so that a number that names no core ends the run with a clear text instead of
// a thread that never runs; and the mask arithmetic of a pool (every cpu, the lowest n of a mask). The
// drivers call them on the main thread before Context::start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/sysinfo.h>

#include "korvu/app/utils/RunChecks.hpp"

namespace korvu::app::utils {

/// The option as given ("--cpus 0 1"), for the errors that name it.
inline std::string cpusOption(std::vector<std::uint16_t> const& cpus) {
    std::string text = "--cpus";
    for (std::uint16_t c : cpus) {
        text += ' ';
        text += std::to_string(c);
    }
    return text;
}

/// Refuses cpu numbers that name no core of a machine of `cores` cores (or cannot be a mask bit at all).
inline void checkCpus(std::vector<std::uint16_t> const& cpus, int cores = get_nprocs()) {
    for (std::uint16_t c : cpus) {
        if (c >= 64 || c >= cores) {
            throw BadRun("--cpus " + std::to_string(c) + ": this machine has cores 0 to " + std::to_string(cores - 1));
        }
    }
}

/// The masks of `threads` pinned threads, one cpu each, from the first `threads` cpu numbers (any further
/// ones are not used); refuses fewer numbers and numbers that name no core.
inline std::vector<std::uint64_t> threadMasks(std::vector<std::uint16_t> const& cpus, std::size_t threads,
                                              int cores = get_nprocs()) {
    if (cpus.size() < threads) {
        throw BadRun(cpusOption(cpus) + ": needs " + std::to_string(threads) + " cpu numbers");
    }
    std::vector<std::uint16_t> const used(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(threads));
    checkCpus(used, cores);
    std::vector<std::uint64_t> masks;
    for (std::uint16_t c : used) {
        masks.push_back(std::uint64_t(1) << c);
    }
    return masks;
}

/// The mask of every cpu of a machine of `cores` cores: at least cpu 0, at most the 64 a mask holds.
inline std::uint64_t everyCpu(int cores) noexcept {
    return cores >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << (cores < 1 ? 1 : cores)) - 1;
}

/// The lowest `count` set bits of `mask` (all of them when it has no more).
inline std::uint64_t lowestCpus(std::uint64_t mask, std::size_t count) noexcept {
    std::uint64_t kept = 0;
    for (std::size_t k = 0; k < count && kept != mask; ++k) {
        std::uint64_t const rest = mask & ~kept;
        kept |= rest & (0 - rest);
    }
    return kept;
}

} // namespace korvu::app::utils
