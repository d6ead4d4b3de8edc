// The subscription rule as one table, which every kind of session that sends subscriptions runs in its own fixture
// (tcpcast's receive session against its fake sender, the backup receive session against its own): what a session
// sends when it starts, and which later changes reach its sender.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvu::test::subscriptionrule {

struct Change {
    std::string written; // "abc" or "abc*"
    bool add;
};

struct Case {
    char const* name;
    char const* pattern;                    // the sender's advertised topicRegex
    std::vector<std::string> subscriptions; // the engine's, before the session starts
    std::string opening;                    // the "+" items the session starts with, in the trie's order
    std::vector<Change> changes;            // made once the session has started
    std::string changeItems;                // what of them goes to this sender, in order
};

/// Made after every case's changes; always sent, so that an item sent in error shows before it.
inline Change const kSentinel{"zzz*", true};
inline std::string const kSentinelItem = "+zzz*\t";

/// 64 characters: the longest topic, on which the pattern of the "gives up" case makes the matcher give up.
inline std::string const kLongA(64, 'a');

inline std::vector<Case> const& cases() {
    static std::vector<Case> const table{
        {"a prefix goes to a sender whose pattern does not match its text",
         "b[0-9]+",
         {"b*", "b1", "bx", "c"},
         "+b*\t+b1\t",
         {{"d*", true}, {"b2", true}, {"yy", true}, {"b*", false}, {"yy", false}},
         "+d*\t+b2\t-b*\t"},
        {"an exact topic goes only where the pattern matches it whole",
         "x.*",
         {"x1", "zz", "q*"},
         "+q*\t+x1\t",
         {{"ab*", true}, {"yy", true}, {"x2", true}, {"ab*", false}, {"zz", false}, {"x1", false}},
         "+ab*\t+x2\t-ab*\t-x1\t"},
        {"removing a prefix written without its star reaches every sender",
         "y",
         {"k*", "y"},
         "+k*\t+y\t",
         {{"k", false}, {"m", true}, {"m", false}},
         "-k\t"},
        {"a pattern the matcher gives up on matches no exact topic",
         "(a*)*b",
         {kLongA, "p*"},
         "+p*\t",
         {{kLongA, false}, {"ab", true}},
         "+ab\t"},
    };
    return table;
}

} // namespace korvu::test::subscriptionrule
