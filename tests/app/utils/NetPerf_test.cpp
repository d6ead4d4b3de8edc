/*
 * Tests the pieces of the throughput tool. ReceiverCounts sorts sequence numbers into good,
 * missed, out of order and duplicate, and resets per period. The receiver report line is checked
 * through a SyncLogger guardian bound to a string stream. Other tests cover the rate and ring-size
 * helpers and the option table built over udpcast's default config plus the tool's own options,
 * with its exact refusal texts. The remaining tests check the message-size and ring checks, how
 * receiver clients dispatch tagged ring slots, and how waitWhileSending tells an engine failure
 * from a plain stop.
 */
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"
#include "korvu/app/utils/NetPerf.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"

using korvu::app::netperf_detail::autoBufferPower;
using korvu::app::netperf_detail::perSecond;
using korvu::app::netperf_detail::ReceiverCounts;
using korvu::time::Duration;

TEST(ReceiverCounts, sequencesCountAsGoodMissedOutOfOrderAndDuplicate) {
    struct Case {
        char const* name;
        std::vector<std::uint64_t> seqs;
        std::uint64_t good, missed, outOfOrder, duplicate, last;
    } const cases[] = {
        {"a run's first message, seq 0, is good", {0}, 1, 0, 0, 0, 0},
        {"seq 0 again is its duplicate", {0, 0}, 1, 0, 0, 1, 0},
        {"a run from 0", {0, 1, 2, 3}, 4, 0, 0, 0, 3},
        {"a late joiner counts no misses", {1000, 1001}, 2, 0, 0, 0, 1001},
        {"the first message counts no misses behind it", {7, 9}, 2, 1, 0, 0, 9},
        {"5 7 6 8", {5, 7, 6, 8}, 3, 2, 1, 0, 8},
        {"repeat", {3, 3, 3}, 1, 0, 0, 2, 3},
        {"u32 wrap is one out of order", {4294967295u, 0}, 1, 0, 1, 0, 0},
    };
    for (auto const& c : cases) {
        ReceiverCounts r;
        for (auto s : c.seqs) {
            // Every message is counted with msgSize 8 and overhead 10, so allBytes grows by 18 per
            // message.
            r.count(s, 8, 10);
        }
        // For 5 7 6 8: 5 is good, 7 is good and counts 6 as missed, and 6 is out of order. The
        // expected missed=2 means 8 then counts 7 as missed too, so the gap is measured from the
        // latest seq. Seqs are compared as 64-bit values, so 4294967295 followed by 0 is out of
        // order, not a wrap.
        EXPECT_EQ(r.goodCount, c.good) << c.name;
        EXPECT_EQ(r.missed, c.missed) << c.name;
        EXPECT_EQ(r.outOfOrder, c.outOfOrder) << c.name;
        EXPECT_EQ(r.duplicate, c.duplicate) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
        EXPECT_EQ(r.allCount, c.seqs.size()) << c.name;
        EXPECT_EQ(r.allBytes, 18 * c.seqs.size()) << c.name;
    }
}

// A run's first message is good whatever its seq; from the second on, a seq equal to the last is a duplicate,
// in any period.
TEST(ReceiverCounts, onlyARunsFirstMessageIsGoodWithoutFollowingAnother) {
    ReceiverCounts r;
    r.count(0, 8, 10);
    // The reset clears the counters but keeps last, so the same seq in the new period is still a
    // duplicate.
    r.resetPeriod();
    r.count(0, 8, 10);
    EXPECT_EQ(r.goodCount, 0u);
    EXPECT_EQ(r.duplicate, 1u);
    EXPECT_EQ(r.allCount, 1u);
}

TEST(ReceiverCounts, missedPercentAndPeriodReset) {
    ReceiverCounts r;
    r.missed = 1;
    r.allCount = 99;
    // One miss against 99 received reports 1 percent.
    EXPECT_EQ(r.missedPercent(), 1u);
    r.missed = 0;
    EXPECT_EQ(r.missedPercent(), 0u);
    // This call records msgSize 100 and last 7, both of which must survive the reset below.
    r.count(7, 100, 9);
    r.resetPeriod();
    EXPECT_EQ(r.allCount + r.goodCount + r.goodBytes + r.allBytes + r.missed + r.outOfOrder + r.duplicate, 0u);
    EXPECT_EQ(r.last, 7u); // kept across periods
    EXPECT_EQ(r.msgSize, 100u);
}

