// libFuzzer target of the reliable transports' advert decision, pattern check included: every input picks rmcast's
// advert (sockaddr_in sources) or rnetmap's (IPv4 sources), this host's address, loopback and the subscriptions,
// then runs adverts through the hand-off (as records a walk cut) or straight to the decision (as bodies), with
// subscription changes and time between. A session is opened, as the engine does, in session tables of fake
// sessions. What must hold, beyond no crash and no hang (a pattern that would loop the compiler): a session is
// opened only for an address that parses, a port that is not 0, another host's address (or loopback, or
// 127.0.0.1), an endpoint without a session, and a pattern inside the accepted subset that compiled and serves a
// subscription, with its report period within bounds; a refused pattern is one the check refuses, a failed one
// one it accepts; the same advert again finds its session; the outcomes add up to the decisions.
// scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/reliable/AdvertDecision.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/reliable/SessionTables.hpp"
#include "korvu/app/reliable/TopicBackupSource.hpp"
#include "korvu/comm/inet/Ipv4Text.hpp"
#include "korvu/comm/inet/SockAddrInKey.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/app/reliable/ReliableEngineTestSupport.hpp"

namespace {

namespace rl = korvu::app::reliable;
namespace rt = korvu::test::reliable;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;
using korvu::time::SysTime;
using Outcome = rl::AdvertOutcome;
using Record = rl::TransportMessageHeader;

constexpr char const* kTopics[] = {"a12", "a*", "b1", "", "q*", "t"};

sockaddr_in sourceOf(std::uint8_t k, sockaddr_in*) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xC6120014u + (k & 3)); // 198.18.0.20 + k
    a.sin_port = htons(4322);
    return a;
}
std::uint32_t sourceOf(std::uint8_t k, std::uint32_t*) {
    return htonl(0xC6120014u + (k & 3));
}

struct HashU32 {
    std::size_t operator()(std::uint32_t a) const noexcept { return a; }
};
template <typename Key>
struct Keys {
    using Hash = korvu::comm::inet::HashSockAddrIn<sockaddr_in>;
    using Equal = korvu::comm::inet::SockAddrInEqual<sockaddr_in>;
};
template <>
struct Keys<std::uint32_t> {
    using Hash = HashU32;
    using Equal = std::equal_to<std::uint32_t>;
};

template <typename Advert, typename Key>
class Rig {
public:
    using Decision = rl::AdvertDecisionT<Advert, Key>;
    using HandOff = rl::AdvertHandOffT<Advert, Key>;
    using Session = rt::FakeSessionT<Key>;
    using Tables = rl::SessionTables<Session, Key, typename Keys<Key>::Hash, typename Keys<Key>::Equal>;

    explicit Rig(Input& in)
        : flags_(in.byte()), ownIp_(htonl((flags_ & 1) ? INADDR_LOOPBACK : 0xC6120005u)), // or 198.18.0.5
          decision_(ownIp_, (flags_ & 2) != 0, subs_) {
        std::uint8_t const chosen = in.byte();
        for (std::size_t k = 0; k != std::size(kTopics); ++k) {
            if ((chosen >> k) & 1) {
                subs_.add(kTopics[k]);
            }
        }
    }

    /// An advert record as a walk cut it, through the hand-off, then the decision of what it kept.
    void record(std::span<std::uint8_t const> bytes, std::uint8_t from) {
        Record::View v;
        if (Record::cut(bytes.data(), bytes.size(), v) == Record::Cut::kRecord && v.tag() == Advert::typeTag &&
            v.seq() == Record::kUnsequenced) {
            (void)handOff_.offer(v, source(from));
        }
        handOff_.drain([this](typename HandOff::Heard const& h) { decide(h); });
    }

    /// An advert body, decided at once.
    void body(std::span<std::uint8_t const> bytes, std::uint8_t from) {
        typename HandOff::Heard h{};
        std::memcpy(&h.advert, bytes.data(), std::min(bytes.size(), sizeof(h.advert)));
        h.source = source(from);
        decide(h);
    }

    void change(std::uint8_t which) {
        std::string const topic = which & 0x80 ? std::string(64, 'z') : kTopics[which % std::size(kTopics)];
        if (which & 0x40) {
            subs_.erase(topic);
        } else {
            subs_.add(topic);
        }
        decision_.subscriptionsChanged();
    }

    void later(std::uint8_t ms) { now_ = now_ + korvu::time::Duration::fromMilliseconds(10 * std::int64_t(ms)); }

private:
    static Key source(std::uint8_t k) { return sourceOf(k, static_cast<Key*>(nullptr)); }

