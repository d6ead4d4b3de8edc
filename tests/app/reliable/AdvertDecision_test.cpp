// The advert decision and its hand-off, as rmcast (sockaddr_in sources) and rnetmap (IPv4 sources) instantiate
// them, against the session tables of fake sessions: one table of malformed and hostile adverts with the
// outcome of each, the report delay's bound, the verdicts remembered, and a flood of 3,000 adverts in one pass
// that never waits, is counted, and still lets a real advert be decided.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "korvu/app/reliable/AdvertDecision.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/app/reliable/TopicBackupSource.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

using namespace korvu::test::reliable;
namespace rl = korvu::app::reliable;
using korvu::text::StringTrieSet;
using korvu::time::Duration;
using korvu::time::SysTime;
using korvu::time::TimerManager;
using Outcome = rl::AdvertOutcome;

namespace {

using RmcastAdvert = Advert;                                 // body 184, the receiver's sockaddr_in at its end
using RnetmapAdvert = rl::TopicBackupSourceT<503, false, 0>; // body 168
static_assert(rl::AdvertHandOffT<RmcastAdvert, sockaddr_in>::kLen == 192);
static_assert(rl::AdvertHandOffT<RnetmapAdvert, std::uint32_t>::kLen == 176);

using Tables = rl::SessionTables<FakeSession, std::uint32_t>;
constexpr std::size_t kMostUnstarted = korvu::app::engine::SessionAdmission::kMostUnstarted;
SysTime const kNow = SysTime::fromNanosecondsSinceEpoch(2000000000);

/// The sources the walks would report.
sockaddr_in sourceOf(sockaddr_in*) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("198.18.0.20");
    a.sin_port = htons(4322);
    return a;
}
std::uint32_t sourceOf(std::uint32_t*) {
    return inet_addr("198.18.0.20");
}
template <typename Key>
Key source() {
    return sourceOf(static_cast<Key*>(nullptr));
}
bool sameSource(sockaddr_in const& a, sockaddr_in const& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}
bool sameSource(std::uint32_t a, std::uint32_t b) {
    return a == b;
}

enum class Setting { kNone, kKnown, kCrowded };

struct Row {
    char const* name;
    std::string ip = "198.18.0.20"; // raw field bytes, at most 16
    std::uint16_t port = 4500;
    std::string regex = "x.*"; // raw field bytes, at most 128
    std::vector<std::string> subscriptions = {"a*"};
    std::uint64_t reportDelay = 1000000; // ns
    int lengthDelta = 0;                 // the record's len against the advert's
    bool loopback = false;
    char const* ownIp = "198.18.0.5";
    Setting setting = Setting::kNone;
    std::optional<Outcome> expect = std::nullopt; // nothing: the hand-off leaves it out
    std::int64_t periodNs = 1000000;              // for kOpen
};

