// What each stage of the udpcast throughput path costs per record, one stage at a time on one thread, so that
// the figures hold still on a machine where cross-core rates swing: the producer's queueBytes, the send
// engine's pass (building and packing datagrams; the send call captured through the socket seam), the kernel's
// send and receive of a full datagram (both vector layouts, recvfrom against recvmmsg), the receive engine's
// cut, topic check and ring delivery, and a client pass's timer check. Loopback only.
//
//   StageBudget_bench [--benchmark_filter=...]     (pin it: taskset -c N)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/DefaultConfig.hpp"
#include "korvu/app/udpcast/RecvTransportEngine.hpp"
#include "korvu/app/udpcast/SendTransportEngine.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/time/Timers.hpp"

namespace {

using korvu::app::engine::TopicRecord;
namespace udpcast = korvu::app::udpcast;
namespace inet = korvu::comm::inet;

constexpr std::size_t kPayload = 8;           // ratecheck4's smallest message
constexpr std::size_t kRecord = 1 + 1 + 8 + 8; // topic "t"
constexpr std::size_t kPerDatagram = 1472 / kRecord;
constexpr std::size_t kChunk = 4096; // records per timed chunk

korvu::app::config_detail::Config sectionConfig(char const* section, std::string const& keys) {
    std::string const json = std::string("{\"") + section + "\": {" + keys + "}}";
    korvu::app::config_detail::Config cfg(json.c_str(), section);
    cfg.setDefaultUserConfig(korvu::app::config_detail::Config(udpcast::kDefaultConfig, section));
    return cfg;
}

// The send engine's sendmmsg, captured: every datagram is taken, nothing reaches the kernel.
int acceptAll(int, mmsghdr*, unsigned count, int) {
    return static_cast<int>(count);
}
inet::SocketCalls capturingSends() {
    inet::SocketCalls calls = inet::systemSocketCalls();
    calls.sendmmsg = &acceptAll;
    return calls;
}

// Records of `payload` bytes on topic "t", batches of ten datagrams' worth as the throughput bench sends them.
struct SendSide {
    inet::ScopedSocketCalls const capture{capturingSends()};
    std::unique_ptr<udpcast::SendTransport> t;
    korvu::comm::Topic const topic{"t"};
    std::vector<std::uint8_t> payload;
    std::size_t batch;

