// ctxdemo: one request/response workload run three ways through an app::Context, with every client on a
// thread of its own (direct), every client on the thread pool (pool), and the test clients on the pool beside
// one service client on its own thread (hybrid). Each test client broadcasts a Request, waits for a Response
// from every test client, samples the latency of every Request it sees and tells the Monitor when its rounds
// are done. The main thread sends the first requests, waits for the Monitor and reports once all is joined.
//
// Memory ordering: the Monitor's count of unfinished clients is decremented with release and polled by the
// main thread with acquire; everything else crosses threads through the ring, or is read after join().

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <boost/program_options.hpp>

#include "korvu/app/Client.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/CpuMasks.hpp"
#include "korvu/numeric/StatHistogram.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/time/Time.hpp"

// The rounds of the workload are divided by this; a test build compiles this file with a larger one.
#ifndef KORVU_CTXDEMO_ROUND_DIVISOR
#define KORVU_CTXDEMO_ROUND_DIVISOR 1
#endif

namespace korvu::app::tests {

inline constexpr std::uint64_t kRoundDivisor = KORVU_CTXDEMO_ROUND_DIVISOR;
inline constexpr std::uint64_t kDirectRounds = 1000000 / kRoundDivisor;
inline constexpr std::uint64_t kPoolRounds = 100000 / kRoundDivisor;
// A client without rounds would never finish, and the demo would wait for it for ever.
static_assert(kRoundDivisor >= 1 && kPoolRounds >= 1, "every test client runs at least one round");

inline constexpr std::uint16_t kPoolClients = 40;
inline constexpr std::uint32_t kRingPower = 20;

struct Request {
    static constexpr std::uint16_t typeTag = 1001;
    std::uint16_t id;
    std::uint64_t seq;
    std::int64_t sendTime; // CLOCK_REALTIME nanoseconds
};

struct Response {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint16_t id; // whose request it answers
    std::uint64_t seq;
};

struct Finish {
    static constexpr std::uint16_t typeTag = 1004;
    std::uint16_t id;
    numeric::StatHistogram const* histogram; // meaningful inside this process only
    std::uint64_t mps;
};

static_assert(sizeof(Request) <= 24 && sizeof(Response) <= 24 && sizeof(Finish) <= 24, "Context<24> carries them");

inline std::int64_t nowNs() noexcept {
    return time::SysTime::now().nanosecondsSinceEpoch();
}

/// Sends requests round after round and answers everyone's; runs on one client thread or pool thread at a
/// time, but for kickOff(), which the main thread calls once before any of its requests exist.
template <typename Ctx>
class TestClient : public Client<TestClient<Ctx>, Request, Response> {
public:
    TestClient(Ctx& context, std::uint16_t id, std::uint64_t rounds, std::uint64_t peers)
        : context_(context), id_(id), roundsLeft_(rounds), peers_(peers), histogram_(0, 1000000, 10000) {
        pending_.reserve(peers); // a peer has at most one request open
    }

    /// Starts the clock and sends the first request.
    void kickOff() {
        startTime_ = nowNs();
        if (roundsLeft_ > 0) {
            context_.send(Request{id_, 0, startTime_});
        }
    }

    void handleMessageCb(Request& r) {
        ++handled_;
        std::int64_t const now = nowNs();
        pending_.push_back(Response{r.id, r.seq});
        histogram_.sample(now - r.sendTime);
    }

    void handleMessageCb(Response& r) {
        ++handled_;
        if (r.id != id_ || r.seq != seq_) {
            return; // someone else's, or an older round's
        }
        if (++responses_ < peers_) {
            return;
        }
        responses_ = 0;
        ++seq_;
        --roundsLeft_;
        std::int64_t const now = nowNs();
        if (roundsLeft_ == 0) {
            std::int64_t const elapsedUs = (now - startTime_) / 1000;
            std::uint64_t const mps = elapsedUs > 0 ? handled_ * 1000000 / static_cast<std::uint64_t>(elapsedUs) : 0;
            KORVU_LOG_N("Finish ", id_);
            context_.send(Finish{id_, &histogram_, mps});
        } else {
            context_.send(Request{id_, seq_, now});
        }
    }

    void stoppedCb(std::exception const& e) override { std::cout << e.what() << std::endl; }

    /// The pass's answers go out together.
    void invokedCb(std::uint16_t) override {
        if (!pending_.empty()) {
            context_.sendBatch(pending_.data(), pending_.size());
            pending_.clear();
        }
    }

private:
    Ctx& context_;
    std::uint16_t id_;
    std::uint64_t seq_ = 0;
    std::uint64_t roundsLeft_;
    std::uint64_t peers_;
    std::uint64_t responses_ = 0;
    std::uint64_t handled_ = 0;
    std::int64_t startTime_ = 0;
    numeric::StatHistogram histogram_;
    std::vector<Response> pending_; // requester id and round sequence of each request to answer
};

/// Counts the traffic and collects each test client's result; reports after the Context is joined.
class Monitor : public Client<Monitor, Finish, Response, Request> {
public:
    static constexpr char const* korvuName = "monitor";
    static constexpr char const* korvuSchedPolicy = "SCHED_OTHER";

