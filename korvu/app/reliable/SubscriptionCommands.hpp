// reliable::applySubscriptionCommand: a reliable receive engine's subscribe or unsubscribe command (rmcast 401 and
// 402, rnetmap 501 and 502) applied at the start of a pass: the trie changes, the advert verdicts reached over the
// trie as it was are forgotten, and the change goes as "+" or "-" to every connected session for which the one
// subscription rule sends it (engine::SubscriptionChange: a prefix, and the removal of what the trie held as a
// prefix, go to every sender; an exact topic goes where the sender's pattern matches it whole). A session that
// connects later sends the whole list as it then stands (BackupRecvSessionT::sendSubscriptions).
// The receive engine's thread only.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/regex.hpp>

#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/app/engine/TopicCommands.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::reliable {

/// What a change needs of a session: whether it is connected, its sender's pattern, and the two sends.
template <typename S>
concept SubscribedSession = requires(S& s, S const& cs, std::string const& topic) {
    { cs.connected() } -> std::convertible_to<bool>;
    { cs.topicRegex() } -> std::convertible_to<boost::regex const&>;
    s.sendSubscribe(topic);
    s.sendUnsubscribe(topic);
};

/// Sends `change` to every connected session of `sessions` (forEach(f(Session&))) for which the rule holds; a
/// session not connected yet sends its whole list once it is. Returns how many sessions it went to.
template <typename Sessions>
std::size_t sendChange(engine::SubscriptionChange const& change, Sessions& sessions) {
    std::size_t n = 0;
    sessions.forEach([&](SubscribedSession auto& s) {
        if (!s.connected() || !change.sendsTo(s.topicRegex())) {
            return;
        }
        if (change.adds()) {
            s.sendSubscribe(change.written());
        } else {
            s.sendUnsubscribe(change.written());
        }
        ++n;
    });
    return n;
}

/// One command of the engine's queue, as engine::drainCommands hands it (an engine::TopicCommand). A subscribe or
/// unsubscribe of `tags` changes `subscriptions`, makes `decision` forget its verdicts (subscriptionsChanged())
/// and goes to the sessions; true. Any other tag changes nothing; false.
template <typename Decision, typename Sessions>
bool applySubscriptionCommand(void const* value, std::uint16_t tag, engine::SubscriptionTags tags,
                              text::StringTrieSet& subscriptions, Decision& decision, Sessions& sessions) {
    if (tag != tags.subscribe && tag != tags.unsubscribe) {
        return false;
    }
    engine::TopicCommand command;
    std::memcpy(&command, value, sizeof(command));
    decision.subscriptionsChanged();
    engine::SubscriptionChange const change =
        engine::SubscriptionChange::apply(subscriptions, command.topic, tag == tags.subscribe);
    sendChange(change, sessions);
    return true;
}

} // namespace korvu::app::reliable
