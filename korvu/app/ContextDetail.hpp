// What runs a client: the direct client thread with its passes, the exception guard of a pass, and
// PoolConsumerProxy, which puts a client on the thread pool. Used by app::Context only. What a client's
// callbacks throw where nobody can take it is logged, never lost silently; so is what the pool reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "korvu/Exception.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/os/Thread.hpp"
#include "korvu/pattern/BackOff.hpp"
#include "korvu/pattern/HeldRun.hpp"
#include "korvu/pattern/PoolConsumer.hpp"
#include "korvu/pattern/ReportSink.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::context_detail {

inline constexpr std::uint16_t kNoReaderSlot = 0xFFFF;

/// The sink of the pool's reports: a CRITICAL line of the process logger with the reporter's own file and
/// line, or standard error while no logger lives.
inline void logReport(char const* text, char const* file, int line) noexcept {
    try {
        if (SyncLogger::instance()) {
            SyncLogger::log(SyncLogger::kCritical, text, LogTrailer{file, line});
            return;
        }
    } catch (...) {
        // the logger itself failed: standard error below still gets the line
    }
    std::cerr << text << ' ' << file << ':' << line << std::endl;
}

/// Sends what the lower layers report to the process logger; every Context does this when it is built.
inline void routeReportsToLog() noexcept {
    pattern::setReportSink(&logReport);
}

template <typename C>
void fireTimers(C& client) {
    if constexpr (C::kIsTimerManager) {
        client.checkTimersNow();
    }
}

/// Tells the client; true when droppedCb keeps it. Nothing its callbacks throw escapes.
template <typename C>
bool keepAfter(C& client, std::exception const& e) noexcept {
    try {
        client.stoppedCb(e);
    } catch (...) {
        KORVU_REPORT("stoppedCb of client " << client.threadName()
                                            << " threw, ignored: " << pattern::currentExceptionText());
    }
    try {
        return !client.droppedCb();
    } catch (...) {
        KORVU_REPORT("droppedCb of client " << client.threadName()
                                            << " threw, taken as dropped: " << pattern::currentExceptionText());
        return false;
    }
}

/// What the client threw while its Context stops: ignored, but said.
template <typename C>
bool ignoredWhileStopping(C& client, std::exception const& e) noexcept {
    KORVU_REPORT("client " << client.threadName() << " threw while its Context stops, ignored: " << e.what());
    return true;
}

/// Runs f as one pass; an exception goes to stoppedCb (in its standard form) and droppedCb. Returns
/// whether the client goes on. While the Context stops, exceptions are ignored.
template <typename C, typename F>
bool guardedPass(C& client, std::atomic<bool> const& stopping, F&& f) noexcept {
    auto const keep = [&](std::exception const& e) {
        return stopping.load(std::memory_order_acquire) ? ignoredWhileStopping(client, e) // pairs with stop()
                                                        : keepAfter(client, e);
    };
    try {
        f();
        return true;
    } catch (std::exception const& e) {
        return keep(e);
    } catch (int code) {
        return keep(ExitCode(code));
    } catch (...) {
        return keep(UnknownException());
    }
}

/// What a direct client's thread holds of the ring for its writers: the run being dispatched, of which
/// everything before the message being handled may go back to writers.
template <typename Buffer>
class DirectHold final : public pattern::HeldRun<Buffer> {
public:
    DirectHold(Buffer& buffer, std::uint16_t slot) noexcept
        : pattern::HeldRun<Buffer>(buffer, slot), buffer_(buffer), slot_(slot) {}

    void runs(typename Buffer::iterator begin) noexcept { begin_ = current_ = begin; }
    void dispatching(typename Buffer::iterator at) noexcept { current_ = at; }

    ~DirectHold() {
        if (!kept_.empty()) {
            KORVU_REPORT(kept_.messages() << " messages sent while their thread's reader held the ring full were "
                                             "never put into it: the thread ended first");
        }
    }

    pattern::KeptSends& kept() noexcept override { return kept_; }

    bool letGoOfDispatched() noexcept override {
        std::uint64_t const n = current_.seq() - begin_.seq();
        if (n == 0) {
            return false;
        }
        buffer_.wasteAfterPeek(slot_, n);
        begin_ = current_;
        return true;
    }

private:
    Buffer& buffer_;
    std::uint16_t slot_;
    typename Buffer::iterator begin_, current_;
    pattern::KeptSends kept_; // the client's: one client per direct thread
};

/// A direct client that takes what its Context's stop leaves in the ring for it (Client's leftAtStopCb).
template <typename C>
concept TakesLeftovers = C::kHasMessages && requires(C& c, std::uint16_t tag, std::uint8_t* body) {
    c.leftAtStopCb(tag, body);
};

