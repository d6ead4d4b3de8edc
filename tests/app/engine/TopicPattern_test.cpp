// The topic pattern subset: a table of accepted and refused patterns with the fault and where it starts (the
// patterns that hang Boost.Regex's compiler among them, and every default topicRegex), what the compile reports,
// the text a configured pattern is refused with, and a bounded fuzz of the check and the compile in a child
// process that the test ends, and fails, when one case runs too long.
#include <cerrno>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"

using korvu::app::engine::checkTopicPattern;
using korvu::app::engine::compileConfiguredPattern;
using korvu::app::engine::compileTopicPattern;
using korvu::app::engine::PatternFault;
using korvu::app::engine::refusalText;

namespace {

// One table row: the pattern, the first fault checkTopicPattern must name for it (kNone when the
// pattern is accepted), and the offset where that fault starts (0 for accepted rows).
struct Case {
    std::string pattern;
    PatternFault fault;
    std::size_t at;
};

std::vector<Case> cases() {
    using F = PatternFault;
    return {
        // What a hostile advert carried: each of these loops Boost.Regex 1.74's compiler for good.
        {"a++(?#)b", F::kPossessive, 1},
        {"a{2}+(?#)b", F::kPossessive, 1},
        {".*+(?#)x", F::kPossessive, 1},
        {"a?+(?#x)^", F::kPossessive, 1},
        {"a*?+b", F::kPossessive, 1},
        {"a{1,3}+", F::kPossessive, 1},
        {"(?#)b", F::kComment, 0},
        {"a(?#x)b", F::kComment, 1},
        {"(?>a)b", F::kAtomicGroup, 0},
        {"(?i)a", F::kGroupForm, 0},
        {"(?x)a #", F::kGroupForm, 0},
        {"(?<=a)b", F::kGroupForm, 0},
        {"(?<n>a)", F::kGroupForm, 0},
        {"(?P<n>a)", F::kGroupForm, 0},
        {"(?1)", F::kGroupForm, 0},
        {"a(?R)", F::kGroupForm, 1},
        {"(?|a)", F::kGroupForm, 0},
        {"(?(1)a)", F::kGroupForm, 0},
        {"a(?", F::kGroupForm, 1},
        {"(*ACCEPT)", F::kVerb, 0},
        {"(a)\\1", F::kBackReference, 3},
        {"\\9", F::kBackReference, 0},
        {"\\g1", F::kBackReference, 0},
        {"\\k<n>", F::kBackReference, 0},
        {"\\0", F::kBackReference, 0},
        {"\\Qa++(?#\\E", F::kEscape, 0},
        {"\\x41", F::kEscape, 0},
        {"\\p{L}", F::kEscape, 0},
        {"ab\\K", F::kEscape, 2},
        {"a\\", F::kEscape, 1},
        {"*a", F::kMisplacedQuantifier, 0},
        {"a**", F::kMisplacedQuantifier, 2},
        {"a???", F::kMisplacedQuantifier, 3},
        {"a{2}{3}", F::kMisplacedQuantifier, 4},
        {"^*", F::kMisplacedQuantifier, 1},
        {"(|+)", F::kMisplacedQuantifier, 2},
        {"\\b*", F::kMisplacedQuantifier, 2},
        {"{2}", F::kMisplacedQuantifier, 0},
        {"a{", F::kBadBound, 1},
        {"a{x}", F::kBadBound, 1},
        {"a{,2}", F::kBadBound, 1},
        {"a{1000}", F::kBadBound, 1},
        {"a{1,2", F::kBadBound, 1},
        {"[[=a=]]", F::kClassForm, 0},
        {"[[.a.]]", F::kClassForm, 0},
        {"[[:alpha]]", F::kClassForm, 0},
        {"[\\1]", F::kEscape, 0},
        {"a[bc", F::kUnterminatedClass, 1},
        {"[\\", F::kUnterminatedClass, 0},
        {std::string(257, 'r'), F::kTooLong, 256},
        {"a\tb", F::kNotPrintable, 1},
        {"a\x7f", F::kNotPrintable, 1},
        {"caf\xc3\xa9", F::kNotPrintable, 3},
        {std::string(33, '(') + "a" + std::string(33, ')'), F::kTooDeep, 32},
        // Patterns of ordinary use.
        {".*", F::kNone, 0},
        {"", F::kNone, 0},
        {"a.*", F::kNone, 0},
        {"req.*", F::kNone, 0},
        {"ping", F::kNone, 0},
        {"__tcpcastad", F::kNone, 0},
        {"abc|def", F::kNone, 0},
        {"md\\.[A-Z]{3}\\..*", F::kNone, 0},
        {"(?:prices|quotes)\\..+", F::kNone, 0},
        {"(?!__).*", F::kNone, 0},
        {"(?=a)a.*", F::kNone, 0},
        {"x?y+z*", F::kNone, 0},
        {"a*?b+?c??d{1,2}?", F::kNone, 0},
        {"[a-z0-9_.-]+", F::kNone, 0},
        {"[^.]*\\.[]a]", F::kNone, 0},
        {"[[:alpha:][:digit:]]+", F::kNone, 0},
        {"topic-[0-9]{1,3}", F::kNone, 0},
        {"a{2,}b{0,999}", F::kNone, 0},
        {"\\d\\w\\s\\D\\W\\S", F::kNone, 0},
        {"\\bword\\B\\Aabc\\z\\Z", F::kNone, 0},
        {"a\\ b\\*\\+\\?\\(\\)\\{\\}\\[\\]\\|\\^\\$\\\\", F::kNone, 0},
        {"a#b}c]d", F::kNone, 0},
        {"(unclosed", F::kNone, 0}, // the compiler's to report
        {std::string(32, '(') + "a" + std::string(32, ')'), F::kNone, 0},
        {std::string(256, 'r'), F::kNone, 0},
    };
}

// Every row must give the same fault and offset, and accepted() must hold exactly when the fault
// is kNone; faultText is printed so that a failure names the fault in words.
TEST(TopicPattern, checkAcceptsTheSubsetAndNamesTheFirstFault) {
    for (Case const& c : cases()) {
        auto const check = checkTopicPattern(c.pattern);
        EXPECT_EQ(check.fault, c.fault) << c.pattern << ": " << korvu::app::engine::faultText(check.fault);
        EXPECT_EQ(check.at, c.at) << c.pattern;
        EXPECT_EQ(check.accepted(), c.fault == PatternFault::kNone) << c.pattern;
    }
}

// The defaults are read the way a session reads them, through Config with the "tx" section, plus
// the advert topic. Each must pass both the check and the compiler, and reason() explains a
// failure.
TEST(TopicPattern, everyDefaultTopicRegexIsAccepted) {
    using korvu::app::config_detail::Config;
    std::vector<std::string> const defaults{
        Config(korvu::app::udpcast::kDefaultConfig, "tx").getExt<std::string>("topicRegex"),
        Config(korvu::app::tcpcast::kDefaultConfig, "tx").getExt<std::string>("topicRegex"),
        korvu::app::tcpcast::kAdvertTopic, // the advert sender's own topicRegex
    };
    for (std::string const& d : defaults) {
        auto const compiled = compileTopicPattern(d);
        ASSERT_TRUE(compiled) << d << ": " << compiled.reason();
    }
}

// The result fails in one of two distinguishable ways: check.fault is set and compilerError is
// empty, or the check accepts and reason() carries Boost.Regex's message, as for the unclosed
// group the check lets through.
TEST(TopicPattern, compileReportsTheCheckOrTheCompiler) {
    auto const good = compileTopicPattern("req.*");
    ASSERT_TRUE(good);
    EXPECT_TRUE(boost::regex_match(std::string("request"), *good.regex));

    auto const outside = compileTopicPattern("a++(?#)b");
    EXPECT_FALSE(outside);
    EXPECT_EQ(outside.check.fault, PatternFault::kPossessive);
    EXPECT_EQ(outside.compilerError, "") << "refused before the compiler saw it";
    EXPECT_EQ(outside.reason(), "a possessive quantifier at offset 1");

    auto const broken = compileTopicPattern("(unclosed");
    EXPECT_FALSE(broken);
    EXPECT_TRUE(broken.check.accepted());
    EXPECT_NE(broken.reason().find("Unmatched marking parenthesis"), std::string::npos) << broken.reason();
}

TEST(TopicPattern, theRefusalTextNamesKeyValueAndReason) {
    struct Refusal {
        std::string value;
        std::string text;
    };
    // Control bytes in a value are written as \x and two hex digits, so a refused value cannot
    // begin a new log line or emit terminal escapes; printable bytes pass unchanged.
    Refusal const refusals[] = {
        {"a++(?#)b", "topicRegex=a++(?#)b is not an accepted pattern: a possessive quantifier at offset 1"},
        {"x\x1b[2J", "topicRegex=x\\x1b[2J is not an accepted pattern: a character that is not printable ASCII at "
                     "offset 1"},
        {"x\nforged line", "topicRegex=x\\x0aforged line is not an accepted pattern: a character that is not "
                           "printable ASCII at offset 1"},
        {"x\ty", "topicRegex=x\\x09y is not an accepted pattern: a character that is not printable ASCII at offset 1"},
    };
    for (Refusal const& r : refusals) {
        EXPECT_EQ(refusalText("topicRegex", r.value, compileTopicPattern(r.value)), r.text);
    }
    // A pattern the compiler rejects is reported with "does not compile" and the compiler's own
    // text, so only the prefix is compared.
    std::string const broken = refusalText("topicRegex", "(", compileTopicPattern("("));
    EXPECT_EQ(broken.rfind("topicRegex=( does not compile: Unmatched marking parenthesis", 0), 0u) << broken;
}

// compileConfiguredPattern throws std::out_of_range carrying the refusal text followed by the
// trailer exactly as passed. On success it returns the compiled regex itself, as the empty-trailer
// call below shows.
TEST(TopicPattern, aConfiguredPatternIsRefusedWithTheCallersTrailer) {
    try {
        (void)compileConfiguredPattern("topicRegex", "a++(?#)b", " at here.cpp:7");
        ADD_FAILURE() << "accepted";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(
            e.what(),
            "topicRegex=a++(?#)b is not an accepted pattern: a possessive quantifier at offset 1 at here.cpp:7");
    }
    EXPECT_TRUE(boost::regex_match(std::string("ab"), compileConfiguredPattern("topicRegex", "a.*", "")));
}

// The fuzz: random patterns over regex metacharacters and the forms around them, a fixed seed. A child process
// checks each one and, when the check accepts it, compiles it and matches it against a few subscriptions; it
// reports every case before starting it, so a case that runs too long is named, and ended with the child.
constexpr std::uint32_t kDone = 0xFFFFFFFF;
constexpr int kCaseLimitMs = 10000; // a case takes milliseconds at most, even under ASan on a busy machine

// Each pattern is built from 1 to 10 tokens, since random() % 10 ranges over 0..9. The alphabet
// mixes plain characters, quantifiers, possessive forms, group openings, comments and escapes, so
// the check meets both accepted and refused forms.
std::vector<std::string> fuzzPatterns(std::size_t count) {
    static char const* const kAlphabet[] = {
        "a",   "b",    ".",     "*",    "+",   "?",   "{2}",  "{1,3}", "{",    "}",           "(",  ")",
        "(?:", "(?#",  "(?#)",  "(?=",  "(?!", "(?>", "(?<=", "(?i)",  "(?x)", "|",           "^",  "$",
        "[",   "]",    "[a-z]", "[^a]", "\\",  "\\d", "\\1",  "\\b",   "#",    " ",           "++", "*+",
        "?+",  "{2}+", ",",     "-",    "\\Q", "\\E", ".*",   "(*F)",  "\\w",  "[[:alpha:]]", "=",  ":",
    };
    std::mt19937 random(20240525); // fixed: the same cases on every run
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const tokens = 1 + random() % 10;
        std::string p;
        for (std::size_t k = 0; k < tokens; ++k) {
            p += kAlphabet[random() % std::size(kAlphabet)];
        }
        out.push_back(p);
    }
    return out;
}

