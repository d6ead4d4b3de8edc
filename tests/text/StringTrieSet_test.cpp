/*
 * Checks StringTrieSet against ReferenceSet, a plain list of (key, prefix flag) entries, through
 * fixed edge cases, lookups over unterminated byte ranges, seeded random runs of adds and erases,
 * and a count of allocations around check. A trailing '*' makes a pattern a prefix entry that
 * matches its own key and any longer topic starting with it; a star anywhere else is an ordinary
 * byte. The global operator new is replaced for the whole binary so that each allocation bumps
 * gAllocations, which checkDoesNotAllocate reads before and after a run of checks.
 */
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/text/StringTrieSet.hpp"

using korvu::text::StringTrieSet;

// Counts every allocation of this test binary, to show that check() makes none.
namespace {
std::atomic<std::uint64_t> gAllocations{0};
} // namespace

// g++ takes the free() below, once inlined, for a mismatch with the operator new it pairs with.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed); // a counter only: no ordering needed
    // malloc(0) may return null, so a zero-byte request asks for one byte instead of throwing
    // bad_alloc.
    if (void* p = std::malloc(n ? n : 1)) {
        return p;
    }
    // The replaceable operator new must throw, not return null, when memory runs out.
    throw std::bad_alloc();
}
// Both deletes release with free because the new above takes its memory from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

bool check(StringTrieSet const& set, std::string const& topic) {
    return set.check(topic.data(), topic.size());
}

// The plain rules: entries (key, prefix flag), one per key.
class ReferenceSet {
public:
    // A key already present keeps its single entry and can only gain the prefix flag: "x*" then
    // "x" leaves ("x", true), as does the reverse order.
    void add(std::string const& pattern) {
        bool const prefix = !pattern.empty() && pattern.back() == '*';
        std::string const key = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
        for (auto& [k, flag] : entries_) {
            if (k == key) {
                flag = flag || prefix;
                return;
            }
        }
        entries_.emplace_back(key, prefix);
    }

    // Erase goes by key alone, so "x" removes an "x*" entry and "x*" removes "x"; an absent key
    // leaves the list unchanged.
    void erase(std::string const& pattern) {
        bool const prefix = !pattern.empty() && pattern.back() == '*';
        std::string const key = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.erase(it);
                return;
            }
        }
    }

    bool check(std::string const& topic) const {
        for (auto const& [key, prefix] : entries_) {
            // A prefix entry matches only topics strictly longer than its key, the equal case
            // being the first test. Example: prefix key "a." matches "a.b" (3 > 2, first two bytes
            // equal) but not "a".
            if (key == topic || (prefix && topic.size() > key.size() && topic.compare(0, key.size(), key) == 0)) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<std::string, bool>> const& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, bool>> entries_;
};

// The length is uniform over 0 to maxLen, so empty strings occur; the alphabet must not be empty.
std::string randomText(std::mt19937& rng, std::string const& alphabet, std::size_t maxLen) {
    std::size_t const len = std::uniform_int_distribution<std::size_t>(0, maxLen)(rng);
    std::string s;
    for (std::size_t i = 0; i < len; ++i) {
        s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    }
    return s;
}

// Random adds and erases over `alphabet`; after each, the trie and the reference agree on random
// topics and on every key, its extensions and its cuts.
void runDifferential(unsigned seed, std::string const& alphabet, std::size_t maxLen, int rounds) {
    std::mt19937 rng(seed);
    StringTrieSet set;
    ReferenceSet ref;
    for (int round = 0; round < rounds; ++round) {
        std::string pattern = randomText(rng, alphabet, maxLen);
        // Half the patterns are starred, and a third of the rounds erase, often a pattern that is
        // not present.
        if (rng() % 2) {
            pattern += '*';
        }
        if (rng() % 3 == 0) {
            set.erase(pattern);
            ref.erase(pattern);
        } else {
            set.add(pattern);
            ref.add(pattern);
        }
        // The trie's size must equal the count of distinct keys, since starred and plain forms
        // share one entry.
        ASSERT_EQ(set.size(), ref.entries().size()) << "seed " << seed << " round " << round;
        std::vector<std::string> topics;
        // Topics up to maxLen + 2 long also reach past every key.
        for (int i = 0; i < 20; ++i) {
            topics.push_back(randomText(rng, alphabet, maxLen + 2));
        }
        // Each reference key must be in the trie with the same flag; the key itself, a one-byte
        // extension and a one-byte cut are then checked, where exact and prefix entries differ.
        for (auto const& [key, prefix] : ref.entries()) {
            auto const found = set.find(key);
            ASSERT_TRUE(found != set.end()) << "lost key '" << key << "' seed " << seed << " round " << round;
            ASSERT_EQ(found->second, prefix) << "flag of '" << key << "' seed " << seed;
            topics.push_back(key);
            topics.push_back(key + alphabet[rng() % alphabet.size()]);
            if (!key.empty()) {
                topics.push_back(key.substr(0, key.size() - 1));
            }
        }
        for (std::string const& topic : topics) {
            ASSERT_EQ(check(set, topic), ref.check(topic))
                << "topic '" << topic << "' seed " << seed << " round " << round << " pattern '" << pattern << "'";
        }
    }
}

} // namespace

