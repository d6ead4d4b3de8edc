/*
 * Topic subscription commands pass through a MonoLockFreeBuffer. queueTopicCommand writes a tag
 * and a Topic into a slot. drainCommands hands each queued value and its tag to a callback in
 * queue order and returns how many it took. applySubscription turns one value into a change to a
 * StringTrieSet, returning Applied according to whether the tag is the subscribe or the
 * unsubscribe of the given SubscriptionTags; the tables show that other tags leave the set alone.
 * Results are read back through StringTrieSet::check.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/engine/TopicCommands.hpp"

using korvu::app::engine::Applied;
using korvu::app::engine::applySubscription;
using korvu::app::engine::drainCommands;
using korvu::app::engine::queueTopicCommand;
using korvu::app::engine::SubscriptionTags;
using korvu::comm::Topic;

TEST(TopicCommands, commandsApplyInQueueOrderAndOtherTagsChangeNothing) {
    constexpr SubscriptionTags kTags{301, 302};
    struct Step {
        std::uint16_t tag;
        char const* pattern;
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
        std::vector<std::string> matching; // of "a", "ab", "abc", "b"
        std::vector<Applied> applied;
    };
    std::vector<Case> const cases{
        {"prefix", {{301, "ab*"}}, {"ab", "abc"}, {Applied::kSubscribed}},
        {"exact then prefix", {{301, "ab"}, {301, "ab*"}}, {"ab", "abc"}, {Applied::kSubscribed, Applied::kSubscribed}},
        {"unsubscribing the key removes the prefix",
         {{301, "ab*"}, {302, "ab"}},
         {},
         {Applied::kSubscribed, Applied::kUnsubscribed}},
        {"an unknown tag", {{301, "b"}, {303, "a"}}, {"b"}, {Applied::kSubscribed, Applied::kOther}},
        {"another transport's tags", {{101, "a"}, {102, "b"}}, {}, {Applied::kOther, Applied::kOther}},
        {"everything, then nothing", {{301, "*"}, {302, "*"}}, {}, {Applied::kSubscribed, Applied::kUnsubscribed}},
    };
    for (auto const& k : cases) {
        // Each case gets a fresh queue of 2^4 slots of 72 bytes, enough for all its steps, and a
        // fresh set, so no case sees another's state.
        korvu::pattern::MonoLockFreeBuffer queue(72, 4);
        for (auto const& s : k.steps) {
            queueTopicCommand(queue, s.tag, Topic(s.pattern));
        }
        korvu::text::StringTrieSet set;
        std::vector<Applied> applied;
        std::vector<std::uint16_t> tags;
        std::string pattern;
        // The callback records tags in the order they are drained, so comparing them with the
        // steps checks queue order as well as the count n.
        std::uint64_t const n = drainCommands(queue, [&](void const* value, std::uint16_t tag) {
            tags.push_back(tag);
            applied.push_back(applySubscription(set, value, kTags, pattern));
        });
        EXPECT_EQ(n, k.steps.size()) << k.name;
        EXPECT_EQ(applied, k.applied) << k.name;
        for (std::size_t i = 0; i < k.steps.size(); ++i) {
            EXPECT_EQ(tags[i], k.steps[i].tag) << k.name;
        }
        std::vector<std::string> matching;
        for (std::string t : {"a", "ab", "abc", "b"}) {
            if (set.check(t.c_str(), t.size())) {
                matching.push_back(t);
            }
        }
        EXPECT_EQ(matching, k.matching) << k.name;
        EXPECT_EQ(drainCommands(queue, [](void const*, std::uint16_t) {}), 0u) << k.name << ": the slots went back";
    }
}

TEST(TopicCommands, aFullTopicTravelsWholeWithoutTerminator) {
    // With power 1 there are two slots, and only one is used here.
    korvu::pattern::MonoLockFreeBuffer queue(72, 1);
    std::string const full(63, 'x');
    // 63 characters plus the star make 64, the whole topic, leaving no room for a terminator, yet
    // the pattern still arrives intact.
    queueTopicCommand(queue, 1, Topic(full + "*"));
    korvu::text::StringTrieSet set;
    std::string pattern;
    drainCommands(queue, [&](void const* v, std::uint16_t) { applySubscription(set, v, {1, 2}, pattern); });
    EXPECT_EQ(pattern, full + "*");
    // Only 64 of these 65 characters are checked: 63 x's then y, which the 63-x prefix covers.
    std::string const topic = full + "yz";
    EXPECT_TRUE(set.check(topic.c_str(), 64));
}
