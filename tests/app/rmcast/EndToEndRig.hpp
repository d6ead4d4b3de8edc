// The rmcast end-to-end rig: a NetContext, send engines on one Context, receive engines each on a Context of its
// own with a Collector, and producer threads queueing numbered streams through Senders. The configurations keep
// every address on loopback or the group; the test runs in its own network namespace.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rmcast/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/reliable/EndToEndSupport.hpp"

namespace korvu::test::rmcast::e2e {

using reliable::e2e::Collector;
using reliable::e2e::Datagram;
using reliable::e2e::joined;
using reliable::e2e::LossCalls;
using reliable::e2e::produce;
using reliable::e2e::produceAll;
using reliable::e2e::requestedSeqs;
using reliable::e2e::SentAttachments;
using reliable::e2e::Stream;
using reliable::e2e::totalOf;

using app::rmcast::NetContext;
using RxContext = app::Context<>;
using RxEngine = app::rmcast::RecvTransportEngine<RxContext::Buffer, app::rmcast::RecvTransport::NoOpArb,
                                                  app::reliable::HeapMemoryAttachmentWriter>;

/// A document for one section: the group on `port` through `iface`, multicast looped back, the section's keys.
inline app::config_detail::Config document(std::uint16_t port, char const* section, std::string const& keys,
                                           std::string const& iface = "127.0.0.1") {
    std::string const json = "{\"mcastPort\": " + std::to_string(port) + ", \"loopback\": true, \"ifaceAddr\": \"" +
                             iface + "\", \"" + section + "\": {" + keys + "}}";
    return app::config_detail::Config(json.c_str(), section);
}

/// A receive engine on a Context of its own, with the Collector that checks what it delivers.
struct Receiver {
    Receiver(NetContext& net, std::uint16_t port, std::uint32_t streams, std::string const& keys = "",
             std::string const& iface = "127.0.0.1")
        : context(12, 64), collector(streams) {
        std::string const all = std::string(R"("allowRecvMemoryAttachment": "1002", "udpRecvBufferBytes": 4194304)") +
                                (keys.empty() ? "" : ", ") + keys;
        engine = net.createRecvTransportEngine(document(port, "rx", all, iface), context.buffer(),
                                               app::rmcast::RecvTransport::NoOpArb{},
                                               app::reliable::HeapMemoryAttachmentWriter{});
    }
    void start() {
        std::uint64_t const anyCpu = test::usableCpuMask();
        context.start(*engine, anyCpu, collector, anyCpu);
    }
    void stop() {
        context.stop();
        context.join();
    }
    /// Waits while messages keep coming until `total` arrived; false when they stopped short.
    bool waitFor(std::uint64_t total) {
        return test::waitWhileMoving([&] { return collector.got() >= total; }, [&] { return collector.got(); });
    }
    std::string state(std::uint64_t total) const {
        return std::to_string(collector.got()) + " of " + std::to_string(total) + " arrived, " +
               std::to_string(engine->walkCounters().datagrams.get()) + " datagrams walked, " +
               std::to_string(engine->counters().sessionsOpened.get()) + " sessions opened, " +
               std::to_string(engine->counters().passErrors.get()) + " pass errors";
    }
    void expectAllGood(std::uint64_t total, char const* who) const {
        EXPECT_EQ(collector.got(), total) << who << ": " << state(total);
        EXPECT_EQ(collector.bad(), 0u) << who << ": first fault " << collector.firstBad();
        EXPECT_EQ(engine->walkCounters().malformed.get(), 0u) << who;
        EXPECT_EQ(engine->counters().passErrors.get(), 0u) << who;
    }

    RxContext context;
    Collector collector;
    RxEngine* engine = nullptr;
};

} // namespace korvu::test::rmcast::e2e
