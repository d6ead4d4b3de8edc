// The round-trip tool's driver, generic over the transport: parses the command line into a configuration
// overlay (parseCommandLine), then runs a pinger or a ponger with its two engines on a Context until a stop
// signal or the run time (pingpong). A program's main calls startPingPong<NetContext> once, on the main
// thread; the signal action only sets flags and posts a semaphore.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <ostream>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/PingPongClients.hpp"
#include "korvu/app/utils/RunChecks.hpp"
#include "korvu/app/utils/StopSignalRun.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::pingpong_detail {

namespace po = boost::program_options;
using boost::property_tree::ptree;

/// What one program adds to the shared driver.
struct Program {
    char const* usage;   // the description of --help
    char const* overlay; // JSON: the "ping" and "pong" sections and any top-level keys of the transport
    bool netmapPort;     // netmapPort,I and txRingIndex in place of ifaceAddr,I
};

using utils::Unsigned;

/// The command line as parsed.
struct Options {
    std::string role = "pong";
    Unsigned<std::uint16_t> msgSize{16};
    Unsigned<std::uint16_t> msgPerSec{1};
    Unsigned<std::uint16_t> txRingIndex{0};
    std::vector<Unsigned<std::uint16_t>> cpus;
    Unsigned<std::uint64_t> skipFirst{1};
    Unsigned<std::uint32_t> runTime{0};
};

inline po::options_description optionTable(Program const& program, Options& o) {
    po::options_description options("Allowed options");
    auto add = options.add_options();
    add("help", program.usage);
    add("role,r", po::value<std::string>(&o.role)->default_value("pong"), "ping or pong");
    if (program.netmapPort) {
        add("netmapPort,I", po::value<std::string>(), "netmap port to use, for example: netmap:eth0");
        add("txRingIndex", po::value(&o.txRingIndex)->default_value({0}, "0"),
            "a netmap dev could contain multiple tx rings - specify which one to use in sending engine");
    }
    add("msgSize", po::value(&o.msgSize)->default_value({16}, "16"), "msg size: 16-1000");
    add("msgPerSec", po::value(&o.msgPerSec)->default_value({1}, "1"), "msg per second up to 65535");
    if (!program.netmapPort) {
        add("ifaceAddr,I", po::value<std::string>(), "interface to use, for example: 192.168.0.101 or 192.168.1.0/24.");
    }
    add("cpus", po::value(&o.cpus)->multitoken()->default_value({{0}, {1}, {2}}, "0 1 2"),
        "specify the 3 cpu index numbers used in the test (recv, send engines, and 1 for msg client)");
    add("skipFirst", po::value(&o.skipFirst)->default_value({1}, "1"),
        "skipp the first N results (buffering & warming up stage) when collecting latency stats");
    add("runTime", po::value(&o.runTime)->default_value({0}, "0"),
        "how many seconds does the test last before exit. By default it runs forever");
    return options;
}

/// The program's overlay with the command line's values put in. An interface option that is absent
/// leaves its key unset, so that the transport's default applies.
inline ptree overlayOf(Program const& program, Options const& o, po::variables_map const& vm) {
    ptree doc;
    std::istringstream in(program.overlay);
    config_detail::readJson(in, doc);
    if (program.netmapPort) {
        if (vm.count("netmapPort")) {
            std::string const port = vm["netmapPort"].as<std::string>();
            // the process's own send engine takes the ring
            char const* const own = o.role == "ping" ? "ping" : "pong";
            char const* const other = o.role == "ping" ? "pong" : "ping";
            doc.put(std::string(own) + ".netmapPort", port + "-" + std::to_string(o.txRingIndex.value));
            doc.put(std::string(other) + ".netmapPort", port);
        }
    } else if (vm.count("ifaceAddr")) {
        doc.put("ifaceAddr", vm["ifaceAddr"].as<std::string>());
    }
    doc.put("skipFirst", o.skipFirst.value);
    doc.put("msgSize", o.msgSize.value);
    doc.put("msgPerSec", o.msgPerSec.value);
    doc.put("runTime", o.runTime.value);
    doc.put("ping", o.role == "ping");
    return doc;
}

/// What the command line asks for: a run (with the overlay and the cpus filled in), or an exit code once
/// the texts have been printed. Throws the option parser's errors.
inline std::optional<int> parseCommandLine(Program const& program, int argc, char const* const* argv, ptree& doc,
                                           std::vector<std::uint16_t>& cpus, std::ostream& out, std::ostream& err) {
    Options o;
    po::options_description const options = optionTable(program, o);
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
    if (vm.count("help")) {
        out << options << std::endl;
        return 0;
    }
    if (o.role != "ping" && o.role != "pong") {
        out << options << std::endl;
        err << "--role " << o.role << ": ping or pong" << std::endl;
        return -1;
    }
    if (o.cpus.size() < 3) {
        out << options << std::endl;
        err << "--cpus needs 3 cpu numbers: the receive engine's, the send engine's and the client's" << std::endl;
        return 1;
    }
    doc = overlayOf(program, o, vm);
    cpus.clear();
    for (auto const& c : o.cpus) {
        cpus.push_back(c.value);
    }
    return std::nullopt;
}

/// Ends a timed wait at once when a stop signal posts it.
class StopWaiter {
public:
    StopWaiter() { sem_init(&sem_, 0, 0); }
    ~StopWaiter() { sem_destroy(&sem_); }
    StopWaiter(StopWaiter const&) = delete;
    StopWaiter& operator=(StopWaiter const&) = delete;

    /// Async-signal-safe.
    void post() noexcept { sem_post(&sem_); }

