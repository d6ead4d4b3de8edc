// A request/response pair as a user of the library writes it: two clients, one Context, typed messages.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"

namespace {

struct Request {
    static constexpr std::uint16_t typeTag = 1001;
    std::uint64_t id;
};

struct Response {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint64_t id;
};

using Ctx = korvu::app::Context<sizeof(Request)>;

// Answers every request.
struct Responder : korvu::app::Client<Responder, Request> {
    static constexpr char const* korvuName = "responder";
    explicit Responder(Ctx& ctx) : ctx_(ctx) {}
    // The reply carries the request's id, so the requester can tell which request it answers.
    void handleMessageCb(Request& r) { ctx_.send(Response{r.id}); }
    Ctx& ctx_;
};

// Sends the next request once the last one is answered.
struct Requester : korvu::app::Client<Requester, Response> {
    static constexpr char const* korvuName = "requester";
    Requester(Ctx& ctx, std::uint64_t count) : ctx_(ctx), count_(count) {}
    void dispatchStartedCb(std::uint16_t) override { ctx_.send(Request{0}); }
    void handleMessageCb(Response& r) {
        // The n-th response must carry id n, because answered is read before it is incremented.
        if (r.id != answered.load()) {
            wrongAnswer = true;
        }
        // fetch_add returns the old count, so +1 includes this answer; another request goes out
        // only while fewer than count_ have arrived, making exactly count_ requests.
        if (answered.fetch_add(1) + 1 < count_) {
            ctx_.send(Request{r.id + 1});
        }
    }
    Ctx& ctx_;
    std::uint64_t count_;
    std::atomic<std::uint64_t> answered{0};
    std::atomic<bool> wrongAnswer{false};
};

} // namespace

TEST(RequestResponse, everyRequestIsAnsweredInTurn) {
    constexpr std::uint64_t kRounds = 10000;
    Ctx ctx(8);
    Responder responder(ctx);
    Requester requester(ctx, kRounds);
    ctx.start(responder, 0, requester, 0);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The 60-second deadline turns a lost message into a failed check instead of a hang.
    while (requester.answered.load() < kRounds && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Dispatch is stopped and joined before the counters are read.
    ctx.stop();
    ctx.join();
    EXPECT_EQ(requester.answered.load(), kRounds);
    EXPECT_FALSE(requester.wrongAnswer.load());
}
