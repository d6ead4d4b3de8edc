// Throughput of the broadcast ring beside two well-known queues: one writer thread and one or three reader
// threads, each reader seeing every message. The writer is the benchmark thread; readers take runs of up to
// kMaxBatch messages at a time (peek on the ring, bulk pop/dequeue on the peers). A peer has no broadcast,
// so one to three gives it a queue per reader and the writer pushes each message into all of them.
// Every run checks what each reader got: the count, the order and a sum of the values.
#include <algorithm>
#include <atomic>
#include <bit>
#include <concurrentqueue/concurrentqueue.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include "korvu/os/CacheLine.hpp"
#include "korvu/os/Thread.hpp"
#include "korvu/pattern/BackOff.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"

namespace {

constexpr std::uint32_t kRingPower = 12; // every queue holds 4096 messages
constexpr std::uint64_t kCapacity = std::uint64_t(1) << kRingPower;
constexpr std::uint64_t kMaxBatch = 256;                        // longest run a reader takes at once
constexpr std::uint64_t kPerIteration = std::uint64_t(1) << 16; // messages written per benchmark iteration
constexpr std::uint64_t kWarmUp = 4 * kPerIteration;            // untimed messages before the timed loop
constexpr unsigned kSpinsBeforeYield = 1024;                    // a reader's busy-wait before it yields

template <std::size_t Words>
struct Value {
    std::uint64_t w[Words];

    void fill(std::uint64_t seq) noexcept {
        for (std::size_t k = 0; k < Words; ++k) {
            w[k] = seq + k;
        }
    }
    std::uint64_t sum() const noexcept {
        std::uint64_t s = 0;
        for (std::size_t k = 0; k < Words; ++k) {
            s += w[k];
        }
        return s;
    }
    // The last word was written with the first: a torn or stale slot shows here.
    bool intact(std::uint64_t seq) const noexcept { return w[0] == seq && w[Words - 1] == seq + Words - 1; }

    /// Sum of sum() over the messages 1..count, modulo 2^64 as the readers compute it.
    static std::uint64_t expectedSum(std::uint64_t count) noexcept {
        std::uint64_t const seqs = (count % 2 == 0) ? (count / 2) * (count + 1) : count * ((count + 1) / 2);
        return Words * seqs + count * (Words * (Words - 1) / 2);
    }
};
using Value8 = Value<1>;
using Value64 = Value<8>;
static_assert(sizeof(Value8) == 8 && sizeof(Value64) == 64);

// A reader that finds nothing spins a while, then yields so that oversubscribed cores still progress.
class IdleWait {
public:
    void pause() noexcept {
        if (++spins_ < kSpinsBeforeYield) {
            __builtin_ia32_pause();
        } else {
            sched_yield();
        }
    }
    void reset() noexcept { spins_ = 0; }

private:
    unsigned spins_ = 0;
};

// ---- the transports: send(v) on the writer thread, receive(j, f) on reader j's thread ----

template <typename V>
class KorvuRing {
    using Ring = korvu::pattern::LockFreeBufferT<4>; // the reader-slot count the contexts use

public:
    static constexpr char const* kName = "korvu";

    explicit KorvuRing(std::uint16_t readers) : ring_(sizeof(V), kRingPower) {
        for (std::uint16_t i = readers; i < Ring::max_parallel_consumer; ++i) {
            ring_.retireReader(i);
        }
    }
    void send(V const& v) noexcept { ring_.put(&v, sizeof v); }

    template <typename F>
    std::uint64_t receive(std::uint16_t j, F&& f) {
        Ring::iterator begin, end;
        std::uint64_t const n = ring_.peek(j, begin, end, kMaxBatch);
        for (Ring::iterator it = begin; it != end; ++it) {
            V v;
            std::memcpy(&v, *it, sizeof v); // compiles to loads from the slot: the value is used in place
            f(v);
        }
        ring_.wasteAfterPeek(j, n);
        return n;
    }

private:
    Ring ring_;
};

template <typename V>
class BoostSpsc {
    using Queue = boost::lockfree::spsc_queue<V, boost::lockfree::capacity<kCapacity + 1>>; // holds kCapacity

public:
    static constexpr char const* kName = "boost_spsc";

