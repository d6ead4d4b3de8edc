// The round-trip tool's driver, generic over the transport: parses the command line into a configuration
// overlay (parseCommandLine), then runs a pinger or a ponger with its two engines on a Context until a stop
// signal or the run time (pingpong). A program's main calls startPingPong<Tool> once, on the main thread,
// with its transport's adaptor (utils::ToolAdaptor), whose interface option gives -I; the signal action
// only sets flags and posts a semaphore.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/CpuMasks.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/PingPongClients.hpp"
#include "korvu/app/utils/RunChecks.hpp"
#include "korvu/app/utils/RunUntilStopped.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::pingpong_detail {

namespace po = boost::program_options;
using boost::property_tree::ptree;

using utils::Unsigned;

/// The command line as parsed; the interface option holds its own values.
template <utils::InterfaceOption Iface>
struct Options {
    std::string role = "pong";
    Unsigned<std::uint16_t> msgSize{16};
    Unsigned<std::uint16_t> msgPerSec{1};
    Iface iface;
    std::vector<Unsigned<std::uint16_t>> cpus;
    Unsigned<std::uint64_t> skipFirst{1};
    Unsigned<std::uint32_t> runTime{0};
};

/// The option table; it refers to `o`, which must outlive the parse.
template <utils::InterfaceOption Iface>
po::options_description optionTable(char const* usage, Options<Iface>& o) {
    using utils::OptionPlace;
    po::options_description options("Allowed options");
    auto add = options.add_options();
    add("help", usage);
    add("role,r", po::value<std::string>(&o.role)->default_value("pong"), "ping or pong");
    o.iface.addTo(add, OptionPlace::kAfterRole);
    add("msgSize", po::value(&o.msgSize)->default_value({16}, "16"), "msg size: 16-1000");
    add("msgPerSec", po::value(&o.msgPerSec)->default_value({1}, "1"), "msg per second up to 65535");
    o.iface.addTo(add, OptionPlace::kAfterRate);
    add("cpus", po::value(&o.cpus)->multitoken()->default_value({{0}, {1}, {2}}, "0 1 2"),
        "specify the 3 cpu index numbers used in the test (recv, send engines, and 1 for msg client)");
    add("skipFirst", po::value(&o.skipFirst)->default_value({1}, "1"),
        "skipp the first N results (buffering & warming up stage) when collecting latency stats");
    add("runTime", po::value(&o.runTime)->default_value({0}, "0"),
        "how many seconds does the test last before exit. By default it runs forever");
    return options;
}

/// The program's overlay with the command line's values put in.
template <utils::InterfaceOption Iface>
ptree overlayOf(char const* overlay, Options<Iface> const& o, po::variables_map const& vm) {
    ptree doc;
    std::istringstream in(overlay);
    config_detail::readJson(in, doc);
    bool const ping = o.role == "ping";
    // the process's own send engine is the one of its role's section
    o.iface.putInto(doc, vm, ping ? "ping" : "pong", ping ? "pong" : "ping");
    doc.put("skipFirst", o.skipFirst.value);
    doc.put("msgSize", o.msgSize.value);
    doc.put("msgPerSec", o.msgPerSec.value);
    doc.put("runTime", o.runTime.value);
    doc.put("ping", ping);
    return doc;
}

/// The largest msgSize the tool takes, as its help says; a Ball is at most Ball::kMaxSize of it.
inline constexpr std::uint64_t kMostMsgSize = 1000;

/// Refuses a msgSize outside what the help says: below a Ball's size and send time, or above kMostMsgSize. Every
/// round-trip transport carries the largest Ball at its default mtu; a send engine that could not would refuse
/// the size when it is built, and pingpong names the option then.
inline void checkBallSize(std::uint64_t msgSize) {
    if (msgSize < Ball::kMinSize || msgSize > kMostMsgSize) {
        throw utils::BadRun("--msgSize " + std::to_string(msgSize) + ": takes a number from " +
                            std::to_string(Ball::kMinSize) + " to " + std::to_string(kMostMsgSize));
    }
}

/// The Ball a msgSize the tool took sends: at most the largest Ball.
inline std::uint16_t ballSize(std::uint16_t msgSize) noexcept {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(msgSize, Ball::kMaxSize));
}