std::vector<Row> const& rows() {
    static std::vector<Row> const table{
        {.name = "wanted by a prefix subscription", .expect = Outcome::kOpen},
        {.name = "wanted by an exact topic the pattern matches whole",
         .regex = "a[0-9]+",
         .subscriptions = {"a12"},
         .expect = Outcome::kOpen},
        {.name = "not wanted: the exact topic lies outside the pattern",
         .subscriptions = {"a12"},
         .expect = Outcome::kNotWanted},
        {.name = "not wanted: no subscriptions", .subscriptions = {}, .expect = Outcome::kNotWanted},
        {.name = "a record one byte short", .lengthDelta = -1},
        {.name = "a record one byte long", .lengthDelta = 1},
        {.name = "an ip of 16 chars, unterminated", .ip = "198.18.0.1234567", .expect = Outcome::kBadAddress},
        {.name = "an ip of five parts", .ip = "1.2.3.4.5", .expect = Outcome::kBadAddress},
        {.name = "an ip part above 255", .ip = "999.1.1.1", .expect = Outcome::kBadAddress},
        {.name = "an empty ip", .ip = "", .expect = Outcome::kBadAddress},
        {.name = "an ip with garbage after it", .ip = "198.18.0.2junk", .expect = Outcome::kBadAddress},
        {.name = "an ip that is a name", .ip = "localhost", .expect = Outcome::kBadAddress},
        {.name = "an ip of 16 chars, unterminated, with leading zeros",
         .ip = "127.000.000.0001",
         .expect = Outcome::kBadAddress},
        {.name = "an ip of three parts", .ip = "1.2.3", .expect = Outcome::kBadAddress},
        {.name = "an ip in hex", .ip = "0x7f.0.0.1", .expect = Outcome::kBadAddress},
        {.name = "an ip with a blank and text after it", .ip = "1.2.3.4 junk", .expect = Outcome::kBadAddress},
        {.name = "an ip with bytes after its terminator",
         .ip = std::string("1.2.3.4\0junk", 12),
         .expect = Outcome::kBadAddress},
        // inet_aton takes what comes before the newline; the rest would forge a log line, retitle and reset the
        // terminal showing it.
        {.name = "an ip, a newline and an escape sequence, port 0",
         .ip = "1.2.3.4\n\x1b]0;X\x07\x1b"
               "c",
         .port = 0,
         .expect = Outcome::kBadAddress},
        {.name = "port 0", .port = 0, .expect = Outcome::kNoPort},
        {.name = "this host without loopback", .ip = "198.18.0.5", .expect = Outcome::kOwnHost},
        {.name = "this host with loopback", .ip = "198.18.0.5", .loopback = true, .expect = Outcome::kOpen},
        {.name = "127.0.0.1 on a host of that address, without loopback",
         .ip = "127.0.0.1",
         .ownIp = "127.0.0.1",
         .expect = Outcome::kOpen},
        {.name = "a known endpoint", .setting = Setting::kKnown, .expect = Outcome::kKnown},
        {.name = "every place for a session not started taken: opened, the oldest gives way later",
         .setting = Setting::kCrowded,
         .expect = Outcome::kOpen},
        {.name = "a pattern outside the subset", .regex = "(?#c)x", .expect = Outcome::kPatternRefused},
        {.name = "a pattern that does not compile", .regex = "x(", .expect = Outcome::kPatternFailed},
        {.name = "a pattern that throws when matched against a long exact subscription",
         .regex = "(.*.*)*z",
         .subscriptions = {std::string(64, 'a')},
         .expect = Outcome::kNotWanted},
        {.name = "the same pattern, wanted through a prefix",
         .regex = "(.*.*)*z",
         .subscriptions = {std::string(64, 'a'), "q*"},
         .expect = Outcome::kOpen},
        {.name = "a pattern field of 128 chars, unterminated",
         .regex = std::string(128, 'x'),
         .expect = Outcome::kOpen},
        {.name = "a report delay of 0", .reportDelay = 0, .expect = Outcome::kOpen, .periodNs = 0},
        {.name = "a report delay of 50 us", .reportDelay = 50000, .expect = Outcome::kOpen, .periodNs = 50000},
        {.name = "a report delay of 10 s",
         .reportDelay = 10000000000ull,
         .expect = Outcome::kOpen,
         .periodNs = 10000000000},
        {.name = "the longest report delay a sender advertises",
         .reportDelay = 4294967295000ull,
         .expect = Outcome::kOpen,
         .periodNs = 4294967295000},
        {.name = "a report delay no sender advertises",
         .reportDelay = 4294967295001ull,
         .expect = Outcome::kOpen,
         .periodNs = 4294967295000},
        {.name = "a report delay negative as a duration",
         .reportDelay = ~std::uint64_t(0),
         .expect = Outcome::kOpen,
         .periodNs = 4294967295000},
    };
    return table;
}

/// The advert's record as a sender writes it, its body `lengthDelta` bytes longer or shorter.
template <typename A>
Bytes advertRecord(Row const& row) {
    A a{};
    std::memcpy(a.ip, row.ip.data(), std::min(row.ip.size(), sizeof(a.ip)));
    std::memcpy(a.topicRegex, row.regex.data(), std::min(row.regex.size(), sizeof(a.topicRegex)));
    a.tcpPort = row.port;
    a.recvReportDelay = row.reportDelay;
    Bytes body(A::kBodySize + 1, 0);
    std::memcpy(body.data(), &a, A::kBodySize);
    body.resize(static_cast<std::size_t>(static_cast<int>(A::kBodySize) + row.lengthDelta));
    return record("", Record::kUnsequenced, A::typeTag, body);
}

Record::View viewOf(Bytes const& bytes) {
    Record::View r;
    EXPECT_EQ(Record::cut(bytes.data(), bytes.size(), r), Record::Cut::kRecord);
    return r;
}

std::uint32_t ipOf(char const* text) {
    return inet_addr(text);
}

/// Sessions of the tables that have not started, at addresses of their own.
void crowd(Tables& tables) {
    for (std::uint16_t k = 0; k != kMostUnstarted; ++k) {
        ASSERT_TRUE(tables.insert({ipOf("198.18.1.1"), k}, std::make_shared<FakeSession>(k), kNow));
    }
}

