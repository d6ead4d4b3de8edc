// reliable::SessionTables: a reliable receive engine's backup sessions, filed by the endpoint their sender
// advertised (IPv4 address, TCP port) and by the source its records come from (rmcast: the datagrams'
// sockaddr_in, rnetmap: the frames' IPv4 address), which the gap rule looks them up by. The newest session of a
// source takes its source entry over; an older one keeps its endpoint entry and runs on. A dropped session leaves
// both tables and its report timer at once, and its SessionDropped goes into the Context ring when that has room:
// the engine reads that ring too, so it never waits for it. Adverts are outside input: sessions that have not
// started are bounded in number and in time, so a flood of forged adverts costs only its own sessions.
// The receive engine's thread only.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/comm/inet/Socket.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::reliable {

/// What the tables need of a session: its pass, its drop mark and notice, its source, whether it started (a
/// next number known), and its report timer.
template <typename S, typename Key>
concept TabledSession = std::derived_from<S, time::Timer> && requires(S& s, S const& cs) {
    { s.runOnce() } -> std::convertible_to<bool>;
    { cs.dropped() } -> std::convertible_to<bool>;
    { s.tryPutDropped() } -> std::convertible_to<bool>;
    { cs.key() } -> std::convertible_to<Key const&>;
    { cs.nextSeq() } -> std::convertible_to<std::uint64_t>;
};

/// How many sessions may wait for their start at once, and for how long each. When a new session finds `most`
/// waiting, the oldest of them goes, so that a flood never shuts a real sender out for long.
struct UnstartedBound {
    std::size_t most = 64;
    time::Duration within = time::Duration::fromSeconds(5);
};

/// What the tables did; written by the engine's thread, readable from any thread.
struct SessionTableCounters {
    engine::Counter inserted;
    engine::Counter dropped;
    engine::Counter overdue;    // not started in time
    engine::Counter crowdedOut; // the oldest waiting one, dropped for a newer session
};

template <typename Session, typename Key, typename Hash = boost::hash<Key>, typename Equal = std::equal_to<Key>>
requires TabledSession<Session, Key>
class SessionTables {
public:
    using Pointer = std::shared_ptr<Session>;
    /// The advertised IPv4 address (network order) and TCP port (host order).
    using Endpoint = std::pair<std::uint32_t, std::uint16_t>;
    static constexpr std::uint64_t kUnknown = ~std::uint64_t(0);

    /// `timers` is the engine's, alive while sessions are inserted and dropped. A bound of 0 sessions is taken as 1.
    explicit SessionTables(time::TimerManager& timers, UnstartedBound bound = {})
        : timers_(timers), bound_{bound.most == 0 ? 1 : bound.most, bound.within} {}

    SessionTables(SessionTables const&) = delete;
    SessionTables& operator=(SessionTables const&) = delete;

    /// Files a session that has started to connect under `where` and its source, replacing the source's
    /// previous session there, and schedules its report timer at `now`. False, with nothing changed, for an
    /// endpoint that has a session already.
    [[nodiscard]] bool insert(Endpoint const& where, Pointer session, time::SysTime now) {
        if (!session || endpoints_.count(where) != 0) {
            return false;
        }
        makeRoom(now);
        Session& s = *session;
        sources_[s.key()] = session;
        endpoints_.emplace(where, Entry{std::move(session), now + bound_.within});
        timers_.schedule(now, s);
        counters_.inserted.bump();
        return true;
    }

    /// The session whose gaps the records of `source` are checked against, or null.
    Session* bySource(Key const& source) const {
        auto const it = sources_.find(source);
        return it == sources_.end() ? nullptr : it->second.get();
    }

    Session* byEndpoint(Endpoint const& where) const {
        auto const it = endpoints_.find(where);
        return it == endpoints_.end() ? nullptr : it->second.session.get();
    }