/// What the command line asks for: a run (with the overlay and the cpus filled in, and whether those are the
/// option's default), or an exit code once the texts have been printed. `overlay` is the program's JSON: the
/// "ping" and "pong" sections and any top-level keys of the transport. Throws the option parser's errors.
template <utils::InterfaceOption Iface>
std::optional<int> parseCommandLine(char const* usage, char const* overlay, int argc, char const* const* argv,
                                    ptree& doc, std::vector<std::uint16_t>& cpus, bool& defaultCpus, std::ostream& out,
                                    std::ostream& err) {
    Options<Iface> o;
    po::options_description const options = optionTable(usage, o);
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
    cpus.clear();
    for (auto const& c : o.cpus) {
        cpus.push_back(c.value);
    }
    defaultCpus = vm["cpus"].defaulted();
    if (cpus.size() < 3) {
        out << options << std::endl;
        err << utils::cpusOption(cpus)
            << ": needs 3 cpu numbers: the receive engine's, the send engine's and the client's" << std::endl;
        return 1;
    }
    checkBallSize(o.msgSize.value);
    if (o.msgPerSec.value == 0) { // no pace at all: a Ball on every pass of a busy thread
        throw utils::BadRun("--msgPerSec 0: takes a number from 1 to 65535");
    }
    doc = overlayOf(overlay, o, vm);
    return std::nullopt;
}

/// Starts the receive engine, the send engine and the client on their cpus, and runs them until a stop
/// signal, or until runTime seconds have passed when it is not 0; the threads are joined on every path.
template <typename Ctx, typename RecvEngine, typename SendEngine, typename C>
void runClients(Ctx& ctx, RecvEngine& recv, SendEngine& send, C& client, std::vector<std::uint64_t> const& masks,
                std::uint32_t runTime) {
    utils::checkThreadSettings(recv, masks[0]);
    utils::checkThreadSettings(send, masks[1]);
    utils::checkThreadSettings(client, masks[2]);
    utils::RunUntilStopped run(ctx);
    ctx.start(recv, masks[0], send, masks[1], client, masks[2]);
    run.untilStopped(runTime);
}

/// Runs the test the overlay describes; the receive engine is the adaptor's for the round-trip tool.
/// The NetContext goes before the Context that its receive engine feeds.
template <utils::ToolAdaptor Tool>
int pingpong(ptree const& doc, std::vector<std::uint16_t> const& cpus) {
    using NetContext = typename Tool::NetContext;
    config_detail::Config const cfg(doc);
    std::uint64_t const skipFirst = cfg.getExt<std::uint64_t>("skipFirst");
    bool const ping = cfg.getExt<bool>("ping");
    std::uint32_t const runTime = cfg.getExt<std::uint32_t>("runTime");
    std::vector<std::uint64_t> const masks = utils::threadMasks(cpus, 3);
    std::uint16_t const msgSize = ballSize(cfg.getExt<std::uint16_t>("msgSize")); // parseCommandLine checked it
    Context<0> ctx(14, std::uint16_t(10), msgSize);
    std::optional<pattern::SingletonGuardian<NetContext>> netGuard(std::in_place);
    NetContext& net = *NetContext::instance();
    {
        config_detail::Config const pingCfg(doc, "ping");
        config_detail::Config const pongCfg(doc, "pong");
        std::cout << "initailizing..." << std::endl;
        auto* const sendEngine = [&] {
            try {
                return net.createSendTransportEngine(ping ? pingCfg : pongCfg, msgSize);
            } catch (std::out_of_range const& e) { // what the send engine refuses of its defaults is the size
                throw utils::BadRun("--msgSize " + std::to_string(msgSize) + ": " + e.what());
            }
        }();
        auto* const recvEngine =
            Tool::createRecvTransportEngine(net, ping ? pongCfg : pingCfg, ctx.buffer(), utils::ForRoundTrip{});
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
/// `overlay` as for parseCommandLine.
template <utils::ToolAdaptor Tool>
int startPingPong(char const* usage, char const* overlay, int argc, char** argv) {
    pattern::SingletonGuardian<SyncLogger> logger(std::cout);
    try {
        ptree doc;
        std::vector<std::uint16_t> cpus;
        bool defaultCpus = false;
        if (auto const code = parseCommandLine<typename Tool::InterfaceOption>(usage, overlay, argc, argv, doc, cpus,
                                                                               defaultCpus, std::cout, std::cerr)) {
            return *code;
        }
        utils::CpuChoice const choice = utils::chooseCpus(cpus, defaultCpus, 3);
        if (!choice.notice.empty()) {
            KORVU_LOG_N(choice.notice);
        }
        return pingpong<Tool>(doc, choice.cpus);
    } catch (std::exception const& e) {
        std::cerr << utils::errorText(e) << std::endl;
        return 1;
    }
}

} // namespace korvu::app::pingpong_detail
