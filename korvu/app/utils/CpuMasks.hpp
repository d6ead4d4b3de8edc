// The tools' cpu masks: the single-cpu masks of a driver's pinned threads from the --cpus numbers, checked
// against the machine's cores and against the cores this process may use (the mask it was started with, as
// taskset or a cpuset gives it), so that a number outside either ends the run with a clear text instead of a
// thread that never runs or one on other work's core; default numbers this process may not use give way to the
// lowest it may; and the mask arithmetic of a pool (every cpu, the lowest n of a mask). The drivers call them on
// the main thread before Context::start.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/sysinfo.h>

#include "korvu/app/utils/RunChecks.hpp"
#include "korvu/os/Thread.hpp"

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

/// The mask of every cpu of a machine of `cores` cores: at least cpu 0, at most the 64 a mask holds.
inline std::uint64_t everyCpu(int cores) noexcept {
    return cores >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << (cores < 1 ? 1 : cores)) - 1;
}

/// The cores among the first 64 that the calling thread may run on (at start, the process's own mask); every
/// core of the machine when that cannot be read.
inline std::uint64_t allowedCpus(int cores = get_nprocs()) noexcept {
    return os::allowedCores(everyCpu(cores));
}

/// The cores of a mask as the errors name them: "core 6", "cores 0 to 3", "cores 0, 2, 5 to 7"; "no core".
inline std::string coresText(std::uint64_t mask) {
    std::string runs;
    for (int c = 0; c < 64;) {
        if ((mask >> c & 1) == 0) {
            ++c;
            continue;
        }
        int last = c;
        while (last + 1 < 64 && (mask >> (last + 1) & 1) != 0) {
            ++last;
        }
        runs += (runs.empty() ? "" : ", ") + std::to_string(c) + (last > c ? " to " + std::to_string(last) : "");
        c = last + 1;
    }
    if (runs.empty()) {
        return "no core";
    }
    return (std::popcount(mask) == 1 ? "core " : "cores ") + runs;
}

/// Why `value` (an option or key and what it was given) cannot have the cores of `outside`: beyond a machine of
/// `cores` cores, or not among those this process may use (`allowed`).
inline std::string outsideText(std::string const& value, std::uint64_t outside, int cores, std::uint64_t allowed) {
    if ((outside & everyCpu(cores)) == 0) {
        return value + ": this machine has cores 0 to " + std::to_string(cores - 1);
    }
    return value + ": this process may use " + coresText(allowed);
}

/// Refuses cpu numbers that name no core of a machine of `cores` cores (or cannot be a mask bit at all), or one
/// that this process may not use.
inline void checkCpus(std::vector<std::uint16_t> const& cpus, int cores = get_nprocs(),
                      std::uint64_t allowed = allowedCpus()) {
    for (std::uint16_t c : cpus) {
        std::string const value = "--cpus " + std::to_string(c);
        if (c >= 64 || c >= cores) {
            throw BadRun(value + ": this machine has cores 0 to " + std::to_string(cores - 1));
        }
        if ((allowed >> c & 1) == 0) {
            throw BadRun(value + ": this process may use " + coresText(allowed & everyCpu(cores)));
        }
    }
}

/// `count` cpu numbers: the lowest cores of `allowed` in order, from the lowest again when it has fewer; cpu 0
/// throughout when it has none.
inline std::vector<std::uint16_t> lowestAllowed(std::uint64_t allowed, std::size_t count) {
    std::vector<std::uint16_t> cpus;
    std::uint64_t rest = allowed;
    while (cpus.size() < count) {
        if (rest == 0) {
            rest = allowed;
        }
        cpus.push_back(rest == 0 ? 0 : static_cast<std::uint16_t>(std::countr_zero(rest)));
        rest &= rest - 1;
    }
    return cpus;
}

/// Whether every number is a core of `allowed`.
inline bool allAllowed(std::vector<std::uint16_t> const& cpus, std::uint64_t allowed) noexcept {
    return std::all_of(cpus.begin(), cpus.end(), [allowed](std::uint16_t c) { return c < 64 && (allowed >> c & 1); });
}

/// The NOTICE text of a run on `taken` instead of the option's default numbers `defaults`.
inline std::string defaultGivesWay(std::vector<std::uint16_t> const& defaults, std::uint64_t allowed,
                                   std::vector<std::uint16_t> const& taken) {
    std::string text =
        cpusOption(defaults) + " (the default): this process may use " + coresText(allowed) + "; running on cpus";
    for (std::uint16_t c : taken) {
        text += ' ' + std::to_string(c);
    }
    return text;
}

/// The cpus a tool runs on and the NOTICE text that says why they are not the ones it was given (empty when
/// they are).
struct CpuChoice {
    std::vector<std::uint16_t> cpus;
    std::string notice;
};

/// The first `threads` numbers of the option as given; or, when they are the option's default and not all of
/// them are cores this process may use, the lowest it may, as many as the tool needs, and a notice that says
/// so. Explicit numbers are left to checkCpus.
inline CpuChoice chooseCpus(std::vector<std::uint16_t> const& cpus, bool defaulted, std::size_t threads,
                            int cores = get_nprocs(), std::uint64_t allowed = allowedCpus()) {
    allowed &= everyCpu(cores);
    std::vector<std::uint16_t> const used(cpus.begin(),
                                          cpus.begin() + static_cast<std::ptrdiff_t>(std::min(threads, cpus.size())));
    if (!defaulted || allAllowed(used, allowed)) {
        return {used, {}};
    }
    std::vector<std::uint16_t> taken = lowestAllowed(allowed, threads);
    std::string notice = defaultGivesWay(cpus, allowed, taken);
    return {std::move(taken), std::move(notice)};
}

/// The masks of `threads` pinned threads, one cpu each, from the first `threads` cpu numbers (any further
/// ones are not used); refuses fewer numbers and numbers that name no core or one this process may not use.
inline std::vector<std::uint64_t> threadMasks(std::vector<std::uint16_t> const& cpus, std::size_t threads,
                                              int cores = get_nprocs(), std::uint64_t allowed = allowedCpus()) {
    if (cpus.size() < threads) {
        throw BadRun(cpusOption(cpus) + ": needs " + std::to_string(threads) + " cpu numbers");
    }
    std::vector<std::uint16_t> const used(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(threads));
    checkCpus(used, cores, allowed);
    std::vector<std::uint64_t> masks;
    for (std::uint16_t c : used) {
        masks.push_back(std::uint64_t(1) << c);
    }
    return masks;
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
