// The port layer's frame tool for its cross-process tests (not a deliverable):
//   nmport_frames send PORT COUNT [LEN]     sends COUNT test frames of writer 1, prints "sent COUNT"
//   nmport_frames recv PORT COUNT SECONDS   prints "READY" once its RX side is set up, then takes test
//                                           frames until COUNT frames arrived (kept or dropped by a fault)
//                                           or SECONDS passed, and prints "got N", "seqs ..." and the counters
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>

#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

#include "tests/platform/nmport/NmportTestSupport.hpp"

namespace np = korvu::platform::nmport;
using namespace korvu::test::nmport;

namespace {

int send(np::nm_desc* d, std::uint32_t count, std::size_t len) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint32_t seq = 0; seq < count;) {
        seq += static_cast<std::uint32_t>(fill(d, 0, testFrames(1, seq, std::min(count - seq, 64u), len)));
        if (np::ioctl(d, np::NIOCTXSYNC) != 0 || std::chrono::steady_clock::now() > end) {
            std::perror("nmport_frames: TXSYNC");
            return 1;
        }
    }
    np::netmap_ring const* const ring = np::NETMAP_TXRING(d->nifp, 0);
    while (txFree(ring) != ring->num_slots - 1 && std::chrono::steady_clock::now() < end) {
        np::ioctl(d, np::NIOCTXSYNC); // until every slot is handed to the link
    }
    std::printf("sent %u\n", count);
    return 0;
}

int recv(np::nm_desc* d, std::uint64_t count, int seconds) {
    if (np::ioctl(d, np::NIOCRXSYNC) != 0) {
        std::perror("nmport_frames: RXSYNC");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    std::vector<std::uint32_t> seqs;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto arrived = [&] { return seqs.size() + np::counters(d).rxDropFault; };
    while (arrived() < count && std::chrono::steady_clock::now() < end) {
        if (np::poll(d, POLLIN, 100) < 0) {
            std::perror("nmport_frames: poll");
            return 1;
        }
        for (std::uint32_t s : seqsOf(take(d, 0), 1)) {
            seqs.push_back(s);
        }
    }
    np::PortCounters const c = np::counters(d);
    std::printf("got %zu\nseqs", seqs.size());
    for (std::uint32_t s : seqs) {
        std::printf(" %u", s);
    }
    std::printf("\nrxFrames %lu rxDropFault %lu rxDropOverflow %lu\n", static_cast<unsigned long>(c.rxFrames),
                static_cast<unsigned long>(c.rxDropFault), static_cast<unsigned long>(c.rxDropOverflow));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (argc < 4 || (mode != "send" && mode != "recv")) {
        std::fprintf(stderr, "usage: nmport_frames send PORT COUNT [LEN] | recv PORT COUNT SECONDS\n");
        return 2;
    }
    Port const d = open(argv[2]);
    if (d == nullptr) {
        return 1;
    }
    auto const count = std::strtoul(argv[3], nullptr, 10);
    if (mode == "send") {
        return send(d.get(), static_cast<std::uint32_t>(count), argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64);
    }
    return recv(d.get(), count, argc > 4 ? std::atoi(argv[4]) : 10);
}
