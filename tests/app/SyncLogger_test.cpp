/*
 * Tests SyncLogger's lines: a stamp of 14 digits, a dot and 9 digits, a padded level tag, the text
 * built from the pieces, and a trailer with file and line. A SingletonGuardian installs the logger
 * on a stream for its scope. The tests also cover silence with no logger, the form without a
 * trailer, a piece that logs while it is printed, lines from several threads, and one stream write
 * per line.
 */
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/SyncLogger.hpp"

using korvu::app::LogTrailer;
using korvu::app::SyncLogger;
using korvu::pattern::SingletonGuardian;

namespace {

// getline drops each newline and gives no empty element after a final newline.
std::vector<std::string> lines(std::string const& s) {
    std::vector<std::string> out;
    std::istringstream is(s);
    for (std::string l; std::getline(is, l);) {
        out.push_back(l);
    }
    return out;
}

// A piece whose printing logs again: pieces are printed before the lock is taken, so it gets through.
struct Chatty {};
std::ostream& operator<<(std::ostream& os, Chatty) {
    KORVU_LOG_D("inner");
    return os << "outer";
}

} // namespace

TEST(SyncLogger, everyLevelWritesStampTagTextAndTrailer) {
    std::ostringstream out;
    SingletonGuardian<SyncLogger> g(out);
    // The four log calls sit on the next four lines, so call i is expected at line + 1 + i;
    // inserting a line between them breaks the check.
    int const line = __LINE__;
    KORVU_LOG_D("debug text");
    KORVU_LOG_N("notice ", 1);
    KORVU_LOG_W("warning");
    KORVU_LOG_C("sendmmsg failed errno=", 11);
    auto const got = lines(out.str());
    ASSERT_EQ(got.size(), 4u);
    struct Expected {
        char const* tag;
        char const* text;
    } const expected[] = {{" DEBUG :    ", "debug text"},
                          {" NOTICE:    ", "notice 1"},
                          {" WARNING:   ", "warning"},
                          {" CRITICAL:  ", "sendmmsg failed errno=11"}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::string const re = std::string("[0-9]{14}\\.[0-9]{9}") + expected[i].tag + expected[i].text +
                               " tests/app/SyncLogger_test\\.cpp:" + std::to_string(line + 1 + int(i));
        EXPECT_TRUE(std::regex_match(got[i], std::regex(re))) << got[i];
    }
    EXPECT_EQ(out.str().back(), '\n');
}

TEST(SyncLogger, withoutLoggerNothingIsWrittenAndNothingFails) {
    // This relies on no guardian being alive: the one in the previous test is destroyed at that
    // test's end.
    ASSERT_EQ(SyncLogger::instance(), nullptr);
    EXPECT_NO_THROW(KORVU_LOG_C("nobody listens ", 3));
}

TEST(SyncLogger, noTrailerFormEndsWithPlainNewline) {
    std::ostringstream out;
    SingletonGuardian<SyncLogger> g(out);
    SyncLogger::logNoTrailer(SyncLogger::kNotice, "rate=", 5, " missed=", 0);
    EXPECT_TRUE(std::regex_match(out.str(), std::regex("[0-9]{14}\\.[0-9]{9} NOTICE:    rate=5 missed=0\n")))
        << out.str();
}

TEST(SyncLogger, pieceThatLogsDoesNotDeadlock) {
    std::ostringstream out;
    SingletonGuardian<SyncLogger> g(out);
    KORVU_LOG_N(Chatty{});
    auto const got = lines(out.str());
    ASSERT_EQ(got.size(), 2u) << out.str();
    // The inner line comes out whole and first, because the pieces are printed before the outer
    // line is written.
    EXPECT_NE(got[0].find("inner"), std::string::npos) << got[0]; // written whole, before the line it is in
    EXPECT_NE(got[1].find("outer"), std::string::npos) << got[1];
}

TEST(SyncLogger, linesOfConcurrentThreadsNeverInterleave) {
    std::ostringstream out;
    SingletonGuardian<SyncLogger> g(out);
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                KORVU_LOG_N("thread=", t, " line=", i, " end");
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto const got = lines(out.str());
    ASSERT_EQ(got.size(), std::size_t(kThreads * kLines));
    std::regex const re("[0-9]{14}\\.[0-9]{9} NOTICE:    thread=([0-9]) line=([0-9]+) end tests/app/"
                        "SyncLogger_test\\.cpp:[0-9]+");
    // next[t] holds the line number expected next from thread t; lines of different threads may
    // mix, but each thread's lines must stay in its own order.
    std::vector<int> next(kThreads, 0);
    for (auto const& l : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re)) << l;
        int const t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << l; // each thread's lines in its own order
    }
}

namespace {

// Counts the writes that reach it, as an unbuffered standard error turns each into a system call.
class WriteCounter : public std::streambuf {
public:
    int writes = 0;
    std::string text;

protected:
    // xsputn and overflow each count as one write, so a line handed over in a single xsputn call
    // counts once.
    std::streamsize xsputn(char const* s, std::streamsize n) override {
        ++writes;
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        ++writes;
        text.push_back(static_cast<char>(c));
        return c;
    }
};

} // namespace

// Another writer on the same stream (a console's error lines) can only land between lines.
TEST(SyncLogger, eachLineReachesTheStreamInOneWrite) {
    WriteCounter counter;
    std::ostream out(&counter);
    SingletonGuardian<SyncLogger> g(out);
    KORVU_LOG_N("auto set --outBufferSizePower2=", 8);
    // The whole line, trailer included, must arrive in one write.
    EXPECT_EQ(counter.writes, 1) << counter.text;
    SyncLogger::logNoTrailer(SyncLogger::kNotice, "rate=", 5, " missed=", 0);
    EXPECT_EQ(counter.writes, 2) << counter.text;
    EXPECT_EQ(lines(counter.text).size(), 2u) << counter.text;
}

TEST(LogTrailer, nullFileSetsBadState) {
    std::ostringstream out;
    // A null file name sets badbit and writes nothing; "a/b.cpp" with 12 gives " a/b.cpp:12\n".
    out << LogTrailer{nullptr, 3};
    EXPECT_TRUE(out.bad());
    std::ostringstream good;
    good << LogTrailer{"a/b.cpp", 12};
    EXPECT_EQ(good.str(), " a/b.cpp:12\n");
}