/// Every line of `text` is a whole log line: a time stamp first, and no control byte but the newline ending it.
void expectWholeLines(std::string const& text) {
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string const line = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9]{14}\\.[0-9]{9} "))) << line;
        for (char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << "byte " << int(c) << " in " << line;
        }
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the text ends with a whole line";
}

template <typename A, typename Key>
void runTable() {
    CapturedLog log;
    for (Row const& row : rows()) {
        SCOPED_TRACE(row.name);
        StringTrieSet subscriptions;
        for (std::string const& s : row.subscriptions) {
            subscriptions.add(s);
        }
        TimerManager timers;
        Tables tables(timers);
        rl::AdvertEndpoint const where{ipOf(row.ip.c_str()), row.port};
        if (row.setting == Setting::kKnown) {
            ASSERT_TRUE(tables.insert(where, std::make_shared<FakeSession>(1, 0), kNow));
        } else if (row.setting == Setting::kCrowded) {
            crowd(tables);
        }
        rl::AdvertDecisionT<A, Key> decision(ipOf(row.ownIp), row.loopback, subscriptions);
        using HandOff = rl::AdvertHandOffT<A, Key>;
        HandOff handOff;
        Bytes const bytes = advertRecord<A>(row);
        auto const offered = handOff.offer(viewOf(bytes), source<Key>());
        if (!row.expect) {
            EXPECT_EQ(offered, HandOff::Offered::kWrongLength);
            EXPECT_EQ(handOff.counters().wrongLength.get(), 1u);
            EXPECT_EQ(handOff.size(), 0u);
            continue;
        }
        ASSERT_EQ(offered, HandOff::Offered::kKept);
        std::vector<rl::AdvertChoiceT<Key>> choices;
        EXPECT_EQ(handOff.drain([&](auto const& heard) { choices.push_back(decision.decide(heard, tables, kNow)); }),
                  1u);
        EXPECT_EQ(handOff.size(), 0u);
        ASSERT_EQ(choices.size(), 1u);
        rl::AdvertChoiceT<Key> const& c = choices[0];
        EXPECT_EQ(c.outcome, *row.expect);
        EXPECT_EQ(decision.count(*row.expect), 1u);
        EXPECT_EQ(static_cast<bool>(c), *row.expect == Outcome::kOpen);
        if (!c) {
            EXPECT_EQ(c.plan.pattern, nullptr);
            continue;
        }
        EXPECT_EQ(c.plan.ip, where.first);
        EXPECT_EQ(c.plan.port, row.port);
        EXPECT_EQ(c.plan.endpoint(), where);
        EXPECT_EQ(c.plan.reportPeriod.nanoseconds(), row.periodNs);
        EXPECT_EQ(decision.reportDelaysBounded(), row.periodNs != std::int64_t(row.reportDelay) ? 1u : 0u);
        EXPECT_TRUE(sameSource(c.plan.source, source<Key>()));
        ASSERT_NE(c.plan.pattern, nullptr);
        EXPECT_EQ(c.plan.pattern->str(), row.regex.substr(0, 128));
    }
    EXPECT_TRUE(log.has("advert ignored: ip \"198.18.0.1234567\" is no IPv4 address")) << log.text();
    EXPECT_TRUE(log.has("advert ignored: ip \"1.2.3.4\\x0a\\x1b]0;X\\x07\\x1bc\" is no IPv4 address")) << log.text();
    expectWholeLines(log.text());
}

TEST(AdvertDecision, malformedAndHostileAdvertsAsRmcastHearsThem) {
    runTable<RmcastAdvert, sockaddr_in>();
}

TEST(AdvertDecision, malformedAndHostileAdvertsAsRnetmapHearsThem) {
    runTable<RnetmapAdvert, std::uint32_t>();
}

/// An advert of a sender at 198.18.(k / 200).(k % 200 + 1), port 5000, that no subscription wants, or `base`.
Bytes floodRecord(std::size_t k, Row base = Row{.name = "flood", .regex = "x.*", .subscriptions = {"a1"}}) {
    base.ip = "198.18." + std::to_string(k / 200) + "." + std::to_string(k % 200 + 1);
    base.port = 5000;
    return advertRecord<RmcastAdvert>(base);
}

class AdvertFlood : public ::testing::Test {
protected:
    using HandOff = rl::AdvertHandOffT<RmcastAdvert, sockaddr_in>;
    using Decision = rl::AdvertDecisionT<RmcastAdvert, sockaddr_in>;

    void SetUp() override { subscriptions.add("a1"); }

