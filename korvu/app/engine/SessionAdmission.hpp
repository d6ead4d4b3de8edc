// engine::SessionAdmission: how many sessions a receive engine lets wait for their connect at once. Adverts are
// unauthenticated and each one that names a new address opens a session (descriptors, a read buffer), so a flood
// of forged adverts naming silent addresses must cost only itself: at most kMostUnstarted sessions that have not
// started exist at a time, an advert that finds them all in use is passed over (adverts repeat), and a session
// that has not started in time is given up: a whole engine period after it was opened (tcpcast, whose heartbeat
// timer asks), or by a deadline of its own (the reliable receivers, which have no such period, and whose oldest
// unstarted sessions give way to newer ones rather than pass adverts over). All sessions together, started or not,
// are capped (engine::SessionCap): at the cap, those that have delivered nothing for a while give way to a new
// advert, the longest quiet first, so that senders of a peer's own that start and never deliver cannot keep a real
// one out; while every session delivers, a new advert is passed over; and an endpoint whose session gave way is
// passed over at the cap for a while, so that such senders take turns slowly. The receive engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SessionCap.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::engine {

class SessionAdmission {
public:
    /// Sessions still connecting at once at most: a real sender's connect completes within a round trip, so
    /// this many in flight serve hundreds of senders found together, at 128 descriptors and 8 MiB of read
    /// buffers (the default maxTcpReadBytes) at worst.
    static constexpr std::size_t kMostUnstarted = 64;
    /// How long an endpoint whose session gave way at the cap is passed over while the cap holds: senders of a
    /// peer's own that deliver nothing then take turns at a fraction of their advert pace, each turn a session's
    /// set-up and two log lines, and a new sender meets fewer of them.
    static constexpr time::Duration kRestAfterGivingWay = ActivityMark::kQuietAfter;
    /// Endpoints remembered for that at most; past it the rested are forgotten, and then no more are taken.
    static constexpr std::size_t kMostResting = 4096;

    /// Sessions given up by abandonOverdue, once an engine period; `period` names it in the line about them
    /// ("heartbeat period") and lives as long as this admission.
    explicit SessionAdmission(char const* period, SessionCap cap = {}) noexcept : period_(period), cap_(cap) {}
    /// Sessions given up by a deadline: one not started `deadline` after it was opened is overdue(), and the
    /// engine reports what it gave up through gaveUp.
    explicit SessionAdmission(time::Duration deadline, SessionCap cap = {}) noexcept : deadline_(deadline), cap_(cap) {}

    /// Whether an advert of (ip in network order, port) may open a session now; when not, it is counted and
    /// logged at most once a second.
    bool roomFor(std::uint32_t ip, std::uint16_t port) {
        if (unstarted_ < kMostUnstarted) {
            return true;
        }
        passedOver_.bump();
        if (log_.allow(time::SysTime::now())) {
            KORVU_LOG_C("advert of ", where(ip, port), " passed over: ", unstarted_, " sessions are still connecting (",
                        passedOver_.get(), " adverts passed over so far)");
        }
        return false;
    }
    /// A session was opened for an advert that roomFor let in.
    void opened() noexcept { ++unstarted_; }
    /// The count of sessions not started, as a pass over them found it.
    void counted(std::size_t unstarted) noexcept { unstarted_ = unstarted; }

    /// Once an engine period: gives up every session that had not started at the previous call either, so
    /// none waits longer than two periods; it goes at its next pass. Says how many went.
    template <typename Sessions>
    std::size_t abandonOverdue(Sessions& sessions) {
        std::size_t n = 0;
        std::string first;
        for (auto& [key, session] : sessions) {
            if (session->startOverdue()) {
                session->abandon();
                if (n++ == 0) {
                    first = where(key.first, key.second);
                }
            }
        }
        if (n != 0) {
            overdue_.bump(n);
            logGivenUp(n, first);
        }
        return n;
    }