TEST(ReceiverReport, lineHoldsEveryCounterAndBandwidthInMbps) {
    std::ostringstream out;
    // The log goes to out while the guardian lives, so the report line can be matched as text.
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(out);
    ReceiverCounts r;
    // 131072 bytes is 1048576 bits. One byte fewer in allBytes reports 0, so the Mbps figure is
    // truncated at that boundary.
    r.goodBytes = 131072;
    r.allBytes = 131071;
    r.missed = 1;
    r.allCount = 99;
    r.outOfOrder = 3;
    r.duplicate = 4;
    r.msgSize = 8;
    korvu::time::SysTime start = korvu::time::SysTime::now();
    korvu::app::netperf_detail::reportReceiver(r, 10, start);
    EXPECT_TRUE(std::regex_match(out.str(), std::regex("[0-9]{14}\\.[0-9]{9} NOTICE:    msgSize=8 msgOverhead=10 "
                                                       "mps\\(good\\)=0 Mbps\\(good\\)=1 missed=1\\(1%\\) "
                                                       "outOfOrder=3 duplicate=4 Mbps\\(all\\)=0\n")))
        << out.str();
}

TEST(NetPerf, rateIsZeroWhenNoTimeHasPassed) {
    // A zero or negative duration gives 0 instead of a division. Otherwise the count is scaled to
    // a second: 100 in 500 ms is 200.
    EXPECT_EQ(perSecond(100, Duration()), 0u);
    EXPECT_EQ(perSecond(100, Duration::fromMilliseconds(500)), 200u);
    EXPECT_EQ(perSecond(7, Duration::fromNanoseconds(-5)), 0u);
}

// Each slot holds msgSize plus 8 bytes, fitted into 32 MiB. With 8, the slot is 16 bytes, and 2^25
// / 16 gives power 21. With 24, the slot is 32 bytes, giving 20. A slot of exactly 32 MiB gives 0,
// and one byte more gives 1.
TEST(NetPerf, automaticBufferPowerFrom32MiB) {
    struct Case {
        std::uint64_t msgSize;
        std::uint16_t power;
    } const cases[] = {{8, 21},
                       {1000, 16},
                       {40000000, 1},
                       {24, 20},
                       {33554424, 0},
                       {33554425, 1},
                       {std::numeric_limits<std::uint64_t>::max() - 7, 1}, // msgSize + 8 would wrap to 0
                       {std::numeric_limits<std::uint64_t>::max(), 1}};
    for (auto const& c : cases) {
        EXPECT_EQ(autoBufferPower(c.msgSize), c.power) << c.msgSize;
    }
}

namespace {

namespace np = korvu::app::netperf_detail;
namespace po = boost::program_options;
using korvu::app::utils::BadRun;
using korvu::app::utils::KeyRange;

// Numeric limits for these two keys, which optionTable applies on top of the kind of value each
// key's default has.
constexpr KeyRange kRanges[] = {{"udpcastListenPort", 0, 65535}, {"ttl", -2147483648LL, 2147483647}};

struct Parsed {
    np::Listing listing;
    np::ToolOptions o;

    std::string valueOf(std::string const& key) const {
        for (auto const& [k, v] : listing) {
            if (k == key) {
                return v;
            }
        }
        return "<none>";
    }
};

/// What the throughput tool's option table makes of these arguments (after the mode), over udpcast's defaults.
Parsed parse(std::vector<char const*> args, char const* section = "tx") {
    // Boost treats the first argument as the program name, so the mode name fills that place.
    args.insert(args.begin(), "ratecheck");
    Parsed p;
    // Starts from udpcast's defaults for the section, so each key there becomes an option.
    p.listing = korvu::app::config_detail::Config(korvu::app::udpcast::kDefaultConfig, section).content({});
    auto const options = np::optionTable("usage", p.listing, kRanges, p.o);
    po::variables_map vm;
    po::store(po::parse_command_line(static_cast<int>(args.size()), args.data(), options), vm);
    // Notify runs the option notifiers. An error from the parse or from notify leaves parse as an
    // exception.
    po::notify(vm);
    return p;
}

/// The error text parse() ends with, or nullopt when it accepts.
std::optional<std::string> refusal(std::vector<char const*> const& args, char const* section = "tx") {
    // Any std::exception counts as a refusal, whether it is a Boost parse error or one of the
    // tool's own errors.
    try {
        parse(args, section);
        return std::nullopt;
    } catch (std::exception const& e) {
        return std::string(e.what());
    }
}

} // namespace

