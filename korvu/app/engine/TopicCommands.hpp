// engine::TopicCommand: a receive engine's subscribe or unsubscribe command as it waits in the engine's command
// queue (an 8-byte head with the transport's tag, then the topic pattern), queued by listenTo/stopListenTo on
// any thread and applied on the engine's thread at the start of a pass. drainCommands hands every committed
// command of a queue to the engine in order; applySubscription turns one into a change of the topic trie.
// Memory ordering: the queue's release commit and acquire peek carry the commands between the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "korvu/app/Message.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::engine {

struct TopicCommand {
    MsgHead head; // bytes 0-5 zero, the tag
    comm::Topic topic;
};
static_assert(sizeof(TopicCommand) == 72 && offsetof(TopicCommand, topic) == 8, "the command layout of the queue");

/// The two tags of a transport's subscription commands.
struct SubscriptionTags {
    std::uint16_t subscribe;
    std::uint16_t unsubscribe;
};

/// Puts one command into the queue; waits while the queue is full.
inline void queueTopicCommand(pattern::MonoLockFreeBuffer& queue, std::uint16_t tag, comm::Topic const& pattern) {
    TopicCommand command{};
    command.head.typeTag = tag;
    command.topic = pattern;
    queue.put(&command, sizeof(command));
}

/// Hands every committed command to onCommand(void const* value, std::uint16_t tag), in queue order, then
/// hands their slots back. Returns how many there were.
template <typename OnCommand>
std::uint64_t drainCommands(pattern::MonoLockFreeBuffer& queue, OnCommand&& onCommand) {
    pattern::MonoLockFreeBuffer::iterator begin, end;
    std::uint64_t const n = queue.peek(begin, end);
    for (auto it = begin; it != end; ++it) {
        MsgHead head;
        std::memcpy(&head, *it, sizeof(head));
        onCommand(static_cast<void const*>(*it), head.typeTag);
    }
    queue.wasteAfterPeek(begin, n);
    return n;
}

enum class Applied : std::uint8_t { kSubscribed, kUnsubscribed, kOther };

/// Applies a subscription command to the trie: the pattern is the topic up to its first zero byte, at most
/// 64 chars, a trailing '*' making a prefix entry; unsubscribing strips the '*' and removes the entry, whatever
/// its kind. Other tags change nothing. `pattern` receives the command's pattern text.
inline Applied applySubscription(text::StringTrieSet& set, void const* value, SubscriptionTags tags,
                                 std::string& pattern) {
    TopicCommand command;
    std::memcpy(&command, value, sizeof(command));
    if (command.head.typeTag != tags.subscribe && command.head.typeTag != tags.unsubscribe) {
        return Applied::kOther;
    }
    pattern = command.topic;
    if (command.head.typeTag == tags.subscribe) {
        set.add(pattern);
        return Applied::kSubscribed;
    }
    set.erase(pattern);
    return Applied::kUnsubscribed;
}

} // namespace korvu::app::engine
