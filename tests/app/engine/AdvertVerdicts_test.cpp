// The advert verdict memo: verdicts by pattern text alone, a repeat spared the compile and the match, the refused
// and failed outcomes remembered too, a wanted one with its compiled pattern, clearing, the bound, and texts too
// long to keep.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/engine/AdvertVerdicts.hpp"

using korvu::app::engine::AdvertVerdict;
using korvu::app::engine::AdvertVerdicts;

namespace {

// find gives an empty optional on a miss and counts every call as a hit or a miss, which makes one
// hit and four misses here; texts are compared whole, so a prefix or an extension of a kept text
// misses.
TEST(AdvertVerdicts, aVerdictIsKeptPerText) {
    AdvertVerdicts memo;
    EXPECT_FALSE(memo.find("a.*"));
    memo.remember("a.*", AdvertVerdict::kNotWanted);
    EXPECT_EQ(memo.find("a.*"), AdvertVerdict::kNotWanted);
    EXPECT_FALSE(memo.find("a.+")) << "another text";
    EXPECT_FALSE(memo.find("a.")) << "a shorter text";
    EXPECT_FALSE(memo.find("a.**")) << "a longer text";
    EXPECT_EQ(memo.hits(), 1u);
    EXPECT_EQ(memo.misses(), 4u);
    memo.clear();
    EXPECT_EQ(memo.size(), 0u);
    EXPECT_FALSE(memo.find("a.*"));
}

TEST(AdvertVerdicts, aRepeatCostsALookupWhateverTheOutcome) {
    struct Case {
        char const* text;
        bool serves;
        AdvertVerdict verdict;
        bool compiled;
    };
    // ".*" is served, so wanted and compiled; "b.*" is not served, so not wanted; "a++(?#)b" is
    // refused without serves being asked; "(unclosed" fails.
    Case const cases[] = {
        {".*", true, AdvertVerdict::kWanted, true},
        {"b.*", false, AdvertVerdict::kNotWanted, false},
        {"a++(?#)b", true, AdvertVerdict::kRefused, false},
        {"(unclosed", true, AdvertVerdict::kFailed, false},
    };
    for (Case const& c : cases) {
        AdvertVerdicts memo;
        int asked = 0;
        // serves stands in for the match decision, and asked counts how often decide reaches it.
        auto serves = [&](boost::regex const&) {
            ++asked;
            return c.serves;
        };
        for (int i = 0; i < 50; ++i) {
            auto const d = memo.decide(c.text, serves);
            EXPECT_EQ(d.verdict, c.verdict) << c.text;
            ASSERT_EQ(d.pattern.has_value(), c.compiled) << c.text;
            if (c.compiled) {
                EXPECT_EQ(d.pattern->str(), c.text) << "the remembered pattern, compiled";
            }
        }
        // Only the wanted and not-wanted cases reach serves, and only once; the refused and failed
        // cases never do.
        EXPECT_EQ(asked, c.verdict == AdvertVerdict::kWanted || c.verdict == AdvertVerdict::kNotWanted ? 1 : 0)
            << c.text;
        EXPECT_EQ(memo.misses(), 1u) << c.text;
        EXPECT_EQ(memo.hits(), 49u) << c.text;
        // compiles counts one per miss in every case, refused and failed included.
        EXPECT_EQ(memo.compiles(), 1u) << c.text << ": a wanted pattern too is compiled once";
        memo.clear();
        (void)memo.decide(c.text, serves);
        EXPECT_EQ(memo.misses(), 2u) << c.text << ": decided again after a clear";
        EXPECT_EQ(memo.compiles(), 2u) << c.text;
    }
}

TEST(AdvertVerdicts, aFullMemoStartsOver) {
    AdvertVerdicts memo;
    auto text = [](std::size_t k) { return std::to_string(k) + ".x"; };
    for (std::size_t k = 0; k < AdvertVerdicts::kCapacity; ++k) {
        memo.remember(text(k), AdvertVerdict::kNotWanted);
    }
    EXPECT_EQ(memo.size(), AdvertVerdicts::kCapacity);
    for (std::size_t k = 0; k < AdvertVerdicts::kCapacity; ++k) {
        ASSERT_EQ(memo.find(text(k)), AdvertVerdict::kNotWanted) << k;
    }
    // One text past kCapacity empties the memo rather than evicting one entry: size drops to 1 and
    // text(0) is gone.
    memo.remember("y", AdvertVerdict::kWanted);
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_FALSE(memo.find(text(0)));
    EXPECT_EQ(memo.find("y"), AdvertVerdict::kWanted);
}

TEST(AdvertVerdicts, aTextLongerThanTheAdvertFieldIsNeverKept) {
    AdvertVerdicts memo;
    // A text of exactly kMaxText is kept; one character more is not stored, so find misses it.
    std::string const field(AdvertVerdicts::kMaxText, 'r');
    std::string const longer = field + "r";
    memo.remember(field, AdvertVerdict::kNotWanted);
    memo.remember(longer, AdvertVerdict::kNotWanted);
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_EQ(memo.find(field), AdvertVerdict::kNotWanted);
    EXPECT_FALSE(memo.find(longer));
}

// One pattern heard 2,000 times, as forged adverts that each name another port would bring it: a pattern that
// backtracks for milliseconds on every subscription is compiled and matched once, wanted or not.
TEST(AdvertVerdicts, aPatternHeardTwoThousandTimesIsCompiledAndMatchedOnce) {
    // Both outcomes are run, since a not-wanted verdict must be remembered as well as a wanted
    // one.
    for (bool const serves : {false, true}) {
        SCOPED_TRACE(serves ? "wanted" : "not wanted");
        AdvertVerdicts memo;
        int asked = 0;
        for (int k = 0; k < 2000; ++k) {
            // The matcher is asked once across all 2000 calls, and the pattern is compiled once.
            auto const d = memo.decide("(.*.*)*z", [&](boost::regex const&) {
                ++asked;
                return serves;
            });
            ASSERT_EQ(d.verdict, serves ? AdvertVerdict::kWanted : AdvertVerdict::kNotWanted) << k;
            // A compiled pattern comes back only with a wanted verdict.
            ASSERT_EQ(d.pattern.has_value(), serves) << k;
        }
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(memo.compiles(), 1u);
        EXPECT_EQ(memo.misses(), 1u);
        EXPECT_EQ(memo.hits(), 1999u);
    }
}

// A wanted verdict remembered without its compiled form is compiled at its next hit, once.
TEST(AdvertVerdicts, aWantedVerdictRememberedBareIsCompiledOnceWhenHit) {
    AdvertVerdicts memo;
    memo.remember("a.*", AdvertVerdict::kWanted);
    // never fails the test if decide calls it, which shows that a remembered verdict skips the
    // match.
    auto never = [](boost::regex const&) {
        ADD_FAILURE() << "a remembered verdict is not reached again";
        return false;
    };
    for (int k = 0; k < 3; ++k) {
        auto const d = memo.decide("a.*", never);
        EXPECT_EQ(d.verdict, AdvertVerdict::kWanted);
        ASSERT_TRUE(d.pattern);
        // The pattern returned is a working compiled form: "abc" matches "a.*".
        EXPECT_TRUE(boost::regex_match("abc", *d.pattern));
    }
    // The pattern is compiled at the first hit and reused at the next two, with no miss counted.
    EXPECT_EQ(memo.compiles(), 1u);
    EXPECT_EQ(memo.hits(), 3u);
}

} // namespace
