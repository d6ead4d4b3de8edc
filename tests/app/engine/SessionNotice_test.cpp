// engine::SessionNoticeT as an application reads it: a client that lists a notice type is handed the notice as
// the session put it into the Context's ring (the head, then the id), so that its tag and its id read as the
// session wrote them, whatever the slot holds beyond the notice; and one sent through a Context (a test's stand-in
// for a session) takes a slot's head and 16 bytes, as the session's does, and arrives as sent.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Client.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/engine/SessionNotice.hpp"

#include "tests/TestSupport.hpp"

namespace {

using Started = korvu::app::engine::SessionNoticeT<504>;
using Dropped = korvu::app::engine::SessionNoticeT<505>;

struct Watcher : korvu::app::Client<Watcher, Started, Dropped> {
    template <typename Notice>
    void handleMessageCb(Notice& n) {
        tags.push_back(n.head.typeTag);
        ids.emplace_back(n.text, strnlen(n.text, sizeof n.text));
        count.fetch_add(1, std::memory_order_release); // pairs with the acquire load of the test's wait
    }
    std::vector<std::uint16_t> tags;
    std::vector<std::string> ids;
    std::atomic<int> count{0};
};

/// A slot's value holding a notice as a session puts it: its 24 bytes, then bytes it does not own.
template <typename Notice>
std::vector<std::uint8_t> slotOf(Notice const& n) {
    std::vector<std::uint8_t> value(64, 0x2a);
    std::memcpy(value.data(), &n, sizeof n);
    return value;
}

} // namespace

TEST(SessionNoticeT, aClientListingItGetsTheTagAndTheIdTheSessionPut) {
    struct Case {
        char const* id;
        char const* seen;
    };
    for (Case const c :
         {Case{"127.0.0.1:60343", "127.0.0.1:60343"}, Case{"198.18.0.11:40000", "198.18.0.11:400"}, Case{"", ""}}) {
        Watcher w;
        Started s;
        s.setId(c.id);
        Dropped d;
        d.setId(c.id);
        auto started = slotOf(s);
        auto dropped = slotOf(d);
        w.dispatchMessage(started.data());
        w.dispatchMessage(dropped.data());
        EXPECT_EQ(w.tags, (std::vector<std::uint16_t>{504, 505})) << c.id;
        EXPECT_EQ(w.ids, (std::vector<std::string>{c.seen, c.seen})) << c.id;
    }
}

TEST(SessionNoticeT, sentThroughAContextOfSixteenByteMessagesItArrivesAsSent) {
    korvu::app::Context<> ctx(4, 16);
    Watcher w;
    ctx.start(w, korvu::test::usableCpuMask());
    Started s;
    s.setId("127.0.0.1:60343");
    Dropped d;
    d.setId("198.18.0.11:40000");
    ctx.send(s);
    ctx.send(d);
    bool const both = korvu::test::waitFor([&] {
        return w.count.load(std::memory_order_acquire) == 2; // pairs with the release in the handler
    });
    ctx.stop();
    ctx.join();
    ASSERT_TRUE(both);
    EXPECT_EQ(w.tags, (std::vector<std::uint16_t>{504, 505}));
    EXPECT_EQ(w.ids, (std::vector<std::string>{"127.0.0.1:60343", "198.18.0.11:400"}));
}
