// The context demo, compiled in here with fewer rounds and without its main, run end to end through its
// command line: exact traffic totals, one latency sample per request seen, and its report lines.

// The demo's own source, with a thousandth of its rounds and without its main.
#define KORVU_CTXDEMO_ROUND_DIVISOR 1000
#define KORVU_CTXDEMO_NO_MAIN

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "korvu/app/tests/Context_t.cpp"

namespace demo = korvu::app::tests;

namespace {

// Holds one run's result. status stays -1 when the demo's main throws instead of returning, and
// out and err hold the captured text split into lines.
struct DemoRun {
    int status = -1;
    std::vector<std::string> out; // lines
    std::vector<std::string> err;
};

// std::getline drops each '\n', so a trailing newline adds no empty entry but a blank line does:
// "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs the demo's main with its standard output and error captured, on the given cpus when some are given.
DemoRun runDemo(std::vector<std::string> args, std::vector<int> const& affinity = {}) {
    // Puts a program name in argv[0], as a real command line has, so {"--help"} becomes argc 2.
    args.insert(args.begin(), "ctxdemo");
    // argv points into the strings of args, which outlives the call. The list ends with nullptr,
    // as main's argv does.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Saves the mask whether or not one is given, and restores it after the run, so later tests
    // see this process's own cpus again.
    cpu_set_t saved;
    CPU_ZERO(&saved);
    EXPECT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // With no affinity given the demo inherits the current mask unchanged.
    if (!affinity.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : affinity) {
            CPU_SET(c, &set);
        }
        EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    }
    std::ostringstream out, err;
    // Redirects cout and cerr into local streams. The catch below means the original buffers are
    // always put back before out and err go out of scope.
    std::streambuf* const coutBuf = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const cerrBuf = std::cerr.rdbuf(err.rdbuf());
    DemoRun run;
    try {
        run.status = demo::contextDemoMain(static_cast<int>(args.size()), argv.data());
    } catch (...) {
        // The failure is recorded without aborting the run, so the streams and the mask are still
        // restored.
        ADD_FAILURE() << "the demo let an exception out";
    }
    std::cout.rdbuf(coutBuf);
    std::cerr.rdbuf(cerrBuf);
    EXPECT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    run.out = linesOf(out.str());
    run.err = linesOf(err.str());
    return run;
}

// Scans only cpus 0 to 63 and returns them in ascending order; the tests rely on that order when
// they use at(0) and back().
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int c = 0; c < 64; ++c) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

std::string joined(std::string const& sep, std::vector<std::string> const& parts) {
    std::string s;
    for (auto const& p : parts) {
        s += (s.empty() ? "" : sep) + p;
    }
    return s;
}

// Checks one histogram as printed; returns its sample count, or -1 when the text is malformed.
std::int64_t checkedSamples(std::string const& text, std::string const& where) {
    // Matches one printed histogram: the 0, 1, 10, 50, 90, 99 and 100 percentiles, each with
    // exactly nine fraction digits, then the sample count.
    static std::regex const form(
        "0%=(-?\\d+\\.\\d{9}),1%=(-?\\d+\\.\\d{9}),10%=(-?\\d+\\.\\d{9}),50%=(-?\\d+\\.\\d{9}),"
        "90%=(-?\\d+\\.\\d{9}),99%=(-?\\d+\\.\\d{9}),100%=(-?\\d+\\.\\d{9}),sample=(\\d+)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) {
        ADD_FAILURE() << where << ": not a histogram: " << text;
        return -1;
    }
    std::vector<long double> v;
    // Groups 1 to 7 are the seven percentiles, so v[0] is the 0% value and v[6] the 100% value.
    for (int k = 1; k <= 7; ++k) {
        v.push_back(std::stold(m[k].str()));
    }
    // Between the extremes the values are bucket edges met in order, capped at the maximum.
    EXPECT_TRUE(std::is_sorted(v.begin() + 1, v.end())) << where << ": " << text;
    EXPECT_LE(v[0], v[6]) << where << ": " << text;
    // Group 8 is the sample count that the callers compare with the expected traffic.
    return std::stoll(m[8].str());
}