    /// The deadline form: whether a session opened at `openedAt` that has not started is overdue at `now`.
    bool overdue(time::SysTime openedAt, time::SysTime now) const noexcept { return now - openedAt >= deadline_; }
    /// The deadline form: `n` overdue sessions given up at one pass, the first to ip:port (network order, host
    /// order). Counted; logged at most once a second, as a pass may give some up every time.
    void gaveUp(std::size_t n, std::uint32_t ip, std::uint16_t port, time::SysTime now) {
        overdue_.bump(n);
        if (overdueLog_.allow(now)) {
            logGivenUp(n, where(ip, port));
        }
    }

    /// The give-way form: `n` sessions not started gave way to newer ones at one pass, the first to ip:port
    /// (network order, host order). Counted; logged at most once a second, since a flood makes them go all the time.
    void gaveWay(std::size_t n, std::uint32_t ip, std::uint16_t port, time::SysTime now) {
        gaveWay_.bump(n);
        if (gaveWayLog_.allow(now)) {
            KORVU_LOG_W(n, " sessions still connecting gave way to newer ones, the first to ", where(ip, port), " (",
                        gaveWay_.get(), " so far)");
        }
    }

    /// Whether a session may be opened for a new advert of (ip, port) at `now`, under the cap. `sessions` maps an
    /// endpoint (ip in network order, port in host order) to an entry, each holding its descriptors until it is
    /// gone from the map; `mark(entry)` is its ActivityMark, `mayYield(entry)` whether it may give way (one already
    /// ending may not), and `yield(iterator)` makes it give way, true when it is gone at once. At the cap those
    /// that may and are not delivering yield, the longest quiet first, until there is room; when none is left, or
    /// one that yields cannot go yet, the advert is passed over. Both are counted and logged at most once a second. Per
    /// advert, never per record. `alsoHeld` sessions, gone from the map, hold their descriptors yet (a notice waiting
    /// for ring room).
    template <typename Sessions, typename Mark, typename MayYield, typename Yield>
    bool makeRoom(Sessions& sessions, std::uint32_t ip, std::uint16_t port, time::SysTime now, Mark&& mark,
                  MayYield&& mayYield, Yield&& yield, std::uint64_t alsoHeld = 0) {
        cap_.refresh(now);
        std::uint64_t const cap = cap_.limit(now);
        std::uint64_t held = sessions.size() + alsoHeld;
        if (held >= cap && resting(ip, port, now)) {
            restingPassedOver_.bump();
            return false;
        }
        std::size_t n = 0;
        std::string first;
        while (held >= cap) {
            auto victim = sessions.end();
            for (auto it = sessions.begin(); it != sessions.end(); ++it) {
                ActivityMark const& m = mark(it->second);
                if (mayYield(it->second) && !m.delivering(now) &&
                    (victim == sessions.end() || m.quietSince() < mark(victim->second).quietSince())) {
                    victim = it;
                }
            }
            if (victim == sessions.end()) {
                fullPassedOver_.bump();
                if (fullLog_.allow(now)) {
                    KORVU_LOG_W("advert of ", where(ip, port), " passed over: all ", held, " sessions deliver (",
                                SessionCap::kKey, " ", cap, ", ", fullPassedOver_.get(),
                                " adverts passed over so far)");
                }
                break;
            }
            if (n++ == 0) {
                first = where(victim->first.first, victim->first.second);
            }
            rest(victim->first, now);
            if (!yield(victim)) {
                break; // its notice waits for ring room: so would the next one's
            }
            --held;
        }
        if (n != 0) {
            quietGaveWay_.bump(n);
            if (quietLog_.allow(now)) {
                KORVU_LOG_W(n, " sessions that delivered nothing gave way to new senders, the first to ", first, " (",
                            SessionCap::kKey, " ", cap, ", ", quietGaveWay_.get(), " so far)");
            }
        }
        return held < cap;
    }

