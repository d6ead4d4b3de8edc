// The entry points: nm_open, nm_close, ioctl, poll, the test hooks and the NOTICE sink.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <poll.h>

#include "korvu/platform/nmport/src/Port.hpp"
#include "korvu/platform/nmport/src/PortName.hpp"

namespace korvu::platform::nmport {

namespace {

// The default sink, and also the one setNoticeSink falls back to when handed nullptr; it adds the
// "NOTICE: nmport: " prefix and the newline, so other sinks receive the bare text.
void writeToStderr(char const* text) {
    std::fprintf(stderr, "NOTICE: nmport: %s\n", text);
}

// Atomic so that setNoticeSink may swap the sink while other threads call notice(); it starts at
// the default, so notice() always has a sink to call.
std::atomic<NoticeSink> noticeSink{&writeToStderr};

} // namespace

void notice(std::string const& text) {
    noticeSink.load(std::memory_order_acquire)(text.c_str()); // pairs with the release in setNoticeSink()
}

void setNoticeSink(NoticeSink sink) {
    noticeSink.store(sink != nullptr ? sink : &writeToStderr, std::memory_order_release); // pairs with notice()
}

namespace {

// The checks run in a fixed order: flags and parent, then the name, then the fault script, then
// the backend open, then the virtio-net header check. The first failure fills `error` and returns
// nullptr, and a backend already opened is freed with the unique_ptr.
std::unique_ptr<PortDescriptor> openChecked(char const* name, nmreq const* req, std::uint64_t flags,
                                            nm_desc const* parent, std::string& error) {
    // A null request becomes an all-zero nmreq, so a software port gets default ring and slot
    // counts, and the request flags are 0.
    nmreq const r = req != nullptr ? *req : nmreq{};
    PortName pn;
    FaultPlan plan;
    char const* const faults = std::getenv(kFaultsEnv);
    // Any bit outside NETMAP_NO_TX_POLL is refused, so 0x1000 passes and 0x1001 fails.
    if (parent != nullptr || (flags & ~NETMAP_NO_TX_POLL) != 0 || (r.nr_flags & ~NR_ACCEPT_VNET_HDR) != 0) {
        error = "only the open flag NETMAP_NO_TX_POLL and the request flag NR_ACCEPT_VNET_HDR are supported, "
                "and no parent descriptor";
        return nullptr;
    }
    if (!parsePortName(name, pn, error)) {
        return nullptr;
    }
    if (faults != nullptr && !parseFaults(faults, plan, error)) {
        error = std::string(kFaultsEnv) + ": " + error;
        return nullptr;
    }
    auto d = pn.vale ? openVale(pn, r, error) : openPacket(pn, error);
    if (d == nullptr) {
        return nullptr;
    }
    // The port would put a header in front of every frame that the caller has not said it copes
    // with, so the open fails and d is freed on return.
    if (d->vnetHdrLen() != 0 && (r.nr_flags & NR_ACCEPT_VNET_HDR) == 0) {
        error = "the port puts a " + std::to_string(d->vnetHdrLen()) +
                "-byte virtio-net header before every frame and the request does not accept it";
        return nullptr;
    }
    d->setFaults(plan);
    d->setOpenedAs(name);
    d->setTxPoll((flags & NETMAP_NO_TX_POLL) == 0);
    // The counts in d->req were set by the backend's setUp; only the flags and the name come from
    // this open.
    d->req.nr_flags = r.nr_flags;
    // nr_name gets the port part of the name (pn.port), truncated to kNameSize - 1 characters and
    // always terminated; query() later compares against it.
    std::snprintf(d->req.nr_name, sizeof d->req.nr_name, "%s", pn.port.c_str());
    if (plan.any()) {
        notice(std::string("scripted faults on ") + name + ": " + faults);
    }
    return d;
}

} // namespace

nm_desc* nm_open(char const* name, nmreq const* req, std::uint64_t flags, nm_desc const* parent) {
    std::string error;
    // With a null name openChecked never runs, so `error` stays empty and the message says "no
    // name".
    std::unique_ptr<PortDescriptor> d = name != nullptr ? openChecked(name, req, flags, parent, error) : nullptr;
    if (d == nullptr) {
        std::fprintf(stderr, "nmport: cannot open %s: %s\n", name != nullptr ? name : "(null)",
                     name != nullptr ? error.c_str() : "no name");
        return nullptr;
    }
    // The caller now owns the descriptor; nm_close deletes it as a PortDescriptor.
    return d.release();
}

void nm_close(nm_desc* d) {
    // nm_desc's destructor is protected, so the delete goes through the PortDescriptor pointer
    // that nm_open handed out.
    auto* const p = static_cast<PortDescriptor*>(d);
    if (p != nullptr && p->scriptedFaults()) {
        // A run with scripted faults is a test's: what the port took and lost beside its script lets it check counts.
        p->countLinkDrops();
        PortCounters const c = p->counters();
        notice(std::string("counts of ") + p->openedAs() + " at close: rxFrames " + std::to_string(c.rxFrames) +
               " rxDropFault " + std::to_string(c.rxDropFault) + " rxDropOverflow " + std::to_string(c.rxDropOverflow) +
               " rxDropBad " + std::to_string(c.rxDropBad) + " rxDropKernel " + std::to_string(c.rxDropKernel));
    }
    delete p;
}

// A null q reaches query(), which sets EFAULT; an unknown request code gives ENOTTY.
int ioctl(nm_desc* d, unsigned long request, nmreq* q) {
    auto* const p = static_cast<PortDescriptor*>(d);
    if (p == nullptr) {
        errno = EBADF;
        return -1;
    }
    switch (request) {
    case NIOCTXSYNC:
        return p->txSync();
    case NIOCRXSYNC:
        return p->rxSync();
    case NIOCREGIF:
        return p->query(q);
    default:
        errno = ENOTTY;
        return -1;
    }
}

int poll(nm_desc* d, short events, int timeoutMillisec) {
    if (d == nullptr || events != POLLIN) {
        // A null descriptor is reported as EBADF before the events are looked at.
        errno = d == nullptr ? EBADF : EINVAL;
        return -1;
    }
    return static_cast<PortDescriptor*>(d)->pollIn(timeoutMillisec);
}

PortCounters counters(nm_desc const* d) {
    // A null descriptor reads as all-zero counters.
    return d != nullptr ? static_cast<PortDescriptor const*>(d)->counters() : PortCounters{};
}

bool inject(nm_desc* d, std::uint32_t ring, void const* bytes, std::size_t len) {
    // A null descriptor gives false without counting a drop.
    return d != nullptr && static_cast<PortDescriptor*>(d)->inject(ring, bytes, len);
}

} // namespace korvu::platform::nmport