    explicit SendSide(std::size_t payloadBytes)
        : payload(payloadBytes), batch(1472 / TopicRecord::size(1, payloadBytes) * 10) {
        korvu::app::utils::ensureEpollTask();
        t = std::make_unique<udpcast::SendTransport>(
            sectionConfig("tx", R"("udpcastDests": "127.0.0.1:4321", "outBufferSizePower2": 13, "maxSendBatch": )" +
                                    std::to_string(batch)),
            64);
        t->pending.store(1, std::memory_order_release); // as a poll that saw the socket writable
    }
    void queue(std::size_t n) {
        for (std::size_t i = 0; i != n; ++i) {
            t->queueBytes(topic, 1001, payload.data(), payload.size());
        }
    }
    void drain(std::size_t n) {
        for (std::size_t i = 0; i != n / batch + 2; ++i) {
            t->resumeSend();
        }
    }
};

// The producer: claim, write the record, commit. Arg: payload bytes.
void BM_ProducerQueueBytes(benchmark::State& state) {
    SendSide s(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        s.queue(kChunk);
        state.PauseTiming();
        s.drain(kChunk);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ProducerQueueBytes)->ArgName("payload")->Arg(8)->Arg(64);

// The send engine's passes over queued records: runs taken, datagrams built and packed, slots released.
void BM_SendEnginePass(benchmark::State& state) {
    SendSide s(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        s.queue(kChunk);
        state.ResumeTiming();
        s.drain(kChunk);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_SendEnginePass)->ArgName("payload")->Arg(8)->Arg(64);

// A loopback UDP pair with a receive buffer large enough for every batch.
struct Pair {
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};

    Pair() {
        int const big = 4 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
        socklen_t len = sizeof to;
        getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
    }
    ~Pair() {
        close(rx);
        close(tx);
    }
};

constexpr unsigned kBatch = 16; // datagrams a send or receive call

// Full 8-byte datagrams (81 records): sent as one piece per record or as one piece, read by recvfrom each
// or by one recvmmsg. The timed part is the send call (arg 2 = 0) or the receive calls (arg 2 = 1).
void BM_KernelDatagram(benchmark::State& state) {
    bool const perRecord = state.range(0) == 0;
    bool const batchRead = state.range(1) == 1;
    bool const timeReceive = state.range(2) == 1;
    Pair p;
    std::vector<std::uint8_t> bytes(kPerDatagram * kRecord, 0x5A);
    std::vector<iovec> pieces(kBatch * kPerDatagram);
    std::array<mmsghdr, kBatch> out{};
    for (unsigned d = 0; d != kBatch; ++d) {
        iovec* const v = &pieces[d * kPerDatagram];
        if (perRecord) {
            for (std::size_t r = 0; r != kPerDatagram; ++r) {
                v[r] = iovec{bytes.data() + r * kRecord, kRecord};
            }
        } else {
            v[0] = iovec{bytes.data(), bytes.size()};
        }
        out[d].msg_hdr.msg_iov = v;
        out[d].msg_hdr.msg_iovlen = perRecord ? kPerDatagram : 1;
        out[d].msg_hdr.msg_name = &p.to;
        out[d].msg_hdr.msg_namelen = sizeof p.to;
    }
    std::vector<std::uint8_t> in(kBatch * 1536);
    std::array<iovec, kBatch> inv{};
    std::array<mmsghdr, kBatch> inm{};
    for (unsigned d = 0; d != kBatch; ++d) {
        inv[d] = iovec{in.data() + d * 1536, 1536};
        inm[d].msg_hdr.msg_iov = &inv[d];
        inm[d].msg_hdr.msg_iovlen = 1;
    }
    auto const receive = [&] {
        if (batchRead) {
            unsigned got = 0;
            while (got < kBatch) {
                int const n = recvmmsg(p.rx, inm.data(), kBatch - got, MSG_DONTWAIT, nullptr);
                if (n <= 0) {
                    break;
                }
                got += static_cast<unsigned>(n);
            }
        } else {
            for (unsigned d = 0; d != kBatch; ++d) {
                if (recvfrom(p.rx, in.data(), 1536, MSG_DONTWAIT, nullptr, nullptr) < 0) {
                    break;
                }
            }
        }
    };
    for (auto _ : state) {
        if (timeReceive) {
            state.PauseTiming();
        }
        int const sent = sendmmsg(p.tx, out.data(), kBatch, MSG_DONTWAIT);
        if (sent != static_cast<int>(kBatch)) {
            state.SkipWithError("sendmmsg took fewer datagrams than it was given");
            break;
        }
        if (timeReceive) {
            state.ResumeTiming();
        } else {
            state.PauseTiming();
        }
        receive();
        if (!timeReceive) {
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPerDatagram));
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KernelDatagram)
    ->ArgNames({"oneIovecPerRecord0_onePiece1", "recvfrom0_recvmmsg1", "send0_receive1"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1});

// The receive engine's work on a datagram in hand: cut, topic check, one claim for its records, copies.
void BM_ReceiveDeliver(benchmark::State& state) {
    korvu::app::utils::ensureEpollTask();
    using Ring = korvu::pattern::LockFreeBufferT<1>;
    Ring ring(24, 16); // ratecheck4's 8-byte receive ring: 24-byte values
    udpcast::RecvTransportImpl<Ring, udpcast::RecvTransport::NoOpArb> r(
        sectionConfig("rx", R"("udpcastListenAddr": "127.0.0.1", "udpcastListenPort": 0)"), ring,
        udpcast::RecvTransport::NoOpArb{});
    r.listenTo(korvu::comm::Topic("t"));
    r.applyCommands();
    std::vector<std::uint8_t> datagram(kPerDatagram * kRecord);
    std::uint8_t payload[kPayload] = {};
    for (std::size_t i = 0; i != kPerDatagram; ++i) {
        TopicRecord::write(datagram.data() + i * kRecord, "t", 1, 1001, payload, kPayload);
    }
    std::size_t const perChunk = kChunk / kPerDatagram;
    for (auto _ : state) {
        for (std::size_t d = 0; d != perChunk; ++d) {
            if (!r.deliver(datagram.data(), datagram.size())) {
                state.SkipWithError("the ring had no room");
                break;
            }
        }
        state.PauseTiming();
        Ring::iterator b, e;
        ring.wasteAfterPeek(0, ring.peek(0, b, e));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perChunk * kPerDatagram));
}
BENCHMARK(BM_ReceiveDeliver);

// A client pass's timer check with the throughput tool's one-second reporter armed: the wall clock read every
// pass (arg 0) or only near the deadline (arg 1).
void BM_PassTimerCheck(benchmark::State& state) {
    bool const gated = state.range(0) == 1;
    korvu::time::TimerManager tm;
    korvu::time::ReoccuringTimer reporter(korvu::time::Duration::fromSeconds(1));
    tm.schedule(korvu::time::SysTime::now() + korvu::time::Duration::fromSeconds(1), reporter);
    for (auto _ : state) {
        if (gated) {
            tm.checkTimersNow();
        } else {
            tm.checkTimers(korvu::time::SysTime::now());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassTimerCheck)->ArgName("precise0_gated1")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
