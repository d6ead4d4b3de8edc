// app::Client<Derived, Messages...>: the base of every party that consumes a Context's messages,
// application clients and transport engines alike. Messages lists the types it handles, in the order the
// dispatch tests their tags; a handler is `void handleMessageCb(M&)` on Derived, chosen at compile time, handed
// the body, or the whole message for a type that holds its own head (app::HoldsItsHead: the session notices).
// app::JustBytes in the list takes every tag above 1000 through `handleJustBytes(tag, bytes)`. A client that
// owns what its messages carry (attachments to release) may also define `leftAtStopCb(tag, body)`: run on a
// direct thread, it is handed every message its Context's stop left unread for it (see Context::join). All of
// a client's callbacks run on the one thread that runs it at a time (its direct thread or a pool thread).
//
// Memory ordering: the running mark is taken by an acq_rel exchange and given back with a release store, so
// a client started again sees what its previous run wrote.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <type_traits>

#include "korvu/app/Message.hpp"
#include "korvu/time/Timers.hpp"

namespace korvu::app {

/// In a Messages list: every message whose tag is above 1000, as raw bytes.
struct JustBytes {};

template <typename Derived, typename... Messages>
class Client {
    static_assert(((std::is_same_v<Messages, JustBytes> || MessageType<Messages>)&&...),
                  "a message type is trivially copyable and has a tag");
    static_assert(((alignof(Messages) <= 16) && ...), "a body in a ring slot is 16-byte aligned at most");

public:
    /// Compile-time defaults of the client's thread; a client redefines them, an engine overrides the
    /// accessors below from its configuration.
    static constexpr char const* korvuName = "korvu-anonymous";
    static constexpr char const* korvuSchedPolicy = "SCHED_OTHER";
    static constexpr int korvuSchedPriority = 0;

    static constexpr bool kHasMessages = sizeof...(Messages) > 0;
    static constexpr bool kIsTimerManager = std::is_base_of_v<time::TimerManager, Derived>;

    virtual ~Client() = default;

    /// Once, on the client's thread, before its first pass: the reader slot (direct), 0xFFFF (direct,
    /// without messages) or the pool thread index.
    virtual void dispatchStartedCb(std::uint16_t) {}
    /// The client threw; the exception is as thrown, an ExitCode for an int, an UnknownException otherwise.
    virtual void stoppedCb(std::exception const& e) {
        std::cerr << "Client " << Derived::korvuName << " exited with reason: " << e.what() << std::endl;
    }
    /// After stoppedCb (and once more when a direct thread ends because the Context stops): true drops the
    /// client, false keeps it running.
    virtual bool droppedCb() { return true; }
    /// After every pass.
    virtual void invokedCb(std::uint16_t) {}

    /// The thread's name, scheduling policy and priority, read when the client's thread starts: an engine's
    /// from its configuration (its engineThread()), any other client's from the constants above.
    char const* threadName() const {
        if constexpr (requires(Derived const& d) { d.engineThread(); }) { // checked once Derived is whole
            return self().engineThread().threadName();
        } else {
            return Derived::korvuName;
        }
    }
    char const* schedPolicy() const {
        if constexpr (requires(Derived const& d) { d.engineThread(); }) { // checked once Derived is whole
            return self().engineThread().schedPolicy();
        } else {
            return Derived::korvuSchedPolicy;
        }
    }
    int schedPriority() const {
        if constexpr (requires(Derived const& d) { d.engineThread(); }) { // checked once Derived is whole
            return self().engineThread().schedPriority();
        } else {
            return Derived::korvuSchedPriority;
        }
    }

    /// The Context's bookkeeping: a client runs in one place at a time (one direct thread, or the pool).
    /// markRunning is false when the client runs already; clearRunning once its thread or pool entry is gone.
    bool markRunning() noexcept {
        return !running_.flag.exchange(true, std::memory_order_acq_rel); // pairs with clearRunning()
    }
    void clearRunning() noexcept {
        running_.flag.store(false, std::memory_order_release); // pairs with markRunning()
    }

    /// Hands one message (head and body, as in a ring slot) to its handler; unknown tags are skipped.
    void dispatchMessage(void* value) {
        if constexpr (sizeof...(Messages) > 0) { // a client without message types (an engine) ignores them all
            std::uint16_t const tag = static_cast<MsgHead const*>(value)->typeTag;
            (void)(dispatchAs<Messages>(tag, value) || ...);
        } else {
            (void)value;
        }
    }

private:
    Derived const& self() const noexcept { return static_cast<Derived const&>(*this); }

    // A copy of a client is a client of its own, not running.
    struct RunningMark {
        RunningMark() = default;
        RunningMark(RunningMark const&) noexcept {}
        RunningMark& operator=(RunningMark const&) noexcept { return *this; }
        std::atomic<bool> flag{false};
    };

    template <typename M>
    bool dispatchAs(std::uint16_t tag, void* value) {
        void* const body = static_cast<char*>(value) + sizeof(MsgHead);
        if constexpr (std::is_same_v<M, JustBytes>) {
            if (tag > kMaxLibraryTag) {
                static_cast<Derived*>(this)->handleJustBytes(tag, static_cast<std::uint8_t const*>(body));
                return true;
            }
            return false;
        } else {
            if (tag == typeTagOf<M>) {
                if constexpr (HoldsItsHead<M>) {
                    static_assert(offsetof(M, head) == 0, "a message that holds its head holds it first");
                    static_cast<Derived*>(this)->handleMessageCb(*static_cast<M*>(value));
                } else {
                    static_cast<Derived*>(this)->handleMessageCb(*static_cast<M*>(body));
                }
                return true;
            }
            return false;
        }
    }

    RunningMark running_;
};

} // namespace korvu::app
