// The fixture of the send core's suites: the core instantiated as rmcast and rnetmap would (their advert, heartbeat
// tag, auto buffer bound and frame overhead), its configuration on loopback, a refusal that throws what the core
// refused, a sender that takes as much of each run as the test allows (as an mtu or the pacing would), raw TCP
// receivers that pump the engine while they wait, and attachment messages whose releases are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/reliable/SendCore.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/app/reliable/ReliableTestSupport.hpp"

namespace korvu::test::reliable {

/// The shipped default of maxSendBatch, as the transports' documents have it.
inline constexpr char kCoreDefaults[] = R"({"tx": {"maxSendBatch": 60}})";

struct McTraits {
    using Advert = rl::TopicBackupSourceT<403, true, 16>;
    using SeqAlert = rl::SeqAlertT<406>;
    static constexpr std::uint64_t kAutoBufferBytes = 131072;
    static constexpr std::uint64_t kFrameOverhead = 28; // IPv4 and UDP headers
    static constexpr char const* kDefaultConfig = kCoreDefaults;
};

struct NmTraits {
    using Advert = rl::TopicBackupSourceT<503, false, 0>;
    using SeqAlert = rl::SeqAlertT<506>;
    static constexpr std::uint64_t kAutoBufferBytes = 524288;
    static constexpr std::uint64_t kFrameOverhead = 28 + 12 + 42; // and the virtio-net room, Ethernet, IPv4, UDP
    static constexpr char const* kDefaultConfig = kCoreDefaults;
};

using McCore = rl::SendCoreT<McTraits>;
using NmCore = rl::SendCoreT<NmTraits>;

/// What the core refused, thrown by the test's refusal callback.
struct Refused {
    rl::SendCoreRefusal refusal;
};

inline void refuse(rl::SendCoreRefusal const& r) {
    throw Refused{r};
}

/// The keys the core reads besides the backup layer's; `extra` overrides any of them.
inline app::config_detail::Config coreConfig(std::string const& extra = "") {
    std::string const keys = R"("mtu": 1500, "outBufferSizePower2": 6, "sendBytesPerSec": 120000000,
        "sendBytesBurst": 0, "minRecvToStart": 1, "waitForSlowReceivers": true, "netRoundtripLatencyMicrosec": 40)";
    return config(extra.empty() ? keys : keys + ", " + extra);
}

/// An attachment message: the record, then a body of its own.
struct AttachedMessage : app::hasMemoryAttachment {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint64_t body[3];
};
static_assert(sizeof(AttachedMessage) == 48);

/// A message of `length` attachment bytes at `counter`, whose release bumps it.
inline AttachedMessage attached(int* counter, std::uint64_t length) {
    AttachedMessage m{};
    m.releaseFunc = &ReleaseCounter::release;
    m.attachment = counter;
    m.len = length;
    return m;
}

class SendCoreFixture : public ::testing::Test {
protected:
    void SetUp() override { withPoller(); }

    void build(std::string const& extra = "", std::uint64_t maxMessageSize = 64) {
        core = std::make_unique<McCore>(coreConfig(extra), maxMessageSize, timers, refuse);
    }

    /// One engine pass, a microsecond after the last, with the test's sender.
    void pump() {
        now += time::Duration::fromMicroseconds(1);
        core->runPass(now, [this] { send(); });
    }

    /// The sender: takes at most perPass records of the run, as a transport would, and remembers their seqs; the
    /// rest of the run is taken again with what follows.
    void send() {
        if (core->takeRun(core->maxSendBatch()) == 0) {
            return;
        }
        for (std::uint64_t k = 0; k != perPass && !core->run().exhausted(); ++k) {
            sent.push_back(core->run().cursor().seq());
            core->taken();
        }
    }

    bool waitFor(std::function<bool()> done, int seconds = 20) {
        return pumpUntil([this] { pump(); }, done, seconds);
    }

    /// A receiver connected and started; ready once it has sent the ready mark.
    std::unique_ptr<Peer> receiver(bool ready) {
        auto p = std::make_unique<Peer>([this] { pump(); });
        EXPECT_TRUE(p->connectTo(core->server().listener().boundPort()));
        EXPECT_NE(p->readU64(), ~std::uint64_t(0)) << "no minSeq";
        if (ready) {
            p->send("+\t");
        }
        return p;
    }

    /// The record in the slot of `seq`, which reader 1 has not passed.
    Record::View slot(std::uint64_t seq) const {
        McCore::Ring::iterator begin, end;
        (void)core->ring().peek(1, begin, end, 0);
        return Record::viewOfWritten(*(begin + (seq - begin.seq())));
    }

    std::uint64_t queuePlain(std::string const& topic = "t") {
        std::uint64_t const seq = core->ring().nextToClaim();
        EXPECT_EQ(core->queueBytes(topic.c_str(), 1001, &seq, sizeof(seq)), rl::QueueStatus::kQueued);
        return seq;
    }

    CapturedLog log;
    time::TimerManager timers;
    time::SysTime now = time::SysTime::fromNanosecondsSinceEpoch(1000000000);
    std::unique_ptr<McCore> core;
    std::vector<std::uint64_t> sent;
    std::uint64_t perPass = ~std::uint64_t(0);
};

} // namespace korvu::test::reliable
