// reliable::SessionTables: a reliable receive engine's backup sessions, filed by the endpoint their sender
// advertised (IPv4 address, TCP port) and by the source its records come from (rmcast: the datagrams'
// sockaddr_in, rnetmap: the frames' IPv4 address), which the gap rule looks them up by. A source's records are
// checked against its newest started session, or its newest one while none has started: a session that has not
// started never takes a source over from one that has (an advert naming a silent endpoint, forged from a real
// sender's address, must not cut that sender off), and when the session a source is filed under goes, the
// source is filed under the best of those left. A dropped session leaves both tables and its report timer at once,
// and its SessionDropped goes into the Context ring when that has room: the engine reads that ring too, so it
// never waits for it. Adverts are outside input: sessions that have not started are bounded in number (beyond
// SessionAdmission::kMostUnstarted the oldest give way to newer ones, those still connecting first, so a flood
// cannot keep a real sender out) and in time (kStartDeadline), and a started session whose open gap has been
// replayed nothing for DeadPeerTimeout::kPeriods of its sender's advert periods goes, so a sender that never fills
// a gap costs only its own session. The receive engine's thread only.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SessionAdmission.hpp"
#include "korvu/app/engine/SessionCap.hpp"
#include "korvu/app/reliable/DeadPeerTimeout.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app::reliable {

/// What the tables need of a session: its pass, its drop mark and notice, its source, whether it is connected and
/// started (a next number known), whether it awaits a replay and how far its stream has come, its id, what it
/// holds of its sender's datagrams, and its report timer.
template <typename S, typename Key>
concept TabledSession = std::derived_from<S, time::Timer> && requires(S& s, S const& cs) {
    { s.runOnce() } -> std::convertible_to<bool>;
    { cs.dropped() } -> std::convertible_to<bool>;
    { s.tryPutDropped() } -> std::convertible_to<bool>;
    { cs.key() } -> std::convertible_to<Key const&>;
    { cs.connected() } -> std::convertible_to<bool>;
    { cs.nextSeq() } -> std::convertible_to<std::uint64_t>;
    { cs.gapOutstanding() } -> std::convertible_to<bool>;
    { cs.streamProgress() } -> std::convertible_to<std::uint64_t>;
    { cs.id() } -> std::convertible_to<std::string const&>;
    s.held().clear();
};

/// What the tables did; written by the engine's thread, readable from any thread. The admission counts the
/// sessions given up for not starting in time and those that gave way to newer ones.
struct SessionTableCounters {
    engine::Counter inserted;
    engine::Counter dropped;
    engine::Counter stalled; // started sessions whose open gap was replayed nothing for too long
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
    /// round trip and its server's next pass; 5 s also outlasts two lost SYNs (resent after 1 and 3 s). Fixed
    /// rather than derived from the advert: its report delay is the sender's word, and a forged advert may say
    /// anything.
    static constexpr time::Duration kStartDeadline = time::Duration::fromSeconds(5);
    /// The shortest advert period a sender has (its topicAdvertisePeriodSeconds counts whole seconds): a session's
    /// period is measured between its sender's adverts, and never taken as shorter, so adverts forged in a burst
    /// cannot hasten a drop.
    static constexpr time::Duration kLeastAdvertPeriod = time::Duration::fromSeconds(1);
    /// Advert periods an open gap may go without a replayed entry: as long as the sender gives a receiver that
    /// acknowledges nothing.
    static constexpr std::uint32_t kStallPeriods = DeadPeerTimeout::kPeriods;

    /// `timers` is the engine's, alive while sessions are inserted and dropped.
    explicit SessionTables(time::TimerManager& timers, engine::SessionCap cap = {},
                           time::Duration startDeadline = kStartDeadline)
        : timers_(timers), admission_(startDeadline, cap) {}

    SessionTables(SessionTables const&) = delete;
    SessionTables& operator=(SessionTables const&) = delete;