    explicit Monitor(std::uint16_t clients) : remaining_(clients) {}

    void handleMessageCb(Finish& f) {
        histograms_[f.id] = f.histogram;
        rates_[f.id] = f.mps;
        remaining_.fetch_sub(1, std::memory_order_release); // pairs with the acquire in remaining()
    }
    void handleMessageCb(Response&) { ++totalResponses_; }
    void handleMessageCb(Request&) { ++totalRequests_; }

    /// The test clients that have not finished; any thread.
    std::uint16_t remaining() const noexcept {
        return remaining_.load(std::memory_order_acquire); // pairs with the release in handleMessageCb(Finish)
    }

    void report(std::ostream& os) const {
        numeric::StatHistogram total(0, 1000000, 10000);
        for (auto const& [id, histogram] : histograms_) {
            total.merge(*histogram);
        }
        os << "totalRequest= " << totalRequests_ << std::endl;
        os << "totalResponse= " << totalResponses_ << std::endl;
        os << "totalHist:            " << total << std::endl;
        for (auto const& [id, histogram] : histograms_) {
            os << "client " << id << " mps=" << rates_.at(id) << ":" << *histogram << std::endl;
        }
    }

private:
    std::atomic<std::uint16_t> remaining_;
    std::uint64_t totalRequests_ = 0;
    std::uint64_t totalResponses_ = 0;
    std::map<std::uint16_t, numeric::StatHistogram const*> histograms_;
    std::map<std::uint16_t, std::uint64_t> rates_;
};

template <typename Ctx>
using TestClients = std::vector<std::unique_ptr<TestClient<Ctx>>>;

template <typename Ctx>
TestClients<Ctx> makeClients(Ctx& context, std::uint16_t n, std::uint64_t rounds) {
    TestClients<Ctx> clients;
    for (std::uint16_t id = 0; id < n; ++id) {
        clients.push_back(std::make_unique<TestClient<Ctx>>(context, id, rounds, n));
    }
    return clients;
}

inline std::uint64_t cpuBit(std::uint16_t cpu) noexcept {
    return std::uint64_t(1) << cpu; // cpus are below 64 once demoCpus() has checked them
}

inline void writeFrame(std::initializer_list<std::string> modeLines, bool emptyLineAfter) {
    std::cout << "[==========client message per sec and latencies======]" << '\n';
    for (auto const& line : modeLines) {
        std::cout << line << '\n';
    }
    std::cout << "[====================================================]" << '\n';
    if (emptyLineAfter) {
        std::cout << '\n';
    }
    std::cout << std::flush;
}

inline void lockMemory() noexcept {
    // Page faults would show up as latency; without the right to lock, the demo runs all the same.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        return;
    }
}

