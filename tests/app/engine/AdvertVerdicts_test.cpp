// The advert verdict memo: verdicts by sender and pattern text, a repeat spared the compile and the match, the
// refused and failed outcomes remembered too, clearing, the bound, and texts too long to keep.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/engine/AdvertVerdicts.hpp"

using korvu::app::engine::AdvertVerdict;
using korvu::app::engine::AdvertVerdicts;

namespace {

constexpr std::uint32_t kIp = 0x0100007F; // 127.0.0.1 in network order
constexpr std::uint16_t kPort = 5000;

TEST(AdvertVerdicts, aVerdictIsKeptPerSenderAndText) {
    AdvertVerdicts memo;
    EXPECT_FALSE(memo.find(kIp, kPort, "a.*"));
    memo.remember(kIp, kPort, "a.*", AdvertVerdict::kNotWanted);
    EXPECT_EQ(memo.find(kIp, kPort, "a.*"), AdvertVerdict::kNotWanted);
    EXPECT_FALSE(memo.find(kIp, kPort + 1, "a.*")) << "another port";
    EXPECT_FALSE(memo.find(kIp + 1, kPort, "a.*")) << "another address";
    EXPECT_FALSE(memo.find(kIp, kPort, "a.+")) << "another text";
    EXPECT_FALSE(memo.find(kIp, kPort, "a.")) << "a shorter text";
    EXPECT_EQ(memo.hits(), 1u);
    EXPECT_EQ(memo.misses(), 5u);
    memo.clear();
    EXPECT_EQ(memo.size(), 0u);
    EXPECT_FALSE(memo.find(kIp, kPort, "a.*"));
}

TEST(AdvertVerdicts, aRepeatCostsALookupWhateverTheOutcome) {
    struct Case {
        char const* text;
        bool serves;
        AdvertVerdict verdict;
        bool compiled;
    };
    Case const cases[] = {
        {".*", true, AdvertVerdict::kWanted, true},
        {"b.*", false, AdvertVerdict::kNotWanted, false},
        {"a++(?#)b", true, AdvertVerdict::kRefused, false},
        {"(unclosed", true, AdvertVerdict::kFailed, false},
    };
    for (Case const& c : cases) {
        AdvertVerdicts memo;
        int asked = 0;
        auto serves = [&](boost::regex const&) {
            ++asked;
            return c.serves;
        };
        for (int i = 0; i < 50; ++i) {
            auto const d = memo.decide(kIp, kPort, c.text, serves);
            EXPECT_EQ(d.verdict, c.verdict) << c.text;
            EXPECT_EQ(d.pattern.has_value(), c.compiled) << c.text;
        }
        EXPECT_EQ(asked, c.verdict == AdvertVerdict::kWanted || c.verdict == AdvertVerdict::kNotWanted ? 1 : 0)
            << c.text;
        EXPECT_EQ(memo.misses(), 1u) << c.text;
        EXPECT_EQ(memo.hits(), 49u) << c.text;
        memo.clear();
        (void)memo.decide(kIp, kPort, c.text, serves);
        EXPECT_EQ(memo.misses(), 2u) << c.text << ": decided again after a clear";
    }
}

TEST(AdvertVerdicts, aFullMemoStartsOver) {
    AdvertVerdicts memo;
    for (std::uint16_t p = 0; p < AdvertVerdicts::kCapacity; ++p) {
        memo.remember(kIp, p, "x", AdvertVerdict::kNotWanted);
    }
    EXPECT_EQ(memo.size(), AdvertVerdicts::kCapacity);
    for (std::uint16_t p = 0; p < AdvertVerdicts::kCapacity; ++p) {
        ASSERT_EQ(memo.find(kIp, p, "x"), AdvertVerdict::kNotWanted) << p;
    }
    memo.remember(kIp, 9999, "x", AdvertVerdict::kWanted);
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_FALSE(memo.find(kIp, 0, "x"));
    EXPECT_EQ(memo.find(kIp, 9999, "x"), AdvertVerdict::kWanted);
}

TEST(AdvertVerdicts, aTextLongerThanTheAdvertFieldIsNeverKept) {
    AdvertVerdicts memo;
    std::string const field(AdvertVerdicts::kMaxText, 'r');
    std::string const longer = field + "r";
    memo.remember(kIp, kPort, field, AdvertVerdict::kNotWanted);
    memo.remember(kIp, kPort, longer, AdvertVerdict::kNotWanted);
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_EQ(memo.find(kIp, kPort, field), AdvertVerdict::kNotWanted);
    EXPECT_FALSE(memo.find(kIp, kPort, longer));
}

} // namespace
