// reliable::SessionTables: a reliable receive engine's backup sessions, filed by the endpoint their sender
// advertised (IPv4 address, TCP port) and by the source its records come from (rmcast: the datagrams'
// sockaddr_in, rnetmap: the frames' IPv4 address), which the gap rule looks them up by. The newest session of a
// source takes its source entry over; an older one keeps its endpoint entry and runs on. A dropped session leaves
// both tables and its report timer at once, and its SessionDropped goes into the Context ring when that has room:
// the engine reads that ring too, so it never waits for it. Adverts are outside input: sessions that have not
// started are bounded in number and in time by the receive engines' one engine::SessionAdmission, so a flood of
// forged adverts costs only its own sessions. The receive engine's thread only.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>

#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SessionAdmission.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::reliable {

/// What the tables need of a session: its pass, its drop mark and notice, its source, whether it started (a
/// next number known) and awaits a replay, and its report timer.
template <typename S, typename Key>
concept TabledSession = std::derived_from<S, time::Timer> && requires(S& s, S const& cs) {
    { s.runOnce() } -> std::convertible_to<bool>;
    { cs.dropped() } -> std::convertible_to<bool>;
    { s.tryPutDropped() } -> std::convertible_to<bool>;
    { cs.key() } -> std::convertible_to<Key const&>;
    { cs.nextSeq() } -> std::convertible_to<std::uint64_t>;
    { cs.gapOutstanding() } -> std::convertible_to<bool>;
};

/// What the tables did; written by the engine's thread, readable from any thread. The admission counts the
/// adverts passed over and the sessions given up.
struct SessionTableCounters {
    engine::Counter inserted;
    engine::Counter dropped;
};

template <typename Session, typename Key, typename Hash = boost::hash<Key>, typename Equal = std::equal_to<Key>>
requires TabledSession<Session, Key>
class SessionTables {
public:
    using Pointer = std::shared_ptr<Session>;
    /// The advertised IPv4 address (network order) and TCP port (host order).
    using Endpoint = std::pair<std::uint32_t, std::uint16_t>;
    static constexpr std::uint64_t kUnknown = ~std::uint64_t(0);
    /// How long a session may take to start (connect, and the sender's minSeq arrive). A real sender's takes a
    /// round trip and its server's next pass; 5 s also outlasts two lost SYNs (resent after 1 and 3 s). A flood
    /// holds the admission's sessions at most this long after it stops, so a real sender is shut out for that
    /// and an advert period at worst. Fixed rather than derived from the advert: its report delay is the
    /// sender's word, and a forged advert may say anything.
    static constexpr time::Duration kStartDeadline = time::Duration::fromSeconds(5);

    /// `timers` is the engine's, alive while sessions are inserted and dropped.
    explicit SessionTables(time::TimerManager& timers, time::Duration startDeadline = kStartDeadline)
        : timers_(timers), admission_(startDeadline) {}

    SessionTables(SessionTables const&) = delete;
    SessionTables& operator=(SessionTables const&) = delete;

    /// Whether an advert of (ip in network order, port) may open a session now: false while
    /// SessionAdmission::kMostUnstarted sessions have not started (the advert is counted as passed over).
    bool roomFor(std::uint32_t ip, std::uint16_t port) { return admission_.roomFor(ip, port); }

    /// Files a session that has started to connect, for an advert roomFor let in, under `where` and its source,
    /// replacing the source's previous session there, and schedules its report timer at `now`. False, with
    /// nothing changed, for an endpoint that has a session already.
    [[nodiscard]] bool insert(Endpoint const& where, Pointer session, time::SysTime now) {
        if (!session || endpoints_.count(where) != 0) {
            return false;
        }
        Session& s = *session;
        if (!started(s)) {
            admission_.opened();
            awaitsStream_ = true;
        }
        sources_[s.key()] = session;
        endpoints_.emplace(where, Entry{std::move(session), now});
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
    /// Whether a session, as the last runOnce left them or since inserted, has not started or awaits a replay:
    /// its stream or its connection wants the poller on every pass.
    bool awaitsStream() const noexcept { return awaitsStream_; }
    /// Dropped sessions whose SessionDropped waits for ring room.
    std::size_t dying() const noexcept { return dying_.size(); }
    SessionTableCounters const& counters() const noexcept { return counters_; }
    engine::SessionAdmission const& admission() const noexcept { return admission_; }

    /// `f(Session&)` for every session; f neither inserts nor drops.
    template <typename F>
    void forEach(F&& f) {
        for (auto& [where, entry] : endpoints_) {
            f(*entry.session);
        }
    }

    /// The sessions' share of a pass: the notices that waited, then each session's runOnce. A session that
    /// fails, is marked dropped or has not started by the deadline is dropped; the admission learns how many
    /// are left that have not started.
    void runOnce(time::SysTime now) {
        putNotices();
        std::size_t unstarted = 0;
        std::size_t overdue = 0;
        bool replaying = false;
        Endpoint first{};
        for (auto it = endpoints_.begin(); it != endpoints_.end();) {
            Session& s = *it->second.session;
            bool keep = s.runOnce() && !s.dropped();
            if (keep && !started(s)) {
                keep = !admission_.overdue(it->second.openedAt, now);
                unstarted += keep ? 1 : 0;
                if (!keep && overdue++ == 0) {
                    first = it->first;
                }
            }
            replaying = replaying || (keep && s.gapOutstanding());
            it = keep ? std::next(it) : drop(it);
        }
        awaitsStream_ = unstarted != 0 || replaying;
        admission_.counted(unstarted);
        if (overdue != 0) {
            admission_.gaveUp(overdue, first.first, first.second, now);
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
        time::SysTime openedAt;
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

    time::TimerManager& timers_;
    engine::SessionAdmission admission_;
    SessionTableCounters counters_;
    bool awaitsStream_ = false;
    Endpoints endpoints_;
    Sources sources_;
    std::deque<Pointer> dying_;
};

} // namespace korvu::app::reliable