// frame holds the exact lines printed before a scenario's report; frame[1] is the scenario's title
// and labels every failure.
struct Scenario {
    std::vector<std::string> frame; // the lines before the run
    std::uint64_t clients;
    std::uint64_t rounds;
};

// Checks one scenario's lines from pos on and moves pos past them.
void checkScenario(std::vector<std::string> const& out, std::size_t& pos, Scenario const& s) {
    std::string const where = s.frame[1];
    // Past the end of the output this returns a placeholder, so a short output fails a comparison
    // instead of reading beyond the vector.
    auto const next = [&]() -> std::string { return pos < out.size() ? out[pos++] : "(end of output)"; };
    for (auto const& line : s.frame) {
        // An ASSERT here returns only from checkScenario; checkAllScenarios then detects the fatal
        // failure and stops.
        ASSERT_EQ(next(), line) << where;
    }
    // A finish notice: a timestamp of 14 digits, a dot and 9 digits, then the client id and the
    // demo source's location, with or without a leading "./".
    static std::regex const finish(
        "\\d{14}\\.\\d{9} NOTICE:    Finish (\\d+) (?:\\./)?korvu/app/tests/Context_t\\.cpp:\\d+");
    std::set<std::uint64_t> finished;
    // Clients may finish in any order, so their ids are collected in a set.
    for (std::uint64_t k = 0; k < s.clients; ++k) {
        std::string const line = next();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, finish)) << where << ": " << line;
        finished.insert(std::stoull(m[1].str()));
    }
    // s.clients distinct ids whose largest is s.clients - 1 can only be 0 to s.clients - 1, so
    // these two checks together prove each id appears once.
    EXPECT_EQ(finished.size(), s.clients) << where << ": every client finishes once";
    EXPECT_EQ(*finished.rbegin(), s.clients - 1) << where;

    // Each client sends exactly its rounds' requests, each answered by every client and seen by every one.
    EXPECT_EQ(next(), "totalRequest= " + std::to_string(s.clients * s.rounds)) << where;
    EXPECT_EQ(next(), "totalResponse= " + std::to_string(s.clients * s.clients * s.rounds)) << where;
    std::string const total = next();
    std::string const totalHead = "totalHist:            ";
    ASSERT_EQ(total.substr(0, totalHead.size()), totalHead) << where;
    // The total histogram has one sample per response, so its count equals the totalResponse
    // figure.
    EXPECT_EQ(checkedSamples(total.substr(totalHead.size()), where + ", total"),
              static_cast<std::int64_t>(s.clients * s.clients * s.rounds))
        << where;
    // Group 2, the messages per second, is matched but not checked, since it depends on timing.
    static std::regex const client("client (\\d+) mps=(\\d+):(.*)");
    for (std::uint64_t id = 0; id < s.clients; ++id) {
        std::string const line = next();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, client)) << where << ": " << line;
        // Client report lines must come in id order, 0 first.
        EXPECT_EQ(std::stoull(m[1].str()), id) << where;
        EXPECT_EQ(checkedSamples(m[3].str(), where + ", client " + m[1].str()),
                  static_cast<std::int64_t>(s.clients * s.rounds))
            << where << ": one sample per request seen, its own included";
    }
}

