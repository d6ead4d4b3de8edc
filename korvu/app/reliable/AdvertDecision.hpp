// reliable::AdvertDecisionT: whether a reliable receive engine opens a backup session for an advert it heard, and
// with what. Adverts are outside input: the address field must hold a dotted quad and NUL bytes alone (a failure
// is never 255.255.255.255, and a field shows in a log line only escaped), port 0 is no port, this host's own
// adverts count only with loopback or on 127.0.0.1, an endpoint that has a session is left alone (its sender's
// advert period is measured by it), and the pattern is checked before it is compiled and matched only where
// nothing escapes (engine::AdvertVerdicts, engine::sendsTo), its verdict remembered until the subscriptions
// change. The outcome is a value, so that each transport says what it must in its own words. The receive
// engine's thread only; the counters are readable from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/regex.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/AdvertVerdicts.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/reliable/AdvertHandOff.hpp"
#include "korvu/app/utils/TerminalText.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::reliable {

enum class AdvertOutcome : std::uint8_t {
    kOpen,           ///< open a session as the plan says
    kBadAddress,     ///< the ip field holds no dotted quad
    kNoPort,         ///< port 0
    kOwnHost,        ///< this host's address, without loopback
    kKnown,          ///< the endpoint has a session
    kPatternRefused, ///< outside the accepted subset, never compiled
    kPatternFailed,  ///< inside the subset, refused by the compiler
    kNotWanted,      ///< no subscription goes to this sender
};
inline constexpr std::size_t kAdvertOutcomes = static_cast<std::size_t>(AdvertOutcome::kNotWanted) + 1;

/// The advertised endpoint: IPv4 address in network order, TCP port in host order.
using AdvertEndpoint = std::pair<std::uint32_t, std::uint16_t>;

/// What a session for an advert is opened with.
template <typename Key>
struct SessionPlanT {
    std::uint32_t ip = 0; // where to connect: the advertised address, network order
    std::uint16_t port = 0;
    std::shared_ptr<boost::regex const> pattern; // the advertised topicRegex, compiled
    time::Duration reportPeriod;                 // between acknowledgements, as advertised
    Key source{};                                // the key of the sender's records

    AdvertEndpoint endpoint() const noexcept { return {ip, port}; }
};

/// One advert's outcome; the plan only for kOpen.
template <typename Key>
struct AdvertChoiceT {
    AdvertOutcome outcome = AdvertOutcome::kNotWanted;
    SessionPlanT<Key> plan;

    explicit operator bool() const noexcept { return outcome == AdvertOutcome::kOpen; }
};

/// What the decision asks of the engine's sessions (SessionTables).
template <typename S>
concept AdvertSessions = requires(S& s, AdvertEndpoint const& where, time::SysTime now) {
    { s.byEndpoint(where) } -> std::convertible_to<bool>;
    s.heardAgain(where, now);
};

/// Whether the advert `a` names an endpoint that has a session in `sessions`; if so, its sender advertised itself
/// again at `now`. Per advert: the walk asks before an advert takes room in the hand-off.
template <typename Advert, AdvertSessions Sessions>
bool heardKnown(Advert const& a, Sessions& sessions, time::SysTime now) {
    in_addr ip{};
    std::uint16_t const port = a.tcpPort;
    if (port == 0 || comm::inet::parseIpv4Field(a.ip, sizeof(a.ip), ip) != 0) {
        return false; // the decision says what is wrong with it
    }
    AdvertEndpoint const where{ip.s_addr, port};
    if (!sessions.byEndpoint(where)) {
        return false;
    }
    sessions.heardAgain(where, now);
    return true;
}

template <typename Advert, typename Key>
class AdvertDecisionT {
public:
    using Heard = HeardAdvertT<Advert, Key>;
    using Plan = SessionPlanT<Key>;
    using Choice = AdvertChoiceT<Key>;
    /// The longest report delay a sender advertises (its recvReportDelayMicrosec, a u32, times 1000). A longer
    /// one is forged, and one past 2^63 ns would be a negative Duration: it is taken as this.
    static constexpr time::Duration kMostReportPeriod = time::Duration::fromNanoseconds(0xFFFFFFFFll * 1000);

    /// `ownIp` is this host's backup address (network order); `subscriptions` are the engine's and outlive this.
    AdvertDecisionT(std::uint32_t ownIp, bool loopback, text::StringTrieSet const& subscriptions) noexcept
        : ownIp_(ownIp), loopback_(loopback), subscriptions_(subscriptions) {}

    AdvertDecisionT(AdvertDecisionT const&) = delete;
    AdvertDecisionT& operator=(AdvertDecisionT const&) = delete;

