// The throughput tool's driver, generic over the transport: parses the command line over the transport's
// default configuration, then runs the sender or the receiver on a Context until SIGINT or SIGTERM. A
// program's main calls startNetPerf<NetContext, Traits> once, on the main thread.
// Traits gives kRecordOverhead (the transport's per-message wire bytes besides the topic) and, for
// transports that rebuild attachments, OwnsAttachment.
#pragma once

#include <bit>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/sysinfo.h>

#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/NetPerfClients.hpp"
#include "korvu/app/utils/RunChecks.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/os/Signals.hpp"
#include "korvu/os/Thread.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::netperf_detail {

using utils::BadRun;
using utils::checkCpus;
using utils::checkThreadSettings;

/// Runs ctx until a stop signal or until its threads end; the signal action only sets flags.
template <typename Ctx>
void runUntilStopped(Ctx& ctx) {
    os::onStopSignals([&ctx] { ctx.stop(); });
    ctx.join();
    os::onStopSignals([] {}); // the Context goes away after this
}

/// 2^p >= 32 MiB / (msgSize + 8), at least 2^1.
inline std::uint16_t autoBufferPower(std::uint64_t msgSize) noexcept {
    std::uint64_t const q = 33554432 / (msgSize + 8);
    return q == 0 ? 1 : static_cast<std::uint16_t>(std::bit_width(q - 1)); // the least p with 2^p >= q
}

template <typename NetContext, typename Traits>
int runInSenderMode(config_detail::Config& cfg, comm::Topic const& topic, unsigned long msgSize,
                    std::vector<unsigned short> cpus, bool attachments, char const* programPath) {
    bool const withAttachment = attachments && msgSize > 1000;
    if (!withAttachment && msgSize > sizeof(Message)) { // it sends the first msgSize bytes of one Message
        KORVU_THROW(std::out_of_range, "msgSize too large (<=" << sizeof(Message) << ")");
    }
    Context<24> ctx(20, 128, 24);
    pattern::SingletonGuardian<NetContext> netGuard;
    NetContext& net = *NetContext::instance();
    auto* engine = [&] {
        try {
            return net.createSendTransportEngine(cfg, withAttachment ? 40 : msgSize);
        } catch (std::exception const& e) { // often the transport cannot carry that size: name it
            throw BadRun("no send engine for msgSize " + std::to_string(msgSize) + ": " + e.what());
        }
    }();
    auto* sender = net.getSender(topic);
    if (!sender) {
        throw BadRun("no send engine serves topic " + std::string(topic) + " (see topicRegex)");
    }
    hasMemoryAttachment file;
    if (withAttachment) {
        file.mapFile(programPath);
        if (file.len < msgSize) {
            std::uint64_t const size = file.len;
            file.release();
            KORVU_THROW(std::out_of_range, "exceeds test allowed msg size <=" << size);
        }
    }
    {
        SenderClient<std::remove_reference_t<decltype(*sender)>> client(*sender, static_cast<std::uint32_t>(msgSize),
                                                                        withAttachment, &file);
        std::uint64_t const engineMask = std::uint64_t(1) << cpus[0], clientMask = std::uint64_t(1) << cpus[1];
        checkThreadSettings(*engine, engineMask);
        checkThreadSettings(client, clientMask);
        ctx.start(*engine, engineMask, client, clientMask);
        runUntilStopped(ctx);
    }
    file.release();
    return 0;
}

template <typename NetContext, typename Traits, typename... RecvArgs>
int runInReceiverMode(config_detail::Config const& cfg, comm::Topic const& topic, unsigned long msgSize,
                      unsigned short inBufferSizePower2, std::vector<unsigned short> cpus,
                      std::tuple<RecvArgs...>& recvArgs, bool attachments) {
    bool const withAttachment = attachments && msgSize > 1000;
    std::uint64_t const maxMessageSize = withAttachment ? 32 : msgSize;
    Context<0, context_property::broadcast<1>> ctx(inBufferSizePower2 < 2 ? 2 : inBufferSizePower2, std::uint16_t(1),
                                                   maxMessageSize);
    pattern::SingletonGuardian<NetContext> netGuard;
    NetContext& net = *NetContext::instance();
    auto* engine =
        std::apply([&](auto&... args) { return net.createRecvTransportEngine(cfg, ctx.buffer(), args...); }, recvArgs);
    std::uint64_t const overhead = std::string(topic).size() + Traits::kRecordOverhead;
    auto run = [&](auto& client) {
        net.listenTo(topic);
        std::uint64_t const engineMask = std::uint64_t(1) << cpus[0], clientMask = std::uint64_t(1) << cpus[1];
        checkThreadSettings(*engine, engineMask);
        checkThreadSettings(client, clientMask);
        ctx.start(*engine, engineMask, client, clientMask);
        runUntilStopped(ctx);
        net.stopListenTo(topic);
    };
    if constexpr (requires { typename Traits::OwnsAttachment; }) {
        if (attachments) {
            AttachmentReceiverClient<typename Traits::OwnsAttachment> client(overhead);
            run(client);
            return 0;
        }
    }
    ReceiverClient client(overhead);
    run(client);
    return 0;
}

namespace po = boost::program_options;