    /// Files a session that has started to connect under `where` and, as the rule says, its source, and schedules
    /// its report timer at `now`. False, with nothing changed, for an endpoint that has a session already.
    [[nodiscard]] bool insert(Endpoint const& where, Pointer session, time::SysTime now) {
        if (!session || endpoints_.count(where) != 0) {
            return false;
        }
        Session& s = *session;
        bool const isStarted = started(s);
        if (!isStarted) {
            admission_.opened();
            ++unstarted_;
            awaitsStream_ = true;
        }
        Key const key = s.key();
        Entry e{std::move(session), now, ++serial_, isStarted, now, kLeastAdvertPeriod};
        e.activity.opened(now);
        if (isStarted) {
            e.activity.baseline(s.nextSeq());
        }
        endpoints_.emplace(where, std::move(e));
        refile(key);
        timers_.schedule(now, s);
        counters_.inserted.bump();
        return true;
    }

    /// Whether a session may be opened for a new advert of `where` at `now`: below the cap, or once the sessions
    /// that deliver nothing, the longest quiet first, gave way (SessionAdmission::makeRoom). Per advert.
    bool makeRoom(Endpoint const& where, time::SysTime now) {
        auto const activity = [now](Entry& e) -> engine::ActivityMark const& {
            if (e.started) {
                e.activity.sample(e.session->nextSeq(), now); // its next number moves as it delivers
            }
            return e.activity;
        };
        return admission_.makeRoom(
            endpoints_, where.first, where.second, now, activity, [](Entry const&) { return true; },
            [this](typename Endpoints::iterator it) {
                std::size_t const dying = dying_.size();
                (void)drop(it);
                return dying_.size() == dying; // else it holds its descriptors until its notice goes
            },
            dying_.size());
    }

    /// Opening a session failed as `e` says: whether for want of descriptors, which brings the cap down to what is
    /// held (SessionAdmission::shortOfDescriptors).
    bool openFailed(std::exception const& e, time::SysTime now) {
        return admission_.shortOfDescriptors(e, endpoints_.size() + dying_.size(), now);
    }

    /// The sender of `where`, which has a session, advertised itself again at `now`: its advert period is the time
    /// since it last did, never below kLeastAdvertPeriod.
    void heardAgain(Endpoint const& where, time::SysTime now) {
        auto const it = endpoints_.find(where);
        if (it == endpoints_.end() || now <= it->second.heardAt) {
            return;
        }
        Entry& e = it->second;
        e.advertPeriod = std::max(kLeastAdvertPeriod, now - e.heardAt);
        e.heardAt = now;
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
    /// Sessions that have not started, as the tables last counted them.
    std::size_t unstarted() const noexcept { return unstarted_; }
    /// Whether a session, as the last runOnce left them or since inserted, has not started or awaits a replay:
    /// its stream or its connection wants the poller on every pass.
    bool awaitsStream() const noexcept { return awaitsStream_; }
    /// Dropped sessions whose SessionDropped waits for ring room.
    std::size_t dying() const noexcept { return dying_.size(); }
    SessionTableCounters const& counters() const noexcept { return counters_; }
    engine::SessionAdmission const& admission() const noexcept { return admission_; }
    /// How long an open gap of `where`'s session may go without a replayed entry; zero for no such session.
    time::Duration stallLimit(Endpoint const& where) const {
        auto const it = endpoints_.find(where);
        return it == endpoints_.end() ? time::Duration() : it->second.advertPeriod * kStallPeriods;
    }

    /// `f(Session&)` for every session; f neither inserts nor drops.
    template <typename F>
    void forEach(F&& f) {
        for (auto& [where, entry] : endpoints_) {
            f(*entry.session);
        }
    }

    /// The sessions' share of a pass: the notices that waited, then each session's runOnce. A session that
    /// fails, is marked dropped, has not started by the deadline or lets its open gap stall is dropped; one that
    /// has just started may take its source over; the oldest of too many unstarted ones give way.
    void runOnce(time::SysTime now) {
        putNotices();
        std::size_t overdue = 0;
        bool replaying = false;
        Endpoint first{};
        for (auto it = endpoints_.begin(); it != endpoints_.end();) {
            Entry& e = it->second;
            Session& s = *e.session;
            bool keep = s.runOnce() && !s.dropped();
            if (keep && !e.started && started(s)) {
                e.started = true;
                e.activity.baseline(s.nextSeq());
                --unstarted_;
                refile(s.key());
            }
            if (keep && !e.started) {
                keep = !admission_.overdue(e.openedAt, now);
                if (!keep && overdue++ == 0) {
                    first = it->first;
                }
            } else if (keep) {
                keep = !stalls(e, now);
            }
            replaying = replaying || (keep && s.gapOutstanding());
            it = keep ? std::next(it) : drop(it);
        }
        if (overdue != 0) {
            admission_.gaveUp(overdue, first.first, first.second, now);
        }
        giveWay(now);
        awaitsStream_ = unstarted_ != 0 || replaying;
        admission_.counted(unstarted_);
    }

    /// Drops the session of `where`, if any: its timer out, its entries gone (its source filed anew if it was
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
        std::uint64_t serial; // the order of the inserts: higher is newer
        bool started;
        time::SysTime heardAt; // its sender's last advert
        time::Duration advertPeriod;
        bool gapWatched = false;    // an open gap seen at the last pass
        std::uint64_t progress = 0; // the stream's progress then
        time::SysTime progressAt{};
        engine::ActivityMark activity{}; // since when it has delivered nothing
    };
    using Endpoints = boost::unordered_map<Endpoint, Entry, boost::hash<Endpoint>>;
    using Sources = boost::unordered_map<Key, Pointer, Hash, Equal>;

