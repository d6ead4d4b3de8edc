// What every open port shares whatever carries its frames: the ring rules of the sync calls (heads
// checked, TX slots sent in order and freed through tail, RX frames appended behind tail), the queues
// of arriving frames, the counters, the scripted faults and the wait of poll. A backend (the software
// switch, AF_PACKET) says how frames leave and what arrives from its link.
//
// Threads: the owner thread syncs and polls; pushers (other ports' TX syncs, inject) only push into the
// arrival queues and call wake(). Memory ordering: wake() bumps wakeSeq_ (seq_cst, full fence) and then
// reads sleeping_ (seq_cst); the owner stores sleeping_ (seq_cst) and then reads wakeSeq_ (seq_cst). So
// either the owner sees the new arrivals or the pusher sees it asleep and writes the wake-up event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include "korvu/platform/nmport/Faults.hpp"
#include "korvu/platform/nmport/FrameInbox.hpp"
#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"
#include "korvu/platform/nmport/src/RingMemory.hpp"

namespace korvu::platform::nmport {

/// A counter written by one thread and read by any: relaxed, as readers only want a recent value.
class OwnedCount {
public:
    void add(std::uint64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t get() const { return v_.load(std::memory_order_relaxed); } // relaxed: a statistic

private:
    std::atomic<std::uint64_t> v_{0};
};

class PortDescriptor;

/// Appends arriving frames to one RX ring during an RX sync, dropping and counting what does not fit.
class RxAppender {
public:
    RxAppender(PortDescriptor& port, netmap_ring* ring) : port_(port), ring_(ring) {}
    ~RxAppender();
    void append(char const* frame, std::uint32_t len);
    void dropBad() { ++bad_; }
    /// Whether the ring has a free slot: a link whose own buffer holds frames leaves them there until then.
    bool hasRoom() const { return ringNext(ring_->tail, ring_->num_slots) != ring_->head; }

private:
    PortDescriptor& port_;
    netmap_ring* ring_;
    std::uint64_t frames_ = 0, overflow_ = 0, fault_ = 0, bad_ = 0;
};

class PortDescriptor : public nm_desc {
public:
    PortDescriptor();
    virtual ~PortDescriptor();
    PortDescriptor(PortDescriptor const&) = delete;
    PortDescriptor& operator=(PortDescriptor const&) = delete;

    /// Lays out the rings, binds rings [first, last] of each direction, and makes the arrival queues.
    /// False with `error` set when that fails.
    bool setUp(RingShape const& shape, int ringPair, std::uint16_t vnetHdrLen, std::string& error);
    void setFaults(FaultPlan const& plan) { faults_ = FaultState(plan); }
    bool scriptedFaults() const { return faults_.active(); }
    /// The name the port was opened by ("netmap:eth0-1", "valeA:p"), for NOTICE lines.
    void setOpenedAs(std::string name) { openedAs_ = std::move(name); }
    std::string const& openedAs() const { return openedAs_; }
    void setTxPoll(bool on) { txPoll_ = on; }
    std::uint16_t vnetHdrLen() const { return vnetHdrLen_; }

    int txSync();
    int rxSync();
    int query(nmreq* q) const;
    int pollIn(int timeoutMillisec);
    PortCounters counters() const;
    /// Adds what the link dropped since it last said so; the owner thread.
    virtual void countLinkDrops() {}
    bool inject(std::uint32_t ring, void const* bytes, std::size_t len);

protected:
    /// Called around the TX slots of one sync that has anything to send.
    virtual void beginTx() {}
    /// Sends one frame of TX ring `ring`; false when the link has no room now (the slot waits).
    virtual bool put(std::uint32_t ring, char const* frame, std::uint32_t len) = 0;
    /// Ends the sync; also called when nothing was new. -1 with errno set on a real failure.
    virtual int endTx(bool sentAny) = 0;
    /// Readies the link's RX side before the first RX sync; false with errno set.
    virtual bool prepareRx() { return true; }
    /// Appends what the link has for RX ring `ring`.
    virtual void pullLink(std::uint32_t /*ring*/, RxAppender& /*to*/) {}
    /// Writes at most `room` descriptors to poll beside the wake-up event; returns how many.
    virtual int linkFds(struct pollfd* /*out*/, int /*room*/) const { return 0; }

    FrameInbox* inbox(std::uint32_t ring) const { return inboxes_[ring - first_rx_ring].get(); }
    bool bindsRx(std::uint32_t ring) const { return ring >= first_rx_ring && ring <= last_rx_ring; }
    /// After pushing into this descriptor's queues: wakes its owner if it waits in poll.
    void wake();
    void countPushDrop() { pushDrops_.fetch_add(1, std::memory_order_relaxed); } // relaxed: a statistic

    std::uint16_t vnetHdrLen_ = 0;

private:
    friend class RxAppender;

    bool txHeadsValid() const;
    bool rxHeadsValid();
    std::uint32_t sendRing(std::uint32_t r);
    bool anyRxFrame() const;
    /// 0 when woken or timed out, kInterrupted when a signal came, -1 with errno set on a failure.
    int waitForInput(std::uint64_t seen, int timeoutMillisec);

    static constexpr int kInterrupted = 1;

    RingMemory memory_;
    std::vector<std::unique_ptr<FrameInbox>> inboxes_;    // one per bound RX ring
    std::vector<std::uint32_t> txHead_, txSent_, rxHead_; // per bound ring: last head seen, first unsent
    FaultState faults_;
    std::string openedAs_;
    bool txPoll_ = true;
    int wakeFd_ = -1;
    std::atomic<std::uint64_t> wakeSeq_{0};
    std::atomic<bool> sleeping_{false};
    std::atomic<std::uint64_t> pushDrops_{0};
    OwnedCount txFrames_, txEmpty_, txBad_, txFaults_, rxFrames_, rxOverflow_, rxFault_, rxBad_;

protected:
    OwnedCount rxKernel_;
};

/// The backends' openers: nullptr with `error` set on failure.
std::unique_ptr<PortDescriptor> openVale(struct PortName const& name, nmreq const& req, std::string& error);
std::unique_ptr<PortDescriptor> openPacket(struct PortName const& name, std::string& error);

/// Writes a NOTICE line through the installed sink.
void notice(std::string const& text);

} // namespace korvu::platform::nmport