    /// Waits up to `seconds`, less when posted.
    void waitFor(std::uint32_t seconds) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(seconds);
        while (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) != 0) {
            if (errno == ETIMEDOUT) {
                return;
            }
            if (errno != EINTR) {
                KORVU_THROW_ERRNO(std::runtime_error, "cannot wait for the run time ");
            }
        }
    }

private:
    sem_t sem_;
};

/// The three threads' masks, from the first three cpu numbers; refuses fewer numbers or missing cores.
inline std::vector<std::uint64_t> threadMasks(std::vector<std::uint16_t> const& cpus) {
    if (cpus.size() < 3) {
        throw utils::BadRun("--cpus needs 3 cpu numbers");
    }
    std::vector<std::uint16_t> const used(cpus.begin(), cpus.begin() + 3);
    utils::checkCpus(used);
    std::vector<std::uint64_t> masks;
    for (std::uint16_t c : used) {
        masks.push_back(std::uint64_t(1) << (c % 64));
    }
    return masks;
}

/// Starts the receive engine, the send engine and the client on their cpus, and runs them until a stop
/// signal, or until runTime seconds have passed when it is not 0; the threads are joined on every path.
template <typename Ctx, typename RecvEngine, typename SendEngine, typename C>
void runClients(Ctx& ctx, RecvEngine& recv, SendEngine& send, C& client, std::vector<std::uint64_t> const& masks,
                std::uint32_t runTime) {
    utils::checkThreadSettings(recv, masks[0]);
    utils::checkThreadSettings(send, masks[1]);
    utils::checkThreadSettings(client, masks[2]);
    StopWaiter waiter;
    utils::runUnderStopSignals(
        ctx,
        [&ctx, &waiter] {
            ctx.stop();
            waiter.post();
        },
        [&] {
            ctx.start(recv, masks[0], send, masks[1], client, masks[2]);
            if (runTime != 0) {
                waiter.waitFor(runTime);
                ctx.stop();
            }
        });
}

/// msgSize within what a Ball may be.
inline std::uint16_t ballSize(std::uint16_t msgSize) noexcept {
    return msgSize < Ball::kMinSize ? Ball::kMinSize : (msgSize > Ball::kMaxSize ? Ball::kMaxSize : msgSize);
}

/// Runs the test the overlay describes; recvArgs go to the receive engine after the Context's buffer.
/// The NetContext goes before the Context that its receive engine feeds.
template <typename NetContext, typename... RecvArgs>
int pingpong(ptree const& doc, std::vector<std::uint16_t> const& cpus, RecvArgs const&... recvArgs) {
    config_detail::Config const cfg(doc);
    std::uint64_t const skipFirst = cfg.getExt<std::uint64_t>("skipFirst");
    bool const ping = cfg.getExt<bool>("ping");
    std::uint32_t const runTime = cfg.getExt<std::uint32_t>("runTime");
    std::vector<std::uint64_t> const masks = threadMasks(cpus);
    std::uint16_t const msgSize = ballSize(cfg.getExt<std::uint16_t>("msgSize"));
    Context<0> ctx(14, std::uint16_t(10), msgSize);
    std::optional<pattern::SingletonGuardian<NetContext>> netGuard(std::in_place);
    NetContext& net = *NetContext::instance();
    {
        config_detail::Config const pingCfg(doc, "ping");
        config_detail::Config const pongCfg(doc, "pong");
        std::cout << "initailizing..." << std::endl;
        auto* const sendEngine = net.createSendTransportEngine(ping ? pingCfg : pongCfg, msgSize);
        auto* const recvEngine =
            net.createRecvTransportEngine(ping ? pongCfg : pingCfg, ctx.buffer(), RecvArgs(recvArgs)...);
        char const* const sendTopic = ping ? "ping" : "pong";
        auto* const sender = net.getSender(comm::Topic(sendTopic));
        if (!sender) {
            throw utils::BadRun(std::string("no send engine serves topic ") + sendTopic + " (see topicRegex)");
        }
        using Sender = std::remove_pointer_t<decltype(sender)>;
        if (ping) {
            Pinger<Sender> pinger(sender, cfg.getExt<std::uint16_t>("msgPerSec"), skipFirst, msgSize);
            net.listenTo(comm::Topic("pong"));
            runClients(ctx, *recvEngine, *sendEngine, pinger, masks, runTime);
            writeReport(std::cout, pinger.stats(), pinger.sent());
            if (pinger.dropped() != 0) {
                std::cerr << "dropped " << pinger.dropped() << " echoes with a round trip outside 0.."
                          << Pinger<Sender>::kMaxRoundTripNs / 1000000000 << " s" << std::endl;
            }
        } else {
            Ponger<Sender> ponger(sender, msgSize);
            net.listenTo(comm::Topic("ping"));
            runClients(ctx, *recvEngine, *sendEngine, ponger, masks, runTime);
            if (ponger.dropped() != 0) {
                std::cerr << "dropped " << ponger.dropped() << " Balls of a size outside " << Ball::kMinSize << ".."
                          << msgSize << std::endl;
            }
        }
    }
    netGuard.reset();
    return 0;
}

/// The program: parses, then runs; an error on the way ends it with its text on stderr and status 1.
template <typename NetContext, typename... RecvArgs>
int startPingPong(Program const& program, int argc, char** argv, RecvArgs const&... recvArgs) {
    pattern::SingletonGuardian<SyncLogger> logger(std::cout);
    try {
        ptree doc;
        std::vector<std::uint16_t> cpus;
        if (auto const code = parseCommandLine(program, argc, argv, doc, cpus, std::cout, std::cerr)) {
            return *code;
        }
        return pingpong<NetContext>(doc, cpus, recvArgs...);
    } catch (std::exception const& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

} // namespace korvu::app::pingpong_detail
