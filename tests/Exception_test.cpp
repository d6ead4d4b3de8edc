/*
 * Checks that KORVU_THROW builds what() from the streamed message and a trailer " at
 * <repository-relative path>:<line>", that KORVU_THROW_ERRNO puts "errno=<value>" before that
 * trailer, and that the thrown type is kept. Also checks that ExitCode and UnknownException give
 * their fixed what() texts.
 */
#include <cerrno>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "korvu/Exception.hpp"

namespace {

// Any std::exception yields its what(). A lambda that returns normally yields the marker text, so
// the expectation fails instead of the test aborting.
std::string whatOf(auto&& thrower) {
    try {
        thrower();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

} // namespace

TEST(Exception, throwAppendsRepositoryRelativeTrailer) {
    // The throw sits on the next line, and the trailer must name that line.
    int const line = __LINE__ + 1;
    auto const text = whatOf([] { KORVU_THROW(std::out_of_range, "count = " << 4); });
    EXPECT_EQ(text, "count = 4 at tests/Exception_test.cpp:" + std::to_string(line));
}

TEST(Exception, throwErrnoPutsErrnoBeforeTrailer) {
    auto const text = whatOf([] {
        errno = EAGAIN;
        KORVU_THROW_ERRNO(std::runtime_error, "cannot create epoll ");
    });
    // The line number is matched by pattern here, since only the errno part is fixed.
    EXPECT_TRUE(std::regex_match(text, std::regex("cannot create epoll errno=" + std::to_string(EAGAIN) +
                                                  " at tests/Exception_test\\.cpp:[0-9]+")))
        << text;
}

TEST(Exception, thrownTypeIsKept) {
    EXPECT_THROW(KORVU_THROW(std::out_of_range, "x"), std::out_of_range);
}

TEST(ExitCode, whatIsTheNumberInDecimal) {
    struct Case {
        int code;
        char const* text;
    } const cases[] = {{7, "7"}, {42, "42"}, {0, "0"}, {-1, "-1"}, {-2147483647 - 1, "-2147483648"}};
    for (auto const& c : cases) {
        korvu::ExitCode const e(c.code);
        EXPECT_STREQ(e.what(), c.text) << c.code;
        EXPECT_EQ(e.code(), c.code);
    }
}

TEST(UnknownException, whatIsFixedText) {
    EXPECT_STREQ(korvu::UnknownException().what(), "Unknown excpetion");
}
