// What a reliable receive engine's pass is made of around its walks: the counters of what it did, the guard that
// makes whatever a step throws cost only that step (counted, logged at most once a second), the walk that gives
// up only its datagram or frame when it throws, and the opening of a backup session for an advert the decision
// lets in. rmcast and rnetmap build their passes from these. The receive engine's thread only; the counters are
// readable from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::reliable {

/// What one receive engine did besides its walks, sessions and adverts.
struct RecvCounters {
    engine::Counter sessionsOpened;
    engine::Counter sessionsFailed;    // adverts whose session could not be set up
    engine::Counter passErrors;        // exceptions caught in a pass, each costing what threw
    engine::DeliveryCounters delivery; // every application message put into the ring, those replayed included
    engine::Counter replayed;          // of those, the records the backup streams replayed
};

class PassGuard {
public:
    explicit PassGuard(engine::Counter& errors) noexcept : errors_(errors) {}

    /// Runs f(); what it throws is counted and logged, and the pass goes on.
    template <typename F>
    void operator()(F&& f) {
        try {
            f();
        } catch (std::exception const& e) {
            failed("receive pass: ", e.what());
        } catch (...) {
            failed("receive pass: ", "unknown exception");
        }
    }

    /// The walk of one datagram or frame (bytes, length, source) -> bytes done; one that throws gives up the
    /// whole of it, logged with `what` ("datagram dropped: ").
    template <typename Walk>
    auto dropOnThrow(Walk& walk, char const* what) {
        return [this, &walk, what](std::uint8_t const* bytes, std::size_t length, auto const& source) -> std::size_t {
            try {
                return walk(bytes, length, source);
            } catch (std::exception const& e) {
                failed(what, e.what());
            } catch (...) {
                failed(what, "unknown exception");
            }
            return length;
        };
    }

    void failed(char const* where, char const* what) {
        errors_.bump();
        if (log_.allow(time::SysTime::now())) {
            KORVU_LOG_C(where, what);
        }
    }

private:
    engine::Counter& errors_;
    engine::LogLimiter log_;
};

/// One advert heard: the decision's plan, room under the tables' cap, a session built by make(plan) (a shared_ptr),
/// its connect started, and the tables' entry; the plan of a session so opened, else nothing. A std::exception
/// while building or connecting costs this advert only (counted; logged with the decision's limit, or once per
/// errno when descriptors ran out, which brings the cap down); the sender's next advert tries again.
template <typename Decision, typename Tables, typename Heard, typename Make>
std::optional<typename Decision::Plan> openBackupSession(Heard const& heard, Decision& decision, Tables& tables,
                                                         RecvCounters& counters, Make&& make) {
    time::SysTime const now = time::SysTime::now();
    auto const choice = decision.decide(heard, tables, now);
    if (!choice) {
        return std::nullopt;
    }
    auto const& plan = choice.plan;
    if (!tables.makeRoom(plan.endpoint(), now)) {
        return std::nullopt;
    }
    try {
        auto session = make(plan);
        session->connect(plan.ip, plan.port);
        if (tables.insert(plan.endpoint(), std::move(session), now)) {
            counters.sessionsOpened.bump();
            return plan;
        }
    } catch (std::exception const& e) {
        counters.sessionsFailed.bump();
        if (!tables.openFailed(e, now) && decision.allowLog(now)) {
            KORVU_LOG_C(e.what());
        }
    }
    return std::nullopt;
}

} // namespace korvu::app::reliable
