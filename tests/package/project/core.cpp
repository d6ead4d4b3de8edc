// korvu::core alone: a client answers on its own thread until ten pings have gone round, and a refused
// Context shows the trailer its header gives.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "korvu/app/Context.hpp"

namespace {

struct Ping {
    static constexpr std::uint16_t typeTag = 1001;
    std::uint64_t n;
};
using Ctx = korvu::app::Context<sizeof(Ping)>;

struct Echo : korvu::app::Client<Echo, Ping> {
    explicit Echo(Ctx& ctx) : ctx_(ctx) {}
    void handleMessageCb(Ping& p) {
        if (p.n < 10) {
            ctx_.send(Ping{p.n + 1});
        } else {
            done.store(true, std::memory_order_release); // pairs with the acquire wait in main
            done.notify_one();
        }
    }
    Ctx& ctx_;
    std::atomic<bool> done{false};
};

} // namespace

int main() {
    try {
        Ctx refused(1);
    } catch (std::out_of_range const& e) {
        std::printf("refused: %s\n", e.what());
    }
    Ctx ctx(4);
    Echo echo(ctx);
    ctx.start(echo, 0);
    ctx.send(Ping{0});
    echo.done.wait(false, std::memory_order_acquire);
    ctx.stop();
    ctx.join();
    std::printf("core: 10 pings went round\n");
    return 0;
}
