// A real rnetmap send engine to a real receive engine on the port layer's in-process switch, the backup over
// loopback: every message delivered once and in order with no loss, and with the receiver's port dropping frames
// (every 7th, 1 %, 10 %) so that the gaps are repaired over the backup session, trailing ones through the
// heartbeat; a train's attachment rebuilt byte for byte. Both engines pumped by the test's one thread.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/rnetmap/RecvTransportEngine.hpp"
#include "korvu/app/rnetmap/SendTransportEngine.hpp"

#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/app/reliable/SendCoreFixture.hpp"
#include "tests/app/rnetmap/RnetmapTestSupport.hpp"

namespace rn = korvu::app::rnetmap;
namespace rl = korvu::app::reliable;
namespace rt = korvu::test::reliable;
using korvu::test::nmport::ScopedEnv;
using korvu::test::rnetmap::engineConfig;
using korvu::test::rnetmap::freshSwitch;
using korvu::time::SysTime;

namespace {

using ContextRing = korvu::pattern::LockFreeBufferT<1>;
// The arb is taken by reference, so the engine uses the Pair's own arb member.
template <typename Writer>
using RecvEngine = rn::RecvTransportEngine<ContextRing, rn::RecvTransport::NoOpArb&, Writer>;

// Builds a send and a receive engine on a fresh in-process switch, and one thread drives both
// through pump. Members are destroyed in reverse order, so send goes before recv, and the ring and
// writer outlive both engines.
template <typename Writer = rl::DumpMemoryAttachmentWriter>
class Pair {
public:
    explicit Pair(std::string const& faults, std::string const& rxExtra = "") {
        std::string const sw = freshSwitch();
        {
            // The fault setting is scoped to this block, so only the receiving port opened here
            // drops frames; the sending port sees none.
            ScopedEnv const env(korvu::platform::nmport::kFaultsEnv, faults.c_str());
            recv = std::make_unique<RecvEngine<Writer>>(engineConfig(sw + ":rx", "rx", rxExtra), ring, arb, writer);
        }
        // An out buffer of 2^10 = 1024 records, sent in batches of at most 16.
        send = std::make_unique<rn::SendTransport>(
            engineConfig(sw + ":tx", "tx", R"("outBufferSizePower2": 10, "maxSendBatch": 16)"), 64);
        recv->listenTo("t");
    }

    // All four steps share one time reading: the sender's timers and pass come first, then the
    // receiver's timers and one run, so the receiver can walk in the same pump what the sender has
    // just put out.
    void pump() {
        SysTime const now = SysTime::now();
        send->checkTimers(now);
        send->runPass(now);
        recv->checkTimers(now);
        recv->runOnce();
    }

    /// Queues as much as the out buffer takes without waiting (both readers well behind), up to `total`.
    void queueSome(std::uint64_t& next, std::uint64_t total) {
        auto& r = send->core().ring();
        // Room check against the slower reader: claimed minus the lower read sequence must stay
        // below capacity - 1. For example, with capacity 1024 and readers at 100 and 300, claim
        // 1122 gives 1022, which is below 1023, so one more is queued; at 1123 it stops.
        while (next != total && r.nextToClaim() - std::min(r.readSeq(0), r.readSeq(1)) < r.capacity() - 1) {
            // Each message carries its own index under tag 1001, so the receiving side can check
            // order and count.
            send->queueBytes("t", 1001, &next, sizeof next);
            ++next;
        }
    }

    /// The values of the application messages delivered since the last call.
    std::vector<std::uint64_t> delivered() {
        std::vector<std::uint64_t> out;
        for (rt::Bytes const& m : rt::drain(ring, 16)) {
            if (rt::tagOf(m) == 1001) {
                std::uint64_t v;
                // The queued value sits 8 bytes into each delivered record.
                std::memcpy(&v, m.data() + 8, sizeof v);
                out.push_back(v);
            }
        }
        return out;
    }

    rt::CapturedLog log;
    ContextRing ring{128, 12};
    rn::RecvTransport::NoOpArb arb;
    Writer writer;
    std::unique_ptr<RecvEngine<Writer>> recv;
    std::unique_ptr<rn::SendTransport> send;
};

} // namespace