    explicit BoostSpsc(std::uint16_t readers) {
        for (std::uint16_t i = 0; i < readers; ++i) {
            queues_.push_back(std::make_unique<Queue>());
        }
    }
    void send(V const& v) noexcept {
        for (auto& q : queues_) {
            korvu::pattern::BackOff backOff; // the wait the ring's writers use
            while (!q->push(v)) {
                backOff.pause();
            }
        }
    }

    template <typename F>
    std::uint64_t receive(std::uint16_t j, F&& f) {
        V buf[kMaxBatch];
        std::uint64_t const n = queues_[j]->pop(buf, kMaxBatch);
        for (std::uint64_t k = 0; k < n; ++k) {
            f(buf[k]);
        }
        return n;
    }

private:
    std::vector<std::unique_ptr<Queue>> queues_;
};

template <typename V>
class MoodyCamel {
    using Queue = moodycamel::ConcurrentQueue<V>;

    // Tokens are the queue's fast path; try_enqueue never allocates, so the queue stays bounded at kCapacity.
    struct Lane {
        Lane() : queue(kCapacity), producer(queue), consumer(queue) {}
        Queue queue;
        moodycamel::ProducerToken producer;
        moodycamel::ConsumerToken consumer;
    };

public:
    static constexpr char const* kName = "moodycamel";

    explicit MoodyCamel(std::uint16_t readers) {
        for (std::uint16_t i = 0; i < readers; ++i) {
            lanes_.push_back(std::make_unique<Lane>());
        }
    }
    void send(V const& v) noexcept {
        for (auto& l : lanes_) {
            korvu::pattern::BackOff backOff; // the wait the ring's writers use
            while (!l->queue.try_enqueue(l->producer, v)) {
                backOff.pause();
            }
        }
    }

    template <typename F>
    std::uint64_t receive(std::uint16_t j, F&& f) {
        V buf[kMaxBatch];
        Lane& l = *lanes_[j];
        std::uint64_t const n = l.queue.try_dequeue_bulk(l.consumer, buf, kMaxBatch);
        for (std::uint64_t k = 0; k < n; ++k) {
            f(buf[k]);
        }
        return n;
    }

private:
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// The least a ring that any thread may write into pays per message: one locked fetch-and-add to claim a
// slot, the value and a release store of the slot's sequence word, readers polling that word and
// publishing how far they got. No retiring, no reset, no lap check: a floor to read the ring against,
// never a queue to use.
template <typename V>
class ClaimFloor {
    static constexpr std::size_t kSlotBytes = std::bit_ceil(sizeof(V) + 8); // the ring's slot shape
    struct alignas(kSlotBytes) Slot {
        std::atomic<std::uint64_t> seq{~std::uint64_t(0)};
        V value;
    };
    struct alignas(korvu::os::kCacheLineSize) ReadSeq {
        std::atomic<std::uint64_t> seq{0};
    };

public:
    static constexpr char const* kName = "claim_floor";

    explicit ClaimFloor(std::uint16_t readers) : slots_(kCapacity), reads_(readers) {}

    void send(V const& v) noexcept {
        std::uint64_t const s = claimed_.fetch_add(1, std::memory_order_seq_cst); // what any writer may do
        if (s >= limit_) {
            korvu::pattern::BackOff backOff; // the wait the ring's writers use
            while (s >= (limit_ = slowest() + kCapacity)) {
                backOff.pause();
            }
        }
        Slot& slot = slots_[s & (kCapacity - 1)];
        slot.value = v;
        slot.seq.store(s, std::memory_order_release); // pairs with the acquire in receive()
    }

    template <typename F>
    std::uint64_t receive(std::uint16_t j, F&& f) {
        std::uint64_t const r = reads_[j].seq.load(std::memory_order_relaxed); // this reader's own
        std::uint64_t t = r;
        while (t - r < kMaxBatch &&
               slots_[t & (kCapacity - 1)].seq.load(std::memory_order_acquire) == t) { // pairs with send()
            ++t;
        }
        for (std::uint64_t k = r; k != t; ++k) {
            f(slots_[k & (kCapacity - 1)].value);
        }
        if (t != r) {
            reads_[j].seq.store(t, std::memory_order_release); // pairs with the acquire in slowest()
        }
        return t - r;
    }

private:
    std::uint64_t slowest() const noexcept {
        std::uint64_t m = ~std::uint64_t(0);
        for (auto const& r : reads_) {
            m = std::min(m, r.seq.load(std::memory_order_acquire)); // pairs with the reader's release
        }
        return m;
    }

