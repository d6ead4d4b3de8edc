// engine::SubscriptionBudget: accounts charge entries within one budget, refuse what would pass it, and give
// back what they hold when they go.
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "korvu/app/engine/SubscriptionBudget.hpp"

using korvu::app::engine::SubscriptionBudget;

// The budget holds exactly three entries for a 60-byte key, so the third charge fills it and a
// charge for even a zero-length key is refused. Both a refund and the destruction of an Account
// lower budget.used(). b's three refunds against two held entries show that a refund stops at
// zero, for the account and for the budget alike.
TEST(SubscriptionBudget, accountsShareOneBudgetAndGiveBackWhenTheyGo) {
    std::uint64_t const entry = SubscriptionBudget::entryBytes(60);
    SubscriptionBudget budget(3 * entry);
    auto a = std::make_unique<SubscriptionBudget::Account>(&budget);
    SubscriptionBudget::Account b(&budget);
    EXPECT_TRUE(a->charge(60));
    EXPECT_TRUE(a->charge(60));
    EXPECT_TRUE(b.charge(60));
    EXPECT_EQ(budget.used(), 3 * entry);
    EXPECT_FALSE(b.charge(0)) << "nothing past the budget, however short the key";
    EXPECT_EQ(b.held(), entry) << "a refused charge charges nothing";
    a->refund(60);
    EXPECT_EQ(budget.used(), 2 * entry);
    EXPECT_TRUE(b.charge(60));
    a.reset();
    EXPECT_EQ(budget.used(), 2 * entry) << "the account that went gave back what it held";
    b.refund(60);
    b.refund(60);
    b.refund(60); // more than it holds: nothing below zero
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(b.held(), 0u);
}

// With an all-ones budget, charging the maximum minus kEntryOverheadBytes fills it exactly, so
// used() equals the budget. The zero-length charge after it is refused rather than wrapping the
// sum past the top.
TEST(SubscriptionBudget, aBudgetNearTheTopOfItsRangeNeverWraps) {
    SubscriptionBudget budget(~std::uint64_t(0));
    SubscriptionBudget::Account a(&budget);
    EXPECT_TRUE(a.charge(~std::uint64_t(0) - SubscriptionBudget::kEntryOverheadBytes));
    EXPECT_FALSE(a.charge(0));
    EXPECT_EQ(budget.used(), ~std::uint64_t(0));
}

// An Account made on a null budget accepts any charge and holds nothing, and its budget() reads
// zero.
TEST(SubscriptionBudget, anAccountOfNoBudgetChargesNothing) {
    SubscriptionBudget::Account a(nullptr);
    EXPECT_TRUE(a.charge(1000));
    a.refund(1000);
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(a.budget(), 0u);
}
