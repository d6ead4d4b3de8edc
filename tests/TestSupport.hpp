// Small helpers the test suites share: bounded waiting, a watchdog, workload sizes scaled down under ThreadSanitizer
// (whose runs are tens of times slower, more so on a 2-core machine), a watch that tells a hang from a slow
// run, cpus to pin test threads to and the cpus a thread runs on, byte runs side by side, log lines.
#pragma once

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <unistd.h>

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

/// The wraps of a small ring that a stress case runs: n, a tenth of it under ThreadSanitizer. A wrap, not a
/// message, is what costs on a busy machine (up to a time slice, when some thread the wrap needs is not
/// running), and on a small one no more than that once the case's own waits spin briefly and then yield:
/// unlike scaled(), the count keeps its size there.
inline std::uint64_t laps(std::uint64_t n) noexcept {
    return kUnderTsan ? n / 10 : n;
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

/// Tells a hang from a slow run. A busy machine slows a stress loop down, a wrap of a small ring can cost a
/// time slice there, but it never holds a count still for long: a loop gives up only when the count it
/// watches has not moved for `seconds`, however long the whole run takes.
class StallWatch {
public:
    explicit StallWatch(int seconds = 30) : limit_(std::chrono::seconds(seconds)), since_(Clock::now()) {}

    /// Whether `progress` has stood still for the whole limit; a new value starts the limit again.
    bool stalled(std::uint64_t progress) {
        Clock::time_point const now = Clock::now();
        if (progress != last_) {
            last_ = progress;
            since_ = now;
            return false;
        }
        return now - since_ > limit_;
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::duration limit_;
    Clock::time_point since_;
    std::uint64_t last_ = 0;
};

/// Yields until done() holds, giving up only when progress() has not moved for `stallSeconds`; returns done().
template <typename Done, typename Progress>
bool waitWhileMoving(Done&& done, Progress&& progress, int stallSeconds = 30) {
    StallWatch watch(stallSeconds);
    while (!done()) {
        if (watch.stalled(progress())) {
            return done();
        }
        std::this_thread::yield();
    }
    return true;
}

/// Ends a stress run whose threads wait for each other for good (no join would return), saying what was
/// missing.
[[noreturn]] inline void hungUp(std::string const& what) {
    std::printf("hung: %s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

/// The back-off of a test thread's own wait: it spins a little first, since a partner on another core
/// answers within microseconds while a yield beside a busy process can hand the core over for a whole time
/// slice; then it yields, since a partner on the same core needs the core.
class Spin {
public:
    void pause() noexcept {
        if (++failed_ < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
    /// After the wait ended: the next one spins first again.
    void reset() noexcept {
        failed_ = 0;
    }

private:
    static constexpr unsigned kSpins = 256;
    unsigned failed_ = 0;
};

/// Gives a thread that must stay blocked many chances to run on, without sleeping: `times` yields, fewer
/// when they take long (on a busy machine a yield can hand the core over for a whole time slice).
inline void yieldAWhile(int times = 2000, int milliseconds = 200) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (int i = 0; i < times && std::chrono::steady_clock::now() < end; ++i) {
        std::this_thread::yield();
    }
}

/// A mask of `n` usable cpus in a row (fewer when fewer are usable), from one chosen by the process id.
/// Pool threads take one core each, and with a mask of 0 every suite's take cores 0, 1, 2: suites run side
/// by side then queue their spinning threads on the same few cores while the others idle.
inline std::uint64_t spreadCpus(unsigned n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<unsigned> usable;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (unsigned c = 0; c < 64; ++c) {
            if (CPU_ISSET(c, &set)) {
                usable.push_back(c);
            }
        }
    }
    if (usable.empty()) {
        return 0;
    }
    std::uint64_t mask = 0;
    auto const first = static_cast<std::size_t>(getpid()) % usable.size();
    for (std::size_t k = 0; k < n && k < usable.size(); ++k) {
        mask |= std::uint64_t(1) << usable[(first + k) % usable.size()];
    }
    return mask;
}

/// The mask of every usable cpu: a client thread given it runs wherever the scheduler finds room, instead
/// of on the one core a mask of 0 picks.
inline std::uint64_t usableCpuMask() {
    return spreadCpus(64);
}

/// The cpus among the first 64 that a thread (0: the calling one) may run on; 0 when they cannot be read.
inline std::uint64_t affinityOf(pid_t tid = 0) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof(set), &set) != 0) {
        return 0;
    }
    std::uint64_t mask = 0;
    for (unsigned c = 0; c < 64; ++c) {
        if (CPU_ISSET(c, &set)) {
            mask |= std::uint64_t(1) << c;
        }
    }
    return mask;
}

/// The usable cpus a test narrows its thread to, so that a thread the library pins by itself shows whether it
/// kept to them: the usable ones but the lowest when there are three or more, so that they do not start at cpu 0.
inline std::uint64_t narrowedCpus() noexcept {
    std::uint64_t const usable = affinityOf();
    return std::popcount(usable) >= 3 ? usable & (usable - 1) : usable;
}

/// The calling thread runs on the cpus of a mask for the scope's life, and on those it had before after it;
/// threads it starts meanwhile inherit the mask, as a process started by taskset does.
class CpusForScope {
public:
    explicit CpusForScope(std::uint64_t mask) {
        CPU_ZERO(&saved_);
        savedOk_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (unsigned c = 0; c < 64; ++c) {
            if (mask >> c & 1) {
                CPU_SET(c, &set);
            }
        }
        ok_ = savedOk_ && sched_setaffinity(0, sizeof(set), &set) == 0;
    }
    ~CpusForScope() {
        if (savedOk_) {
            sched_setaffinity(0, sizeof(saved_), &saved_);
        }
    }
    CpusForScope(CpusForScope const&) = delete;
    CpusForScope& operator=(CpusForScope const&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    cpu_set_t saved_;
    bool savedOk_ = false, ok_ = false;
};

/// The k-th cpu of a mask, round its cpus (from the lowest), as a one-bit mask; 0 for 0.
inline std::uint64_t kthCpu(std::uint64_t mask, std::size_t k) noexcept {
    std::vector<unsigned> cpus;
    for (unsigned c = 0; c < 64; ++c) {
        if (mask >> c & 1) {
            cpus.push_back(c);
        }
    }
    return cpus.empty() ? 0 : std::uint64_t(1) << cpus[k % cpus.size()];
}

/// The cpus of this process's one thread named `name` (as /proc/self/task/<id>/comm has it), once a thread has
/// taken the name; 0 when none does within the bound or several do. A library thread names itself after it has
/// pinned itself, so the cpus read are those it chose.
inline std::uint64_t cpusOfThreadNamed(std::string const& name) {
    std::vector<pid_t> ids;
    waitFor([&] {
        ids.clear();
        DIR* d = opendir("/proc/self/task");
        if (!d) {
            return false;
        }
        while (dirent* e = readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            if (std::getline(comm, n) && n == name) {
                ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
            }
        }
        closedir(d);
        return !ids.empty();
    });
    return ids.size() == 1 ? affinityOf(ids[0]) : 0;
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
