// os::configureThread gives the calling thread its name, CPU affinity and scheduling in one call; every
// client, engine and pool thread calls it first. It acts on the calling thread only.
#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include "korvu/Exception.hpp"

namespace korvu::os {

class ThreadConfigException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace thread_detail {

/// Bits 0 .. get_nprocs() - 1.
inline std::uint64_t existingCoresMask() noexcept {
    int const n = get_nprocs();
    if (n <= 0) {
        return 1;
    }
    return n >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
}

/// The k-th set bit of a mask, from the lowest and round again past the highest, as a one-bit mask; 0 for 0.
inline std::uint64_t nthCore(std::uint64_t mask, std::uint64_t k) noexcept {
    if (mask == 0) {
        return 0;
    }
    auto skip = static_cast<unsigned>(k % static_cast<unsigned>(std::popcount(mask)));
    for (;;) {
        std::uint64_t const low = mask & (0 - mask);
        if (skip-- == 0) {
            return low;
        }
        mask ^= low;
    }
}

/// The scheduling policy and priority a policy text selects; SCHED_IDLE takes priority 0 only.
inline int schedPolicyOf(std::string const& policy, int& priority) noexcept {
    if (policy == "SCHED_FIFO") {
        return SCHED_FIFO;
    }
    if (policy == "SCHED_RR") {
        return SCHED_RR;
    }
    priority = 0;
    return policy == "SCHED_IDLE" ? SCHED_IDLE : SCHED_OTHER;
}

} // namespace thread_detail

/// The cores among the first 64 that the calling thread may run on: until it pins itself, the mask of the thread
/// that started it, and so at first the process's own, as taskset or a cpuset gives it. `unknown` when the mask
/// cannot be read.
inline std::uint64_t allowedCores(std::uint64_t unknown = thread_detail::existingCoresMask()) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return unknown;
    }
    std::uint64_t mask = 0;
    for (unsigned c = 0; c < 64; ++c) {
        if (CPU_ISSET(c, &set)) {
            mask |= std::uint64_t(1) << c;
        }
    }
    return mask;
}

/// The core of the k-th thread that a mask of 0 leaves to the library: the k-th of those the calling thread may
/// use, round them, so that threads stay inside taskset or a cpuset; 0 (affinity left alone) when it may use
/// none of the first 64.
inline std::uint64_t turnCore(std::uint64_t k) noexcept {
    return thread_detail::nthCore(allowedCores(), k);
}

/// Names, pins and schedules the calling thread. A mask of 0 or all ones, or one naming every existing
/// core, leaves the affinity alone; bits beyond the last core are ignored. All three calls are made; any
/// failure throws ThreadConfigException with the three results.
inline void configureThread(std::string const& name, std::uint64_t cpuMask, std::string const& schedPolicy,
                            int priority) {
    pthread_t const self = pthread_self();
    int affinityRc = 0;
    std::uint64_t const existing = thread_detail::existingCoresMask();
    if (cpuMask != 0 && cpuMask != ~std::uint64_t(0)) {
        cpuMask &= existing;
        if (cpuMask != existing) {
            cpu_set_t set; // the 1024-CPU set
            CPU_ZERO(&set);
            for (unsigned c = 0; c < 64; ++c) {
                if (cpuMask & (std::uint64_t(1) << c)) {
                    CPU_SET(c, &set);
                }
            }
            affinityRc = pthread_setaffinity_np(self, sizeof(set), &set);
        }
    }

    sched_param param{};
    param.sched_priority = priority;
    int const policy = thread_detail::schedPolicyOf(schedPolicy, param.sched_priority);
    int const schedRc = pthread_setschedparam(self, policy, &param);

    int const nameRc = pthread_setname_np(self, name.c_str());

    if (affinityRc != 0 || schedRc != 0 || nameRc != 0) {
        KORVU_THROW(ThreadConfigException, "cpumask=" << cpuMask << " pthread_setaffinity_np=" << affinityRc
                                                      << " pthread_setschedparam=" << schedRc
                                                      << " pthread_setname_np=" << nameRc);
    }
}

} // namespace korvu::os