/// Starts the clients (start), sends their first requests, waits until all have finished, then stops,
/// joins and reports. A start that throws (too few reader slots for the cpus given) skips the rest.
template <typename Ctx, typename Start>
bool runScenario(Ctx& context, Monitor& monitor, TestClients<Ctx>& clients, Start&& start) {
    try {
        start();
    } catch (std::exception const& e) {
        std::cerr << "scenario not run: " << e.what() << std::endl;
        context.stop();
        context.join();
        return false;
    }
    for (auto& c : clients) {
        c->kickOff();
    }
    while (monitor.remaining() != 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    context.stop();
    context.join();
    monitor.report(std::cout);
    return true;
}

inline bool runDirectMode(std::vector<std::uint16_t> const& cpus) {
    writeFrame({"Direct Mode - each client has its own dedicated thread"}, false);
    using Ctx = Context<32>;
    auto context = std::make_unique<Ctx>(kRingPower, 128, 32);
    lockMemory();
    auto const n = static_cast<std::uint16_t>(cpus.size() - 1);
    auto monitor = std::make_unique<Monitor>(n);
    auto clients = makeClients(*context, n, kDirectRounds);
    bool const ran = runScenario(*context, *monitor, clients, [&] {
        context->start(*monitor, cpuBit(cpus.back()));
        for (std::uint16_t i = 0; i < n; ++i) {
            context->start(*clients[i], cpuBit(cpus[i]));
        }
    });
    munlockall();
    return ran; // clients, monitor, then the Context go
}

inline bool runPoolMode(std::vector<std::uint16_t> const& cpus, std::uint64_t allCpuMask) {
    writeFrame({"Pool Mode - all clients are in the pool powered by " + std::to_string(cpus.size()) + " threads",
                "note: for demo purpose, the first 2 clients are affinitied to a dedicated thread in the pool"},
               true);
    using Ctx = Context<24>;
    auto context = std::make_unique<Ctx>(kRingPower, kPoolClients + 1, 24);
    lockMemory();
    auto monitor = std::make_unique<Monitor>(kPoolClients);
    auto clients = makeClients(*context, kPoolClients, kPoolRounds);
    bool const ran = runScenario(*context, *monitor, clients, [&] {
        context->addToPool(*monitor);
        for (std::uint16_t i = 0; i < kPoolClients; ++i) {
            context->addToPool(*clients[i], i < 2 ? std::uint64_t(1) : ~std::uint64_t(1));
        }
        context->start(static_cast<std::uint16_t>(cpus.size()), allCpuMask);
    });
    munlockall();
    return ran;
}

inline bool runHybridMode(std::vector<std::uint16_t> const& cpus, std::uint64_t allCpuMask) {
    writeFrame({"Hybrid Mode - all clients are in the pool powered by " + std::to_string(cpus.size() - 1) + " threads",
                "one dedicated  thread runs a service client"},
               false);
    using Ctx = Context<32>;
    auto context = std::make_unique<Ctx>(kRingPower, kPoolClients, 32);
    lockMemory();
    auto monitor = std::make_unique<Monitor>(kPoolClients);
    auto clients = makeClients(*context, kPoolClients, kPoolRounds);
    bool const ran = runScenario(*context, *monitor, clients, [&] {
        for (auto& c : clients) {
            context->addToPool(*c);
        }
        std::uint64_t const monitorMask = cpuBit(cpus.front());
        context->start(*monitor, monitorMask, static_cast<std::uint16_t>(cpus.size() - 1), allCpuMask & ~monitorMask);
    });
    munlockall();
    return ran;
}

inline std::string listText(std::vector<std::uint16_t> const& cpus) {
    std::string text;
    for (auto c : cpus) {
        text += ' ' + std::to_string(c);
    }
    return text;
}

/// The cpus the demo runs on. Numbers given must be cores this process may use. The default ones give way,
/// when not all of them are, to the lowest cores it may use: as many as the default lists, at least the two the
/// demo needs (the one core twice when there is one), with a NOTICE line that says so.
inline std::vector<std::uint16_t> demoCpus(std::vector<std::uint16_t> const& listed, bool defaulted) {
    std::uint64_t const allowed = utils::allowedCpus() & utils::everyCpu(get_nprocs());
    if (!defaulted || utils::allAllowed(listed, allowed)) {
        utils::checkCpus(listed);
        return listed;
    }
    std::size_t const wanted = std::max<std::size_t>(2, std::min<std::size_t>(listed.size(), std::popcount(allowed)));
    std::vector<std::uint16_t> const taken = utils::lowestAllowed(allowed, wanted);
    KORVU_LOG_N(utils::defaultGivesWay(listed, allowed, taken));
    return taken;
}

inline int contextDemoMain(int argc, char** argv) {
    namespace po = boost::program_options;
    po::options_description desc("Allowed options");
    desc.add_options()(
        "help", "4 tests that varies on the client running mode (direct, pool, hybrid or blocking) and the number of "
                "clients. Each client sends a request out wait all peers respond, then immediately send the next "
                "Request out;  in the meantime each client response to its peer's requestslatency values in seconds "
                "(from the request sent to received by individual client) are shown in this scenario ")(
        "cpus",
        po::value<std::vector<std::uint16_t>>()->multitoken()->default_value(std::vector<std::uint16_t>{0, 1, 2, 3},
                                                                             "0 1 2 3"),
        "specify the cpu index numbers (at least 2 CPUs) to test");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
    } catch (po::error const& e) {
        std::cerr << e.what() << '\n' << desc << std::endl;
        return 1;
    }
    auto const& listed = vm["cpus"].as<std::vector<std::uint16_t>>();
    if (vm.count("help")) {
        std::cout << desc << std::endl;
        return 0;
    }
    if (listed.size() < 2) {
        std::cerr << "--cpus" << listText(listed) << ": needs at least 2 cpu numbers" << std::endl;
        return 1;
    }
    try {
        pattern::SingletonGuardian<SyncLogger> logger(std::cout);
        std::vector<std::uint16_t> const cpus = demoCpus(listed, vm["cpus"].defaulted());
        std::uint64_t allCpuMask = 0;
        for (auto c : cpus) {
            allCpuMask |= cpuBit(c);
        }
        bool ok = runDirectMode(cpus);
        ok = runPoolMode(cpus, allCpuMask) && ok;
        ok = runHybridMode(cpus, allCpuMask) && ok;
        return ok ? 0 : 1;
    } catch (std::exception const& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

} // namespace korvu::app::tests

// A test build compiles this file into its own executable, which has a main of its own.
#ifndef KORVU_CTXDEMO_NO_MAIN
int main(int argc, char** argv) {
    return korvu::app::tests::contextDemoMain(argc, argv);
}
#endif