    /// Opening a session failed as `e` says while `held` sessions were held: whether for want of descriptors
    /// (EMFILE, ENFILE). If so the cap comes down to what was held, and what the failure said is logged once for
    /// each errno it names: it would come back with every advert otherwise. Any other failure is the caller's.
    bool shortOfDescriptors(std::exception const& e, std::uint64_t held, time::SysTime now) {
        if (!SessionCap::outOfDescriptors(e)) {
            return false;
        }
        cap_.shortOfDescriptors(held, now);
        if (errnosLogged_.insert(SessionCap::thrownErrno(e.what()))) {
            KORVU_LOG_C(e.what());
            KORVU_LOG_W("out of descriptors at ", held, " sessions: at most ", cap_.limit(now),
                        " for a while, those that deliver nothing giving way to new senders");
        }
        return true;
    }

    SessionCap const& cap() const noexcept { return cap_; }
    /// Sessions that delivered nothing and gave way to a new sender at the cap.
    std::uint64_t quietGaveWay() const noexcept { return quietGaveWay_.get(); }
    /// Adverts passed over at the cap because every session delivered.
    std::uint64_t passedOverAtCap() const noexcept { return fullPassedOver_.get(); }
    /// Adverts passed over at the cap because their endpoint's session gave way within kRestAfterGivingWay.
    std::uint64_t passedOverResting() const noexcept { return restingPassedOver_.get(); }

    /// Adverts passed over because kMostUnstarted sessions were still connecting.
    std::uint64_t passedOver() const noexcept { return passedOver_.get(); }
    /// Sessions given up for not starting in time.
    std::uint64_t overdue() const noexcept { return overdue_.get(); }
    /// Sessions not started that gave way to newer ones.
    std::uint64_t gaveWay() const noexcept { return gaveWay_.get(); }
    std::size_t unstarted() const noexcept { return unstarted_; }
    time::Duration deadline() const noexcept { return deadline_; }

private:
    static std::string where(std::uint32_t ip, std::uint16_t port) {
        in_addr a{};
        a.s_addr = ip;
        char text[INET_ADDRSTRLEN] = {};
        (void)comm::inet::formatIpv4(a, text);
        return std::string(text) + ":" + std::to_string(port);
    }

    void logGivenUp(std::size_t n, std::string const& first) const {
        if (period_ != nullptr) {
            KORVU_LOG_W("gave up ", n, " sessions that did not connect within a ", period_, ", the first to ", first);
        } else {
            KORVU_LOG_W("gave up ", n, " sessions that did not start within ", deadline_.seconds(), "s, the first to ",
                        first);
        }
    }

    using Where = std::pair<std::uint32_t, std::uint16_t>;

    bool resting(std::uint32_t ip, std::uint16_t port, time::SysTime now) const {
        auto const it = resting_.find(Where{ip, port});
        return it != resting_.end() && now - it->second < kRestAfterGivingWay;
    }
    void rest(Where const& where, time::SysTime now) {
        if (resting_.size() >= kMostResting) {
            for (auto it = resting_.begin(); it != resting_.end();) {
                it = now - it->second < kRestAfterGivingWay ? std::next(it) : resting_.erase(it);
            }
        }
        if (resting_.size() < kMostResting) {
            resting_[where] = now;
        }
    }

    /// The errnos whose failure was logged (EMFILE, ENFILE).
    struct ErrnoSet {
        std::uint64_t bits = 0;
        bool insert(int err) noexcept {
            if (err <= 0 || err >= 64) {
                return false;
            }
            std::uint64_t const bit = std::uint64_t(1) << err;
            bool const fresh = (bits & bit) == 0;
            bits |= bit;
            return fresh;
        }
    };

    char const* period_ = nullptr;
    time::Duration deadline_;
    SessionCap cap_;
    std::size_t unstarted_ = 0;
    LogLimiter log_;
    LogLimiter overdueLog_;
    LogLimiter gaveWayLog_;
    LogLimiter quietLog_;
    LogLimiter fullLog_;
    ErrnoSet errnosLogged_;
    boost::unordered_map<Where, time::SysTime, boost::hash<Where>> resting_;
    Counter passedOver_;
    Counter overdue_;
    Counter gaveWay_;
    Counter quietGaveWay_;
    Counter fullPassedOver_;
    Counter restingPassedOver_;
};

} // namespace korvu::app::engine