TEST(NetPerfOptions, configurationKeysTakeOnlyValuesOfTheirDefaultsKind) {
    // A key whose default is a number takes only a decimal between 0 and UINT64_MAX: no sign, no
    // fraction, no trailing text, not empty. A key whose default is a boolean takes true, false, 1
    // or 0. A key whose default is a string takes anything, even an empty string.
    std::string const u64 = ": takes a number from 0 to 18446744073709551615";
    struct Case {
        std::vector<char const*> args;
        char const* section;
        std::string error; // empty: accepted
    } const cases[] = {
        {{"--maxSendBatch", "abc"}, "tx", "--maxSendBatch abc" + u64},
        {{"--maxSendBatch", "-5"}, "tx", "--maxSendBatch -5" + u64},
        {{"--maxSendBatch", "1.5"}, "tx", "--maxSendBatch 1.5" + u64},
        {{"--maxSendBatch", ""}, "tx", "--maxSendBatch " + u64},
        {{"--maxSendBatch", "18446744073709551616"}, "tx", "--maxSendBatch 18446744073709551616" + u64},
        {{"--maxSendBatch", "18446744073709551615"}, "tx", ""},
        {{"--maxSendBatch", "7"}, "tx", ""},
        {{"--mtu", "9000x"}, "rx", "--mtu 9000x" + u64},
        {{"--mtu", "9000"}, "rx", ""},
        {{"--mtu", "[1]"}, "rx", "--mtu [1]" + u64}, // a value that does not convert never falls through here
        {{"--mtu", "{}"}, "tx", "--mtu {}" + u64},
        {{"--loopback", "yes"}, "tx", "--loopback yes: takes true, false, 1 or 0"},
        {{"--loopback", "2"}, "tx", "--loopback 2: takes true, false, 1 or 0"},
        {{"--loopback", "true"}, "tx", ""},
        {{"--loopback", "0"}, "tx", ""},
        {{"--udpcastListenPort", "70000"}, "rx", "--udpcastListenPort 70000: takes a number from 0 to 65535"},
        {{"--udpcastListenPort", "-1"}, "rx", "--udpcastListenPort -1: takes a number from 0 to 65535"},
        {{"--udpcastListenPort", "65535"}, "rx", ""},
        {{"--ttl", "-1"}, "tx", ""},
        {{"--ttl", "2147483648"}, "tx", "--ttl 2147483648: takes a number from -2147483648 to 2147483647"},
        {{"--ifaceAddr", "anything at all"}, "rx", ""},
        {{"--udpcastDests", ""}, "tx", ""},
    };
    for (auto const& c : cases) {
        std::optional<std::string> const error = refusal(c.args, c.section);
        // value_or maps acceptance onto the empty expected text.
        EXPECT_EQ(error.value_or(""), c.error) << c.args[0] << " '" << c.args[1] << "'";
        if (!error) {
            // Skipping two characters drops "--" to leave the key, and an accepted value must
            // reach the listing unchanged.
            EXPECT_EQ(parse(c.args, c.section).valueOf(c.args[0] + 2), c.args[1]) << c.args[0];
        }
    }
    // The defaults themselves pass their own checks.
    EXPECT_EQ(refusal({}, "tx"), std::nullopt);
    EXPECT_EQ(refusal({}, "rx"), std::nullopt);
}

