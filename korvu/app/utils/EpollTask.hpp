// app::utils::EpollTask: the one edge-triggered epoll instance of a process, shared by every socket-based
// engine, and EpollFd, the base of every socket wrapper registered with it. Any engine thread calls poll()
// (never blocks) on each pass; a poll marks ready sockets pending, whoever owns them, and each owner takes
// its own flag on its own thread (takeReady) and handles a failed call with checkErr. registerWithPoller, add and
// del run on the thread that builds or destroys a socket.
// Memory ordering: the flag a poll writes does not live in the wrapper but in a small cell taken from a
// process-wide pool that is never freed; a wrapper hands its cell back when it dies and the cell is reused
// by a later wrapper. A poll that read an event just before the wrapper's del therefore writes into a live
// cell, never into freed memory, and the poll path stays free of locks, counters and waiting. The cost is
// at worst a stale 1 in a reused cell: one spurious I/O attempt that meets EAGAIN. The poller stores 1 with
// release and the owner's exchange takes it with acquire; no fence is needed beyond that pair.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "korvu/os/CacheLine.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::utils {

class EpollFd;

namespace epolltask_detail {

/// The pending flag of one registered wrapper, alone on its cache line: pollers on any thread write it,
/// the owner exchanges it, and neighbours owned by other engines must not share the line.
struct alignas(os::kCacheLineSize) PendingCell {
    std::atomic<std::uint8_t> pending{0};
    PendingCell* nextFree = nullptr; // only under the pool's mutex
};
static_assert(sizeof(PendingCell) == os::kCacheLineSize, "one pending flag per cache line");
static_assert(std::is_standard_layout_v<PendingCell>, "a wrapper finds its cell from the flag's address");

/// A cell from the pool, its flag cleared; may throw std::bad_alloc when the pool grows.
PendingCell* acquireCell();
/// Returns a cell for reuse; late stores from polls already under way stay harmless.
void releaseCell(PendingCell* cell) noexcept;

} // namespace epolltask_detail

class EpollTask : public pattern::GuardedSingleton<EpollTask> {
public:
    /// Most events taken by one poll.
    static constexpr int kMaxEvents = 512;
    /// The size hint the process's poller is made with.
    static constexpr int kMaxDescriptors = 512;

    ~EpollTask();

    /// Registers the wrapper's descriptor with `events` (EPOLLET | EPOLLIN or EPOLLET | EPOLLOUT); throws
    /// std::runtime_error "cannot add into epoll, errno=" on failure.
    void add(unsigned events, EpollFd& efd);

    /// Unregisters the wrapper's descriptor; false when epoll refused (never registered, -1). Never throws.
    bool del(EpollFd& efd) noexcept;

    /// One epoll_wait with timeout 0: marks each reported wrapper pending. An interrupted wait does nothing;
    /// any other failure throws std::runtime_error "epoll_pwait errno=". Allocates nothing.
    void poll();

private:
    friend class pattern::SingletonGuardian<EpollTask>;
    /// Throws std::runtime_error "cannot create epoll errno=" when epoll_create fails.
    explicit EpollTask(int maxDescriptors);

    int epollFd_;
};

/// Base of every socket wrapper. `fd` is -1 until a subclass opens one and after a broken one is closed.
/// The owner alone uses fd and ready; `pending` is shared with the pollers (see the header comment).
class EpollFd {
public:
    EpollFd();
    explicit EpollFd(int descriptor);
    /// Removes a descriptor >= 0 from the live poller, if any, closes it and hands the flag cell back.
    virtual ~EpollFd();

    EpollFd(EpollFd const&) = delete;
    EpollFd& operator=(EpollFd const&) = delete;

    /// Before an I/O attempt: true while ready, else takes the pending flag and becomes ready if it was set.
    bool takeReady() noexcept {
        if (ready) {
            return true;
        }
        ready = pending.exchange(0, std::memory_order_acq_rel) == 1; // pairs with the release store in poll()
        return ready;
    }

    /// After an operation met EAGAIN: wait for the next edge.
    void markBlocked() noexcept { ready = 0; }

    /// After any other I/O error: unregisters the descriptor and, if that worked, closes it and sets -1.
    /// Returns whether it did.
    bool closeBroken() noexcept;

    /// After a failed accept, recv, send or sendmsg with error `err`: the descriptor waits for its next edge;
    /// true when the call merely would block, otherwise the descriptor is closed as closeBroken does.
    bool checkErr(int err) noexcept {
        markBlocked();
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return true;
        }
        closeBroken();
        return false;
    }

    int fd = -1;
    std::atomic<std::uint8_t>& pending; // the `pending` member of a pool cell
    std::uint8_t ready = 0;
};

/// Registers the wrapper's descriptor with the process's poller for `events` (EPOLLET with EPOLLIN or
/// EPOLLOUT); throws std::runtime_error when there is no poller yet or epoll refuses.
void registerWithPoller(EpollFd& efd, unsigned events);

/// The poller's owner; empty until the first socket-based NetContext fills it, destroyed at process exit.
extern std::unique_ptr<pattern::SingletonGuardian<EpollTask>> epollTaskGuardian;

/// Creates the process's poller (512 descriptors) unless the guardian already holds one. Main thread,
/// before engine threads start.
void ensureEpollTask();

} // namespace korvu::app::utils