    /// Decides about one advert heard at `now` against the engine's `sessions`. Failures are counted and logged
    /// at most once a second; what is merely not for this receiver is only counted.
    template <AdvertSessions Sessions>
    Choice decide(Heard const& heard, Sessions& sessions, time::SysTime now) {
        Advert const& a = heard.advert;
        in_addr ip{};
        if (comm::inet::parseIpv4Field(a.ip, sizeof(a.ip), ip) != 0) {
            if (log_.allow(now)) {
                KORVU_LOG_C("advert ignored: ip ", shown(a.ip, sizeof(a.ip)), " is no IPv4 address");
            }
            return outcome(AdvertOutcome::kBadAddress);
        }
        AdvertEndpoint const where{ip.s_addr, a.tcpPort};
        if (a.tcpPort == 0) {
            if (log_.allow(now)) {
                KORVU_LOG_C("advert of ", a.ipText(), " ignored: tcpPort 0"); // a dotted quad, as parsed
            }
            return outcome(AdvertOutcome::kNoPort);
        }
        if (ip.s_addr == ownIp_ && ip.s_addr != htonl(INADDR_LOOPBACK) && !loopback_) {
            return outcome(AdvertOutcome::kOwnHost); // a sender on this host, heard only with loopback
        }
        if (sessions.byEndpoint(where)) {
            sessions.heardAgain(where, now); // how often its sender advertises
            return outcome(AdvertOutcome::kKnown);
        }
        if (subscriptions_.empty()) {
            return outcome(AdvertOutcome::kNotWanted);
        }
        std::string const text = a.topicRegexText(); // at most the field's 128 chars, terminated or not
        engine::AdvertDecision d =
            verdicts_.decide(text, [this](boost::regex const& p) { return engine::sendsAnyTo(subscriptions_, p); });
        if (d.verdict == engine::AdvertVerdict::kRefused || d.verdict == engine::AdvertVerdict::kFailed) {
            if (log_.allow(now)) { // worked out again only for a line that goes out
                KORVU_LOG_C("advert of ", a.ipText(), ":", a.tcpPort,
                            " ignored: ", engine::refusalText("topicRegex", text, engine::compileTopicPattern(text)));
            }
            return outcome(d.verdict == engine::AdvertVerdict::kRefused ? AdvertOutcome::kPatternRefused
                                                                        : AdvertOutcome::kPatternFailed);
        }
        if (d.verdict != engine::AdvertVerdict::kWanted) {
            return outcome(AdvertOutcome::kNotWanted);
        }
        Choice c = outcome(AdvertOutcome::kOpen);
        c.plan.ip = where.first;
        c.plan.port = where.second;
        c.plan.pattern = std::make_shared<boost::regex const>(std::move(*d.pattern));
        c.plan.reportPeriod = reportPeriod(a, now);
        c.plan.source = heard.source;
        return c;
    }

    /// The verdicts were reached over the subscriptions as they were: forgets them. At every change.
    void subscriptionsChanged() noexcept { verdicts_.clear(); }

    /// Whether a line about an advert may go out at `now`: the transport's own (a session that could not be
    /// opened) keeps to the same line a second.
    bool allowLog(time::SysTime now) noexcept { return log_.allow(now); }

    std::uint64_t count(AdvertOutcome o) const noexcept { return counts_[static_cast<std::size_t>(o)].get(); }
    /// The count of an outcome, for what decides such adverts before they reach the decision (the walk takes the
    /// repeats of known senders at once).
    engine::Counter& counter(AdvertOutcome o) noexcept { return counts_[static_cast<std::size_t>(o)]; }
    /// Adverts whose report delay no sender advertises, taken as kMostReportPeriod.
    std::uint64_t reportDelaysBounded() const noexcept { return bounded_.get(); }
    engine::AdvertVerdicts const& verdicts() const noexcept { return verdicts_; }

private:
    Choice outcome(AdvertOutcome o) noexcept {
        counts_[static_cast<std::size_t>(o)].bump();
        return Choice{o, {}};
    }

    time::Duration reportPeriod(Advert const& a, time::SysTime now) {
        std::uint64_t const ns = a.recvReportDelay;
        auto const most = static_cast<std::uint64_t>(kMostReportPeriod.nanoseconds());
        if (ns <= most) {
            return time::Duration::fromNanoseconds(static_cast<std::int64_t>(ns));
        }
        bounded_.bump();
        if (log_.allow(now)) {
            KORVU_LOG_W("advert of ", a.ipText(), ":", a.tcpPort, ": recvReportDelay=", ns, "ns taken as ", most, "ns");
        }
        return kMostReportPeriod;
    }

    /// A received field as a log line may show it, quoted: up to its last byte that is not NUL, so that what
    /// follows an address's terminator shows too.
    static std::string shown(char const* field, std::size_t n) {
        while (n != 0 && field[n - 1] == '\0') {
            --n;
        }
        std::ostringstream out;
        out << '"' << utils::logText(std::string_view(field, n)) << '"';
        return out.str();
    }

    std::uint32_t ownIp_;
    bool loopback_;
    text::StringTrieSet const& subscriptions_;
    engine::AdvertVerdicts verdicts_;
    engine::LogLimiter log_;
    std::array<engine::Counter, kAdvertOutcomes> counts_;
    engine::Counter bounded_;
};

} // namespace korvu::app::reliable
