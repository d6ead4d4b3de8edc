// The NORM peer of the rmcast bench: one NORM stream from a sender to a NACKing receiver, on NORM's C API
// (Debian libnorm-dev), one side per process so that each sits in its own namespace of the veth pair. Messages
// of msgSize bytes, numbered from 1 in their first 8 bytes, are written into the stream one at a time; the
// receiver reads the stream back into messages and counts them as ratecheck3's receiver does. Each message ends
// with an end-of-message mark, so that after a break in the stream (data NORM gave up on) the receiver seeks
// the next message's start, as NORM's guide has it for message streams; what was lost shows as missed.
//   NormStream_bench --role tx|rx --msgSize 8 --cpus io app --iface kvb0 [--group 239.192.7.2] [--port 5602]
//                    [--rateBps 1000000000] [--bufferBytes 67108864] [--streamBytes 16777216]
//                    [--socketBytes 4194304] [--segment 1400] [--block 64] [--parity 0] [--grtt 0.001]
//                    [--seconds 20] [--lingerSeconds 5]      (tx: send for --seconds, then serve repairs)
// The receiver runs until SIGINT or SIGTERM and prints its totals then. io is where NORM's own thread starts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <normApi.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "korvu/Exception.hpp"

#include "bench/rmcast/PeerCommon.hpp"

namespace {

using korvu::bench::Args;

struct Setup {
    bool tx = false;
    std::uint64_t msgSize = 8, rateBps = 1000000000, bufferBytes = 64 << 20, streamBytes = 16 << 20;
    std::uint64_t socketBytes = 4 << 20, segment = 1400, block = 64, parity = 0, seconds = 20, lingerSeconds = 5;
    double grtt = 0.001;
    unsigned io = 0, app = 0;
    std::string iface, group = "239.192.7.2";
    std::uint16_t port = 5602;
};

/// The instance (whose thread is made on core `io`) and one session on the group; the caller moves to `app`.
struct Norm {
    explicit Norm(Setup const& s) {
        korvu::bench::pin(s.tx ? "norm-tx" : "norm-rx", s.io);
        instance = NormCreateInstance();
        if (instance == NORM_INSTANCE_INVALID) {
            KORVU_THROW(std::runtime_error, "NormCreateInstance failed");
        }
        session = NormCreateSession(instance, s.group.c_str(), s.port, s.tx ? 1 : 2);
        if (session == NORM_SESSION_INVALID) {
            KORVU_THROW(std::runtime_error, "NormCreateSession failed");
        }
        if (!NormSetMulticastInterface(session, s.iface.c_str())) {
            KORVU_THROW(std::runtime_error, "NormSetMulticastInterface " << s.iface << " failed");
        }
        korvu::bench::pin(s.tx ? "norm-tx" : "norm-rx", s.app);
    }
    ~Norm() {
        NormDestroySession(session);
        NormDestroyInstance(instance);
    }
    Norm(Norm const&) = delete;
    Norm& operator=(Norm const&) = delete;