// Tool options are typed Boost values, so a sign or an overflow fails in Boost's own validator
// with its wording. The tool's own checks add the lower bound on msgSize and the 64-character
// limit on topic.
TEST(NetPerfOptions, toolOptionsRefuseASignAndValuesOutOfRange) {
    std::string const longest(64, 't');
    std::string const tooLong(65, 't');
    std::string const tooLongError = "--topic " + tooLong + ": 65 characters, a topic has at most 64";
    struct Case {
        std::vector<char const*> args;
        char const* error; // a part of the text; null: accepted
    } const cases[] = {
        {{"--msgSize", "-8"}, "the argument ('-8') for option '--msgSize' is invalid"},
        {{"--msgSize", "-1"}, "the argument ('-1') for option '--msgSize' is invalid"},
        {{"--msgSize", "18446744073709551616"}, "for option '--msgSize' is invalid"},
        {{"--msgSize", "8x"}, "for option '--msgSize' is invalid"},
        {{"--msgSize", "7"}, "msgSize too small (>=8) at "},
        {{"--msgSize", "18446744073709551608"}, nullptr}, // the modes refuse it: see checkMsgSize
        {{"--inBuferSizePower2", "-1"}, "the argument ('-1') for option '--inBuferSizePower2' is invalid"},
        {{"--inBuferSizePower2", "65536"}, "for option '--inBuferSizePower2' is invalid"},
        {{"--cpus", "0", "65536"}, "the argument ('65536') for option '--cpus' is invalid"},
        {{"--cpus", "+1", "x"}, "the argument ('x') for option '--cpus' is invalid"},
        {{"--cpus", "3", "5"}, nullptr},
        {{"--topic", longest.c_str()}, nullptr},
        {{"--topic", tooLong.c_str()}, tooLongError.c_str()},
    };
    for (auto const& c : cases) {
        std::optional<std::string> const error = refusal(c.args);
        if (!c.error) {
            EXPECT_EQ(error, std::nullopt) << c.args[0] << " " << c.args[1];
            continue;
        }
        // ASSERT stops this test before error is dereferenced when a bad value was accepted.
        ASSERT_TRUE(error) << c.args[0] << " " << c.args[1] << " accepted";
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    }
    // Accepted values land in the .value of the matching ToolOptions fields.
    Parsed const p = parse({"--cpus", "3", "5", "--msgSize", "100", "--inBuferSizePower2", "12"});
    ASSERT_EQ(p.o.cpus.size(), 2u);
    EXPECT_EQ(p.o.cpus[0].value, 3);
    EXPECT_EQ(p.o.cpus[1].value, 5);
    EXPECT_EQ(p.o.msgSize.value, 100u);
    EXPECT_EQ(p.o.inBufferSizePower2.value, 12);
}

TEST(NetPerfOptions, keysAndDescriptionsPairByName) {
    // A description before its key, a key without one, a description without its key.
    korvu::app::config_detail::Config const doc(
        R"({"__b": "about b", "a": 1, "b": "x", "__a": "about a", "c": true, "__gone": "about nothing"})");
    // A key starting with "__" gives the description of the key without the prefix, wherever it
    // appears. It never becomes an option itself, and a description with no matching key is
    // dropped.
    np::Listing listing = doc.content({});
    np::ToolOptions o;
    // No ranges are given, so only the defaults' kinds apply.
    auto const options = np::optionTable("usage", listing, {}, o);
    EXPECT_EQ(options.find("a", false).description(), "about a");
    EXPECT_EQ(options.find("b", false).description(), "about b");
    EXPECT_EQ(options.find("c", false).description(), "");
    EXPECT_EQ(options.find_nothrow("__b", false), nullptr);
    EXPECT_EQ(options.find_nothrow("gone", false), nullptr);
    EXPECT_EQ(options.find_nothrow("__gone", false), nullptr);
}

TEST(NetPerfDriver, msgSizeOfPlainMessagesIsBoundOnBothSides) {
    // Plain messages must be between 8 and 65536 bytes. With the second argument true, as for an
    // attachment, there is no upper limit.
    EXPECT_NO_THROW(np::checkMsgSize(8, false));
    EXPECT_NO_THROW(np::checkMsgSize(65536, false));
    EXPECT_NO_THROW(np::checkMsgSize(std::numeric_limits<std::uint64_t>::max(), true)); // an attachment's
    for (std::uint64_t size : {std::uint64_t(65537), std::numeric_limits<std::uint64_t>::max() - 7,
                               std::numeric_limits<std::uint64_t>::max()}) {
        try {
            np::checkMsgSize(size, false);
            ADD_FAILURE() << size << " accepted";
        } catch (std::out_of_range const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("msgSize too large (<=65536) at ", 0), 0u) << e.what();
        }
    }
}