// This runs only in the forked child and leaves only through _exit: 0 when every case ran and the
// totals were written, 2 when a pipe write fell short, and 3 when anything threw. _exit skips
// atexit handlers and the gtest state the child inherited.
[[noreturn]] void fuzzChild(std::vector<std::string> const& patterns, int out) {
    std::string const subscriptions[] = {"a", "ab", "abcdefgh", "aaaaaaaaaaaaaaab", "topic.x"};
    std::uint32_t counts[2] = {0, 0}; // accepted, compiled
    for (std::uint32_t i = 0; i < patterns.size(); ++i) {
        if (write(out, &i, sizeof(i)) != sizeof(i)) {
            _exit(2);
        }
        try {
            auto const compiled = compileTopicPattern(patterns[i]);
            // counts[0] tallies the patterns the check accepts and counts[1] those that produced a
            // regex, for the parent's bounds at the end.
            counts[0] += compiled.check.accepted();
            counts[1] += compiled ? 1 : 0;
            for (std::string const& s : subscriptions) {
                try {
                    if (compiled) {
                        (void)boost::regex_match(s, *compiled.regex);
                    }
                } catch (std::runtime_error const&) { // the matcher giving up is an answer
                }
            }
        } catch (...) {
            _exit(3); // the compile never throws
        }
    }
    // kDone cannot collide with a case index, because indices stay below patterns.size(), which is
    // 5000 here; the two totals follow it in the same write.
    std::uint32_t const done[3] = {kDone, counts[0], counts[1]};
    _exit(write(out, done, sizeof(done)) == sizeof(done) ? 0 : 2);
}

