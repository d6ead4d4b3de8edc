// What the two peer pairs of the rmcast bench share: the sender and the receiver are separate processes, each in
// its own network namespace, so each prints its own side once a second ("tx mps=" / "rx mps= missed= ...") and
// its totals at the end, and the bench script puts the two together. Counters belong to the one thread that
// counts; the stop flag is only a signal.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "korvu/Exception.hpp"
#include "korvu/time/Time.hpp"

#include "bench/udpcast/BenchCommon.hpp"

namespace korvu::bench {

inline std::atomic<bool> peerStop{false};

/// SIGINT and SIGTERM set peerStop: the loops finish their second and print their totals.
inline void stopOnSignals() {
    auto const handler = +[](int) { peerStop.store(true, std::memory_order_relaxed); }; // a flag, nothing published
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

inline bool stopping() noexcept {
    return peerStop.load(std::memory_order_relaxed); // a flag, nothing published through it
}

/// The head of both peers' command lines: the side (--role, `first` or `second`), --msgSize (8 to 65536, the
/// first 8 bytes carry the number) and --cpus io app (where the library's own thread starts, where the
/// caller runs).
struct PeerArgs {
    bool first = false;
    std::string role;
    std::uint64_t msgSize = 8;
    unsigned io = 0, app = 0;
};

inline PeerArgs peerArgs(Args const& args, char const* first, char const* second) {
    PeerArgs p;
    p.role = args.text("role", "");
    if (p.role != first && p.role != second) {
        KORVU_THROW(std::invalid_argument, "--role needs " << first << " or " << second << ", not '" << p.role << "'");
    }
    p.first = p.role == first;
    p.msgSize = args.number("msgSize", 8);
    if (p.msgSize < 8 || p.msgSize > 65536) {
        KORVU_THROW(std::invalid_argument, "--msgSize needs 8..65536");
    }
    auto const cpus = args.cpus(2);
    p.io = cpus[0];
    p.app = cpus[1];
    return p;
}

/// A peer's main: `body` with the command line, SIGINT and SIGTERM as stop signals; an error goes to
/// standard error with exit status 1.
template <typename Body>
int peerMain(int argc, char** argv, Body body) {
    try {
        Args const args(argc, argv);
        stopOnSignals();
        body(args);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

/// The sender's line once a second: messages handed to the library in that second, and the running total.
class TxReporter {
public:
    explicit TxReporter(std::string prefix) : prefix_(std::move(prefix)) {}

    void maybeReport(std::uint64_t sent) {
        time::SysTime const now = time::SysTime::now();
        double const s = (now - start_).seconds();
        if (s < 1.0) {
            return;
        }
        std::printf("%s tx mps=%llu total=%llu\n", prefix_.c_str(),
                    static_cast<unsigned long long>(static_cast<double>(sent - last_) / s),
                    static_cast<unsigned long long>(sent));
        std::fflush(stdout);
        last_ = sent;
        start_ = now;
    }

private:
    std::string prefix_;
    time::SysTime start_ = time::SysTime::now();
    std::uint64_t last_ = 0;
};

/// The receiver's line once a second, with the same fields as ratecheck3's report (mps(good), missed,
/// outOfOrder), so that the script reads every receiver the same way; and its totals at the end.
class RxReporter {
public:
    explicit RxReporter(std::string prefix) : prefix_(std::move(prefix)) {}

    void maybeReport(SeqTally const& t) {
        time::SysTime const now = time::SysTime::now();
        double const s = (now - start_).seconds();
        if (s < 1.0) {
            return;
        }
        std::printf("%s rx mps(good)=%llu missed=%llu outOfOrder=%llu duplicate=%llu\n", prefix_.c_str(),
                    static_cast<unsigned long long>(static_cast<double>(t.good - good_) / s),
                    static_cast<unsigned long long>(t.missed - missed_),
                    static_cast<unsigned long long>(t.outOfOrder - outOfOrder_),
                    static_cast<unsigned long long>(t.duplicate - duplicate_));
        std::fflush(stdout);
        good_ = t.good;
        missed_ = t.missed;
        outOfOrder_ = t.outOfOrder;
        duplicate_ = t.duplicate;
        start_ = now;
    }

    void total(SeqTally const& t) const {
        std::printf("%s rx total good=%llu missed=%llu outOfOrder=%llu last=%llu\n", prefix_.c_str(),
                    static_cast<unsigned long long>(t.good), static_cast<unsigned long long>(t.missed),
                    static_cast<unsigned long long>(t.outOfOrder), static_cast<unsigned long long>(t.last));
        std::fflush(stdout);
    }

private:
    std::string prefix_;
    time::SysTime start_ = time::SysTime::now();
    std::uint64_t good_ = 0, missed_ = 0, outOfOrder_ = 0, duplicate_ = 0;
};

} // namespace korvu::bench