    std::vector<Slot> slots_;
    std::vector<ReadSeq> reads_;
    alignas(korvu::os::kCacheLineSize) std::atomic<std::uint64_t> claimed_{0};
    std::uint64_t limit_ = kCapacity; // slots below it are free of every reader; one writer here, several
                                      // would each keep their own, as the ring does
};

// ---- cores ----

// The cores this process may run on, or those KORVU_BENCH_CORES names ("4,5,6,7": writer first).
std::vector<int> benchCores() {
    std::vector<int> cores;
    if (char const* named = std::getenv("KORVU_BENCH_CORES")) {
        for (char const* p = named; *p;) {
            char* end = nullptr;
            long const c = std::strtol(p, &end, 10);
            if (end == p || c < 0 || c >= CPU_SETSIZE) {
                std::fprintf(stderr, "KORVU_BENCH_CORES: expected a list of core numbers, got \"%s\"\n", named);
                std::exit(2);
            }
            cores.push_back(static_cast<int>(c));
            p = *end == ',' ? end + 1 : end;
        }
    } else {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &set)) {
                    cores.push_back(c);
                }
            }
        }
    }
    if (cores.empty()) {
        cores.push_back(0);
    }
    return cores;
}

// The writer takes the first allowed core and the readers the next ones; short of cores, readers share
// what is left after the writer, and with a single core everyone shares it.
struct Placement {
    int writer;
    std::vector<int> readers;
    bool oversubscribed;
    std::string text;
};

Placement placementFor(std::uint16_t readers) {
    static std::vector<int> const cores = benchCores();
    Placement p{cores[0], {}, cores.size() < std::size_t(readers) + 1, "writer@" + std::to_string(cores[0])};
    p.text += " readers@";
    for (std::uint16_t j = 0; j < readers; ++j) {
        int const core = cores.size() == 1 ? cores[0] : cores[1 + j % (cores.size() - 1)];
        p.readers.push_back(core);
        if (j) {
            p.text += ',';
        }
        p.text += std::to_string(core);
    }
    if (p.oversubscribed) {
        p.text += " (shared cores)";
    }
    return p;
}