    NormInstanceHandle instance = NORM_INSTANCE_INVALID;
    NormSessionHandle session = NORM_SESSION_INVALID;
};

/// Waits until the stream may take more (or a second has passed); other events are of no interest here.
void awaitVacancy(Norm const& n) {
    pollfd p{NormGetDescriptor(n.instance), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
        return;
    }
    NormEvent ev;
    while (NormGetNextEvent(n.instance, &ev, false)) {
        if (ev.type == NORM_TX_QUEUE_VACANCY || ev.type == NORM_TX_QUEUE_EMPTY) {
            return;
        }
    }
}

void send(Setup const& s) {
    Norm n(s);
    // The NORM developer's guide's knobs for a fixed-rate bulk sender: the transmit rate, the sender's buffer
    // and stream buffer, the socket buffer, the segment size (one datagram), the FEC block, and a GRTT
    // estimate that fits a LAN instead of the half-second default.
    NormSetTxRate(n.session, static_cast<double>(s.rateBps));
    NormSetGrttEstimate(n.session, s.grtt);
    if (!NormStartSender(n.session, NormGetRandomSessionId(), static_cast<UINT32>(s.bufferBytes),
                         static_cast<UINT16>(s.segment), static_cast<UINT16>(s.block), static_cast<UINT16>(s.parity))) {
        KORVU_THROW(std::runtime_error, "NormStartSender failed");
    }
    if (!NormSetTxSocketBuffer(n.session, static_cast<unsigned>(s.socketBytes))) { // the socket is there now
        KORVU_THROW(std::runtime_error, "NormSetTxSocketBuffer failed");
    }
    NormObjectHandle const stream = NormStreamOpen(n.session, static_cast<UINT32>(s.streamBytes));
    if (stream == NORM_OBJECT_INVALID) {
        KORVU_THROW(std::runtime_error, "NormStreamOpen failed");
    }
    NormStreamSetPushEnable(stream, false); // a full stream makes the writer wait: nothing is overwritten
    std::vector<char> rec(s.msgSize, 0);
    korvu::bench::TxReporter reporter("norm msgSize=" + std::to_string(s.msgSize));
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds);
    std::uint64_t seq = 1, sinceClock = 0;
    unsigned off = 0;
    std::memcpy(rec.data(), &seq, sizeof(seq));
    while (!korvu::bench::stopping()) {
        unsigned const w = NormStreamWrite(stream, rec.data() + off, static_cast<unsigned>(s.msgSize) - off);
        off += w;
        if (off == s.msgSize) {
            NormStreamMarkEom(stream);
            off = 0;
            ++seq;
            std::memcpy(rec.data(), &seq, sizeof(seq));
        } else if (w == 0) {
            awaitVacancy(n);
        }
        if (++sinceClock == 64) {
            sinceClock = 0;
            reporter.maybeReport(seq - 1);
            if (std::chrono::steady_clock::now() >= end) {
                break;
            }
        }
    }
    NormStreamFlush(stream, true, NORM_FLUSH_ACTIVE);
    std::printf("norm msgSize=%llu tx total sent=%llu\n", static_cast<unsigned long long>(s.msgSize),
                static_cast<unsigned long long>(seq - 1));
    std::fflush(stdout);
    auto const lingerEnd = std::chrono::steady_clock::now() + std::chrono::seconds(s.lingerSeconds);
    while (std::chrono::steady_clock::now() < lingerEnd && !korvu::bench::stopping()) {
        awaitVacancy(n); // NORM's thread serves the repairs; this only keeps the events drained
    }
    NormStreamClose(stream, false);
    NormStopSender(n.session);
}

/// Cuts the stream's bytes into messages; after a break it drops the part message it held.
class StreamCutter {
public:
    explicit StreamCutter(std::uint64_t size) : rec_(size) {}

    void bytes(char const* p, std::size_t n, korvu::bench::SeqTally& tally) {
        while (n) {
            std::size_t const k = std::min(rec_.size() - have_, n);
            std::memcpy(rec_.data() + have_, p, k);
            have_ += k;
            p += k;
            n -= k;
            if (have_ == rec_.size()) {
                have_ = 0;
                std::uint64_t seq;
                std::memcpy(&seq, rec_.data(), sizeof(seq));
                tally.count(seq);
            }
        }
    }

    void broken() {
        ++breaks;
        have_ = 0;
    }

    std::uint64_t breaks = 0;

private:
    std::vector<char> rec_;
    std::size_t have_ = 0;
};

/// Reads what the stream holds; after a break, nothing until NORM finds the next message's start.
void drain(NormObjectHandle stream, std::vector<char>& chunk, StreamCutter& cutter, bool& seeking,
           korvu::bench::SeqTally& tally) {
    for (;;) {
        if (seeking) {
            if (!NormStreamSeekMsgStart(stream)) {
                return; // not yet: the next update tries again
            }
            seeking = false;
        }
        unsigned got = static_cast<unsigned>(chunk.size());
        if (!NormStreamRead(stream, chunk.data(), &got)) {
            cutter.broken();
            seeking = true;
            continue;
        }
        if (got == 0) {
            return;
        }
        cutter.bytes(chunk.data(), got, tally);
    }
}