TEST(NetPerfDriver, aRingTooLargeIsRefusedNamingTheOption) {
    using Buffer = korvu::app::Context<0, korvu::app::context_property::broadcast<1>>::Buffer;
    // Accepted: 2^2 slots of 65536 bytes and 2^21 slots of 8 bytes. Refused: 2^30 of 8, 2^16 of
    // 65536, and powers of 64 and above. The BadRun text starts with the option and the power
    // given.
    EXPECT_NO_THROW(np::checkRing<Buffer>(2, 65536));
    EXPECT_NO_THROW(np::checkRing<Buffer>(21, 8));
    struct Case {
        std::uint16_t power;
        std::uint64_t size;
    } const cases[] = {{30, 8}, {16, 65536}, {64, 8}, {65535, 8}};
    for (auto const& c : cases) {
        try {
            np::checkRing<Buffer>(c.power, c.size);
            ADD_FAILURE() << c.power << " accepted";
        } catch (BadRun const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("--inBuferSizePower2 " + std::to_string(c.power) + ": 2^", 0), 0u)
                << e.what();
        }
    }
}

TEST(NetPerfDriver, aRingNoBufferHoldsIsRefusedNamingTheKeyThatSizedIt) {
    using korvu::app::config_detail::Config;
    auto const sized = [](Config const& cfg, std::uint32_t power) {
        // namingSizeKey runs the build. If the build throws a BadRun, the test expects it rethrown
        // with the key text from the first callable in front.
        return korvu::app::utils::namingSizeKey(
            [&] {
                return korvu::app::utils::engineSizeKey(cfg, korvu::app::udpcast::kDefaultConfig, "tx",
                                                        "outBufferSizePower2");
            },
            [&] { return korvu::pattern::MonoLockFreeBuffer(1024, power).capacity(); });
    };
    // Power 4 gives a ring of 16 slots.
    EXPECT_EQ(sized(Config(R"({"outBufferSizePower2": "4"})"), 4), 16u);
    std::regex const named("outBufferSizePower2=40: failed to allocated space at \\./korvu/pattern/"
                           "LockFreeBufferMisc\\.hpp:[0-9]+");
    try {
        sized(Config(R"({"outBufferSizePower2": "40"})"), 40);
        ADD_FAILURE() << "2^40 slots of 1 KiB built";
    } catch (BadRun const& e) {
        EXPECT_TRUE(std::regex_match(e.what(), named)) << e.what();
    }
    // The engine's own reading: a key the user left out is the transport's default.
    try {
        sized(Config(R"({})"), 40);
        ADD_FAILURE() << "2^40 slots of 1 KiB built";
    } catch (BadRun const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("outBufferSizePower2=0: failed to allocated space at ", 0), 0u)
            << e.what();
    }
    // Any other error is left as it is.
    EXPECT_THROW(korvu::app::utils::namingSizeKey([] { return std::string("k=1"); },
                                                  []() -> int { throw std::out_of_range("other"); }),
                 std::out_of_range);
}

namespace {

// Set only by markReleased, so a test can see whether a record's release function was ever called.
bool gReleased = false;
void markReleased(korvu::app::hasMemoryAttachment*) {
    gReleased = true;
}

/// A ring slot's value: the head with the tag, then the body.
template <typename M>
std::vector<char> slotOf(std::uint16_t tag, M const& body) {
    // A ring slot holds a MsgHead carrying the tag, followed by the raw bytes of the body.
    std::vector<char> value(sizeof(korvu::app::MsgHead) + sizeof(M));
    korvu::app::MsgHead head;
    head.typeTag = tag;
    std::memcpy(value.data(), &head, sizeof head);
    std::memcpy(value.data() + sizeof head, &body, sizeof body);
    return value;
}

/// A tag-1002 record as a peer could forge it: a release function of this process and an address.
np::MessageAtt forgedAttachment() {
    // Static, so the address stored in the record stays valid after this function returns.
    static char secret[16] = "not yours";
    np::MessageAtt m;
    m.releaseFunc = &markReleased;
    m.attachment = secret;
    m.len = sizeof secret;
    m.seq = 77;
    return m;
}

// An ownership check that claims no attachment as one the transport built.
struct NeverOwns {
    bool operator()(korvu::app::hasMemoryAttachment const&) const { return false; }
};

} // namespace