bool pinCallingThread(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// ---- the run ----

struct alignas(korvu::os::kCacheLineSize) ReaderState {
    std::atomic<std::uint64_t> received{0}; // published after each run taken, read by the writer's drain
    std::uint64_t count = 0, sum = 0, outOfOrder = 0;
    std::string error, pinError;
};
static_assert(sizeof(ReaderState) % korvu::os::kCacheLineSize == 0, "readers' counters must not share a line");

template <typename T, typename V>
void readerLoop(T& transport, std::uint16_t j, int core, std::atomic<bool>& stop, ReaderState& st) {
    try {
        // A reader that cannot be pinned still reads: the writer would otherwise wait for it for ever.
        korvu::os::configureThread("bench-reader" + std::to_string(j), std::uint64_t(1) << core, "SCHED_OTHER", 0);
    } catch (korvu::os::ThreadConfigException const& e) {
        st.pinError = e.what();
    }
    try {
        std::uint64_t count = 0, sum = 0, bad = 0;
        IdleWait idle;
        while (!stop.load(std::memory_order_acquire)) { // pairs with the writer's release when done
            std::uint64_t const n = transport.receive(j, [&](V const& v) {
                ++count;
                sum += v.sum();
                bad += !v.intact(count);
            });
            if (n == 0) {
                idle.pause();
                continue;
            }
            idle.reset();
            st.received.store(count, std::memory_order_release); // pairs with the acquire in drain()
        }
        st.count = count;
        st.sum = sum;
        st.outOfOrder = bad;
    } catch (std::exception const& e) {
        st.error = e.what();
        st.received.store(~std::uint64_t(0), std::memory_order_release); // lets the writer's drain end
    }
}

// Waits until every reader has taken all written messages; false when a reader failed.
bool drain(std::vector<ReaderState>& states, std::uint64_t written) {
    for (auto& st : states) {
        IdleWait idle;
        std::uint64_t got;
        while ((got = st.received.load(std::memory_order_acquire)) < written) { // pairs with the reader's release
            idle.pause();
        }
        if (got != written) {
            return false;
        }
    }
    return true;
}

template <typename T, typename V>
void writeMessages(T& transport, std::uint64_t& seq, std::uint64_t count) {
    V v;
    for (std::uint64_t k = 0; k < count; ++k) {
        v.fill(++seq);
        transport.send(v);
    }
}

template <typename T, typename V>
void BM_Topology(benchmark::State& state, std::uint16_t readers) {
    Placement const where = placementFor(readers);
    cpu_set_t saved;
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    if (!pinCallingThread(where.writer)) {
        state.SkipWithError("cannot pin the writer");
        return;
    }

    T transport(readers);
    std::atomic<bool> stop{false};
    std::vector<ReaderState> states(readers);
    std::vector<std::thread> threads;
    for (std::uint16_t j = 0; j < readers; ++j) {
        threads.emplace_back(readerLoop<T, V>, std::ref(transport), j, where.readers[j], std::ref(stop),
                             std::ref(states[j]));
    }

    std::uint64_t seq = 0;
    writeMessages<T, V>(transport, seq, kWarmUp);
    bool ok = drain(states, seq);
    for (auto _ : state) {
        if (!ok) {
            state.SkipWithError("a reader stopped"); // the checks below say which and why
            break;
        }
        writeMessages<T, V>(transport, seq, kPerIteration);
        ok = drain(states, seq);
    }

    stop.store(true, std::memory_order_release); // pairs with the readers' acquire
    for (auto& t : threads) {
        t.join();
    }
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);

    for (std::uint16_t j = 0; j < readers; ++j) {
        ReaderState const& st = states[j];
        std::string fault;
        if (!st.error.empty()) {
            fault = st.error;
        } else if (st.count != seq || st.sum != V::expectedSum(seq) || st.outOfOrder != 0) {
            fault = "got " + std::to_string(st.count) + " of " + std::to_string(seq) + ", " +
                    std::to_string(st.outOfOrder) + " out of order or torn, sum " + std::to_string(st.sum) +
                    " instead of " + std::to_string(V::expectedSum(seq));
        }
        if (!st.pinError.empty()) {
            std::fprintf(stderr, "reader %u not pinned: %s\n", unsigned(j), st.pinError.c_str());
        }
        if (!fault.empty()) {
            state.SkipWithError(("reader " + std::to_string(j) + ": " + fault).c_str());
            return;
        }
    }
    std::int64_t const messages = static_cast<std::int64_t>(state.iterations() * kPerIteration);
    state.SetItemsProcessed(messages);
    state.counters["deliveries_per_second"] =
        benchmark::Counter(static_cast<double>(messages) * readers, benchmark::Counter::kIsRate);
    state.SetLabel(where.text);
}

// ---- registration and the ratio table ----

