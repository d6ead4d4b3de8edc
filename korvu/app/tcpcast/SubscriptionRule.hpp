// tcpcast's rule for which subscriptions go to which sender, one rule for the subscriptions a session sends when
// it starts and for the changes it sends later: an exact topic goes to a sender whose advertised topicRegex
// matches the whole topic; a prefix goes to every sender, whose own trie then serves what it has of it. The
// advertised pattern is outside input: an error while matching it counts as no match. The receive engine's
// thread only.
#pragma once

#include <exception>
#include <string>

#include <boost/regex.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::tcpcast {

/// Whether `pattern` matches the whole text. A pattern that the matcher gives up on (too complex for the
/// text, out of memory) is no match, logged at CRITICAL at most once a second per thread.
inline bool wholeMatch(boost::regex const& pattern, std::string const& text) {
    try {
        return boost::regex_match(text, pattern);
    } catch (std::exception const& e) {
        thread_local engine::LogLimiter limiter;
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

} // namespace korvu::app::tcpcast
