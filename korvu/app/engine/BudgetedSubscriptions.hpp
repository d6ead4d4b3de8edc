// engine::BudgetedSubscriptions: a send session's subscription set, bounded twice: in entries (kept by the
// session's own limit) and in bytes, each new entry charged to its server's SubscriptionBudget, which all the
// server's sessions share, so that the number of connections cannot multiply what a server holds. A prefix "k*"
// and the exact "k" are one entry of key "k". The session's (the server's) thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvu/app/engine/SubscriptionBudget.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace korvu::app::engine {

class BudgetedSubscriptions {
public:
    enum class Added : std::uint8_t {
        kAdded,      ///< a new entry, charged
        kKnown,      ///< its key was an entry already: nothing more is charged
        kOverCount,  ///< it would be entry most + 1: the session must go
        kOverBudget, ///< the server's budget cannot take it: the session must go
    };

    /// At most `most` entries; charged to `budget` (null: to none).
    BudgetedSubscriptions(std::size_t most, SubscriptionBudget* budget) noexcept : most_(most), account_(budget) {}

    /// The trie's key of a pattern: a prefix's without its '*'.
    static std::size_t keyLength(std::string const& pattern) noexcept {
        return !pattern.empty() && pattern.back() == '*' ? pattern.size() - 1 : pattern.size();
    }

    Added add(std::string const& pattern) {
        std::size_t const before = set_.size();
        set_.add(pattern);
        if (set_.size() == before) {
            return Added::kKnown;
        }
        if (set_.size() > most_) {
            return Added::kOverCount;
        }
        return account_.charge(keyLength(pattern)) ? Added::kAdded : Added::kOverBudget;
    }

    /// Removes the pattern's entry, if any, and gives back its charge.
    void erase(std::string const& pattern) {
        std::size_t const before = set_.size();
        set_.erase(pattern);
        if (set_.size() < before) {
            account_.refund(keyLength(pattern));
        }
    }

    text::StringTrieSet const& set() const noexcept { return set_; }
    std::size_t most() const noexcept { return most_; }
    /// This session's share of the budget, for a log line.
    SubscriptionBudget::Account const& account() const noexcept { return account_; }

private:
    std::size_t most_;
    text::StringTrieSet set_;
    SubscriptionBudget::Account account_; // after the set: gives back what it holds when the session goes
};

} // namespace korvu::app::engine