TEST(StringTrieSet, edgeCases) {
    struct Case {
        char const* name;
        std::vector<std::string> add;
        std::vector<std::string> erase;
        std::vector<std::string> match;
        std::vector<std::string> miss;
        // entries is the expected size after the adds and then the erases.
        std::size_t entries;
    } const cases[] = {
        {"exact", {"a.b"}, {}, {"a.b"}, {"a.bc", "a", "", "a.", "b"}, 1},
        {"prefix", {"a.*"}, {}, {"a.", "a.b", "a.b.c"}, {"a", "", "b.", "ab"}, 1},
        {"star alone", {"*"}, {}, {"", "x", "anything.at.all"}, {}, 1},
        {"exact then prefix", {"x", "x*"}, {}, {"x", "xy"}, {"", "y"}, 1},
        {"prefix then exact", {"x*", "x"}, {}, {"x", "xy"}, {"", "y"}, 1},
        {"erase exact text erases prefix", {"x*"}, {"x"}, {}, {"x", "xy"}, 0},
        {"erase starred erases exact", {"x"}, {"x*"}, {}, {"x"}, 0},
        {"erase absent", {"x"}, {"y", "y*", "xx"}, {"x"}, {"y", "xx"}, 1},
        {"empty set", {}, {}, {}, {"", "a", "*"}, 0},
        {"empty pattern", {""}, {}, {""}, {"a", " "}, 1},
        {"star inside is plain", {"a*b"}, {}, {"a*b"}, {"ab", "a*bc", "axb"}, 1},
        {"two stars", {"a**"}, {}, {"a*", "a*x"}, {"a", "ax"}, 1},
        {"siblings and nesting",
         {"ab", "abc*", "abd", "a.*", "b"},
         {},
         {"ab", "abc", "abcz", "abd", "a.", "a.x", "b"},
         {"a", "abe", "abdx", "bb", "", "ab."},
         5},
        {"erase inner keeps others", {"ab", "abc", "abd*", "a"}, {"ab"}, {"abc", "abdd", "a"}, {"ab", "abcd"}, 3},
    };
    for (auto const& k : cases) {
        StringTrieSet set;
        for (auto const& p : k.add) {
            set.add(p);
        }
        for (auto const& p : k.erase) {
            set.erase(p);
        }
        EXPECT_EQ(set.size(), k.entries) << k.name;
        for (auto const& t : k.match) {
            EXPECT_TRUE(check(set, t)) << k.name << ": '" << t << "' should match";
        }
        for (auto const& t : k.miss) {
            EXPECT_FALSE(check(set, t)) << k.name << ": '" << t << "' should not match";
        }
    }
}