template <template <typename> class T, typename V>
void registerOne(char const* topology, char const* size, std::uint16_t readers) {
    std::string const name = std::string(topology) + "/" + size + "/" + T<V>::kName;
    benchmark::RegisterBenchmark(name.c_str(), BM_Topology<T<V>, V>, readers)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

template <template <typename> class T>
void registerTransport() {
    registerOne<T, Value8>("BM_OneToOne", "8B", 1);
    registerOne<T, Value64>("BM_OneToOne", "64B", 1);
    registerOne<T, Value8>("BM_OneToThree", "8B", 3);
    registerOne<T, Value64>("BM_OneToThree", "64B", 3);
}

// Shows the usual console output and keeps each benchmark's median messages/s (the single run's figure
// when there is no repetition).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& r : runs) {
            bool const median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            bool const single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            failed_ = failed_ || r.error_occurred;
            auto const rate = r.counters.find("items_per_second");
            if ((median || single) && !r.error_occurred && rate != r.counters.end()) {
                rates_[r.run_name.function_name] = rate->second.value;
            }
        }
    }

    void printRatios() const {
        std::printf("\nmedian msgs/s, and korvu / peer (above 1: korvu faster)\n");
        std::printf("%-14s %-4s %12s %12s %7s %12s %7s %12s %7s\n", "topology", "size", "korvu", "boost_spsc",
                    "ratio", "moodycamel", "ratio", "claim_floor", "ratio");
        for (char const* topology : {"BM_OneToOne", "BM_OneToThree"}) {
            for (char const* size : {"8B", "64B"}) {
                double const k = rate(topology, size, "korvu"), b = rate(topology, size, "boost_spsc"),
                             m = rate(topology, size, "moodycamel"), c = rate(topology, size, "claim_floor");
                if (k == 0 && b == 0 && m == 0 && c == 0) {
                    continue; // filtered out or failed
                }
                std::printf("%-14s %-4s %12.4g %12.4g %7.2f %12.4g %7.2f %12.4g %7.2f\n", topology, size, k, b,
                            ratio(k, b), m, ratio(k, m), c, ratio(k, c));
            }
        }
        std::printf("(claim_floor: one locked fetch-and-add a message and nothing else, the least a ring that any "
                    "thread may write into pays)\n");
        std::printf("\n");
        for (char const* size : {"8B", "64B"}) {
            double const k1 = rate("BM_OneToOne", size, "korvu");
            double const best =
                std::max(rate("BM_OneToOne", size, "boost_spsc"), rate("BM_OneToOne", size, "moodycamel"));
            double const k3 = rate("BM_OneToThree", size, "korvu");
            if (k1 > 0 && best > 0) {
                std::printf("goal 1->1 %-3s at least the best peer:  %s (%.2f x)\n", size,
                            k1 >= best ? "met" : "NOT met", k1 / best);
            }
            if (k1 > 0 && k3 > 0) {
                std::printf("goal 1->3 %-3s at least half of 1->1:   %s (%.2f of 1->1)\n", size,
                            k3 >= 0.5 * k1 ? "met" : "NOT met", k3 / k1);
            }
        }
    }

    bool failed() const noexcept { return failed_; }

private:
    double rate(std::string const& topology, std::string const& size, std::string const& peer) const {
        auto const it = rates_.find(topology + "/" + size + "/" + peer);
        return it == rates_.end() ? 0 : it->second;
    }
    static double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

    std::map<std::string, double> rates_;
    bool failed_ = false;
};

bool hasFlag(int argc, char** argv, char const* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Five repetitions and their aggregates by default: the ratios are taken between medians. --quick: one
    // short repetition of each, for a developer's loop (well under a minute).
    std::vector<char*> args;
    bool quick = false;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") {
            quick = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    std::string repetitions = quick ? "--benchmark_repetitions=1" : "--benchmark_repetitions=5",
                aggregates = "--benchmark_display_aggregates_only=true",
                interleave = "--benchmark_enable_random_interleaving=true", minTime = "--benchmark_min_time=0.05";
    if (quick && !hasFlag(argc, argv, "--benchmark_min_time")) {
        args.push_back(minTime.data());
    }
    if (!hasFlag(argc, argv, "--benchmark_repetitions")) {
        args.push_back(repetitions.data());
    }
    if (!hasFlag(argc, argv, "--benchmark_display_aggregates_only") &&
        !hasFlag(argc, argv, "--benchmark_report_aggregates_only")) {
        args.push_back(aggregates.data());
    }
    // Interleaved repetitions spread slow phases of the machine (other load, a moved virtual CPU) over every row.
    if (!hasFlag(argc, argv, "--benchmark_enable_random_interleaving")) {
        args.push_back(interleave.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
        return 1;
    }

    Placement const three = placementFor(3);
    std::printf("cores: 1->1 %s; 1->3 %s\n", placementFor(1).text.c_str(), three.text.c_str());
    if (three.oversubscribed) {
        std::printf("fewer than 4 cores: the rows marked \"shared cores\" run threads on one core, so they "
                    "measure scheduling as much as the queues\n");
    }
    registerTransport<KorvuRing>();
    registerTransport<BoostSpsc>();
    registerTransport<MoodyCamel>();
    registerTransport<ClaimFloor>();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0; // a wrong count or sum fails the run
}
