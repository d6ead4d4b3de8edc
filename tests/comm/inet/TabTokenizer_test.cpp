// TabTokenizerT as a table: chunks arrive the way reads deliver them, items come out in order, overflow
// stops the connection before a byte past the buffer is taken.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/comm/inet/TabTokenizer.hpp"

using korvu::comm::inet::TabItem;
using korvu::comm::inet::TabTokenizerT;

namespace {

constexpr char const* kOverflow = "<overflow>";

/// Feeds `chunks` as a reader would (never more than the room; what does not fit waits in the "socket"),
/// cutting every complete item after each read. Returns the items and, last, kOverflow if it came.
template <std::size_t Capacity>
std::vector<std::string> run(std::vector<std::string> const& chunks, std::size_t* heldAtEnd = nullptr) {
    using Next = typename TabTokenizerT<Capacity>::Next;
    TabTokenizerT<Capacity> t;
    std::vector<std::string> out;
    std::string socket;
    for (std::string const& c : chunks) {
        socket += c;
        while (!socket.empty()) {
            auto const room = t.room();
            EXPECT_GT(room.bytes, 0u) << "no item is complete, so there must be room to read into";
            std::size_t const n = std::min(room.bytes, socket.size());
            std::memcpy(room.at, socket.data(), n);
            t.received(n);
            socket.erase(0, n);
            TabItem item;
            Next r;
            while ((r = t.next(item)) == Next::kItem) {
                out.emplace_back(item.bytes);
            }
            if (r == Next::kOverflow) {
                out.push_back(kOverflow);
                return out;
            }
        }
    }
    if (heldAtEnd) {
        *heldAtEnd = t.held();
    }
    return out;
}

struct Case {
    char const* what;
    std::vector<std::string> chunks;
    std::vector<std::string> items;
};

} // namespace

TEST(TabTokenizerT, cutsItemsAsReadsDeliverThem) {
    std::vector<Case> const cases = {
        {"several items in one read", {"+a\t-b\t+\t"}, {"+a", "-b", "+"}},
        {"items split across reads", {"+ab", "c\t+d", "e\t"}, {"+abc", "+de"}},
        {"a byte per read", {"+", "x", "\t", "-", "y", "\t"}, {"+x", "-y"}},
        {"the empty item", {"\t+a\t"}, {"", "+a"}},
        {"empty items only", {"\t\t\t"}, {"", "", ""}},
        {"an item exactly the buffer size", {"+abcdef\t"}, {"+abcdef"}},
        {"an item exactly the buffer size behind a shorter one", {"+a\t+bcdef", "g\t"}, {"+a", "+bcdefg"}},
        {"an item one byte over the buffer", {"+abcdefg\t"}, {kOverflow}},
        {"overflow after an item", {"+a\t+bcdefgh\t+z\t"}, {"+a", kOverflow}},
        {"an unfinished item stays", {"+a\t+bc"}, {"+a"}},
        {"nothing read", {}, {}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(run<8>(c.chunks), c.items) << c.what;
    }
}

TEST(TabTokenizerT, unfinishedItemWaitsForItsTab) {
    std::size_t held = 0;
    EXPECT_EQ(run<8>({"+a\t+bc"}, &held), std::vector<std::string>{"+a"});
    EXPECT_EQ(held, 3u);
}

// The sizes of the real connections: a subscription text in small segments, and the 1024-byte limit.
TEST(TabTokenizerT, subscriptionTextAtTheConnectionsSize) {
    std::string const text = "@184467440737095516\t+ab\t+ab*\t-ab\t+\t";
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        chunks.push_back(text.substr(i, 3));
    }
    EXPECT_EQ(run<1024>(chunks), (std::vector<std::string>{"@184467440737095516", "+ab", "+ab*", "-ab", "+"}));

    std::string const fits = "+" + std::string(1022, 't') + "\t";
    EXPECT_EQ(run<1024>({"+a\t", fits}), (std::vector<std::string>{"+a", fits.substr(0, 1023)}));
    std::string const over = "+" + std::string(1023, 't') + "\t";
    EXPECT_EQ(run<1024>({over}), std::vector<std::string>{kOverflow});
}

TEST(TabTokenizerT, itemGivesCommandAndText) {
    struct ItemCase {
        std::string_view bytes;
        bool empty;
        char command;
        std::string_view text;
    };
    for (ItemCase const& c : std::vector<ItemCase>{
             {"+topic", false, '+', "topic"}, {"+", false, '+', ""}, {"=5,3", false, '=', "5,3"}, {"", true, 0, ""}}) {
        TabItem const item{c.bytes};
        EXPECT_EQ(item.empty(), c.empty) << c.bytes;
        if (!c.empty) {
            EXPECT_EQ(item.command(), c.command) << c.bytes;
        }
        EXPECT_EQ(item.text(), c.text) << c.bytes;
    }
}

// Items cut from one read stay readable until the next room() moves the buffer.
TEST(TabTokenizerT, itemsStayValidUntilTheNextRead) {
    TabTokenizerT<16> t;
    std::string const in = "+one\t+two\t+th";
    auto room = t.room();
    std::memcpy(room.at, in.data(), in.size());
    t.received(in.size());
    TabItem a;
    TabItem b;
    TabItem c;
    ASSERT_EQ(t.next(a), TabTokenizerT<16>::Next::kItem);
    ASSERT_EQ(t.next(b), TabTokenizerT<16>::Next::kItem);
    ASSERT_EQ(t.next(c), TabTokenizerT<16>::Next::kNone);
    EXPECT_EQ(a.bytes, "+one");
    EXPECT_EQ(b.bytes, "+two");
    room = t.room();
    EXPECT_EQ(room.bytes, 16u - 3u);
    EXPECT_EQ(t.held(), 3u);
    std::memset(room.at, 'x', room.bytes);
    t.received(room.bytes + 100); // more than the room counts as the room: the buffer is never overrun
    EXPECT_EQ(t.held(), 16u);
    EXPECT_EQ(t.next(c), TabTokenizerT<16>::Next::kOverflow);
    t.clear();
    EXPECT_EQ(t.held(), 0u);
    EXPECT_EQ(t.room().bytes, 16u);
}