TEST(StringTrieSet, checksBytesInPlaceWithoutTerminator) {
    StringTrieSet set;
    set.add("a.b");
    set.add("px*");
    // The record has no terminator, so each check must read exactly the given length. Example:
    // record + 4 with length 2 is "px", which the prefix entry matches as its own key, while
    // length 1, "p", misses.
    char const record[] = {'a', '.', 'b', 'c', 'p', 'x', 'y'};
    EXPECT_TRUE(set.check(record, 3));
    EXPECT_FALSE(set.check(record, 4));
    EXPECT_FALSE(set.check(record, 2));
    EXPECT_TRUE(set.check(record + 4, 3));
    EXPECT_TRUE(set.check(record + 4, 2));
    EXPECT_FALSE(set.check(record + 4, 1));
    // An empty range misses because no empty key was added.
    EXPECT_FALSE(set.check(nullptr, 0));
}

TEST(StringTrieSet, agreesWithPlainRulesOnSmallAlphabet) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // A three-byte alphabet and keys up to five long make shared prefixes and repeated keys
        // common.
        runDifferential(seed, "ab.", 5, 400);
    }
}

TEST(StringTrieSet, agreesWithPlainRulesOnEveryByteValue) {
    std::string everyByte;
    // Every byte value, 0 and those above 127 included, must act as an ordinary byte of a key.
    for (int b = 0; b < 256; ++b) {
        everyByte += static_cast<char>(b);
    }
    for (unsigned seed = 100; seed < 110; ++seed) {
        runDifferential(seed, everyByte, 3, 600);
    }
    // A wide node: 256 siblings after one shared byte, and a key that ends at the branch.
    StringTrieSet set;
    ReferenceSet ref;
    // Stepping down by 2 adds only odd bytes after 'k', so even ones must miss; those with b % 4
    // == 1 are starred. Example: 253 gives a prefix entry, so 'k', 253, 'z' matches, while 255
    // gives an exact one, so 'k', 255, 'z' misses.
    for (int b = 255; b >= 0; b -= 2) {
        std::string const p = std::string("k") + static_cast<char>(b) + (b % 4 == 1 ? "*" : "");
        set.add(p);
        ref.add(p);
    }
    // "k" ends exactly where the siblings branch, and is added after them.
    set.add("k");
    ref.add("k");
    for (int b = 0; b < 256; ++b) {
        for (std::string const& t :
             {std::string("k") + static_cast<char>(b), std::string("k") + static_cast<char>(b) + 'z'}) {
            EXPECT_EQ(check(set, t), ref.check(t)) << "byte " << b << " length " << t.size();
        }
    }
}

TEST(StringTrieSet, checkDoesNotAllocate) {
    StringTrieSet set;
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        set.add(randomText(rng, "abc.", 12) + (i % 2 ? "*" : ""));
    }
    std::vector<std::string> topics;
    for (int i = 0; i < 500; ++i) {
        topics.push_back(randomText(rng, "abc.", 70));
    }
    // The count is read on this thread just before and after the checks, so any difference is what
    // the checks allocated.
    std::uint64_t const before = gAllocations.load(std::memory_order_relaxed); // same thread: no ordering
    std::size_t matched = 0;
    for (std::string const& t : topics) {
        matched += set.check(t.data(), t.size()) ? 1 : 0;
    }
    std::uint64_t const after = gAllocations.load(std::memory_order_relaxed); // same thread: no ordering
    EXPECT_EQ(after, before) << (after - before) << " allocations in " << topics.size() << " checks";
    // At least one topic has to match, so the checks are not all early misses.
    EXPECT_GT(matched, 0u);
    // The counter does see allocations: adding allocates.
    set.add("a.new.key.that.is.long.enough");
    EXPECT_GT(gAllocations.load(std::memory_order_relaxed), after); // same thread: no ordering
}
