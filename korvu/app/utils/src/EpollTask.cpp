// The parts of the poller that exist once per program: the poller's guardian, the pool of pending-flag
// cells, and the out-of-line members of EpollTask and EpollFd.
#include "korvu/app/utils/EpollTask.hpp"

#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>

#include <sys/epoll.h>
#include <unistd.h>

#include "korvu/Exception.hpp"

namespace korvu::app::utils {

std::unique_ptr<pattern::SingletonGuardian<EpollTask>> epollTaskGuardian;

void ensureEpollTask() {
    if (!epollTaskGuardian) {
        epollTaskGuardian = std::make_unique<pattern::SingletonGuardian<EpollTask>>(EpollTask::kMaxDescriptors);
    }
}

namespace epolltask_detail {
namespace {

// Cells are carved from chunks that are never freed, so that a poll may write a cell at any time, even
// during and after static destruction. The pool itself is leaked for the same reason.
class CellPool {
public:
    PendingCell* acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_) {
            grow();
        }
        PendingCell* const cell = free_;
        free_ = cell->nextFree;
        cell->nextFree = nullptr;
        return cell;
    }

    void release(PendingCell* cell) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        cell->nextFree = free_;
        free_ = cell;
    }

private:
    static constexpr std::size_t kChunkCells = 64;

    struct Chunk {
        PendingCell cells[kChunkCells];
        Chunk* next;
    };

    void grow() {
        Chunk* const chunk = new Chunk{};
        chunk->next = chunks_;
        chunks_ = chunk;
        for (PendingCell& cell : chunk->cells) {
            cell.nextFree = free_;
            free_ = &cell;
        }
    }

    std::mutex mutex_;
    PendingCell* free_ = nullptr;
    Chunk* chunks_ = nullptr; // keeps every chunk reachable: a leak checker sees them as live
};

CellPool& pool() {
    static CellPool* const p = new CellPool;
    return *p;
}

} // namespace

PendingCell* acquireCell() {
    PendingCell* const cell = pool().acquire();
    // relaxed: the cell reaches a poller only through epoll_ctl, which orders this store before any
    // event of the new registration; a late 1 from the previous owner's registration may still land.
    cell->pending.store(0, std::memory_order_relaxed);
    return cell;
}

void releaseCell(PendingCell* cell) noexcept {
    pool().release(cell);
}

} // namespace epolltask_detail

EpollTask::EpollTask(int maxDescriptors) : epollFd_(epoll_create(maxDescriptors)) {
    if (epollFd_ < 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "cannot create epoll ");
    }
}

EpollTask::~EpollTask() {
    close(epollFd_);
}

void EpollTask::add(unsigned events, EpollFd& efd) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &efd.pending;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, efd.fd, &ev) != 0) {
        KORVU_THROW_ERRNO(std::runtime_error, "cannot add into epoll, ");
    }
}

bool EpollTask::del(EpollFd& efd) noexcept {
    epoll_event ev{}; // ignored by the kernel, but older ones insist on a non-null pointer
    return epoll_ctl(epollFd_, EPOLL_CTL_DEL, efd.fd, &ev) == 0;
}

void EpollTask::poll() {
    epoll_event events[kMaxEvents];
    int const n = epoll_wait(epollFd_, events, kMaxEvents, 0);
    if (n < 0) {
        if (errno == EINTR) {
            return;
        }
        KORVU_THROW_ERRNO(std::runtime_error, "epoll_pwait ");
    }
    for (int i = 0; i < n; ++i) {
        // Readable, writable, error or hang-up: the owner finds out which by trying its I/O.
        static_cast<std::atomic<std::uint8_t>*>(events[i].data.ptr)
            ->store(1, std::memory_order_release); // pairs with the exchange in EpollFd::takeReady()
    }
}

EpollFd::EpollFd() : pending(epolltask_detail::acquireCell()->pending) {}

EpollFd::EpollFd(int descriptor) : EpollFd() {
    fd = descriptor;
}

EpollFd::~EpollFd() {
    if (fd >= 0) {
        if (EpollTask* const poller = EpollTask::instance()) {
            poller->del(*this);
        }
        close(fd);
    }
    epolltask_detail::releaseCell(reinterpret_cast<epolltask_detail::PendingCell*>(&pending));
}

void registerWithPoller(EpollFd& efd, unsigned events) {
    EpollTask* const poller = EpollTask::instance();
    if (!poller) {
        KORVU_THROW(std::runtime_error, "no epoll poller, create the NetContext first");
    }
    poller->add(events, efd);
}

bool EpollFd::closeBroken() noexcept {
    EpollTask* const poller = EpollTask::instance();
    if (fd < 0 || !poller || !poller->del(*this)) {
        return false;
    }
    close(fd);
    fd = -1;
    return true;
}

} // namespace korvu::app::utils
