// engine::sendsTo and engine::SubscriptionChange: the one rule of every stream and backup session for which
// subscriptions go to which sender, at the session's start and for the changes it sends later: an exact topic goes
// to a sender whose advertised topicRegex matches the whole topic; a prefix goes to every sender, whose own trie
// then serves what it has of it (a sender of "b[0-9]+" serves "b*" with b1). The advertised pattern is outside
// input: an error while matching it counts as no match. The receive engine's thread only.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/regex.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::engine {

/// Whether `pattern` matches the whole text. A pattern that the matcher gives up on (too complex for the
/// text, out of memory) is no match, logged at CRITICAL at most once a second per thread.
inline bool wholeMatch(boost::regex const& pattern, std::string const& text) {
    try {
        return boost::regex_match(text, pattern);
    } catch (std::exception const& e) {
        thread_local LogLimiter limiter;
        if (limiter.allow(time::SysTime::now())) {
            KORVU_LOG_C("advertised topic pattern failed on ", text, ", taken as no match: ", e.what());
        }
        return false;
    }
}

/// A subscription as the trie holds it: the key, and whether it is a prefix (written with a trailing '*').
struct SubscriptionEntry {
    std::string key;
    bool prefix;

    /// "abc*" is the prefix abc, "abc" the exact topic abc.
    static SubscriptionEntry of(std::string const& written) {
        if (!written.empty() && written.back() == '*') {
            return {written.substr(0, written.size() - 1), true};
        }
        return {written, false};
    }
};

/// Whether the entry goes to a sender that advertised `pattern`.
inline bool sendsTo(boost::regex const& pattern, std::string const& key, bool prefix) {
    return prefix || wholeMatch(pattern, key);
}

/// One subscription change of the application, applied to the engine's trie: it then goes to each sender for
/// which sendsTo holds. Removing a key that the trie held as a prefix reaches every sender, as the prefix did,
/// whatever the removal was written as.
class SubscriptionChange {
public:
    /// Adds `written` ("abc" or "abc*") to the trie, or erases it, and keeps what the rule needs of the trie
    /// as it was.
    static SubscriptionChange apply(text::StringTrieSet& subscriptions, std::string written, bool add) {
        SubscriptionEntry entry = SubscriptionEntry::of(written);
        bool everywhere = entry.prefix;
        if (add) {
            subscriptions.add(written);
        } else {
            auto const held = subscriptions.find(entry.key);
            everywhere = everywhere || (held != subscriptions.end() && held->second);
            subscriptions.erase(written);
        }
        return SubscriptionChange(std::move(written), add, std::move(entry.key), everywhere);
    }

    /// The change as written, for the "+" or "-" item.
    std::string const& written() const noexcept { return written_; }
    bool adds() const noexcept { return add_; }
    /// Whether the change goes to a sender that advertised `pattern`.
    bool sendsTo(boost::regex const& pattern) const { return engine::sendsTo(pattern, key_, everywhere_); }

private:
    SubscriptionChange(std::string written, bool add, std::string key, bool everywhere)
        : written_(std::move(written)), key_(std::move(key)), add_(add), everywhere_(everywhere) {}

    std::string written_;
    std::string key_;
    bool add_;
    bool everywhere_;
};

} // namespace korvu::app::engine