    /// A pass: every advert kept is decided; what is to be opened is, as a session that has not started.
    std::vector<rl::AdvertChoiceT<sockaddr_in>> decideAll(SysTime now) {
        std::vector<rl::AdvertChoiceT<sockaddr_in>> out;
        handOff.drain([&](HandOff::Heard const& heard) {
            out.push_back(decision.decide(heard, tables, now));
            if (out.back()) {
                EXPECT_TRUE(tables.insert(out.back().plan.endpoint(), std::make_shared<FakeSession>(1), now));
            }
        });
        tables.runOnce(now);
        return out;
    }

    static std::size_t opened(std::vector<rl::AdvertChoiceT<sockaddr_in>> const& choices) {
        std::size_t n = 0;
        for (auto const& c : choices) {
            n += c ? 1 : 0;
        }
        return n;
    }

    CapturedLog log;
    StringTrieSet subscriptions;
    TimerManager timers;
    Tables tables{timers};
    Decision decision{ipOf("198.18.250.5"), false, subscriptions}; // none of the flood's addresses
    HandOff handOff;
    Row real{.name = "real", .ip = "198.18.200.1", .regex = "a.*", .subscriptions = {"a1"}};
};

// The walk of one pass hears 3,000 adverts: none waits, what does not fit is counted, and a real advert kept among
// them is decided at the next pass.
TEST_F(AdvertFlood, aRealAdvertKeptAmongThreeThousandIsDecidedAtTheNextPass) {
    for (std::size_t k = 0; k != 3000; ++k) {
        Bytes const bytes = k == 10 ? advertRecord<RmcastAdvert>(real) : floodRecord(k);
        (void)handOff.offer(viewOf(bytes), source<sockaddr_in>());
    }
    EXPECT_EQ(handOff.size(), HandOff::kCapacity);
    EXPECT_EQ(handOff.counters().kept.get(), HandOff::kCapacity);
    EXPECT_EQ(handOff.counters().dropped.get(), 3000u - HandOff::kCapacity);
    auto const choices = decideAll(kNow);
    ASSERT_EQ(choices.size(), HandOff::kCapacity);
    EXPECT_EQ(opened(choices), 1u);
    EXPECT_TRUE(choices[10]);
    EXPECT_EQ(choices[10].plan.ip, ipOf("198.18.200.1"));
    EXPECT_EQ(decision.count(Outcome::kNotWanted), HandOff::kCapacity - 1);
    EXPECT_EQ(handOff.size(), 0u);
}

// As many senders with sessions as the hand-off holds advertise again in one pass, before a new one does: their
// repeats are taken at once and use no room, so the new sender's advert is kept and opened, and each repeat still
// tells how often its sender advertises. Heard in the order a walk hears them, however often that repeats.
TEST_F(AdvertFlood, repeatsOfSendersWithSessionsNeverKeepANewSenderOut) {
    Row wanted{.name = "wanted", .regex = "a.*", .subscriptions = {"a1"}};
    auto const known = [this](RmcastAdvert const& a) {
        return rl::heardKnown(a, tables, kNow + Duration::fromSeconds(1));
    };
    for (std::size_t k = 0; k != HandOff::kCapacity; ++k) {
        ASSERT_EQ(handOff.offer(viewOf(floodRecord(k, wanted)), source<sockaddr_in>(), known), HandOff::Offered::kKept);
    }
    ASSERT_EQ(opened(decideAll(kNow)), HandOff::kCapacity);
    for (std::size_t k = 0; k != HandOff::kCapacity; ++k) {
        EXPECT_EQ(handOff.offer(viewOf(floodRecord(k, wanted)), source<sockaddr_in>(), known), HandOff::Offered::kKnown)
            << k;
    }
    EXPECT_EQ(handOff.offer(viewOf(advertRecord<RmcastAdvert>(real)), source<sockaddr_in>(), known),
              HandOff::Offered::kKept)
        << "a full hand-off of repeats kept the new sender out";
    EXPECT_EQ(handOff.counters().known.get(), HandOff::kCapacity);
    EXPECT_EQ(handOff.counters().dropped.get(), 0u);
    auto const next = decideAll(kNow + Duration::fromSeconds(1));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(next[0]);
    EXPECT_NE(tables.byEndpoint({ipOf("198.18.200.1"), 4500}), nullptr);
}