    void decide(typename HandOff::Heard const& h) {
        Advert const& a = h.advert;
        in_addr ip{};
        bool const parses = korvu::comm::inet::parseIpv4Field(a.ip, sizeof(a.ip), ip) == 0;
        rl::AdvertEndpoint const where{ip.s_addr, a.tcpPort};
        bool const known = parses && tables_.byEndpoint(where) != nullptr;
        std::string const text = a.topicRegexText();
        auto const choice = decision_.decide(h, tables_, now_);
        ++decisions_;
        switch (choice.outcome) {
        case Outcome::kOpen:
            opened(h, choice.plan, parses, known, text);
            break;
        case Outcome::kBadAddress:
            require(!parses);
            break;
        case Outcome::kPatternRefused:
            require(!korvu::app::engine::checkTopicPattern(text).accepted());
            break;
        case Outcome::kPatternFailed:
            require(korvu::app::engine::checkTopicPattern(text).accepted());
            break;
        case Outcome::kKnown:
            require(known);
            break;
        case Outcome::kNoPort:
            require(parses && a.tcpPort == 0);
            break;
        case Outcome::kOwnHost:
            require(parses && ip.s_addr == ownIp_ && (flags_ & 2) == 0);
            break;
        case Outcome::kNotWanted:
            require(parses && !known);
            require(subs_.empty() || !wanted(text));
            break;
        }
        std::uint64_t sum = 0;
        for (std::size_t o = 0; o != rl::kAdvertOutcomes; ++o) {
            sum += decision_.count(static_cast<Outcome>(o));
        }
        require(sum == decisions_);
    }

    /// Whether the pattern, worked out afresh, serves a subscription: the remembered verdicts must agree.
    bool wanted(std::string const& text) const {
        korvu::app::engine::CompiledPattern const p = korvu::app::engine::compileTopicPattern(text);
        return p && korvu::app::engine::sendsAnyTo(subs_, *p.regex);
    }

    void opened(typename HandOff::Heard const& h, typename Decision::Plan const& plan, bool parses, bool known,
                std::string const& text) {
        Advert const& a = h.advert;
        require(parses && !known && a.tcpPort != 0 && !subs_.empty());
        require(plan.ip != ownIp_ || plan.ip == htonl(INADDR_LOOPBACK) || (flags_ & 2) != 0);
        require(plan.port == a.tcpPort && plan.pattern != nullptr && plan.pattern->str() == text);
        require(korvu::app::engine::checkTopicPattern(text).accepted());
        require(korvu::app::engine::sendsAnyTo(subs_, *plan.pattern));
        require(plan.reportPeriod.nanoseconds() >= 0 && plan.reportPeriod <= Decision::kMostReportPeriod);
        require(std::memcmp(&plan.source, &h.source, sizeof(Key)) == 0);
        auto s = std::make_shared<Session>(plan.source, (flags_ & 4) ? Session::kUnknown : 10);
        require(tables_.insert(plan.endpoint(), s, now_));
        sessions_.push_back(s);
        require(decision_.decide(h, tables_, now_).outcome == Outcome::kKnown);
        ++decisions_;
    }

    std::uint8_t flags_;
    std::uint32_t ownIp_;
    korvu::text::StringTrieSet subs_;
    Decision decision_;
    HandOff handOff_;
    korvu::time::TimerManager timers_;
    Tables tables_{timers_};
    std::vector<std::shared_ptr<Session>> sessions_;
    SysTime now_ = SysTime::fromNanosecondsSinceEpoch(2000000000);
    std::uint64_t decisions_ = 0;
};

template <typename Advert, typename Key>
void run(Input& in) {
    Rig<Advert, Key> rig(in);
    while (!in.empty()) {
        switch (in.byte() % 4) {
        case 0: {
            std::uint8_t const from = in.byte();
            rig.record(in.run(), from);
            break;
        }
        case 1: {
            std::uint8_t const from = in.byte();
            rig.body(in.take(Advert::kBodySize), from);
            break;
        }
        case 2:
            rig.change(in.byte());
            break;
        default:
            rig.later(in.byte());
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static korvu::test::fuzz::QuietLogger const logger;
    Input in(data, size);
    if (in.flag()) {
        run<rl::TopicBackupSourceT<503, false, 0>, std::uint32_t>(in);
    } else {
        run<rt::Advert, sockaddr_in>(in);
    }
    return 0;
}