/// After the Context stopped: hands the client every message left for its reader, reading on while the
/// Context's other threads may still write (so none of them waits, and nothing is overwritten unread), until
/// `writersEnded` says they have all ended and nothing is left.
template <typename Buffer, typename C>
void handOverLeftovers(Buffer& buffer, C& client, std::uint16_t slot, DirectHold<Buffer>& hold,
                       std::atomic<bool> const& writersEnded) noexcept {
    (void)hold.letGoOfDispatched(); // a pass cut short keeps what its handler did not return from
    pattern::BackOff backOff;
    for (std::uint64_t idle = 0;;) {
        bool const last = writersEnded.load(std::memory_order_acquire); // pairs with Context::join()
        typename Buffer::iterator begin, end;
        std::uint64_t const n = buffer.peek(slot, begin, end);
        for (auto it = begin; it != end; ++it) {
            auto* const value = static_cast<std::uint8_t*>(*it);
            MsgHead head;
            std::memcpy(&head, value, sizeof head);
            try {
                client.leftAtStopCb(head.typeTag, value + sizeof head);
            } catch (...) {
                KORVU_REPORT("leftAtStopCb of client " << client.threadName()
                                                       << " threw, ignored: " << pattern::currentExceptionText());
            }
        }
        buffer.wasteAfterPeek(slot, n);
        if (n != 0) {
            idle = 0;
        } else if (last) {
            return;
        } else if (++idle < 1000) {
            backOff.pause();
        } else {
            timespec const ts{0, 100000}; // the owner has not joined yet: wait for it gently
            nanosleep(&ts, nullptr);
        }
    }
}

/// The direct client thread: configures itself, passes until the Context stops or the client is dropped,
/// then retires its reader slot so that writers never wait for it; a client that takes leftovers is handed
/// what the stop left for it first.
template <typename Buffer, typename C>
void runDirect(Buffer& buffer, std::atomic<bool> const& stopping, std::atomic<bool> const& writersEnded, C& client,
               std::uint64_t cpuMask, std::uint16_t slot, std::uint16_t serial) {
    bool goOn = true;
    try {
        os::configureThread(client.threadName(), cpuMask ? cpuMask : os::turnCore(serial), client.schedPolicy(),
                            client.schedPriority());
    } catch (os::ThreadConfigException const& e) {
        KORVU_LOG_C("client thread ", client.threadName(), " cannot start: ", e.what());
        keepAfter(client, e);
        goOn = false;
    }
    if (goOn) {
        goOn = guardedPass(client, stopping, [&] { client.dispatchStartedCb(slot); });
    }
    std::optional<DirectHold<Buffer>> held; // for the thread's whole life: kept sends outlive a pass
    if constexpr (C::kHasMessages) {
        held.emplace(buffer, slot);
    }
    while (goOn && !stopping.load(std::memory_order_acquire)) { // pairs with Context::stop()
        if constexpr (C::kHasMessages) {
            DirectHold<Buffer>& hold = *held;
            goOn = guardedPass(client, stopping, [&] {
                fireTimers(client);
                typename Buffer::iterator begin, end;
                buffer.peek(slot, begin, end);
                hold.runs(begin);
                for (auto it = begin; it != end; ++it) {
                    hold.dispatching(it);
                    client.dispatchMessage(*it);
                }
                hold.dispatching(end);
                client.invokedCb(slot);
                hold.letGoOfDispatched(); // a failed batch stays, but for what its consumer was done with
                (void)hold.flush(hold.kept());
            });
        } else {
            goOn = guardedPass(client, stopping, [&] {
                fireTimers(client);
                client.invokedCb(0);
            });
        }
    }
    if (stopping.load(std::memory_order_acquire)) { // pairs with Context::stop()
        if constexpr (TakesLeftovers<C>) {
            handOverLeftovers(buffer, client, slot, *held, writersEnded);
        }
        try {
            client.droppedCb();
        } catch (...) {
            KORVU_REPORT("droppedCb of client " << client.threadName() << " threw as its Context stopped, ignored: "
                                                << pattern::currentExceptionText());
        }
    }
    if constexpr (C::kHasMessages) {
        buffer.retireReader(slot);
    }
    client.clearRunning();
}

/// A client on the thread pool. Belongs to the pool once added; deletes itself when let go for good.
template <typename C>
class PoolConsumerProxy : public pattern::PoolConsumer {
public:
    explicit PoolConsumerProxy(C& client) : PoolConsumer(C::kHasMessages, timerManagerOf(client)), client_(client) {}

    void dispatchStarted(std::uint16_t t) override { client_.dispatchStartedCb(t); }
    void consumeRange(iterator begin, iterator end, std::uint16_t) override {
        for (auto it = begin; it != end; ++it) {
            dispatching(it.seq());
            client_.dispatchMessage(*it);
        }
    }
    void invoked(std::uint16_t t) override { client_.invokedCb(t); }
    void stopped(std::exception const& e) override { client_.stoppedCb(e); }
    bool dropped() override {
        bool r = true;
        try {
            r = client_.droppedCb();
        } catch (...) {
            KORVU_REPORT("droppedCb of client " << client_.threadName()
                                                << " threw, taken as dropped: " << pattern::currentExceptionText());
        }
        if (r) {
            client_.clearRunning(); // the client may be started again
            delete this;
        }
        return r;
    }
    void abandoned() override {
        client_.clearRunning();
        delete this;
    }
    /// Its client may be gone: nothing of it is touched.
    void abandonedUnrun() override { delete this; }

private:
    static time::TimerManager* timerManagerOf(C& client) {
        if constexpr (C::kIsTimerManager) {
            return &client;
        } else {
            return nullptr;
        }
    }

    C& client_;
};

} // namespace korvu::app::context_detail
