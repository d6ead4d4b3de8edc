// The subscription rule alone: which entry goes to a sender of which pattern, a matcher that gives up, the entry as
// written, and a change applied to the trie (a removal of a key held as a prefix reaching every sender). The
// sessions that follow the rule run its table in their own tests (SubscriptionRuleCases.hpp).
#include <sstream>
#include <string>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/text/StringTrieSet.hpp"

#include "tests/app/engine/SubscriptionRuleCases.hpp"

using korvu::app::engine::sendsTo;
using korvu::app::engine::SubscriptionChange;
using korvu::app::engine::SubscriptionEntry;
using korvu::app::engine::wholeMatch;

TEST(SubscriptionRule, prefixesGoEverywhereExactTopicsWhereThePatternMatchesThemWhole) {
    struct Case {
        char const* pattern;
        char const* key;
        bool prefix;
        bool sent;
    };
    for (Case const c : {
             Case{"b[0-9]+", "b", true, true}, // the sender's trie serves b1 of it
             Case{"b[0-9]+", "b1", false, true},
             Case{"b[0-9]+", "b", false, false},
             Case{"b[0-9]+", "b1x", false, false}, // a match of a part is no match
             Case{"x.*", "", true, true},
             Case{"x.*", "q", true, true},
             Case{"x.*", "x", false, true},
             Case{".*", "anything", false, true},
             Case{"a|b", "ab", false, false},
         }) {
        EXPECT_EQ(sendsTo(boost::regex(c.pattern), c.key, c.prefix), c.sent)
            << c.pattern << " " << c.key << (c.prefix ? "*" : "");
    }
}

TEST(SubscriptionRule, aMatcherThatGivesUpIsNoMatchLoggedOnce) {
    std::ostringstream log;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> const logger(log);
    boost::regex const pattern("(a*)*b");
    std::string const text = korvu::test::subscriptionrule::kLongA;
    EXPECT_FALSE(wholeMatch(pattern, text));
    EXPECT_FALSE(wholeMatch(pattern, text));
    EXPECT_FALSE(sendsTo(pattern, text, false));
    EXPECT_TRUE(sendsTo(pattern, text, true)) << "a prefix never asks the pattern";
    EXPECT_TRUE(wholeMatch(pattern, "aab"));
    std::string const all = log.str();
    std::size_t const first = all.find("advertised topic pattern failed on " + text + ", taken as no match: ");
    ASSERT_NE(first, std::string::npos) << all;
    EXPECT_EQ(all.find("advertised topic pattern failed", first + 1), std::string::npos) << "once a second at most";
}

TEST(SubscriptionRule, anEntryIsAPrefixOnlyWithItsTrailingStar) {
    struct Case {
        char const* written;
        char const* key;
        bool prefix;
    };
    for (Case const c : {Case{"abc*", "abc", true}, Case{"abc", "abc", false}, Case{"*", "", true}, Case{"", "", false},
                         Case{"a*b", "a*b", false}}) {
        SubscriptionEntry const e = SubscriptionEntry::of(c.written);
        EXPECT_EQ(e.key, c.key) << c.written;
        EXPECT_EQ(e.prefix, c.prefix) << c.written;
    }
}

TEST(SubscriptionChange, aChangeChangesTheTrieAndGoesWhereTheRuleSendsIt) {
    boost::regex const matchesX1("x1");
    boost::regex const matchesNothing("#");
    korvu::text::StringTrieSet trie;

    SubscriptionChange const exact = SubscriptionChange::apply(trie, "x1", true);
    EXPECT_TRUE(exact.adds());
    EXPECT_EQ(exact.written(), "x1");
    EXPECT_TRUE(trie.check("x1", 2));
    EXPECT_TRUE(exact.sendsTo(matchesX1));
    EXPECT_FALSE(exact.sendsTo(matchesNothing));

    SubscriptionChange const prefix = SubscriptionChange::apply(trie, "k*", true);
    EXPECT_TRUE(trie.check("kz", 2));
    EXPECT_TRUE(prefix.sendsTo(matchesNothing));

    // Written without its star, the removal still takes the prefix away everywhere it went.
    SubscriptionChange const removal = SubscriptionChange::apply(trie, "k", false);
    EXPECT_FALSE(removal.adds());
    EXPECT_EQ(removal.written(), "k");
    EXPECT_FALSE(trie.check("kz", 2));
    EXPECT_TRUE(removal.sendsTo(matchesNothing));

    SubscriptionChange const notHeld = SubscriptionChange::apply(trie, "q", false);
    EXPECT_FALSE(notHeld.sendsTo(matchesNothing));
    SubscriptionChange const exactGone = SubscriptionChange::apply(trie, "x1", false);
    EXPECT_FALSE(trie.check("x1", 2));
    EXPECT_TRUE(exactGone.sendsTo(matchesX1));
    EXPECT_FALSE(exactGone.sendsTo(matchesNothing));
}
