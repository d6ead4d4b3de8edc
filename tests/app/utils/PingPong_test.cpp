/*
 * Tests the round-trip tool's parts one at a time. RoundTripStats gathers samples and writeReport
 * prints them. Pinger paces sends through a FakeSender, skips the first echoes and drops echoes
 * whose round trip is out of bounds. Ponger echoes only balls of an accepted size.
 * parseCommandLine turns an argv into a ptree overlay, a cpu list and an optional exit code.
 * Pinger and Ponger are templates over their sender, so FakeSender takes the transport's place and
 * keeps every message for the checks.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/PingPong.hpp"

namespace pp = korvu::app::pingpong_detail;
using korvu::time::Duration;
using korvu::time::SysTime;

namespace {

/// Records what a client queues.
struct FakeSender {
    // One queued message: the tag it went out with and a copy of its bytes.
    struct Sent {
        std::uint16_t tag;
        std::vector<std::uint8_t> bytes;
    };
    // Copies all len bytes during the call, so a record stays readable after the caller's buffer
    // changes or goes away.
    void sendBytes(std::uint16_t tag, void const* bytes, std::uint64_t len) {
        auto const* b = static_cast<std::uint8_t const*>(bytes);
        sent.push_back({tag, std::vector<std::uint8_t>(b, b + len)});
    }
    std::vector<Sent> sent;
};

// Sets only the size and send time; every other field keeps what a default-constructed Ball holds.
pp::Ball ballOf(std::uint64_t size, std::int64_t sendTime) {
    pp::Ball b;
    b.msgSize = size;
    b.sendTime = sendTime;
    return b;
}

SysTime at(std::int64_t ns) {
    return SysTime::fromNanosecondsSinceEpoch(ns);
}

// Echo arrival times are kT0 plus an offset, so a round trip is that offset minus the send time's
// own offset from kT0.
constexpr std::int64_t kT0 = 1700000000000000000; // a wall-clock instant well past the epoch

} // namespace

// Standard deviation is the population one, in seconds: 1..4 us has mean 2.5 us, squared
// deviations 2.25+0.25+0.25+2.25 = 5 us², and 5/4 = 1.25e-12 s². The mean of {1, 2} ns is 1.5 and
// is truncated to 1, while its spread stays 0.5 ns.
TEST(RoundTripStats, meanSpreadMinAndMaxOfSamples) {
    struct Case {
        char const* name;
        std::vector<std::int64_t> ns;
        std::int64_t mean, min, max;
        double stdDev;
    } const cases[] = {
        {"one sample", {12345}, 12345, 12345, 12345, 0.0},
        {"1 2 3 4 us", {1000, 2000, 3000, 4000}, 2500, 1000, 4000, std::sqrt(1.25e-12)},
        {"mean in whole ns, truncated", {1, 2}, 1, 1, 2, 0.5e-9},
        {"a clock step gives a negative sample", {-5000, 5000}, 0, -5000, 5000, 5e-6},
        {"1 s and 3 s", {1000000000, 3000000000}, 2000000000, 1000000000, 3000000000, 1.0},
    };
    for (auto const& c : cases) {
        pp::RoundTripStats s;
        for (auto ns : c.ns) {
            s.add(Duration::fromNanoseconds(ns));
        }
        EXPECT_EQ(s.count, c.ns.size()) << c.name;
        EXPECT_EQ(s.mean().nanoseconds(), c.mean) << c.name;
        EXPECT_EQ(s.min, c.min) << c.name;
        EXPECT_EQ(s.max, c.max) << c.name;
        // The relative tolerance covers rounding, and the 1e-15 term lets the single-sample case,
        // where the expected value is 0, pass.
        EXPECT_NEAR(s.stdDev(), c.stdDev, 1e-6 * c.stdDev + 1e-15) << c.name;
    }
}

// A thousand equal samples have a true spread of zero; the check accepts NaN or any value below
// the sample's own length in seconds, and rejects everything else.
TEST(RoundTripStats, equalSamplesGiveZeroOrNaNButNeverAWrongNumber) {
    for (std::int64_t ns : {1, 777, 12345, 999999, 123456789}) {
        pp::RoundTripStats s;
        for (int i = 0; i < 1000; ++i) {
            s.add(Duration::fromNanoseconds(ns));
        }
        double const d = s.stdDev();
        EXPECT_TRUE(std::isnan(d) || d < 1e-9 * static_cast<double>(ns)) << ns << ": " << d;
    }
}

// The line reads (samples/sent). The mean, min and max are printed as seconds with nine decimals,
// and std_dev in six significant digits, so sqrt(1.25e-12) prints as 1.11803e-06. With no sample
// the figures are replaced by NA.
TEST(RoundTripReport, linesForNoSampleAndForSamples) {
    struct Case {
        char const* name;
        std::vector<std::int64_t> ns;
        std::uint64_t sent;
        char const* text;
    } const cases[] = {
        {"no echo came back", {}, 7, "\nround trip time (sec):(0/7):NA sampleSize=0\n\n"},
        {"one sample",
         {12345},
         1,
         "\nround trip time (sec):(1/1):mean=0.000012345 std_dev=0 min=0.000012345 max=0.000012345 "
         "sampleSize=1\n\n"},
        {"two samples",
         {1000000000, 3000000000},
         5,
         "\nround trip time (sec):(2/5):mean=2.000000000 std_dev=1 min=1.000000000 max=3.000000000 "
         "sampleSize=2\n\n"},
        {"spread in six digits",
         {1000, 2000, 3000, 4000},
         4,
         "\nround trip time (sec):(4/4):mean=0.000002500 std_dev=1.11803e-06 min=0.000001000 max=0.000004000 "
         "sampleSize=4\n\n"},
    };
    for (auto const& c : cases) {
        pp::RoundTripStats s;
        for (auto ns : c.ns) {
            s.add(Duration::fromNanoseconds(ns));
        }
        std::ostringstream out;
        // The count sent is passed on its own, because the stats know only the echoes that came
        // back.
        pp::writeReport(out, s, c.sent);
        EXPECT_EQ(out.str(), c.text) << c.name;
    }
}

// The constructor arguments are sender, msgPerSec, skipFirst, msgSize and progress stream. With
// skipFirst 2 the first two echoes never become samples. The next two give 30000 ns and 10100 -
// 100 = 10000 ns, for a mean of 20000.
TEST(Pinger, skipsTheFirstEchoesAndSamplesTheRest) {
    FakeSender sender;
    std::ostringstream progress;
    pp::Pinger<FakeSender> pinger(&sender, 0, 2, 16, progress);
    pinger.collect(ballOf(16, kT0), at(kT0 + 1));
    pinger.collect(ballOf(16, kT0), at(kT0 + 2));
    EXPECT_EQ(pinger.stats().count, 0u);
    EXPECT_EQ(pinger.skipRemaining(), 0u);
    pinger.collect(ballOf(16, kT0), at(kT0 + 30000));
    pinger.collect(ballOf(16, kT0 + 100), at(kT0 + 10100));
    EXPECT_EQ(pinger.stats().count, 2u);
    EXPECT_EQ(pinger.stats().min, 10000);
    EXPECT_EQ(pinger.stats().max, 30000);
    EXPECT_EQ(pinger.stats().mean().nanoseconds(), 20000);
}

// Round trip = arrival - send time; it is kept only if it lies in [0, kMaxRoundTripNs], both ends
// included. With INT64_MIN the difference kT0 - INT64_MIN would overflow int64, and the echo is
// dropped, not wrapped.
TEST(Pinger, echoesWithARoundTripOutOfBoundsAreDroppedAndCounted) {
    using Limits = std::numeric_limits<std::int64_t>;
    std::int64_t const bound = pp::Pinger<FakeSender>::kMaxRoundTripNs;
    struct Case {
        char const* name;
        std::int64_t sendTime; // the echo arrives at kT0
        bool kept;
    } const cases[] = {
        {"send time 0", 0, false},
        {"send time INT64_MIN: the difference does not fit", Limits::min(), false},
        {"send time INT64_MAX", Limits::max(), false},
        {"from the future", kT0 + 1, false},
        {"just past the bound", kT0 - bound - 1, false},
        {"at the bound", kT0 - bound, true},
        {"zero round trip", kT0, true},
        {"12 us", kT0 - 12000, true},
    };
    FakeSender sender;
    std::ostringstream progress;
    // skipFirst 0, so every echo is judged against the bound.
    pp::Pinger<FakeSender> pinger(&sender, 0, 0, 16, progress);
    std::uint64_t kept = 0, dropped = 0;
    for (auto const& c : cases) {
        pinger.collect(ballOf(16, c.sendTime), at(kT0));
        (c.kept ? kept : dropped) += 1;
        EXPECT_EQ(pinger.stats().count, kept) << c.name;
        EXPECT_EQ(pinger.dropped(), dropped) << c.name;
    }
    EXPECT_EQ(pinger.stats().min, 0);
    EXPECT_EQ(pinger.stats().max, bound);
    // The three kept round trips are bound, 0 and 12000 ns; the mean is their sum over 3 in
    // integer division.
    EXPECT_EQ(pinger.stats().mean().nanoseconds(), (bound + 0 + 12000) / 3);
}

// The skip comes before the bound check: an echo sent at INT64_MIN uses up the one skip and is not
// counted as dropped.
TEST(Pinger, skippedEchoesAreSkippedWhateverTheySay) {
    FakeSender sender;
    std::ostringstream progress;
    pp::Pinger<FakeSender> pinger(&sender, 0, 1, 16, progress);
    pinger.collect(ballOf(16, std::numeric_limits<std::int64_t>::min()), at(kT0));
    EXPECT_EQ(pinger.skipRemaining(), 0u);
    EXPECT_EQ(pinger.dropped(), 0u);
    EXPECT_EQ(pinger.stats().count, 0u);
}

TEST(RoundTripStats, sumsBeyondSixtyFourBitsStayExact) {
    // 2e8 samples of a minute sum to 1.2e19 ns, past the int64 range; a forged stream could get there.
    std::int64_t const minute = 60000000000;
    pp::RoundTripStats s;
    s.count = 200000000;
    // 2e8 times 6e10 = 1.2e19, more than INT64_MAX (about 9.22e18). The sum is set directly rather
    // than through 2e8 add calls. After one more minute the mean is still sum/count = 60e9 ns.
    s.sum = static_cast<__int128>(s.count) * minute;
    s.add(Duration::fromNanoseconds(minute));
    EXPECT_EQ(s.count, 200000001u);
    EXPECT_EQ(s.mean().nanoseconds(), minute);
}

// With msgSize 40 the ball is the size in bytes 0-7, the send time in bytes 8-15 and zeros in
// bytes 16-39, all sent under tag 1001.
TEST(Pinger, sendsBallsOfMsgSizeWithSendTimeAndZeros) {
    FakeSender sender;
    std::ostringstream progress;
    pp::Pinger<FakeSender> pinger(&sender, 0, 0, 40, progress);
    std::int64_t const before = SysTime::now().nanosecondsSinceEpoch();
    // Two clock reads bracket the send, so the stamped send time must fall between them.
    ASSERT_TRUE(pinger.sendIfDue(SysTime::now()));
    std::int64_t const after = SysTime::now().nanosecondsSinceEpoch();
    ASSERT_EQ(sender.sent.size(), 1u);
    auto const& s = sender.sent[0];
    EXPECT_EQ(s.tag, 1001);
    ASSERT_EQ(s.bytes.size(), 40u);
    std::uint64_t size;
    std::int64_t sendTime;
    // The fields are read in host byte order, as the Pinger wrote them from its Ball.
    std::memcpy(&size, s.bytes.data(), 8);
    std::memcpy(&sendTime, s.bytes.data() + 8, 8);
    EXPECT_EQ(size, 40u);
    EXPECT_GE(sendTime, before);
    EXPECT_LE(sendTime, after);
    for (std::size_t i = 16; i < 40; ++i) {
        EXPECT_EQ(s.bytes[i], 0) << i;
    }
}

// At 1000/s over 2 s, 20000 passes 100 us apart give 2000 sends. At 2/s with passes every 1 ms
// there are 4 sends. One progress character is printed per second, and the 1/s case shows that the
// very first send already prints one. With msgPerSec 0 nothing is paced: each of the 100 passes
// sends and nothing is printed.
TEST(Pinger, pacesToMsgPerSecAndPrintsOneProgressCharPerSecond) {
    struct Case {
        char const* name;
        std::uint16_t msgPerSec;
        std::int64_t step; // ns between passes
        std::int64_t span; // ns driven
        std::uint64_t sends;
        char const* progress;
    } const cases[] = {
        {"1000/s, passes every 100 us", 1000, 100000, 2000000000, 2000, ".."},
        {"1000/s, passes every 1 ms", 1000, 1000000, 2000000000, 2000, ".."},
        {"2/s, passes every 1 ms", 2, 1000000, 2000000000, 4, ".."},
        {"1/s, first pass sends", 1, 1000000, 1000000, 1, "."},
        {"off: every pass sends, no progress", 0, 1000000, 100000000, 100, ""},
    };
    for (auto const& c : cases) {
        FakeSender sender;
        std::ostringstream progress;
        pp::Pinger<FakeSender> pinger(&sender, c.msgPerSec, 0, 16, progress);
        for (std::int64_t t = 0; t < c.span; t += c.step) {
            pinger.sendIfDue(at(kT0 + t));
        }
        EXPECT_EQ(sender.sent.size(), c.sends) << c.name;
        EXPECT_EQ(pinger.sent(), c.sends) << c.name;
        EXPECT_EQ(progress.str(), c.progress) << c.name;
    }
}

// At 2/s sends are 500 ms apart, so a pass at 100 ms is refused. While echoes are still being
// skipped the progress character is x, and those sends are left out of sent(). The FakeSender
// still saw all four sends.
TEST(Pinger, progressIsXWhileSkippingAndSentCountsOnlyAfter) {
    FakeSender sender;
    std::ostringstream progress;
    pp::Pinger<FakeSender> pinger(&sender, 2, 1, 16, progress);
    pinger.dispatchStartedCb(0);
    EXPECT_EQ(progress.str(), "Started with the first 1 values ignored(x), press ctrl-c to get results\n");
    // Clears the start message so only progress characters are compared next.
    progress.str("");
    EXPECT_TRUE(pinger.sendIfDue(at(kT0)));
    EXPECT_FALSE(pinger.sendIfDue(at(kT0 + 100000000)));
    EXPECT_TRUE(pinger.sendIfDue(at(kT0 + 500000000)));
    EXPECT_EQ(progress.str(), "x");
    EXPECT_EQ(pinger.sent(), 0u);
    // This echo uses up the single skip; the sends after it print '.' and are counted.
    pinger.collect(ballOf(16, kT0), at(kT0 + 1000));
    EXPECT_TRUE(pinger.sendIfDue(at(kT0 + 1000000000)));
    EXPECT_TRUE(pinger.sendIfDue(at(kT0 + 1500000000)));
    EXPECT_EQ(progress.str(), "x.");
    EXPECT_EQ(pinger.sent(), 2u);
    EXPECT_EQ(sender.sent.size(), 4u);
}

// A Ponger built with msgSize 512 echoes a ball whose declared size is from 16 (the size and
// send-time fields) to 512, inclusive. Any other size is not sent and adds one to dropped().
// Setting zeros[0] to 7 checks that the echo is the received bytes verbatim, with the padding not
// rezeroed.
TEST(Ponger, echoesBallsOfAGoodSizeAndCountsTheOthers) {
    struct Case {
        char const* name;
        std::uint64_t size;
        bool echoed;
    } const cases[] = {
        {"smallest Ball", 16, true},
        {"between", 300, true},
        {"own msgSize", 512, true},
        {"beyond own msgSize", 513, false},
        {"below the two fields", 15, false},
        {"zero", 0, false},
        {"huge", std::numeric_limits<std::uint64_t>::max(), false},
        {"good again after bad ones", 17, true},
    };
    FakeSender sender;
    pp::Ponger<FakeSender> ponger(&sender, 512);
    std::uint64_t dropped = 0;
    for (auto const& c : cases) {
        pp::Ball ball = ballOf(c.size, kT0 + 42);
        ball.zeros[0] = 7;
        std::size_t const before = sender.sent.size();
        ponger.handleMessageCb(ball);
        dropped += c.echoed ? 0 : 1;
        EXPECT_EQ(ponger.dropped(), dropped) << c.name;
        ASSERT_EQ(sender.sent.size(), before + (c.echoed ? 1 : 0)) << c.name;
        if (c.echoed) {
            auto const& s = sender.sent.back();
            EXPECT_EQ(s.tag, 1001) << c.name;
            ASSERT_EQ(s.bytes.size(), c.size) << c.name;
            // Compares exactly the declared size in bytes of the ball against the echo.
            EXPECT_EQ(std::memcmp(s.bytes.data(), &ball, c.size), 0) << c.name;
        }
    }
}

namespace {

// code empty means parsing succeeded and the run goes on; otherwise it holds the exit code. out
// gets the help text and err the error lines.
struct Parsed {
    std::optional<int> code;
    pp::ptree doc;
    std::vector<std::uint16_t> cpus;
    bool defaultCpus = false;
    std::string out, err;
};

template <typename Iface>
Parsed parseWith(std::vector<char const*> args) {
    // Puts a program name in argv[0], as a real command line has one.
    args.insert(args.begin(), "echotimer");
    // The overlay's two sections must survive into doc next to the values taken from the command
    // line.
    char const overlay[] = R"({"ping": {"topicRegex": "ping"}, "pong": {"topicRegex": "pong"}})";
    Parsed p;
    std::ostringstream out, err;
    p.code = pp::parseCommandLine<Iface>("the usage text", overlay, static_cast<int>(args.size()), args.data(), p.doc,
                                         p.cpus, p.defaultCpus, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

/// The command line as the interface option of a socket transport (ifaceAddr) or of netmap parses it.
Parsed parse(std::vector<char const*> args, bool netmap = false) {
    return netmap ? parseWith<korvu::app::utils::NetmapPortOption>(std::move(args))
                  : parseWith<korvu::app::utils::IfaceAddrOption>(std::move(args));
}

// Returns "<unset>" for a path doc lacks, so a missing key can be compared like any other value.
std::string valueAt(pp::ptree const& doc, char const* path) {
    return doc.get<std::string>(path, "<unset>");
}

} // namespace

// With no arguments the role is pong, msgSize 16, msgPerSec 1, skipFirst 1, runTime 0 and cpus 0 1
// 2. With netmap, -I sets both sections' port, and only the own role's section gets "-" plus the
// ring index appended (default 0). skipFirst takes the full uint64 range and msgPerSec the full
// uint16 range.
TEST(PingPongDriver, commandLineBecomesTheOverlay) {
    struct Case {
        char const* name;
        std::vector<char const*> args;
        bool netmap;
        std::vector<std::pair<char const*, char const*>> values;
        std::vector<std::uint16_t> cpus;
    } const cases[] = {
        {"defaults: pong, no interface key",
         {},
         false,
         {{"ping", "false"},
          {"msgSize", "16"},
          {"msgPerSec", "1"},
          {"skipFirst", "1"},
          {"runTime", "0"},
          {"ifaceAddr", "<unset>"},
          {"ping.topicRegex", "ping"},
          {"pong.topicRegex", "pong"}},
         {0, 1, 2}},
        {"pinger with every option",
         {"-r", "ping", "-I", "127.0.0.1", "--msgSize", "512", "--msgPerSec", "65535", "--cpus", "3", "5", "7",
          "--skipFirst", "18446744073709551615", "--runTime", "5"},
         false,
         {{"ping", "true"},
          {"ifaceAddr", "127.0.0.1"},
          {"msgSize", "512"},
          {"msgPerSec", "65535"},
          {"skipFirst", "18446744073709551615"},
          {"runTime", "5"}},
         {3, 5, 7}},
        {"long forms",
         {"--role", "ping", "--ifaceAddr", "10.0.0.0/8"},
         false,
         {{"ifaceAddr", "10.0.0.0/8"}},
         {0, 1, 2}},
        {"netmap pinger: its own send section takes the ring",
         {"-r", "ping", "-I", "netmap:eth0", "--txRingIndex", "2"},
         true,
         {{"ping.netmapPort", "netmap:eth0-2"}, {"pong.netmapPort", "netmap:eth0"}, {"ifaceAddr", "<unset>"}},
         {0, 1, 2}},
        {"netmap ponger",
         {"-I", "netmap:p3p2"},
         true,
         {{"pong.netmapPort", "netmap:p3p2-0"}, {"ping.netmapPort", "netmap:p3p2"}},
         {0, 1, 2}},
        {"netmap without a port", {"-r", "ping"}, true, {{"ping.netmapPort", "<unset>"}}, {0, 1, 2}},
    };
    for (auto const& c : cases) {
        Parsed const p = parse(c.args, c.netmap);
        ASSERT_FALSE(p.code) << c.name << ": " << p.err;
        for (auto const& [path, value] : c.values) {
            EXPECT_EQ(valueAt(p.doc, path), value) << c.name << ": " << path;
        }
        EXPECT_EQ(p.cpus, c.cpus) << c.name;
    }
}

// Only numbers left to the default may give way to the cores this process may use; given ones are checked.
TEST(PingPongDriver, cpusGivenAreNeverTheDefaultEvenWhenTheSame) {
    // defaultCpus is true only when --cpus was absent; the same three numbers given explicitly
    // still count as given.
    Parsed const left = parse({"-r", "ping"});
    ASSERT_FALSE(left.code) << left.err;
    EXPECT_TRUE(left.defaultCpus);
    Parsed const given = parse({"-r", "ping", "--cpus", "0", "1", "2"});
    ASSERT_FALSE(given.code) << given.err;
    EXPECT_FALSE(given.defaultCpus);
    EXPECT_EQ(given.cpus, (std::vector<std::uint16_t>{0, 1, 2}));
}

// --help returns 0 with no error, even next to a bad role. A bad role returns -1 and fewer than
// three cpus return 1. Every case prints the options table with the usage text and defaults. The
// netmap help shows -I as --netmapPort plus --txRingIndex, and never ifaceAddr.
TEST(PingPongDriver, helpBadRoleAndShortCpuListPrintTheOptions) {
    struct Case {
        char const* name;
        std::vector<char const*> args;
        int code;
        char const* err;
    } const cases[] = {
        {"help", {"--help"}, 0, ""},
        {"help wins over a bad role", {"--help", "-r", "pang"}, 0, ""},
        {"bad role", {"-r", "pang"}, -1, "--role pang: ping or pong\n"},
        {"role is case-sensitive", {"-r", "PING"}, -1, "--role PING: ping or pong\n"},
        {"two cpus",
         {"--cpus", "0", "1"},
         1,
         "--cpus 0 1: needs 3 cpu numbers: the receive engine's, the send engine's and the client's\n"},
        {"one cpu",
         {"-r", "ping", "--cpus", "6"},
         1,
         "--cpus 6: needs 3 cpu numbers: the receive engine's, the send engine's and the client's\n"},
    };
    for (auto const& c : cases) {
        Parsed const p = parse(c.args);
        ASSERT_TRUE(p.code) << c.name;
        EXPECT_EQ(*p.code, c.code) << c.name;
        EXPECT_EQ(p.err, c.err) << c.name;
        EXPECT_NE(p.out.find("Allowed options:"), std::string::npos) << c.name;
        EXPECT_NE(p.out.find("the usage text"), std::string::npos) << c.name;
        EXPECT_NE(p.out.find("--msgPerSec arg (=1)"), std::string::npos) << c.name;
        EXPECT_NE(p.out.find("--cpus arg (=0 1 2)"), std::string::npos) << c.name;
    }
    Parsed const netmap = parse({"--help"}, true);
    EXPECT_NE(netmap.out.find("-I [ --netmapPort ] arg"), std::string::npos);
    EXPECT_NE(netmap.out.find("--txRingIndex arg (=0)"), std::string::npos);
    EXPECT_EQ(netmap.out.find("ifaceAddr"), std::string::npos);
}

// Each search starts at the previous match, so the check passes only if the options appear in the
// table in this order.
TEST(PingPongDriver, eachInterfaceOptionStandsWhereItsProgramsShowIt) {
    struct Case {
        char const* name;
        bool netmap;
        std::vector<char const*> order;
    } const cases[] = {
        {"ifaceAddr after msgPerSec", false, {"--role", "--msgSize", "--msgPerSec", "--ifaceAddr", "--cpus"}},
        {"netmapPort and txRingIndex after role",
         true,
         {"--role", "--netmapPort", "--txRingIndex", "--msgSize", "--msgPerSec", "--cpus"}},
    };
    for (auto const& c : cases) {
        std::string const table = parse({"--help"}, c.netmap).out;
        std::size_t at = 0;
        for (char const* option : c.order) {
            std::size_t const next = table.find(option, at);
            ASSERT_NE(next, std::string::npos) << c.name << ": " << option << " in order in\n" << table;
            at = next;
        }
    }
}

// These fail in the option library itself and throw its error: a negative number for an unsigned
// option, 65536 past uint16, 4294967296 past uint32, text or a fraction where a number is needed,
// or an unknown option.
TEST(PingPongDriver, valuesOutOfRangeOrSignedAreRefused) {
    std::vector<std::vector<char const*>> const cases = {
        {"--msgSize", "-1"},       {"--msgSize", "65536"},      {"--msgSize", "x"},     {"--msgPerSec", "-5"},
        {"--runTime", "-1"},       {"--runTime", "4294967296"}, {"--skipFirst", "1.5"}, {"--cpus", "0", "1", "-2"},
        {"--cpus", "0", "a", "1"}, {"--nosuchoption"},
    };
    for (auto const& args : cases) {
        EXPECT_THROW(parse(args), boost::program_options::error) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}

// Values the option library accepts but that are out of range throw BadRun instead, with a message
// naming the option and its value. msgSize is checked against 16..1000 and msgPerSec against
// 1..65535, for both transports alike.
TEST(PingPongDriver, sizesNoBallHasAndNoRateAreRefusedByName) {
    std::string const sizes = ": takes a number from 16 to 1000";
    struct Case {
        std::vector<char const*> args;
        std::string error; // empty: accepted
    } const cases[] = {
        {{"--msgSize", "0"}, "--msgSize 0" + sizes},
        {{"-r", "ping", "--msgSize", "15"}, "--msgSize 15" + sizes}, // below the size and the send time
        {{"--msgSize", "16"}, ""},
        {{"-r", "ping", "--msgSize", "512"}, ""},
        {{"-r", "ping", "--msgSize", "513"}, ""}, // as the help says; the Ball is the largest, 512
        {{"--msgSize", "1000"}, ""},
        {{"-r", "ping", "--msgSize", "1001"}, "--msgSize 1001" + sizes},
        {{"--msgSize", "65535"}, "--msgSize 65535" + sizes},
        {{"-r", "ping", "--msgPerSec", "0"}, "--msgPerSec 0: takes a number from 1 to 65535"},
        {{"--msgPerSec", "0"}, "--msgPerSec 0: takes a number from 1 to 65535"},
        {{"-r", "ping", "--msgPerSec", "1"}, ""},
    };
    for (bool const netmap : {false, true}) {
        for (auto const& c : cases) {
            std::string error;
            try {
                Parsed const p = parse(c.args, netmap);
                // An accepted line must also not end the run with a code.
                EXPECT_FALSE(p.code) << c.args[c.args.size() - 1] << ": " << p.err;
            } catch (korvu::app::utils::BadRun const& e) {
                error = e.what();
            }
            EXPECT_EQ(error, c.error) << c.args[c.args.size() - 2] << " " << c.args[c.args.size() - 1];
        }
    }
}