    std::size_t count() const noexcept { return endpoints_.size(); }
    /// Dropped sessions whose SessionDropped waits for ring room.
    std::size_t dying() const noexcept { return dying_.size(); }
    SessionTableCounters const& counters() const noexcept { return counters_; }

    /// `f(Session&)` for every session; f neither inserts nor drops.
    template <typename F>
    void forEach(F&& f) {
        for (auto& [where, entry] : endpoints_) {
            f(*entry.session);
        }
    }

    /// The sessions' share of a pass: the notices that waited, then each session's runOnce. A session that
    /// fails, is marked dropped or has not started in time is dropped.
    void runOnce(time::SysTime now) {
        putNotices();
        for (auto it = endpoints_.begin(); it != endpoints_.end();) {
            Session& s = *it->second.session;
            bool const keep = s.runOnce() && !s.dropped();
            if (keep && !overdue(it, now)) {
                ++it;
            } else {
                it = drop(it);
            }
        }
    }

    /// Drops the session of `where`, if any: its timer out, its entries gone (the source's only if it is still
    /// this session's), its notice into the ring now or on a later pass.
    void drop(Endpoint const& where) {
        auto const it = endpoints_.find(where);
        if (it != endpoints_.end()) {
            drop(it);
        }
    }

private:
    struct Entry {
        Pointer session;
        time::SysTime startBy;
    };
    using Endpoints = boost::unordered_map<Endpoint, Entry, boost::hash<Endpoint>>;
    using Sources = boost::unordered_map<Key, Pointer, Hash, Equal>;

    static bool started(Session const& s) { return s.nextSeq() != kUnknown; }

    typename Endpoints::iterator drop(typename Endpoints::iterator it) {
        Pointer s = std::move(it->second.session);
        timers_.unschedule(*s);
        auto const source = sources_.find(s->key());
        if (source != sources_.end() && source->second == s) {
            sources_.erase(source);
        }
        auto const next = endpoints_.erase(it);
        counters_.dropped.bump();
        // Notices keep the order of the drops.
        if (!dying_.empty() || !s->tryPutDropped()) {
            dying_.push_back(std::move(s));
        }
        return next;
    }

    void putNotices() {
        while (!dying_.empty() && dying_.front()->tryPutDropped()) {
            dying_.pop_front();
        }
    }

    bool overdue(typename Endpoints::iterator it, time::SysTime now) {
        if (started(*it->second.session) || now < it->second.startBy) {
            return false;
        }
        counters_.overdue.bump();
        if (log_.allow(now)) {
            KORVU_LOG_W("backup session to ", endpointText(it->first), " not started within ", bound_.within,
                        "s, dropped");
        }
        return true;
    }

    /// At the bound, the session that has waited longest for its start goes.
    void makeRoom(time::SysTime now) {
        std::size_t waiting = 0;
        auto oldest = endpoints_.end();
        for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
            if (!started(*it->second.session)) {
                ++waiting;
                if (oldest == endpoints_.end() || it->second.startBy < oldest->second.startBy) {
                    oldest = it;
                }
            }
        }
        if (waiting < bound_.most) {
            return;
        }
        counters_.crowdedOut.bump();
        if (log_.allow(now)) {
            KORVU_LOG_W(waiting, " backup sessions not started, the oldest (to ", endpointText(oldest->first),
                        ") dropped for a new one");
        }
        drop(oldest);
    }

    static std::string endpointText(Endpoint const& where) {
        in_addr a{};
        a.s_addr = where.first;
        char ip[INET_ADDRSTRLEN] = {};
        (void)comm::inet::formatIpv4(a, ip); // for a log line only
        return std::string(ip) + ":" + std::to_string(where.second);
    }

    time::TimerManager& timers_;
    UnstartedBound bound_;
    SessionTableCounters counters_;
    engine::LogLimiter log_;
    Endpoints endpoints_;
    Sources sources_;
    std::deque<Pointer> dying_;
};

} // namespace korvu::app::reliable