// The demo ran on k cpus; a notice, when given, is its first line (the default cpus gave way).
void checkAllScenarios(DemoRun const& run, std::size_t k, std::string const& notice = "") {
    // Any error output is printed with the failure so the cause is visible.
    ASSERT_EQ(run.status, 0) << joined("\n", run.err);
    EXPECT_TRUE(run.err.empty()) << joined("\n", run.err);
    std::size_t pos = 0;
    if (!notice.empty()) {
        // The notice is inserted as a regex fragment, so callers escape its parentheses.
        std::regex const line("\\d{14}\\.\\d{9} NOTICE:    " + notice +
                              " (?:\\./)?korvu/app/tests/Context_t\\.cpp:\\d+");
        ASSERT_FALSE(run.out.empty());
        EXPECT_TRUE(std::regex_match(run.out[0], line)) << run.out[0] << "\nis not\n" << notice;
        pos = 1;
    }
    std::string const open = "[==========client message per sec and latencies======]";
    std::string const close = "[====================================================]";
    // With k = 4 the direct scenario runs 3 clients, the pool runs on 4 threads and the hybrid
    // pool on 3. Only the pool frame ends with an empty line.
    Scenario const scenarios[] = {
        {{open, "Direct Mode - each client has its own dedicated thread", close}, k - 1, demo::kDirectRounds},
        {{open, "Pool Mode - all clients are in the pool powered by " + std::to_string(k) + " threads",
          "note: for demo purpose, the first 2 clients are affinitied to a dedicated thread in the pool", close, ""},
         demo::kPoolClients,
         demo::kPoolRounds},
        {{open, "Hybrid Mode - all clients are in the pool powered by " + std::to_string(k - 1) + " threads",
          "one dedicated  thread runs a service client", close},
         demo::kPoolClients,
         demo::kPoolRounds},
    };
    for (auto const& s : scenarios) {
        checkScenario(run.out, pos, s);
        // After a fatal failure pos no longer marks a scenario's start, so the remaining scenarios
        // are skipped and the whole output is shown instead.
        if (testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "output:\n" << joined("\n", run.out);
            return;
        }
    }
    // Every line must have been consumed; extra output after the hybrid report fails here.
    EXPECT_EQ(pos, run.out.size()) << "nothing after the hybrid report:\n" << joined("\n", run.out);
}

// Prefixes each number with a space: {2, 3} gives " 2 3". That is why the caller appends it
// directly to "running on cpus".
std::string numbers(std::vector<int> const& cpus) {
    std::string s;
    for (int c : cpus) {
        s += ' ' + std::to_string(c);
    }
    return s;
}

} // namespace

TEST(ContextDemo, defaultCpusRunEveryScenarioWithExactTotals) {
    std::vector<int> const allowed = allowedCpus();
    // allowed holds distinct cpus, so a count of 4 at or below 3 means cpus 0, 1, 2 and 3 are all
    // present.
    if (std::count_if(allowed.begin(), allowed.end(), [](int c) { return c <= 3; }) < 4) {
        GTEST_SKIP() << "cpus 0 1 2 3 are not all available: the cases below run the default elsewhere";
    }
    checkAllScenarios(runDemo({}), 4);
}

// Started with a mask that leaves out some of the default cpus, as taskset -c would, the demo runs on the lowest
// cores of that mask instead and says so: on the one core twice, or on two of them.
TEST(ContextDemo, defaultCpusGiveWayToTheCoresThisProcessMayUse) {
    std::vector<int> const allowed = allowedCpus();
    // On a mask of one core the notice uses the singular "core" and the demo runs on that core
    // twice, hence k = 2.
    int const last = allowed.back();
    DemoRun const one = runDemo({}, {last});
    checkAllScenarios(one, 2,
                      "--cpus 0 1 2 3 \\(the default\\): this process may use core " + std::to_string(last) +
                          "; running on cpus " + std::to_string(last) + " " + std::to_string(last));
    if (allowed.size() < 2) {
        return;
    }
    // The two highest allowed cores. Adjacent ones are printed as a range, {6, 7} as "6 to 7";
    // others as a list, {3, 7} as "3, 7".
    std::vector<int> const two(allowed.end() - 2, allowed.end());
    std::string const cores = two[1] == two[0] + 1 ? std::to_string(two[0]) + " to " + std::to_string(two[1])
                                                   : std::to_string(two[0]) + ", " + std::to_string(two[1]);
    DemoRun const pair = runDemo({}, two);
    checkAllScenarios(pair, 2,
                      "--cpus 0 1 2 3 \\(the default\\): this process may use cores " + cores + "; running on cpus" +
                          numbers(two));
}

