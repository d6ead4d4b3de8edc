// engine::SubscriptionBudget: the bytes that the subscription sets of all sessions of one server may take
// together. Subscriptions are outside input: a per-session cap alone lets the number of connections multiply
// what the server holds. Each session charges its entries to an Account of the server's budget; a charge that
// would pass the budget is refused (the session is then dropped), and an Account gives back what it holds when
// it goes. An entry is charged its key's length plus kEntryOverheadBytes, what the subscription trie takes beside
// the text. The thread of the server that owns it only.
#pragma once

#include <cstdint>

namespace korvu::app::engine {

class SubscriptionBudget {
public:
    /// What a subscription trie takes for one entry beside its key's chars: its nodes, the key's string and the
    /// allocator's headers (316 to 351 bytes of heap measured for 32,768 keys of 10 to 1000 chars), with room
    /// for the allocator's slack.
    static constexpr std::uint64_t kEntryOverheadBytes = 384;

    /// The charge for one entry of a `keyLength`-char key.
    static constexpr std::uint64_t entryBytes(std::uint64_t keyLength) noexcept {
        return keyLength + kEntryOverheadBytes;
    }

    explicit SubscriptionBudget(std::uint64_t budgetBytes) noexcept : limit_(budgetBytes) {}
    SubscriptionBudget(SubscriptionBudget const&) = delete;
    SubscriptionBudget& operator=(SubscriptionBudget const&) = delete;

    std::uint64_t budget() const noexcept { return limit_; }
    /// What all accounts hold now; never above budget().
    std::uint64_t used() const noexcept { return used_; }

    /// One session's share: what it charged, given back when it goes.
    class Account {
    public:
        /// Null: a session of no server's budget, charged nothing.
        explicit Account(SubscriptionBudget* budget) noexcept : budget_(budget) {}
        ~Account() {
            if (budget_ != nullptr) {
                budget_->used_ -= held_;
            }
        }
        Account(Account const&) = delete;
        Account& operator=(Account const&) = delete;

        /// Charges one entry; false, with nothing charged, when that would pass the budget.
        [[nodiscard]] bool charge(std::uint64_t keyLength) noexcept {
            if (budget_ == nullptr) {
                return true;
            }
            std::uint64_t const bytes = entryBytes(keyLength);
            if (bytes > budget_->limit_ - budget_->used_) { // used_ <= budget_: no wrap
                return false;
            }
            budget_->used_ += bytes;
            held_ += bytes;
            return true;
        }
        /// Gives back one entry charged before.
        void refund(std::uint64_t keyLength) noexcept {
            if (budget_ == nullptr) {
                return;
            }
            std::uint64_t const bytes = entryBytes(keyLength);
            std::uint64_t const back = bytes < held_ ? bytes : held_;
            budget_->used_ -= back;
            held_ -= back;
        }
        std::uint64_t held() const noexcept { return held_; }
        /// The budget's figures, for a log line; 0 without a budget.
        std::uint64_t budget() const noexcept { return budget_ != nullptr ? budget_->budget() : 0; }
        std::uint64_t used() const noexcept { return budget_ != nullptr ? budget_->used() : 0; }

    private:
        SubscriptionBudget* budget_;
        std::uint64_t held_ = 0;
    };

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

} // namespace korvu::app::engine