TEST(RnetmapEndToEnd, everyMessageArrivesOnceAndInOrderWhateverTheFramesLost) {
    rt::withPoller();
    struct Case {
        char const* faults;
        std::uint64_t messages;
    };
    // 20000 messages against a 1024-record out buffer wrap the ring many times in every case. Each
    // case builds a fresh Pair on a new switch.
    for (Case const& c : {Case{"", 20000}, Case{"rxDropEvery=7", 20000}, Case{"rxDropPercent=1,seed=3", 20000},
                          Case{"rxDropPercent=10,seed=5", 20000}}) {
        Pair<> p(c.faults);
        std::uint64_t queued = 0;
        std::vector<std::uint64_t> got;
        bool const done = rt::pumpUntil(
            [&] {
                p.queueSome(queued, c.messages);
                p.pump();
                for (std::uint64_t v : p.delivered()) {
                    got.push_back(v);
                }
            },
            [&] { return got.size() >= c.messages; }, 60);
        EXPECT_TRUE(done) << c.faults << ": " << got.size() << " of " << c.messages;
        bool inOrder = true;
        // Values were queued as 0, 1, 2 and so on. With the size check below, got[k] == k means
        // every message arrived exactly once and in order.
        for (std::uint64_t k = 0; k != got.size(); ++k) {
            inOrder = inOrder && got[k] == k;
        }
        EXPECT_TRUE(inOrder) << c.faults;
        EXPECT_EQ(got.size(), c.messages) << c.faults;
        auto const* session = p.recv->sessionBySource(inet_addr(korvu::test::rnetmap::kSenderIp));
        ASSERT_NE(session, nullptr) << c.faults;
        // The count of frames the receiving port dropped must be zero with no faults, and above
        // zero when faults are set. So a passing faulty case really repaired gaps.
        std::uint64_t const lost = korvu::platform::nmport::counters(p.recv->netmap().port().desc()).rxDropFault;
        if (std::string(c.faults).empty()) {
            EXPECT_EQ(lost, 0u);
        } else {
            EXPECT_GT(lost, 0u) << c.faults << ": frames were lost and repaired";
        }
        EXPECT_EQ(p.recv->walkCounters().malformed.get(), 0u) << c.faults;
    }
}

TEST(RnetmapEndToEnd, aTrainsAttachmentIsRebuiltByteForByteDespiteLoss) {
    rt::withPoller();
    // Every third frame is dropped, and tag 1002 is allowed to carry a memory attachment.
    Pair<rl::HeapMemoryAttachmentWriter> p("rxDropEvery=3", R"("allowRecvMemoryAttachment": "1002")");
    std::vector<std::uint8_t> bytes(5000);
    for (std::size_t i = 0; i != bytes.size(); ++i) {
        // An odd step of 13 gives a byte pattern that repeats only every 256 bytes (i = 0 gives 1,
        // i = 20 gives 261 mod 256 = 5). A segment placed at the wrong offset therefore fails the
        // memcmp.
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    rt::AttachedMessage m{};
    m.attachment = bytes.data();
    m.len = bytes.size();
    m.releaseFunc = nullptr;
    // The attachment is queued only once the sender reports it has started.
    ASSERT_TRUE(rt::pumpUntil([&] { p.pump(); }, [&] { return p.send->core().started(); }, 60));
    p.send->queueWithAttachment("t", m);
    std::vector<rt::Bytes> got;
    ASSERT_TRUE(rt::pumpUntil(
        [&] {
            p.pump();
            for (rt::Bytes const& b : rt::drain(p.ring, 8 + sizeof(rt::AttachedMessage))) {
                if (rt::tagOf(b) == rt::AttachedMessage::typeTag) {
                    got.push_back(b);
                }
            }
        },
        [&] { return !got.empty(); }, 60));
    ASSERT_EQ(got.size(), 1u);
    korvu::app::hasMemoryAttachment rebuilt;
    // The rebuilt attachment descriptor follows 8 bytes in, after the same lead as the records
    // above.
    std::memcpy(&rebuilt, got[0].data() + 8, sizeof rebuilt);
    ASSERT_EQ(rebuilt.len, bytes.size());
    ASSERT_NE(rebuilt.attachment, nullptr);
    EXPECT_EQ(std::memcmp(rebuilt.attachment, bytes.data(), bytes.size()), 0);
    // Hands the rebuilt buffer back through its own release.
    rebuilt.release();
}