// A flood of wanted adverts from silent addresses: the real advert, dropped behind it, is decided when it repeats,
// and opened at once although the flood's sessions fill every place: the oldest of those give way.
TEST_F(AdvertFlood, aRealAdvertDroppedBehindAFloodGetsInWhenItRepeats) {
    Row wantedFlood{.name = "wanted flood", .regex = "a.*", .subscriptions = {"a1"}};
    for (std::size_t k = 0; k != 3000; ++k) {
        Bytes const bytes = k == 2000 ? advertRecord<RmcastAdvert>(real) : floodRecord(k, wantedFlood);
        (void)handOff.offer(viewOf(bytes), source<sockaddr_in>());
    }
    EXPECT_EQ(handOff.counters().dropped.get(), 3000u - HandOff::kCapacity);
    EXPECT_EQ(opened(decideAll(kNow)), kMostUnstarted) << "the flood costs only its own places";

    Bytes const repeat = advertRecord<RmcastAdvert>(real);
    ASSERT_EQ(handOff.offer(viewOf(repeat), source<sockaddr_in>()), HandOff::Offered::kKept);
    SysTime const later = kNow + Duration::fromSeconds(1);
    auto const meanwhile = decideAll(later);
    ASSERT_EQ(meanwhile.size(), 1u);
    EXPECT_TRUE(meanwhile[0]) << "decided, and opened within the flood";
    tables.runOnce(later);
    EXPECT_EQ(tables.count(), kMostUnstarted) << "still bounded";
    EXPECT_EQ(tables.admission().gaveWay(), 1u) << "the oldest of the flood went";
    EXPECT_NE(tables.byEndpoint({ipOf("198.18.200.1"), 4500}), nullptr);
}

// Forged adverts of one sender address that vary only the port they name: the pattern, which backtracks on the
// long subscription until the matcher gives up, is compiled and matched once for all 2,000 of them.
TEST_F(AdvertFlood, aPatternAdvertisedWithTwoThousandPortsIsCompiledAndMatchedOnce) {
    subscriptions.add(std::string(64, 'a'));
    Row forged{.name = "forged", .ip = "198.18.0.30", .regex = "(.*.*)*z"};
    for (std::uint16_t port = 1; port <= 2000; ++port) {
        forged.port = port;
        ASSERT_EQ(handOff.offer(viewOf(advertRecord<RmcastAdvert>(forged)), source<sockaddr_in>()),
                  HandOff::Offered::kKept);
        auto const choices = decideAll(kNow);
        ASSERT_EQ(choices.size(), 1u);
        ASSERT_EQ(choices[0].outcome, Outcome::kNotWanted) << port;
    }
    EXPECT_EQ(decision.verdicts().compiles(), 1u);
    EXPECT_EQ(decision.verdicts().misses(), 1u);
    EXPECT_EQ(decision.verdicts().hits(), 1999u);
    EXPECT_EQ(decision.count(Outcome::kNotWanted), 2000u);
}

// A repeated advert costs a lookup: its verdict is remembered, by its pattern.
TEST_F(AdvertFlood, aRepeatedAdvertIsDecidedByItsRememberedVerdict) {
    Bytes const bytes = floodRecord(1);
    for (int k = 0; k != 3; ++k) {
        ASSERT_EQ(handOff.offer(viewOf(bytes), source<sockaddr_in>()), HandOff::Offered::kKept);
        auto const choices = decideAll(kNow);
        ASSERT_EQ(choices.size(), 1u);
        EXPECT_EQ(choices[0].outcome, Outcome::kNotWanted);
    }
    EXPECT_EQ(decision.verdicts().size(), 1u);
    EXPECT_EQ(decision.verdicts().hits(), 2u);
}

// Failures log a line a second at most, whatever their kind.
TEST_F(AdvertFlood, failuresLogALineASecond) {
    Row bad{.name = "bad", .ip = "1.2.3.4.5"};
    Row refused{.name = "refused", .regex = "(?#c)x"};
    auto offer = [&](int n) {
        for (int k = 0; k != n; ++k) {
            (void)handOff.offer(viewOf(advertRecord<RmcastAdvert>(k % 2 ? bad : refused)), source<sockaddr_in>());
        }
    };
    offer(25);
    decideAll(kNow);
    EXPECT_EQ(log.count("advert"), 1u) << log.text();
    offer(25);
    decideAll(kNow + Duration::fromMilliseconds(999));
    EXPECT_EQ(log.count("advert"), 1u) << log.text();
    offer(2);
    decideAll(kNow + Duration::fromSeconds(1));
    EXPECT_EQ(log.count("advert"), 2u) << log.text();
    EXPECT_EQ(decision.count(Outcome::kBadAddress), 25u);
    EXPECT_EQ(decision.count(Outcome::kPatternRefused), 27u);
}

} // namespace
