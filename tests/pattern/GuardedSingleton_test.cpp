/*
 * Checks that SingletonGuardian builds one instance per type, refuses a second with a
 * runtime_error naming the type and the header's location, clears instance() when it is destroyed,
 * and stores nothing when the constructor throws.
 */
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "korvu/pattern/GuardedSingleton.hpp"

using korvu::pattern::GuardedSingleton;
using korvu::pattern::SingletonGuardian;

namespace {

struct Counter : GuardedSingleton<Counter> {
    explicit Counter(int start) : value(start) { ++alive; }
    ~Counter() { --alive; }
    int value;
    // Counts Counters constructed and not yet destroyed, so the tests can see whether a refused or
    // ended guardian left an extra one alive.
    static inline int alive = 0;
};

struct Refuses : GuardedSingleton<Refuses> {
    Refuses() { throw std::runtime_error("refused"); }
};

} // namespace

TEST(SingletonGuardian, secondGuardianThrowsAndFirstInstanceSurvives) {
    SingletonGuardian<Counter> first(3);
    ASSERT_NE(Counter::instance(), nullptr);
    try {
        SingletonGuardian<Counter> second(4);
        FAIL() << "second creation did not throw";
    } catch (std::runtime_error const& e) {
        // The message carries the typeid name, then the header path with a line number.
        std::string const expected = std::string("Cannot reinitialize typeid=") + typeid(Counter).name() +
                                     " at \\./korvu/pattern/GuardedSingleton\\.hpp:[0-9]+";
        EXPECT_TRUE(std::regex_match(e.what(), std::regex(expected))) << e.what();
    }
    // The refusal must leave the first instance in place with its value 3, and only one Counter
    // may be alive.
    EXPECT_EQ(Counter::instance()->value, 3);
    EXPECT_EQ(Counter::alive, 1);
}

// This test can create a Counter only because the previous test's guardian was destroyed when that
// test ended.
TEST(SingletonGuardian, destroyThenCreateAgain) {
    {
        SingletonGuardian<Counter> g(1);
        EXPECT_EQ(Counter::instance()->value, 1);
    }
    // Leaving the guardian's scope destroys the Counter and clears instance().
    EXPECT_EQ(Counter::instance(), nullptr);
    EXPECT_EQ(Counter::alive, 0);
    SingletonGuardian<Counter> g(2);
    EXPECT_EQ(Counter::instance()->value, 2);
}

TEST(SingletonGuardian, throwingConstructorStoresNothing) {
    // The constructor's exception reaches the caller through the guardian, and instance() stays
    // null afterwards.
    EXPECT_THROW(SingletonGuardian<Refuses>{}, std::runtime_error);
    EXPECT_EQ(Refuses::instance(), nullptr);
}
