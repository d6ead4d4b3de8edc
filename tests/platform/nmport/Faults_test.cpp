// Scripted faults: the text of KORVU_NMPORT_FAULTS, the exact drops it gives, the TXSYNC failures, and
// the NOTICE lines of the layer, the counts a port with faults says at its close among them.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/platform/nmport/Faults.hpp"
#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/platform/nmport/NmportTestSupport.hpp"

namespace np = korvu::platform::nmport;
using korvu::test::nmport::fill;
using korvu::test::nmport::open;
using korvu::test::nmport::Port;
using korvu::test::nmport::ScopedEnv;
using korvu::test::nmport::seqsOf;
using korvu::test::nmport::take;
using korvu::test::nmport::testFrames;

namespace {

// Collects each notice text in order of arrival while keepNotice is the sink;
// faultsAndNewSwitchesAreNoticed clears it before it sends anything and reads it afterwards.
std::vector<std::string> notices;

// Copies the text, so the vector owns its strings rather than pointers into the layer.
void keepNotice(char const* text) {
    notices.emplace_back(text);
}

/// Sends `count` frames from a to b, `batch` at a time, and returns the sequences b received.
std::vector<std::uint32_t> sendThrough(np::nm_desc* a, np::nm_desc* b, std::uint32_t count, std::uint32_t batch = 50) {
    std::vector<std::uint32_t> got;
    // Each round sends a whole batch, so the frames sent are count rounded up to a multiple of
    // batch; 300 with 50 gives six rounds starting at 0, 50, …, 250.
    for (std::uint32_t seq = 0; seq < count; seq += batch) {
        // The number of frames that fit is ignored, so each batch must fit in a's free TX slots.
        fill(a, 0, testFrames(0, seq, batch));
        EXPECT_EQ(np::ioctl(a, np::NIOCTXSYNC), 0);
        // TXSYNC hands a's frames to the switch, and only b's RXSYNC makes them visible in b's
        // ring as [head, tail).
        EXPECT_EQ(np::ioctl(b, np::NIOCRXSYNC), 0);
        // take releases the slots, which frees room for the next round; seqsOf keeps only whole
        // frames of writer 0.
        for (std::uint32_t s : seqsOf(take(b, 0), 0)) {
            got.push_back(s);
        }
    }
    return got;
}

} // namespace

TEST(Faults, parseTable) {
    struct Case {
        char const* text;
        bool ok;
        np::FaultPlan plan;
        char const* error; // part of the error text
    };
    // Builds the expected plan field by field; seed 1 in the empty-text case is what an unset seed
    // parses to.
    auto plan = [](std::uint64_t every, std::uint64_t percent, std::uint64_t seed, bool fail, std::uint64_t after) {
        np::FaultPlan p;
        p.rxDropEvery = every;
        p.rxDropPercent = percent;
        p.seed = seed;
        p.txFail = fail;
        p.txFailAfter = after;
        return p;
    };
    // txFailAfter=0 still sets txFail, so txFail marks that the key was given and 0 means the
    // first TXSYNC fails. A trailing comma is accepted, but a leading one yields an empty field. A
    // trailing space, a minus sign and 2^64 all fail as not numbers.
    Case const cases[] = {
        {"", true, plan(0, 0, 1, false, 0), ""},
        {"rxDropEvery=3", true, plan(3, 0, 1, false, 0), ""},
        {"rxDropPercent=10,seed=5", true, plan(0, 10, 5, false, 0), ""},
        {"txFailAfter=0", true, plan(0, 0, 1, true, 0), ""},
        {"rxDropEvery=2,rxDropPercent=100,txFailAfter=7,", true, plan(2, 100, 1, true, 7), ""},
        {"rxDropEvery=0", false, {}, "fault 'rxDropEvery=0' is out of range"},
        {"rxDropPercent=101", false, {}, "fault 'rxDropPercent=101' is out of range"},
        {"bogus=1", false, {}, "unknown fault 'bogus'"},
        {"rxDropEvery", false, {}, "fault 'rxDropEvery' is not key=unsigned number"},
        {"rxDropEvery=x", false, {}, "is not key=unsigned number"},
        {"rxDropEvery=-1", false, {}, "is not key=unsigned number"},
        {"rxDropEvery=3 ", false, {}, "is not key=unsigned number"},
        {"seed=18446744073709551616", false, {}, "is not key=unsigned number"},
        {",rxDropEvery=3", false, {}, "fault '' is not key=unsigned number"},
    };
    for (Case const& c : cases) {
        // A fresh plan for each case, so no field carries over from the previous text.
        np::FaultPlan got;
        std::string error;
        EXPECT_EQ(np::parseFaults(c.text, got, error), c.ok) << c.text << ": " << error;
        // For accepted cases c.error is empty, and find("") returns 0, so this check passes
        // whatever the error holds.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(got.rxDropEvery, c.plan.rxDropEvery) << c.text;
            EXPECT_EQ(got.rxDropPercent, c.plan.rxDropPercent) << c.text;
            EXPECT_EQ(got.seed, c.plan.seed) << c.text;
            EXPECT_EQ(got.txFail, c.plan.txFail) << c.text;
            EXPECT_EQ(got.txFailAfter, c.plan.txFailAfter) << c.text;
        }
    }
}