TEST(ContextDemo, helpPrintsTheOptionsAndRunsNothing) {
    DemoRun const help = runDemo({"--help"});
    EXPECT_EQ(help.status, 0);
    ASSERT_FALSE(help.out.empty());
    EXPECT_EQ(help.out.front(), "Allowed options:");
    std::string const text = joined("\n", help.out);
    for (char const* piece :
         {"--help", "--cpus arg (=0 1 2 3)", "specify the cpu index numbers (at least 2 CPUs) to test",
          "4 tests that varies on the client running mode"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece << " in\n" << text;
    }
    // The help text ends with an empty line, so its last captured line is "".
    EXPECT_EQ(help.out.back(), "") << "the options, then a line end";
    EXPECT_TRUE(help.err.empty());

    struct Case {
        char const* name;
        std::vector<std::string> args;
    };
    // Help takes precedence over --cpus, even over a single cpu, which would otherwise be refused.
    Case const cases[] = {
        {"help beside cpus", {"--cpus", "0", "1", "--help"}},
        {"help beside one cpu", {"--cpus", "3", "--help"}},
    };
    for (auto const& c : cases) {
        DemoRun const run = runDemo(c.args);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.out, help.out) << c.name;
        EXPECT_TRUE(run.err.empty()) << c.name;
    }
}

TEST(ContextDemo, refusesWhatItCannotRun) {
    // The first allowed cpu is valid, so in the last case only 100 can be the cause of the
    // refusal.
    int const first = allowedCpus().at(0);
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string errFirstLine;
    };
    Case const cases[] = {
        {"not a number", {"--cpus", "0", "x"}, "the argument ('x') for option '--cpus' is invalid"},
        {"out of u16 range", {"--cpus", "0", "70000"}, "the argument ('70000') for option '--cpus' is invalid"},
        {"unknown option", {"--bogus"}, "unrecognised option '--bogus'"},
        {"one cpu", {"--cpus", "3"}, "--cpus 3: needs at least 2 cpu numbers"},
        {"a cpu beyond the machine",
         {"--cpus", std::to_string(first), "100"},
         "--cpus 100: this machine has cores 0 to " + std::to_string(get_nprocs() - 1)},
    };
    for (auto const& c : cases) {
        DemoRun const run = runDemo(c.args);
        // Every refusal returns status 1, prints nothing on stdout, and gives an exact first line
        // on stderr.
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_TRUE(run.out.empty()) << c.name << ": nothing runs\n" << joined("\n", run.out);
        ASSERT_FALSE(run.err.empty()) << c.name;
        EXPECT_EQ(run.err.front(), c.errFirstLine) << c.name;
    }
}

// Numbers given are never replaced: one outside the mask the demo was started with is refused by name.
TEST(ContextDemo, givenCpusOutsideTheProcessMaskAreRefused) {
    int const first = allowedCpus().at(0);
    // other is whichever of cpus 0 and 1 is not first; it exists unless the machine reports a
    // single core.
    int const other = first == 0 ? 1 : 0;
    if (other >= get_nprocs()) {
        GTEST_SKIP() << "a machine of one core";
    }
    // The mask is narrowed to first alone, so other lies outside it and the error names the single
    // allowed core.
    DemoRun const run = runDemo({"--cpus", std::to_string(first), std::to_string(other)}, {first});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty()) << joined("\n", run.out);
    EXPECT_EQ(run.err, std::vector<std::string>{"--cpus " + std::to_string(other) + ": this process may use core " +
                                                std::to_string(first)});
}

TEST(ContextDemo, moreCpusThanReaderSlotsSkipsTheScenariosAndFails) {
    std::string const cpu = std::to_string(allowedCpus().at(0));
    DemoRun const run = runDemo({"--cpus", cpu, cpu, cpu, cpu, cpu});
    EXPECT_EQ(run.status, 1);
    // This trailer requires the literal "./", whereas the finish pattern makes it optional.
    std::string const trailer = " at \\./korvu/app/Context\\.hpp:\\d+";
    std::regex const expected[] = {
        std::regex("scenario not run: Context reached capacity, consider increasing max_parallel_consumer" + trailer),
        std::regex("scenario not run: Context remaining capacilty = 4, consider increasing max_parallel_consumer" +
                   trailer),
        std::regex("scenario not run: Context remaining capacilty = 3, consider increasing max_parallel_consumer" +
                   trailer),
    };
    // One refusal line per scenario, in scenario order, each matched by the pattern at the same
    // index.
    ASSERT_EQ(run.err.size(), 3u) << joined("\n", run.err);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(std::regex_match(run.err[k], expected[k])) << run.err[k];
    }
    // Only the three frames: no client ran, no report.
    EXPECT_EQ(run.out.size(), 3u + 5u + 4u) << joined("\n", run.out);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "[==========client message per sec and latencies======]"), 3);
}
