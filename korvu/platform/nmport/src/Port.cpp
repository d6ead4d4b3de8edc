// The ring rules every backend shares.
#include "korvu/platform/nmport/src/Port.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvu::platform::nmport {

namespace {

// Smallest power of two not below n: 1000 gives 1024, 1024 stays 1024, and 0 gives 1.
std::uint32_t powerOfTwoAtLeast(std::uint32_t n) {
    std::uint32_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

/// Whether `head` moved forward from `last` no further than `tail`, in a ring of n slots.
bool headValid(std::uint32_t last, std::uint32_t head, std::uint32_t tail, std::uint32_t n) {
    // Example with n = 8, last = 6, tail = 3: head = 1 is 3 slots on and tail is 5, so it is
    // valid; head = 4 is 6 slots on, past tail, so it is not.
    return head < n && ringDistance(last, head, n) <= ringDistance(last, tail, n);
}

} // namespace

// The appender keeps its counts locally while it appends and adds them to the port's shared
// counters once, when it goes out of scope at the end of a ring's sync.
RxAppender::~RxAppender() {
    port_.rxFrames_.add(frames_);
    port_.rxOverflow_.add(overflow_);
    port_.rxFault_.add(fault_);
    port_.rxBad_.add(bad_);
}

void RxAppender::append(char const* frame, std::uint32_t len) {
    // The fault check comes before any room check, so every frame offered advances the scripted
    // sequence; the same script therefore drops the same frames however full the ring is.
    if (port_.faults_.dropRx()) {
        ++fault_;
        return;
    }
    std::uint32_t const next = ringNext(ring_->tail, ring_->num_slots);
    netmap_slot& slot = ring_->slot[ring_->tail];
    // A slot with a bad buffer index, or a frame longer than a buffer, is counted as bad and tail
    // stays where it is.
    if (len > ring_->nr_buf_size || slot.buf_idx >= ring_->num_slots) {
        ++bad_;
        return;
    }
    // One slot always stays empty, so head == tail can only mean empty. With n = 4, head = 0 and
    // tail = 3, next is 0 and the frame counts as overflow.
    if (next == ring_->head) {
        ++overflow_;
        return;
    }
    std::memcpy(NETMAP_BUF(ring_, slot.buf_idx), frame, len);
    slot.len = static_cast<std::uint16_t>(len);
    ring_->tail = next;
    ++frames_;
}

PortDescriptor::PortDescriptor() = default;

PortDescriptor::~PortDescriptor() {
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

// A negative ringPair binds every ring; otherwise it binds that one pair, which must exist in both
// directions. With 4 TX rings, 2 RX rings and pair 3, the open fails.
bool PortDescriptor::setUp(RingShape const& shape, int ringPair, std::uint16_t vnetHdrLen, std::string& error) {
    if (ringPair >= 0 && (static_cast<std::uint32_t>(ringPair) >= shape.txRings ||
                          static_cast<std::uint32_t>(ringPair) >= shape.rxRings)) {
        error = "ring pair " + std::to_string(ringPair) + " out of range (the port has " +
                std::to_string(shape.txRings) + " TX and " + std::to_string(shape.rxRings) + " RX rings)";
        return false;
    }
    // The eventfd is the wake channel for pollIn. Being non-blocking, a write to a full counter
    // and a read of an empty one both return at once.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0 || !memory_.build(shape)) {
        error = std::string("cannot set up the rings: ") + std::strerror(errno);
        return false;
    }
    // The descriptor's fd starts as the eventfd; a backend may overwrite it after setUp.
    fd = wakeFd_;
    nifp = memory_.nifp();
    auto const pair = static_cast<std::uint16_t>(ringPair);
    first_tx_ring = ringPair < 0 ? 0 : pair;
    last_tx_ring = ringPair < 0 ? static_cast<std::uint16_t>(shape.txRings - 1) : pair;
    first_rx_ring = ringPair < 0 ? 0 : pair;
    last_rx_ring = ringPair < 0 ? static_cast<std::uint16_t>(shape.rxRings - 1) : pair;
    for (std::uint32_t r = first_rx_ring; r <= last_rx_ring; ++r) {
        // One arrival queue per bound RX ring, its capacity rounded up to a power of two. rxHead_
        // starts at 0 to match a new ring's head.
        inboxes_.push_back(std::make_unique<FrameInbox>(powerOfTwoAtLeast(shape.rxSlots), shape.bufSize));
        rxHead_.push_back(0);
        if (!inboxes_.back()->valid()) {
            error = std::string("cannot map the arrival queues: ") + std::strerror(errno);
            return false;
        }
    }
    // Both start at 0 to match new TX rings, whose head and cur are 0.
    txHead_.assign(last_tx_ring - first_tx_ring + 1u, 0);
    txSent_ = txHead_;
    vnetHdrLen_ = vnetHdrLen;
    req.nr_tx_rings = static_cast<std::uint16_t>(shape.txRings);
    req.nr_rx_rings = static_cast<std::uint16_t>(shape.rxRings);
    req.nr_tx_slots = shape.txSlots;
    req.nr_rx_slots = shape.rxSlots;
    return true;
}

bool PortDescriptor::txHeadsValid() const {
    for (std::uint32_t r = first_tx_ring; r <= last_tx_ring; ++r) {
        netmap_ring const* ring = NETMAP_TXRING(nifp, r);
        if (!headValid(txHead_[r - first_tx_ring], ring->head, ring->tail, ring->num_slots)) {
            return false;
        }
    }
    return true;
}

// Walks slots from the last sent one up to head. Empty slots and bad slots are passed over and
// counted; the walk stops at the first slot put() refuses. Tail is then set one slot behind the
// first unsent slot. Example: n = 8, txSent_ = 2, head = 6, put refuses slot 4, so txSent_ becomes
// 4 and tail becomes 3.
std::uint32_t PortDescriptor::sendRing(std::uint32_t r) {
    netmap_ring* const ring = NETMAP_TXRING(nifp, r);
    std::uint32_t const n = ring->num_slots;
    std::uint32_t i = txSent_[r - first_tx_ring];
    std::uint64_t sent = 0, empty = 0, bad = 0;
    while (i != ring->head) {
        netmap_slot const& slot = ring->slot[i];
        if (slot.len == 0) {
            ++empty;
        } else if (slot.len > ring->nr_buf_size || slot.buf_idx >= n) {
            ++bad;
        } else if (put(r, NETMAP_BUF(ring, slot.buf_idx), slot.len)) {
            ++sent;
        } else {
            break; // the link is full: this slot and those behind it wait for a later sync
        }
        i = ringNext(i, n);
    }
    txSent_[r - first_tx_ring] = i;
    txHead_[r - first_tx_ring] = ring->head;
    ring->tail = i == 0 ? n - 1 : i - 1;
    txFrames_.add(sent);
    txEmpty_.add(empty);
    txBad_.add(bad);
    return static_cast<std::uint32_t>(sent);
}

int PortDescriptor::txSync() {
    // A scripted failure returns before anything is checked, so the rings are left exactly as they
    // were.
    if (faults_.failTx()) {
        txFaults_.add(1);
        errno = EIO;
        return -1;
    }
    if (!txHeadsValid()) {
        errno = EINVAL;
        return -1;
    }
    bool pending = false;
    for (std::uint32_t r = first_tx_ring; r <= last_tx_ring; ++r) {
        pending = pending || NETMAP_TXRING(nifp, r)->head != txSent_[r - first_tx_ring];
    }
    // endTx still runs when nothing is new, so a backend gets to retry work it holds over from an
    // earlier sync.
    if (!pending) {
        return endTx(false);
    }
    beginTx();
    std::uint32_t sent = 0;
    for (std::uint32_t r = first_tx_ring; r <= last_tx_ring; ++r) {
        sent += sendRing(r);
    }
    return endTx(sent != 0);
}

// All heads are validated before any is recorded, so a rejected sync leaves rxHead_ unchanged.
bool PortDescriptor::rxHeadsValid() {
    for (std::uint32_t r = first_rx_ring; r <= last_rx_ring; ++r) {
        netmap_ring const* ring = NETMAP_RXRING(nifp, r);
        if (!headValid(rxHead_[r - first_rx_ring], ring->head, ring->tail, ring->num_slots)) {
            return false;
        }
    }
    for (std::uint32_t r = first_rx_ring; r <= last_rx_ring; ++r) {
        rxHead_[r - first_rx_ring] = NETMAP_RXRING(nifp, r)->head;
    }
    return true;
}

int PortDescriptor::rxSync() {
    // Runs first so that a backend's link rings exist before the rings are read; on failure errno
    // is whatever the backend set.
    if (!prepareRx()) {
        return -1;
    }
    if (!rxHeadsValid()) {
        errno = EINVAL;
        return -1;
    }
    for (std::uint32_t r = first_rx_ring; r <= last_rx_ring; ++r) {
        netmap_ring* const ring = NETMAP_RXRING(nifp, r);
        // Injected frames go in before link frames, through one appender, so a ring's counts are
        // published when this iteration ends.
        RxAppender to(*this, ring);
        FrameInbox* const in = inbox(r);
        FrameInbox::Frame f{};
        // Bounded, so that a pusher as fast as this loop cannot hold the sync.
        for (std::uint32_t k = 0; k < 2 * ring->num_slots && in->peek(f); ++k) {
            to.append(f.data, f.len);
            in->release();
        }
        pullLink(r, to);
    }
    return 0;
}

int PortDescriptor::query(nmreq* q) const {
    if (q == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (q->nr_cmd != NETMAP_VNET_HDR_GET || q->nr_version != NETMAP_API) {
        errno = EINVAL;
        return -1;
    }
    // The name must match the port name stored at open, within kNameSize bytes; any other name
    // gives ENXIO.
    if (std::strncmp(q->nr_name, req.nr_name, kNameSize) != 0) {
        errno = ENXIO;
        return -1;
    }
    q->nr_arg1 = vnetHdrLen_;
    return 0;
}

bool PortDescriptor::anyRxFrame() const {
    for (std::uint32_t r = first_rx_ring; r <= last_rx_ring; ++r) {
        netmap_ring const* ring = NETMAP_RXRING(nifp, r);
        if (ring->head != ring->tail) {
            return true;
        }
    }
    return false;
}

void PortDescriptor::wake() {
    // The waiter stores sleeping_ and then loads wakeSeq_, while this side bumps wakeSeq_ and then
    // loads sleeping_. Because all four accesses are seq_cst, either this side sees the waiter
    // asleep and writes the eventfd, or the waiter sees the new sequence and skips the poll.
    wakeSeq_.fetch_add(1, std::memory_order_seq_cst); // full fence: pairs with the load in waitForInput()
    if (sleeping_.load(std::memory_order_seq_cst)) {  // pairs with the store in waitForInput()
        std::uint64_t const one = 1;
        [[maybe_unused]] ssize_t const n = ::write(wakeFd_, &one, sizeof one); // full counter: already woken
    }
}

// Returns 0 after a wake, a time-out or ready link sockets; kInterrupted when a signal interrupts
// the poll; -1 on any other error. The caller syncs again in every case.
int PortDescriptor::waitForInput(std::uint64_t seen, int timeoutMillisec) {
    sleeping_.store(true, std::memory_order_seq_cst);       // pairs with the load in wake()
    if (wakeSeq_.load(std::memory_order_seq_cst) != seen) { // pairs with the fetch_add in wake()
        sleeping_.store(false, std::memory_order_relaxed);  // relaxed: a stale true costs one spare event
        return 0;
    }
    pollfd fds[1 + kMaxRings];
    fds[0] = {wakeFd_, POLLIN, 0};
    int const links = linkFds(fds + 1, static_cast<int>(kMaxRings));
    int const n = ::poll(fds, static_cast<nfds_t>(1 + links), timeoutMillisec);
    int const pollErrno = errno;
    sleeping_.store(false, std::memory_order_relaxed); // relaxed: as above
    // Reads the eventfd's count back to zero, so the next poll does not return at once on an old
    // wake.
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t events = 0;
        [[maybe_unused]] ssize_t const r = ::read(wakeFd_, &events, sizeof events);
    }
    // The read above may change errno, so the poll's errno is put back.
    errno = pollErrno;
    return n < 0 ? (pollErrno == EINTR ? kInterrupted : -1) : 0;
}

int PortDescriptor::pollIn(int timeoutMillisec) {
    if (txPoll_ && txSync() < 0) {
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    // With a negative timeout the deadline is never consulted, because the time-out check below
    // needs timeoutMillisec >= 0.
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMillisec < 0 ? 0 : timeoutMillisec);
    for (;;) {
        // Read before the RX sync: a frame injected after the sync changes wakeSeq_, so
        // waitForInput returns without sleeping and the frame is not missed.
        std::uint64_t const seen = wakeSeq_.load(std::memory_order_seq_cst); // pairs with the fetch_add in wake()
        if (rxSync() < 0) {
            return -1;
        }
        if (anyRxFrame()) {
            return 1;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A zero timeout gives exactly one sync and then returns 0 when no frame is there.
        if (timeoutMillisec >= 0 && left <= 0) {
            return 0;
        }
        int const waited = waitForInput(seen, timeoutMillisec < 0 ? -1 : static_cast<int>(left));
        if (waited == kInterrupted) {
            // A signal ends the wait as a time-out would: the caller looks at its stop flag, then polls again.
            return 0;
        }
        if (waited < 0) {
            return -1;
        }
    }
}

PortCounters PortDescriptor::counters() const {
    PortCounters c;
    c.txFrames = txFrames_.get();
    c.txSkippedEmpty = txEmpty_.get();
    c.txSkippedBad = txBad_.get();
    c.txFaults = txFaults_.get();
    c.rxFrames = rxFrames_.get();
    // Frames refused because an arrival queue was full count as overflow, the same as frames that
    // found their RX ring full.
    c.rxDropOverflow = rxOverflow_.get() + pushDrops_.load(std::memory_order_relaxed); // relaxed: a statistic
    c.rxDropFault = rxFault_.get();
    c.rxDropBad = rxBad_.get();
    c.rxDropKernel = rxKernel_.get();
    return c;
}

bool PortDescriptor::inject(std::uint32_t ring, void const* bytes, std::size_t len) {
    // An unbound ring or an oversized frame is refused without counting a drop; only a full
    // arrival queue counts one.
    if (!bindsRx(ring) || len > NETMAP_RXRING(nifp, ring)->nr_buf_size) {
        return false;
    }
    if (!inbox(ring)->tryPush(bytes, len)) {
        countPushDrop();
        return false;
    }
    // Wakes the polling thread only after the frame is actually queued.
    wake();
    return true;
}

} // namespace korvu::platform::nmport
