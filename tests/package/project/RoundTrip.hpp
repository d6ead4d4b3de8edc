// What the transport programs share: a send engine, a receive engine and a counting client in one process,
// over the transport's defaults; a message on topic "hello" is sent every 10 ms until one has come back
// (for at most 30 s). Runs in a private network namespace whose lo takes multicast.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "korvu/app/Config.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

struct Hello {
    static constexpr std::uint16_t typeTag = 1001;
    std::uint64_t n;
};

struct Counter : korvu::app::Client<Counter, Hello> {
    void handleMessageCb(Hello&) { got.fetch_add(1, std::memory_order_release); } // pairs with roundTrip's load
    std::atomic<std::uint64_t> got{0};
};

/// Returns the exit status: 0 once a message came back. txJson and rxJson configure the engines beyond the
/// defaults.
template <typename NetContext, typename Arb>
int roundTrip(char const* transport, char const* txJson = "{}", char const* rxJson = "{}") {
    korvu::pattern::SingletonGuardian<NetContext> const guardian;
    NetContext& net = *NetContext::instance();
    korvu::app::Context<sizeof(Hello)> ctx(10);
    auto* const tx = net.createSendTransportEngine(korvu::app::config_detail::Config(txJson), sizeof(Hello));
    auto* const rx = net.createRecvTransportEngine(korvu::app::config_detail::Config(rxJson), ctx.buffer(), Arb{});
    net.listenTo(korvu::comm::Topic("hello"));
    Counter counter;
    ctx.start(*tx, 0, *rx, 0, counter, 0);
    auto* const sender = net.getSender(korvu::comm::Topic("hello"));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint64_t n = 0;
         sender && counter.got.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < deadline;
         ++n) {
        sender->send(Hello{n});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx.stop();
    ctx.join();
    std::uint64_t const got = counter.got.load(std::memory_order_acquire);
    std::printf("%s: %s\n", transport, got > 0 ? "a message came back" : "nothing came back");
    return got > 0 ? 0 : 1;
}
