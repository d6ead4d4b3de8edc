// Small helpers the test suites share: bounded waiting, a watchdog, workload sizes scaled down under ThreadSanitizer
// (whose runs are tens of times slower, more so on a 2-core machine), byte runs side by side, log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

namespace korvu::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderTsan = true;
#else
inline constexpr bool kUnderTsan = false;
#endif

/// The cpus this process may run on (taskset and cgroups included).
inline unsigned usableCpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

/// The count of a stress loop: n, a tenth of it under ThreadSanitizer, and a 64th of that on a machine of
/// fewer than four cpus, where the loops' spinning threads mostly wait for ones that are not running (a
/// message can cost a time slice there: 24 s for 75,000 of them on two cpus).
inline std::uint64_t scaled(std::uint64_t n) noexcept {
    static unsigned const cpus = usableCpus();
    std::uint64_t const m = kUnderTsan ? n / 10 : n;
    return cpus < 4 ? m / 64 : m;
}

/// A point in time after which a stress loop gives up and reports.
class Deadline {
public:
    explicit Deadline(int seconds = 120) : end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
    bool passed() const { return std::chrono::steady_clock::now() > end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

/// Yields until done() holds or the time is up; returns done().
template <typename Done>
bool waitFor(Done&& done, int seconds = 60) {
    Deadline const d(seconds);
    while (!done()) {
        if (d.passed()) {
            return done();
        }
        std::this_thread::yield();
    }
    return true;
}

/// Ends the process, failing, when its scope does not end in time: for a test whose fault would be a
/// hang (a pattern compiler that never returns), so that it fails instead.
class Watchdog {
public:
    Watchdog(std::string what, int seconds)
        : thread_([this, what = std::move(what), seconds] {
              std::unique_lock<std::mutex> lock(lock_);
              if (!ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "%s did not end within %d s\n", what.c_str(), seconds);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    Watchdog(Watchdog const&) = delete;
    Watchdog& operator=(Watchdog const&) = delete;

private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_; // last: it reads the members above
};

/// Byte runs side by side, as records in one datagram or on one stream.
inline std::vector<std::uint8_t> concat(std::vector<std::vector<std::uint8_t>> const& parts) {
    std::vector<std::uint8_t> out;
    for (auto const& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

/// The log lines that contain `text`.
inline std::vector<std::string> linesWith(std::ostringstream const& log, std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(log.str());
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

} // namespace korvu::test