void receive(Setup const& s) {
    Norm n(s);
    NormSetDefaultNackingMode(n.session, NORM_NACK_NORMAL);
    if (!NormStartReceiver(n.session, static_cast<UINT32>(s.bufferBytes))) {
        KORVU_THROW(std::runtime_error, "NormStartReceiver failed");
    }
    if (!NormSetRxSocketBuffer(n.session, static_cast<unsigned>(s.socketBytes))) { // the socket is there now
        KORVU_THROW(std::runtime_error, "NormSetRxSocketBuffer failed");
    }
    std::printf("READY\n");
    std::fflush(stdout);
    korvu::bench::SeqTally tally;
    korvu::bench::RxReporter reporter("norm msgSize=" + std::to_string(s.msgSize));
    StreamCutter cutter(s.msgSize);
    std::vector<char> chunk(1 << 16);
    bool seeking = false;
    pollfd p{NormGetDescriptor(n.instance), POLLIN, 0};
    while (!korvu::bench::stopping()) {
        poll(&p, 1, 100);
        NormEvent ev;
        while (NormGetNextEvent(n.instance, &ev, false)) {
            if ((ev.type != NORM_RX_OBJECT_NEW && ev.type != NORM_RX_OBJECT_UPDATED) ||
                NormObjectGetType(ev.object) != NORM_OBJECT_STREAM) {
                continue;
            }
            drain(ev.object, chunk, cutter, seeking, tally);
        }
        reporter.maybeReport(tally);
    }
    reporter.total(tally);
    std::printf("norm breaks=%llu\n", static_cast<unsigned long long>(cutter.breaks));
    NormStopReceiver(n.session);
}

} // namespace

int main(int argc, char** argv) {
    return korvu::bench::peerMain(argc, argv, [](Args const& args) {
        Setup s;
        korvu::bench::PeerArgs const head = korvu::bench::peerArgs(args, "tx", "rx");
        s.tx = head.first;
        s.msgSize = head.msgSize;
        s.io = head.io;
        s.app = head.app;
        s.rateBps = args.number("rateBps", s.rateBps);
        s.bufferBytes = args.number("bufferBytes", s.bufferBytes);
        s.streamBytes = args.number("streamBytes", s.streamBytes);
        s.socketBytes = args.number("socketBytes", s.socketBytes);
        s.segment = args.number("segment", s.segment);
        s.block = args.number("block", s.block);
        s.parity = args.number("parity", s.parity);
        s.seconds = args.number("seconds", s.seconds);
        s.lingerSeconds = args.number("lingerSeconds", s.lingerSeconds);
        s.grtt = std::stod(args.text("grtt", "0.001"));
        s.iface = args.text("iface", "");
        s.group = args.text("group", s.group);
        s.port = static_cast<std::uint16_t>(args.number("port", s.port));
        if (s.iface.empty()) {
            KORVU_THROW(std::invalid_argument, "--iface needs the interface's name");
        }
        std::printf("norm settings: role=%s group=%s:%u iface=%s txRate=%llu bit/s buffer=%llu stream=%llu "
                    "socket=%llu segment=%llu block=%llu parity=%llu grtt=%g s nacking=normal\n",
                    head.role.c_str(), s.group.c_str(), s.port, s.iface.c_str(),
                    static_cast<unsigned long long>(s.rateBps), static_cast<unsigned long long>(s.bufferBytes),
                    static_cast<unsigned long long>(s.streamBytes), static_cast<unsigned long long>(s.socketBytes),
                    static_cast<unsigned long long>(s.segment), static_cast<unsigned long long>(s.block),
                    static_cast<unsigned long long>(s.parity), s.grtt);
        if (s.tx) {
            send(s);
        } else {
            receive(s);
        }
    });
}
