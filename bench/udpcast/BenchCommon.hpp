// What the two peer programs of the udpcast throughput bench share: a small "--name value" command line,
// thread pinning through os::configureThread, and the per-second tally a receiving thread prints. A tally
// belongs to the one thread that counts; the stop flag is set by the main thread and read by the workers.
// Memory ordering: the stop flag is a relaxed signal (nothing is published through it); the sent counter is
// a single-writer statistic read relaxed by the reporting thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvu/Exception.hpp"
#include "korvu/os/Thread.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::bench {

/// "--name value" pairs; a name given twice keeps the last value, "--cpus" takes every value up to the next
/// name.
class Args {
public:
    Args(int argc, char** argv) {
        std::string name;
        for (int i = 1; i < argc; ++i) {
            std::string const word = argv[i];
            if (word.rfind("--", 0) == 0) {
                name = word.substr(2);
                values_[name].clear();
            } else if (name.empty()) {
                KORVU_THROW(std::invalid_argument, "value " << word << " without an option name");
            } else {
                values_[name].push_back(word);
            }
        }
    }

    std::uint64_t number(std::string const& name, std::uint64_t fallback) const {
        auto const it = values_.find(name);
        if (it == values_.end() || it->second.empty()) {
            return fallback;
        }
        return std::stoull(it->second.back());
    }

    std::string text(std::string const& name, std::string const& fallback) const {
        auto const it = values_.find(name);
        return it == values_.end() || it->second.empty() ? fallback : it->second.back();
    }

    std::vector<unsigned> cpus(std::size_t count) const {
        auto const it = values_.find("cpus");
        if (it == values_.end() || it->second.size() != count) {
            KORVU_THROW(std::invalid_argument, "--cpus needs " << count << " core numbers");
        }
        std::vector<unsigned> out;
        for (auto const& v : it->second) {
            out.push_back(static_cast<unsigned>(std::stoul(v)));
        }
        return out;
    }

private:
    std::map<std::string, std::vector<std::string>> values_;
};

inline void pin(char const* name, unsigned cpu) {
    if (cpu >= 64) {
        KORVU_THROW(std::invalid_argument, "cpu " << cpu << " is beyond the 64-core mask");
    }
    os::configureThread(name, std::uint64_t(1) << cpu, "SCHED_OTHER", 0);
}

/// Sequence checks as the korvu receiver makes them: gaps after the first sequence seen are missed,
/// a sequence at or below the last is out of order (equal: duplicate).
struct SeqTally {
    std::uint64_t good = 0, missed = 0, outOfOrder = 0, duplicate = 0;
    std::uint64_t last = 0;

    void count(std::uint64_t seq) noexcept {
        if (seq > last) {
            if (last != 0) {
                missed += seq - last - 1;
            }
            ++good;
            last = seq;
        } else if (seq == last) {
            ++duplicate;
        } else {
            ++outOfOrder;
        }
    }
};

/// Prints one line per second of the receiving thread: the rate of good items, the sequence faults and
/// the sender's rate over the same period. `unit` names the item ("mps" or "dps").
class SecondReporter {
public:
    SecondReporter(std::string prefix, char const* unit, std::atomic<std::uint64_t> const& sent)
        : prefix_(std::move(prefix)), unit_(unit), sent_(sent) {}

    /// Prints a line when a second has passed since the last one; cheap otherwise but for the clock read.
    void maybeReport(SeqTally& t) {
        time::SysTime const now = time::SysTime::now();
        time::Duration const elapsed = now - start_;
        if (elapsed < time::Duration::fromSeconds(1)) {
            return;
        }
        std::uint64_t const sent = sent_.load(std::memory_order_relaxed); // a statistic, no ordering needed
        double const s = elapsed.seconds();
        std::printf("%s %s=%llu missed=%llu outOfOrder=%llu duplicate=%llu sent%s=%llu\n", prefix_.c_str(), unit_,
                    static_cast<unsigned long long>(static_cast<double>(t.good - good_) / s),
                    static_cast<unsigned long long>(t.missed - missed_),
                    static_cast<unsigned long long>(t.outOfOrder - outOfOrder_),
                    static_cast<unsigned long long>(t.duplicate - duplicate_), unit_,
                    static_cast<unsigned long long>(static_cast<double>(sent - sent0_) / s));
        std::fflush(stdout);
        good_ = t.good;
        missed_ = t.missed;
        outOfOrder_ = t.outOfOrder;
        duplicate_ = t.duplicate;
        sent0_ = sent;
        start_ = now;
    }

private:
    std::string prefix_;
    char const* unit_;
    std::atomic<std::uint64_t> const& sent_;
    time::SysTime start_ = time::SysTime::now();
    std::uint64_t good_ = 0, missed_ = 0, outOfOrder_ = 0, duplicate_ = 0, sent0_ = 0;
};

/// Bumps a counter only this thread writes.
inline void addSent(std::atomic<std::uint64_t>& c, std::uint64_t n) noexcept {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); // one writer: no RMW needed
}

/// Lets the threads run for `seconds`, or until one of them set stop, then tells them all to stop.
inline void runFor(std::uint64_t seconds, std::atomic<bool>& stop) {
    time::SysTime const end = time::SysTime::now() + time::Duration::fromSeconds(static_cast<std::int64_t>(seconds));
    while (time::SysTime::now() < end && !stop.load(std::memory_order_relaxed)) { // a flag, nothing published
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop.store(true, std::memory_order_relaxed); // a stop signal, nothing published through it
}

/// After the joins: the first exception a thread left, if any, ends the run.
template <std::size_t N>
void rethrowFirst(std::exception_ptr const (&failures)[N]) {
    for (auto const& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

} // namespace korvu::bench