// The first period of a receiver that meets a sender from its start: every message good, none duplicate.
TEST(ReceiverClient, theFirstPeriodOfARunFromSeqZeroCountsEveryMessageGood) {
    std::ostringstream out;
    korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(out);
    np::ReceiverClient client(10);
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        np::Message m;
        m.msgSize = 8;
        m.seq = seq;
        auto slot = slotOf(1001, m);
        // Each Message has msgSize 8 and overhead 10, so three of them make 54 good bytes.
        client.dispatchMessage(slot.data());
    }
    EXPECT_EQ(client.counts().goodCount, 3u);
    EXPECT_EQ(client.counts().goodBytes, 3u * 18);
    client.report();
    EXPECT_TRUE(std::regex_match(out.str(), std::regex("[0-9]{14}\\.[0-9]{9} NOTICE:    msgSize=8 msgOverhead=10 "
                                                       "mps\\(good\\)=[0-9]+ Mbps\\(good\\)=0 missed=0\\(0%\\) "
                                                       "outOfOrder=0 duplicate=0 Mbps\\(all\\)=0\n")))
        << out.str();
}

TEST(ReceiverClient, aForgedAttachmentRecordIsCountedAsUnknownAndNeverFollowed) {
    gReleased = false;
    np::ReceiverClient client(10);
    auto forged = slotOf(1002, forgedAttachment());
    // Tags 1002 and 4000 are both unknown to this client. They are counted in unknownTags only,
    // and the release function stored in the record is never called.
    client.dispatchMessage(forged.data());
    auto other = slotOf(4000, std::uint64_t(1));
    client.dispatchMessage(other.data());
    np::Message good;
    good.msgSize = 8;
    good.seq = 5;
    auto plain = slotOf(1001, good);
    client.dispatchMessage(plain.data());
    EXPECT_FALSE(gReleased);
    EXPECT_EQ(client.unknownTags(), 2u);
    EXPECT_EQ(client.counts().allCount, 1u);
    EXPECT_EQ(client.counts().last, 5u);
}

TEST(ReceiverClient, anAttachmentTheTransportDidNotBuildIsCountedButNotReleased) {
    gReleased = false;
    np::AttachmentReceiverClient<NeverOwns> client(10);
    auto forged = slotOf(1002, forgedAttachment());
    // This client counts tag 1002 as a message, with seq 77 becoming last. The ownership check
    // refuses it, so it is not released.
    client.dispatchMessage(forged.data());
    EXPECT_FALSE(gReleased);
    EXPECT_EQ(client.unknownTags(), 0u);
    EXPECT_EQ(client.counts().allCount, 1u);
    EXPECT_EQ(client.counts().last, 77u);
}

namespace {

/// A client without messages: its thread only turns until the Context stops.
struct Idle : korvu::app::Client<Idle> {};

} // namespace

namespace {

struct LosingEngine {
    std::atomic<bool> lost{false};
    bool sendsNoMore() const noexcept { return lost.load(); }
};

} // namespace

TEST(NetPerfDriver, aSenderWhoseEngineLostItsSocketStopsTheRunAndSaysSo) {
    korvu::app::Context<0> ctx(2, 16);
    Idle idle;
    LosingEngine engine;
    ctx.start(idle, 0);
    // The flag is set from another thread while waitWhileSending waits. The expected result is
    // true, and the context is left stopping.
    std::thread breaker([&] { engine.lost = true; });
    EXPECT_TRUE(np::waitWhileSending(ctx, engine, std::chrono::milliseconds(1)));
    breaker.join();
    EXPECT_TRUE(ctx.stopping());
    ctx.join();

    korvu::app::Context<0> other(2, 16);
    Idle idle2;
    LosingEngine healthy;
    other.start(idle2, 0);
    // A stop requested from another thread ends the wait with false, because the engine never lost
    // its socket.
    std::thread stopper([&] { other.stop(); });
    EXPECT_FALSE(np::waitWhileSending(other, healthy, std::chrono::milliseconds(1))) << "a stop is no loss";
    stopper.join();
    other.join();
}
