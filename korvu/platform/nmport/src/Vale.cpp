// Software switches inside this process: "vale<X>:<P>" names port P of switch vale<X>, both made on first
// open and freed with their last descriptor. A frame sent on a port goes to every descriptor of every
// other port of the switch (each gets its own copy), TX ring t to RX ring t mod the receiver's RX rings.
//
// Open and close take the registry mutex; TX syncs take no lock. A sender brackets its flood with two
// increments of its floodSeq_ (odd while flooding) and reads the member table inside. Closing clears
// the member's entry, then waits until every sender that was flooding has finished: the clear (seq_cst)
// and the senders' odd increment and table reads (seq_cst) are in one total order, so a sender either
// missed the member or is seen flooding. The sender's closing increment (release) pairs with the
// closer's acquire load, so nothing of the sender's pushes is left when the member is freed.
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "korvu/platform/nmport/src/Port.hpp"
#include "korvu/platform/nmport/src/PortName.hpp"

namespace korvu::platform::nmport {

namespace {

constexpr std::uint32_t kMaxMembers = 64;
constexpr std::uint32_t kDefaultSlots = 1024;
constexpr std::uint32_t kMaxSlots = 65536;
constexpr std::uint32_t kBufSize = 2048;

class ValeDescriptor;

struct ValePort {
    RingShape shape{};
    int users = 0;
};

struct Switch {
    std::uint16_t vnetHdrLen = 0;
    std::map<std::string, ValePort> ports;
    std::array<std::atomic<ValeDescriptor*>, kMaxMembers> members{};
    int users = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Switch>> switches;
};

Registry& registry() {
    static Registry r;
    return r;
}

/// Forgets the port and the switch if no descriptor uses them. Under the registry mutex.
void dropUnused(std::string const& sw, std::string const& port) {
    auto& switches = registry().switches;
    auto const s = switches.find(sw);
    if (s == switches.end()) {
        return;
    }
    auto const p = s->second->ports.find(port);
    if (p != s->second->ports.end() && p->second.users == 0) {
        s->second->ports.erase(p);
    }
    if (s->second->users == 0) {
        switches.erase(s);
    }
}

class ValeDescriptor final : public PortDescriptor {
public:
    ValeDescriptor(Switch& sw, PortName const& name, ValePort& port) : sw_(sw), name_(name), port_(port) {}

    ~ValeDescriptor() override {
        if (slot_ < 0) {
            return;
        }
        std::lock_guard<std::mutex> const lock(registry().mutex);
        sw_.members[slot_].store(nullptr, std::memory_order_seq_cst); // total order with the senders' reads
        for (auto const& entry : sw_.members) {
            ValeDescriptor* const m = entry.load(std::memory_order_seq_cst); // alive: its close needs the mutex
            std::uint64_t const seq = m != nullptr ? m->floodSeq_.load(std::memory_order_seq_cst) : 0;
            while ((seq & 1) != 0 && m->floodSeq_.load(std::memory_order_acquire) == seq) { // pairs with endTx()
                std::this_thread::yield();
            }
        }
        --port_.users;
        --sw_.users;
        dropUnused(name_.sw, name_.port);
    }

    /// Takes a member entry of the switch. Under the registry mutex.
    bool attach(std::string& error) {
        for (std::uint32_t i = 0; i < kMaxMembers; ++i) {
            if (sw_.members[i].load(std::memory_order_relaxed) == nullptr) { // relaxed: written under the mutex
                slot_ = static_cast<int>(i);
                ++port_.users;
                ++sw_.users;
                sw_.members[i].store(this, std::memory_order_seq_cst); // senders' seq_cst reads see it
                return true;
            }
        }
        error = "the switch " + name_.sw + " has " + std::to_string(kMaxMembers) + " descriptors open already";
        return false;
    }

protected:
    void beginTx() override {
        floodSeq_.fetch_add(1, std::memory_order_seq_cst); // odd: total order with a closer's clear
        inFlood_ = true;
        targets_ = 0;
        for (auto const& entry : sw_.members) {
            ValeDescriptor* const m = entry.load(std::memory_order_seq_cst); // see the class comment
            if (m != nullptr && &m->port_ != &port_) {
                pushed_[targets_] = false;
                target_[targets_++] = m;
            }
        }
    }

