// The rmcast send engine against a fake receiver written from the wire formats (a Python child process in the
// test's network namespace): it joins the group, reads the advert, opens the backup session it names, ignores
// some data datagrams on purpose and asks for them again; the replay must be the bytes the multicast carried,
// and its acknowledgements must keep the out buffer moving. A malformed gap request costs only its session.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "korvu/app/rmcast/SendTransportEngine.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/time/Time.hpp"

#include "tests/ChildPeer.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/app/rmcast/SendEngineTestSupport.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

namespace {

using korvu::test::ChildPeer;
using korvu::test::reliable::CapturedLog;
using korvu::test::rmcast::engineKeys;
using korvu::test::rmcast::sectionConfig;

/// A send engine with a 64-slot out buffer, driven pass by pass, fed `total` numbered messages as room allows.
class FakeReceiver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }
    void SetUp() override {
        if (!korvu::test::udpcast::enableLoopbackMulticast()) {
            GTEST_SKIP() << "needs a private network namespace (run through ctest)";
        }
        makeEngine();
    }
    void makeEngine() {
        engine_.reset();
        queued_ = 0;
        engine_ = std::make_unique<korvu::app::rmcast::SendTransportEngine>(
            sectionConfig(
                "tx", engineKeys(kPort, "\"outBufferSizePower2\": 6, \"maxSendBatch\": 8, \"topicRegex\": \"t.*\"")),
            64);
    }

    void pass() {
        auto& ring = engine_->core().ring();
        while (queued_ < total_ && ring.nextToClaim() - std::min(ring.readSeq(0), ring.readSeq(1)) < ring.capacity()) {
            engine_->queueBytes("t", 1001, &queued_, sizeof(queued_));
            ++queued_;
        }
        engine_->checkTimers(korvu::time::SysTime::now());
        engine_->invokedCb(0);
    }
    std::string ask(ChildPeer& peer, std::string const& command) {
        return peer.ask(command, [this] { pass(); });
    }
    /// Joins, reads the advert and opens the backup session it names; false on the first wrong answer.
    bool attach(ChildPeer& peer) {
        EXPECT_EQ(peer.greeting(), "ready");
        EXPECT_EQ(ask(peer, "join " + std::to_string(kPort)), "ok");
        std::istringstream advert(ask(peer, "advert 20"));
        std::string word, ip, regex;
        std::uint64_t port = 0, delay = 0, bytes = 0;
        advert >> word >> ip >> port >> delay >> regex >> bytes;
        EXPECT_EQ(word, "advert") << advert.str();
        EXPECT_EQ(ip, "127.0.0.1");
        EXPECT_EQ(port, engine_->core().server().listener().boundPort());
        EXPECT_EQ(delay, 1000u * 1000u) << "the report delay, in nanoseconds";
        EXPECT_EQ(regex, "t.*");
        EXPECT_TRUE(bytes == 195 || bytes == 195 + 19) << "alone or with a heartbeat: " << bytes;
        if (word != "advert") {
            return false;
        }
        std::string const minSeq = ask(peer, "connect " + ip + " " + std::to_string(port) + " t");
        EXPECT_EQ(minSeq, "minseq 0");
        return minSeq == "minseq 0";
    }
    /// Takes every message through `peer`, each `skip`th data datagram ignored and asked for (none when 0);
    /// checks its tallies.
    void receiveAll(ChildPeer& peer, int skip = 7) {
        std::istringstream done(ask(peer, "receive " + std::to_string(total_) + " " + std::to_string(skip) + " 50"));
        std::string word;
        std::uint64_t advert = 0, advertAlert = 0, data = 0, alert = 0, ignored = 0, requests = 0, compared = 0;
        done >> word >> advert >> advertAlert >> data >> alert >> ignored >> requests >> compared;
        ASSERT_EQ(word, "done") << done.str();
        EXPECT_GT(advert + advertAlert, 0u) << done.str();
        EXPECT_GT(data, 7u) << done.str();
        EXPECT_GT(alert, 0u) << done.str();
        if (skip != 0) {
            EXPECT_GT(ignored, 0u) << done.str();
            EXPECT_GT(requests, 0u) << done.str();
            EXPECT_EQ(compared, ignored) << "replayed records compared with their multicast copies: " << done.str();
        }
        EXPECT_EQ(queued_, total_);
    }

    static constexpr std::uint16_t kPort = 24601;
    std::unique_ptr<korvu::app::rmcast::SendTransportEngine> engine_;
    std::uint64_t queued_ = 0;
    std::uint64_t total_ = 1000; // many times the out buffer: only acknowledgements let them all through
};

} // namespace

// Gaps asked for over TCP come back byte for byte as multicast; served gaps and acknowledgements free the out
// buffer, and acknowledgements alone do when nothing is missed.
TEST_F(FakeReceiver, repairsIgnoredDatagramsByteForByteAndItsAcksMoveTheSender) {
    for (int const skip : {7, 0}) {
        SCOPED_TRACE("every " + std::to_string(skip) + "th data datagram ignored");
        makeEngine();
        ChildPeer peer(KORVU_PYTHON, KORVU_FAKE_RECEIVER);
        ASSERT_TRUE(attach(peer));
        receiveAll(peer, skip);
        EXPECT_GT(engine_->core().ring().readSeq(1), engine_->core().ring().capacity())
            << "the backup reader moved past one ring's worth";
    }
}

// A malformed gap request ends only that session; a well-behaved receiver is served on.
TEST_F(FakeReceiver, aMalformedCommandDropsOnlyItsSession) {
    struct Case {
        char const* name;
        char const* hex;
    };
    Case const cases[] = {
        {"a gap request without numbers", "3d782c7909"},              // "=x,y\t"
        {"a gap request of garbage bytes", "3dffffff2c2c2c31303009"}, // "=\xff\xff\xff,,,100\t"
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        makeEngine();
        ChildPeer good(KORVU_PYTHON, KORVU_FAKE_RECEIVER);
        ChildPeer bad(KORVU_PYTHON, KORVU_FAKE_RECEIVER);
        ASSERT_TRUE(attach(good));
        ASSERT_TRUE(attach(bad));
        ASSERT_TRUE(korvu::test::reliable::pumpUntil([this] { pass(); },
                                                     [this] { return engine_->core().server().sessionCount() == 2; }));
        EXPECT_EQ(ask(bad, std::string("send ") + c.hex), "ok");
        EXPECT_EQ(ask(bad, "closed 20"), "closed");
        EXPECT_EQ(engine_->core().server().sessionCount(), 1u);
        EXPECT_EQ(log.count("received bad data"), 1u) << log.text();
        receiveAll(good);
    }
}