/// The option table: the tool's own options, then one per configuration key of the mode's section and the
/// top level, each defaulting to the key's value and described by its description key. Values land in
/// `listing`, which holds (key, value) and (description key, description) pairs in document order.
inline po::options_description optionTable(char const* usage, std::vector<std::pair<std::string, std::string>>& listing,
                                           comm::Topic& topic, std::vector<std::uint16_t>& cpus, std::uint64_t& msgSize,
                                           std::uint16_t& inBufferSizePower2, std::string& cfgFile) {
    po::options_description options("additional allowed options (after --sender or --receiver)", 80, 40);
    std::string const help =
        std::string("This program can be used to test messaging performance among a group of hosts.\n"
                    "It can run as either a sender or a receiver. Normally one sender for a single interface in a "
                    "test. \nWhen Sender sends out traffic, receivers subscribe to the traffic and collect stats.\n"
                    "ctrl-c terminate.\n") +
        usage;
    options.add_options()("help", help.c_str())(
        "cfg,c", po::value<std::string>(&cfgFile),
        "use the user provided config file and ignore the ones in command options")("print",
                                                                                    "print effective cfg values")(
        "cpus", po::value<std::vector<std::uint16_t>>(&cpus)->multitoken()->default_value({0, 1}, "0 1"),
        "specify the 2 cpu index numbers used in the test (1 for engine and 1 for msg client)")(
        "msgSize", po::value<std::uint64_t>(&msgSize)->default_value(8)->notifier([](std::uint64_t v) {
            if (v < 8) {
                KORVU_THROW(std::out_of_range, "msgSize too small (>=8)");
            }
        }),
        "size of the message (8-size of this executable file). when > 1000 the message is sent using zero copy "
        "memory attachment if it is supported by the transport type and korvu posts no limit on attachment size")(
        "inBuferSizePower2", po::value<std::uint16_t>(&inBufferSizePower2)->default_value(0),
        "2^inBufferSizePower2 is the number of message that can be buffered in the program, default 0 means "
        "automatically caulcated based on 32MB as lower bound")(
        "topic", po::value<comm::Topic>(&topic)->default_value(comm::Topic("t"), "t"), "topic used in the test");
    for (std::size_t i = 0; i + 1 < listing.size(); i += 2) {
        auto& [key, value] = listing[i];
        options.add_options()(key.c_str(), po::value<std::string>(&value)->default_value(value),
                              listing[i + 1].second.c_str());
    }
    return options;
}

/// The effective configuration: the listing as parsed, or the named file's section over the whole file.
inline boost::property_tree::ptree effectiveTree(std::string const& cfgFile, char const* section,
                                                 std::vector<std::pair<std::string, std::string>> const& listing,
                                                 boost::property_tree::ptree& topLevel) {
    boost::property_tree::ptree own;
    if (cfgFile.empty()) {
        for (auto const& [key, value] : listing) {
            own.push_back({key, boost::property_tree::ptree(value)});
        }
        return own;
    }
    std::ifstream in(cfgFile);
    if (!in) {
        throw BadRun("--cfg " + cfgFile + ": cannot be read");
    }
    boost::property_tree::read_json(in, topLevel);
    return topLevel.get_child(section);
}

/// The tool: parses, builds the effective configuration, runs the chosen mode until stopped.
template <typename NetContext, typename Traits, typename RecvArgs>
int startNetPerf(char const* defaultCfg, char const* usage, int argc, char** argv, RecvArgs&& recvArgs,
                 bool attachments) {
    std::ostream& out = std::cout;
    pattern::SingletonGuardian<SyncLogger> logger(out);
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode != "--sender" && mode != "--receiver") {
        std::cerr << "1st arg needs to be either --sender or --receiver" << std::endl;
        return 1;
    }
    bool const sender = mode == "--sender";
    char const* const section = sender ? "tx" : "rx";
    try {
        auto listing = config_detail::Config(defaultCfg, section).content({});
        comm::Topic topic("t");
        std::vector<std::uint16_t> cpus;
        std::uint64_t msgSize = 8;
        std::uint16_t inBufferSizePower2 = 0;
        std::string cfgFile;
        auto const options = optionTable(usage, listing, topic, cpus, msgSize, inBufferSizePower2, cfgFile);
        po::variables_map vm;
        po::store(po::parse_command_line(argc - 1, argv + 1, options), vm);
        po::notify(vm);
        if (argc == 2 || vm.count("help") || cpus.size() != 2) {
            out << options << std::endl;
            return 0;
        }
        boost::property_tree::ptree topLevel;
        boost::property_tree::ptree own = effectiveTree(cfgFile, section, listing, topLevel);
        if (!sender && attachments && msgSize > 1000) {
            own.put("allowRecvMemoryAttachment", "1002");
        }
        if (vm.count("print")) {
            boost::property_tree::write_json(out, own, true);
            return 0;
        }
        checkCpus(cpus);
        boost::property_tree::ptree doc = topLevel;
        if (!cfgFile.empty()) {
            doc.put_child(section, own);
        }
        config_detail::Config cfg = cfgFile.empty() ? config_detail::Config(own) : config_detail::Config(doc, section);
        if (sender) {
            return runInSenderMode<NetContext, Traits>(cfg, topic, msgSize, cpus, attachments, argv[0]);
        }
        std::uint16_t power = inBufferSizePower2;
        if (power == 0) {
            power = autoBufferPower(msgSize);
            out << "auto set --inBuferSizePower2=" << power << std::endl;
        }
        return runInReceiverMode<NetContext, Traits>(cfg, topic, msgSize, power, cpus, recvArgs, attachments);
    } catch (std::exception const& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

} // namespace korvu::app::netperf_detail
