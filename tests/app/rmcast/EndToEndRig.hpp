// The rmcast end-to-end rig: a NetContext, send engines on one Context, receive engines each on a Context of its
// own with a Collector, and producer threads queueing numbered streams through Senders. The configurations keep
// every address on loopback or the group; the test runs in its own network namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rmcast/NetContext.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/rmcast/EndToEndSupport.hpp"

namespace korvu::test::rmcast::e2e {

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

/// A stream: its topic, how many messages, and whether every `attachEvery`th is an attached one (0: none).
struct Stream {
    std::string topic;
    std::uint32_t count;
    std::uint32_t attachEvery = 0;
};

/// Queues stream `s`'s messages from `from` to `to` through the NetContext's Sender for its topic.
inline void produce(NetContext& net, std::vector<Stream> const& streams, std::uint32_t s, std::uint32_t from,
                    std::uint32_t to, SentAttachments* attachments) {
    auto* const sender = net.getSender(comm::Topic(streams[s].topic));
    ASSERT_NE(sender, nullptr) << streams[s].topic;
    for (std::uint32_t i = from; i < to; ++i) {
        if (streams[s].attachEvery != 0 && attachments != nullptr) {
            sender->send(attachments->message(s, i));
        } else {
            Body const b = makeBody(s, i);
            sender->sendBytes(1001, &b, sizeof b);
        }
    }
}

/// Every stream's messages from `from` on, each stream from a thread of its own.
inline void produceAll(NetContext& net, std::vector<Stream> const& streams, std::uint32_t from,
                       SentAttachments* attachments) {
    std::vector<std::thread> threads;
    for (std::uint32_t s = 0; s < streams.size(); ++s) {
        threads.emplace_back([&, s] { produce(net, streams, s, from, streams[s].count, attachments); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

inline std::uint64_t totalOf(std::vector<Stream> const& streams) {
    std::uint64_t n = 0;
    for (Stream const& s : streams) {
        n += s.count;
    }
    return n;
}

/// The lines of a list, for a failure message.
inline std::string joined(std::vector<std::string> const& v) {
    std::string out;
    for (std::string const& s : v) {
        out += " " + s;
    }
    return out.empty() ? " (none)" : out;
}

} // namespace korvu::test::rmcast::e2e