// The parent reads one index per case and waits at most kCaseLimitMs for each. A silence that long
// kills the child and names the last case announced. A short read means the child ended without
// finishing. kDone ends the loop and brings the totals.
TEST(TopicPattern, boundedFuzzOfCheckAndCompileEndsEveryCase) {
    std::vector<std::string> const patterns = fuzzPatterns(5000);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The patterns are built before fork, so the child runs the same list the parent indexes in
    // its failure messages.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        fuzzChild(patterns, fds[1]);
    }
    // Closing the parent's copy of the write end lets read see end-of-file once the child exits,
    // instead of blocking on the parent's own open descriptor.
    close(fds[1]);
    std::uint32_t last = kDone;
    std::uint32_t counts[2] = {0, 0};
    bool done = false;
    while (!done) {
        pollfd p{fds[0], POLLIN, 0};
        int const ready = poll(&p, 1, kCaseLimitMs);
        // A signal interrupting poll restarts the wait with the full limit.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "case " << last << " ran over " << kCaseLimitMs << " ms: " << patterns[last];
            break;
        }
        std::uint32_t got = 0;
        if (read(fds[0], &got, sizeof(got)) != sizeof(got)) {
            ADD_FAILURE() << "the fuzz ended early after case " << last
                          << (last < patterns.size() ? ": " + patterns[last] : std::string());
            break;
        }
        done = got == kDone;
        if (done) {
            // The final 12-byte write is below PIPE_BUF, so it lands whole, and the 8 bytes of
            // totals are already in the pipe when kDone is read.
            ASSERT_EQ(read(fds[0], counts, sizeof(counts)), static_cast<ssize_t>(sizeof(counts)));
        } else {
            last = got;
        }
    }
    close(fds[0]);
    int status = 0;
    // The child is reaped on every path, including after SIGKILL, so none is left behind as a
    // zombie.
    waitpid(child, &status, 0);
    // The exit status and totals are checked only after kDone; a timeout or an early end has
    // already failed the test.
    if (done) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The cases reach the compiler often enough to mean something, and the check refuses often too.
        EXPECT_GT(counts[0], patterns.size() / 10);
        // With 5000 cases, the bounds require more than 500 and fewer than 4500 accepted, and more
        // than 250 compiled.
        EXPECT_LT(counts[0], patterns.size() - patterns.size() / 10);
        EXPECT_GT(counts[1], patterns.size() / 20);
    }
}

} // namespace