    static bool started(Session const& s) { return s.nextSeq() != kUnknown; }

    /// Whether `e`'s open gap has gone kStallPeriods advert periods without a replayed entry (or the session
    /// waiting for ring room, which is no fault of its sender's).
    bool stalls(Entry& e, time::SysTime now) {
        Session const& s = *e.session;
        if (!s.gapOutstanding()) {
            e.gapWatched = false;
            return false;
        }
        std::uint64_t const p = s.streamProgress();
        if (!e.gapWatched || p != e.progress) {
            e.gapWatched = true;
            e.progress = p;
            e.progressAt = now;
            return false;
        }
        if (now - e.progressAt < e.advertPeriod * kStallPeriods) {
            return false;
        }
        counters_.stalled.bump();
        if (stallLog_.allow(now)) {
            KORVU_LOG_W(s.id(), " replayed nothing of an open gap for ",
                        (now - e.progressAt).nanoseconds() / 1000000000, "s, dropping");
        }
        return true;
    }

    /// Files `key` under the newest started session of that source, or its newest one while none has started.
    void refile(Key const& key) {
        Entry const* best = nullptr;
        for (auto const& [where, e] : endpoints_) {
            if (Equal{}(e.session->key(), key) &&
                (!best || std::pair(e.started, e.serial) > std::pair(best->started, best->serial))) {
                best = &e;
            }
        }
        if (best) {
            sources_[key] = best->session;
        } else {
            sources_.erase(key);
        }
    }

    /// Beyond the bound, the oldest sessions that have not started give way to newer ones: those still
    /// connecting first, since a real sender's session connects within a round trip.
    void giveWay(time::SysTime now) {
        std::size_t n = 0;
        Endpoint first{};
        while (unstarted_ > engine::SessionAdmission::kMostUnstarted) {
            auto victim = endpoints_.end();
            for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
                Entry const& e = it->second;
                if (!e.started && (victim == endpoints_.end() || older(e, victim->second))) {
                    victim = it;
                }
            }
            if (n++ == 0) {
                first = victim->first;
            }
            drop(victim);
        }
        if (n != 0) {
            admission_.gaveWay(n, first.first, first.second, now);
        }
    }

    /// Which of two unstarted sessions gives way first: one not connected, then the older.
    static bool older(Entry const& a, Entry const& b) {
        bool const ac = a.session->connected();
        bool const bc = b.session->connected();
        return ac != bc ? !ac : a.serial < b.serial;
    }

    typename Endpoints::iterator drop(typename Endpoints::iterator it) {
        Pointer s = std::move(it->second.session);
        if (!it->second.started) {
            --unstarted_;
        }
        timers_.unschedule(*s);
        s->held().clear(); // nothing of it is walked any more
        auto const next = endpoints_.erase(it);
        auto const source = sources_.find(s->key());
        if (source != sources_.end() && source->second == s) {
            refile(s->key());
        }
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
    std::size_t unstarted_ = 0;
    std::uint64_t serial_ = 0;
    Endpoints endpoints_;
    Sources sources_;
    std::deque<Pointer> dying_;
    engine::LogLimiter stallLog_;
};

} // namespace korvu::app::reliable