    bool put(std::uint32_t ring, char const* frame, std::uint32_t len) override {
        for (std::uint32_t k = 0; k < targets_; ++k) {
            ValeDescriptor* const m = target_[k];
            std::uint32_t const r = ring % m->nifp->ni_rx_rings;
            if (!m->bindsRx(r)) {
                continue;
            }
            if (m->inbox(r)->tryPush(frame, len)) {
                pushed_[k] = true;
            } else {
                m->countPushDrop();
            }
        }
        return true; // a switch never holds a sender back: a full receiver drops
    }

    int endTx(bool /*sentAny*/) override {
        if (!inFlood_) {
            return 0;
        }
        for (std::uint32_t k = 0; k < targets_; ++k) {
            if (pushed_[k]) {
                target_[k]->wake();
            }
        }
        inFlood_ = false;
        floodSeq_.fetch_add(1, std::memory_order_release); // even: pairs with the closer's acquire load
        return 0;
    }

private:
    Switch& sw_;
    PortName const name_;
    ValePort& port_;
    int slot_ = -1;
    std::atomic<std::uint64_t> floodSeq_{0};
    bool inFlood_ = false;
    std::uint32_t targets_ = 0;
    std::array<ValeDescriptor*, kMaxMembers> target_{};
    std::array<bool, kMaxMembers> pushed_{};
};

bool vnetHdrLenFromEnv(std::uint16_t& out, std::string& error) {
    char const* const text = std::getenv(kVnetHdrLenEnv);
    std::string const v = text != nullptr ? text : "0";
    if (v != "0" && v != "10" && v != "12") {
        error = std::string(kVnetHdrLenEnv) + " must be 0, 10 or 12, not '" + v + "'";
        return false;
    }
    out = static_cast<std::uint16_t>(std::stoi(v));
    return true;
}

bool shapeFromRequest(nmreq const& req, RingShape& shape, std::string& error) {
    shape = RingShape{req.nr_tx_rings != 0 ? req.nr_tx_rings : 1u, req.nr_rx_rings != 0 ? req.nr_rx_rings : 1u,
                      req.nr_tx_slots != 0 ? req.nr_tx_slots : kDefaultSlots,
                      req.nr_rx_slots != 0 ? req.nr_rx_slots : kDefaultSlots, kBufSize};
    if (shape.txRings > kMaxRings || shape.rxRings > kMaxRings) {
        error = "at most " + std::to_string(kMaxRings) + " rings of each direction";
        return false;
    }
    if (shape.txSlots < 2 || shape.rxSlots < 2 || shape.txSlots > kMaxSlots || shape.rxSlots > kMaxSlots) {
        error = "a ring has 2 to " + std::to_string(kMaxSlots) + " slots";
        return false;
    }
    return true;
}

/// The switch of the name, made if new. Under the registry mutex.
Switch* findSwitch(std::string const& name, std::string& error) {
    auto& switches = registry().switches;
    auto const s = switches.find(name);
    if (s != switches.end()) {
        return s->second.get();
    }
    auto sw = std::make_unique<Switch>();
    if (!vnetHdrLenFromEnv(sw->vnetHdrLen, error)) {
        return nullptr;
    }
    notice("software switch " + name + " created (virtio-net header " + std::to_string(sw->vnetHdrLen) +
           " bytes); it lives in this process only: ports opened by other processes are not on it");
    return switches.emplace(name, std::move(sw)).first->second.get();
}

} // namespace

std::unique_ptr<PortDescriptor> openVale(PortName const& name, nmreq const& req, std::string& error) {
    std::lock_guard<std::mutex> const lock(registry().mutex);
    Switch* const sw = findSwitch(name.sw, error);
    if (sw == nullptr) {
        return nullptr;
    }
    auto found = sw->ports.find(name.port);
    if (found == sw->ports.end()) {
        RingShape shape{};
        if (!shapeFromRequest(req, shape, error)) {
            dropUnused(name.sw, name.port);
            return nullptr;
        }
        found = sw->ports.emplace(name.port, ValePort{shape, 0}).first;
    }
    auto d = std::make_unique<ValeDescriptor>(*sw, name, found->second);
    if (!d->setUp(found->second.shape, name.ring, sw->vnetHdrLen, error) || !d->attach(error)) {
        d.reset();
        dropUnused(name.sw, name.port);
        return nullptr;
    }
    return d;
}

} // namespace korvu::platform::nmport