TEST(Faults, everyKthFrameIsDroppedExactly) {
    Port const a = open("valeq1:a");
    // The lambda ends env's life right after b opens, so only b reads the faults while a and plain
    // open without them.
    Port const b = [] {
        ScopedEnv const env(np::kFaultsEnv, "rxDropEvery=3");
        return open("valeq1:b");
    }();
    Port const plain = open("valeq1:c");
    std::vector<std::uint32_t> expect;
    for (std::uint32_t s = 0; s < 300; ++s) {
        // A frame is dropped when its 1-based position is a multiple of 3: s = 2, 5, 8, … So 100
        // of 300 go and 200 stay.
        if ((s + 1) % 3 != 0) {
            expect.push_back(s);
        }
    }
    EXPECT_EQ(sendThrough(a.get(), b.get(), 300), expect);
    EXPECT_EQ(np::counters(b.get()).rxDropFault, 100u);
    // plain never takes frames, and one RXSYNC is enough for its counter to report all 300 frames.
    ASSERT_EQ(np::ioctl(plain.get(), np::NIOCRXSYNC), 0);
    EXPECT_EQ(np::counters(plain.get()).rxFrames, 300u) << "the faults belong to the descriptor opened with them";
}

TEST(Faults, percentageDropsRepeatForTheSameSeed) {
    // a opens before env exists, so only b gets the faults. Each call uses its own switch name so
    // that runs share no ports.
    auto receive = [](char const* faults, char const* sw) {
        Port const a = open(std::string(sw) + ":a");
        ScopedEnv const env(np::kFaultsEnv, faults);
        Port const b = open(std::string(sw) + ":b");
        return sendThrough(a.get(), b.get(), 2000);
    };
    std::vector<std::uint32_t> const first = receive("rxDropPercent=30,seed=9", "valeq2");
    std::vector<std::uint32_t> const again = receive("rxDropPercent=30,seed=9", "valeq3");
    std::vector<std::uint32_t> const other = receive("rxDropPercent=30,seed=10", "valeq4");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // Thirty percent of 2000 leaves about 1400 frames, and the bounds allow 200 either way.
    EXPECT_GT(first.size(), 1200u);
    EXPECT_LT(first.size(), 1600u);
    // At 100 percent every frame is dropped, whatever the seed.
    EXPECT_EQ(receive("rxDropPercent=100", "valeq5").size(), 0u);
}

TEST(Faults, txSyncFailsAfterItsCount) {
    Port const a = [] {
        ScopedEnv const env(np::kFaultsEnv, "txFailAfter=2");
        return open("valeq6:a");
    }();
    // With txFailAfter=2 the first two TXSYNCs succeed, and every later one fails.
    EXPECT_EQ(np::ioctl(a.get(), np::NIOCTXSYNC), 0);
    EXPECT_EQ(np::ioctl(a.get(), np::NIOCTXSYNC), 0);
    for (int i = 0; i < 3; ++i) {
        // Cleared first, so the EIO that is checked comes from this call.
        errno = 0;
        EXPECT_EQ(np::ioctl(a.get(), np::NIOCTXSYNC), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(np::counters(a.get()).txFaults, 3u);
    EXPECT_EQ(np::ioctl(a.get(), np::NIOCRXSYNC), 0) << "RX syncs are not affected";
}

TEST(Faults, aBadFaultTextFailsTheOpen) {
    ScopedEnv const env(np::kFaultsEnv, "rxDropEvry=3");
    testing::internal::CaptureStderr();
    EXPECT_EQ(open("valeq7:a"), nullptr);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KORVU_NMPORT_FAULTS: unknown fault 'rxDropEvry'"), std::string::npos) << err;
}

TEST(Faults, faultsAndNewSwitchesAreNoticed) {
    np::setNoticeSink(&keepNotice);
    notices.clear();
    {
        ScopedEnv const env(np::kFaultsEnv, "rxDropEvery=5");
        Port const a = open("valeq8:a");
        Port const b = open("valeq8:b");
        // Two batches of 25, with every fifth frame dropped, give 50 − 10 = 40.
        EXPECT_EQ(sendThrough(a.get(), b.get(), 50, 25).size(), 40u);
    }
    Port const c = open("valeq8:c"); // no faults: nothing said at its close
    // Removed before c closes at the end of the test, so c's close adds nothing to notices.
    np::setNoticeSink(nullptr);
    // The six are: the switch created, faults on a, faults on b, b's close counts, a's close
    // counts, and the switch created again for c.
    ASSERT_EQ(notices.size(), 6u);
    EXPECT_NE(notices[0].find("software switch valeq8 created"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("this process only"), std::string::npos) << notices[0];
    EXPECT_EQ(notices[1], "scripted faults on valeq8:a: rxDropEvery=5");
    EXPECT_EQ(notices[2], "scripted faults on valeq8:b: rxDropEvery=5");
    // What each port took and lost, as it closes (b first, as it was made last).
    EXPECT_EQ(notices[3],
              "counts of valeq8:b at close: rxFrames 40 rxDropFault 10 rxDropOverflow 0 rxDropBad 0 rxDropKernel 0");
    // a sent every frame and received none of them.
    EXPECT_EQ(notices[4],
              "counts of valeq8:a at close: rxFrames 0 rxDropFault 0 rxDropOverflow 0 rxDropBad 0 rxDropKernel 0");
    // The switch was made again because a and b had closed before c opened.
    EXPECT_NE(notices[5].find("software switch valeq8 created"), std::string::npos) << "made anew: " << notices[5];
}
