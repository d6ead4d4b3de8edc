// The throughput tool's driver, generic over the transport: parses the command line over the transport's
// default configuration, then runs the sender or the receiver on a Context until SIGINT or SIGTERM. A
// program's main calls startNetPerf<Tool> once, on the main thread, with its transport's adaptor
// (utils::ToolAdaptor): the default text, the record overhead, the key ranges, the attachment policy and
// the receive engine come from there.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/SizeSetting.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/CpuMasks.hpp"
#include "korvu/app/utils/NetPerfClients.hpp"
#include "korvu/app/utils/OptionValues.hpp"
#include "korvu/app/utils/RunChecks.hpp"
#include "korvu/app/utils/RunUntilStopped.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::netperf_detail {

using utils::BadRun;
using utils::checkThreadSettings;

/// After ctx's threads started: waits, on the caller's thread, until ctx stops or the send engine has lost
/// its socket for good, in which case it stops ctx itself. Returns whether the engine lost it. Engines
/// that cannot lose their means of sending have no sendsNoMore() and are only waited for.
template <typename Ctx, typename Engine>
bool waitWhileSending(Ctx& ctx, Engine const& engine, std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    if constexpr (requires { engine.sendsNoMore(); }) {
        while (!ctx.stopping()) {
            if (engine.sendsNoMore()) {
                ctx.stop();
                return true;
            }
            std::this_thread::sleep_for(every); // the main thread has nothing else to do
        }
    }
    return false;
}

/// 2^p >= 32 MiB / (msgSize + 8), at least 2^1; a msgSize whose sum with 8 would wrap gives 1 as well.
inline std::uint16_t autoBufferPower(std::uint64_t msgSize) noexcept {
    constexpr std::uint64_t kBytes = 33554432;
    if (msgSize > kBytes - 8) {
        return 1; // the quotient is 0
    }
    std::uint64_t const q = kBytes / (msgSize + 8);
    return static_cast<std::uint16_t>(std::bit_width(q - 1)); // the least p with 2^p >= q
}

/// A plain message is the first msgSize bytes of one Message, on both sides; attachments have no such bound.
inline void checkMsgSize(std::uint64_t msgSize, bool withAttachment) {
    if (!withAttachment && msgSize > sizeof(Message)) {
        KORVU_THROW(std::out_of_range, "msgSize too large (<=" << sizeof(Message) << ")");
    }
}

/// Refuses a ring the Context could not build: 2^power slots of maxMessageSize bytes and a message head.
template <typename Buffer>
void checkRing(std::uint16_t power, std::uint64_t maxMessageSize) {
    try {
        (void)Buffer::requiredBytes(maxMessageSize + sizeof(MsgHead), power);
    } catch (std::out_of_range const&) {
        throw BadRun("--inBuferSizePower2 " + std::to_string(power) + ": 2^" + std::to_string(power) + " slots of " +
                     std::to_string(maxMessageSize + sizeof(MsgHead)) +
                     " bytes do not fit in one ring (2^32 bytes at most)");
    }
}

/// After a receiver's run: messages of a type tag the receiver does not handle were skipped; say how many.
inline void reportUnknownTags(std::uint64_t count) {
    if (count != 0) {
        std::cerr << "ignored " << count << " messages of an unknown type tag" << std::endl;
    }
}

/// After a receiver's run: records that came with an attachment the receive engine did not rebuild (a receiver
/// not in attachment mode facing an attachment sender counts nothing); say how many.
inline void reportSkippedAttachments(std::uint64_t count) {
    if (count != 0) {
        std::cerr << "skipped " << count << " records with attachments of tags not allowed" << std::endl;
    }
}

/// Whether this run sends and receives the attachment message: a large message over a transport that
/// carries attachments.
template <typename Tool>
bool withAttachment(std::uint64_t msgSize) noexcept {
    return utils::kCarriesAttachments<typename Tool::Attachments> && msgSize > 1000;
}

/// The sender: one send engine and the SenderClient, each on its thread (masks[0], masks[1]).
template <utils::ToolAdaptor Tool>
int runInSenderMode(config_detail::Config& cfg, comm::Topic const& topic, unsigned long msgSize,
                    std::vector<std::uint64_t> const& masks, char const* programPath) {
    using NetContext = typename Tool::NetContext;
    bool const attached = withAttachment<Tool>(msgSize);
    checkMsgSize(msgSize, attached);
    Context<24> ctx(20, 128, 24);
    pattern::SingletonGuardian<NetContext> netGuard;
    NetContext& net = *NetContext::instance();
    auto* engine = [&] {
        try {
            return utils::namingSizeKey(
                [&] { return utils::engineSizeKey(cfg, Tool::kDefaultConfig, "tx", "outBufferSizePower2"); },
                [&] { return net.createSendTransportEngine(cfg, attached ? 40 : msgSize); });
        } catch (BadRun const&) {
            throw;
        } catch (engine::RefusedSetting const& e) { // names its key, whatever the size
            throw BadRun(e.what());
        } catch (std::exception const& e) { // often the transport cannot carry that size: name it
            throw BadRun("no send engine for msgSize " + std::to_string(msgSize) + ": " + utils::errorText(e));
        }
    }();
    auto* sender = net.getSender(topic);
    if (!sender) {
        throw BadRun("no send engine serves topic " + std::string(topic) + " (see topicRegex)");
    }
    bool lost = false;
    hasMemoryAttachment file;
    if (attached) {
        file.mapFile(programPath);
        if (file.len < msgSize) {
            std::uint64_t const size = file.len;
            file.release();
            KORVU_THROW(std::out_of_range, "exceeds test allowed msg size <=" << size);
        }
    }
    {
        SenderClient<std::remove_reference_t<decltype(*sender)>> client(*sender, static_cast<std::uint32_t>(msgSize),
                                                                        attached, &file);
        checkThreadSettings(*engine, masks[0]);
        checkThreadSettings(client, masks[1]);
        utils::RunUntilStopped run(ctx);
        ctx.start(*engine, masks[0], client, masks[1]);
        lost = waitWhileSending(ctx, *engine);
        run.untilStopped();
    }
    file.release();
    if (lost) {
        std::cerr << "the send engine lost its socket: nothing more could be sent" << std::endl;
        return 1;
    }
    return 0;
}

/// The receiver client of a run over a transport of attachment policy A: in attachment mode over a transport that
/// carries attachments, one that counts the attachment message too; otherwise that message is an unknown tag like
/// any other, since a plain run's slots hold msgSize bytes of a message and may be shorter than it.
template <utils::AttachmentPolicy A, bool AttachmentMode>
struct ReceiverClientFor {
    using type = ReceiverClient;
};

template <typename Owns>
struct ReceiverClientFor<utils::RebuiltAttachments<Owns>, true> {
    using type = AttachmentReceiverClient<Owns>;
};

/// Calls use(client) with the receiver client of a run in attachment mode or not (`attached`), and returns what
/// it returns; the client lives for the call.
template <utils::AttachmentPolicy A, typename Use>
decltype(auto) withReceiverClient(bool attached, std::uint64_t msgOverhead, Use&& use) {
    if constexpr (utils::kCarriesAttachments<A>) {
        if (attached) {
            typename ReceiverClientFor<A, true>::type client(msgOverhead);
            return use(client);
        }
    }
    typename ReceiverClientFor<A, false>::type client(msgOverhead);
    return use(client);
}

/// The receiver: one receive engine and the receiver client, each on its thread (masks[0], masks[1]).
template <utils::ToolAdaptor Tool>
int runInReceiverMode(config_detail::Config const& cfg, comm::Topic const& topic, unsigned long msgSize,
                      unsigned short inBufferSizePower2, std::vector<std::uint64_t> const& masks) {
    using NetContext = typename Tool::NetContext;
    bool const attached = withAttachment<Tool>(msgSize);
    checkMsgSize(msgSize, attached);
    std::uint64_t const maxMessageSize = attached ? 32 : msgSize;
    using Ctx = Context<0, context_property::broadcast<1>>;
    std::uint16_t const power = inBufferSizePower2 < 2 ? 2 : inBufferSizePower2;
    checkRing<Ctx::Buffer>(power, maxMessageSize);
    Ctx ctx(power, std::uint16_t(1), maxMessageSize);
    pattern::SingletonGuardian<NetContext> netGuard;
    NetContext& net = *NetContext::instance();
    auto* engine = utils::namingSizeKey(
        [&] { return utils::engineSizeKey(cfg, Tool::kDefaultConfig, "rx", "cmdBufferSizePower2"); },
        [&] { return Tool::createRecvTransportEngine(net, cfg, ctx.buffer(), utils::ForThroughput{}); });
    std::uint64_t const overhead = std::string(topic).size() + Tool::kRecordOverhead;
    withReceiverClient<typename Tool::Attachments>(attached, overhead, [&](auto& client) {
        net.listenTo(topic);
        checkThreadSettings(*engine, masks[0]);
        checkThreadSettings(client, masks[1]);
        {
            utils::RunUntilStopped run(ctx);
            ctx.start(*engine, masks[0], client, masks[1]);
            run.untilStopped();
        }
        net.stopListenTo(topic);
        reportUnknownTags(client.unknownTags());
    });
    if constexpr (requires { Tool::skippedAttachments(*engine); }) {
        reportSkippedAttachments(Tool::skippedAttachments(*engine));
    }
    return 0;
}

namespace po = boost::program_options;

/// The tool's own options as parsed.
struct ToolOptions {
    std::string topic{"t"}; // checked to fit a comm::Topic
    std::vector<utils::Unsigned<std::uint16_t>> cpus;
    utils::Unsigned<std::uint64_t> msgSize{8};
    utils::Unsigned<std::uint16_t> inBufferSizePower2{0};
    std::string cfgFile;
};

using Listing = std::vector<std::pair<std::string, std::string>>;

/// A topic longer than a comm::Topic holds would be cut, and the test would run on another topic than asked.
inline void checkTopic(std::string const& topic) {
    if (topic.size() > sizeof(comm::Topic)) {
        throw BadRun("--topic " + topic + ": " + std::to_string(topic.size()) + " characters, a topic has at most " +
                     std::to_string(sizeof(comm::Topic)));
    }
}

/// The description key's text of `key` in the listing, wherever it stands; empty when there is none.
inline std::string const& descriptionOf(Listing const& listing, std::string const& key) {
    static std::string const none;
    for (auto const& [k, text] : listing) {
        if (k == "__" + key) {
            return text;
        }
    }
    return none;
}

/// The option table: the tool's own options, then one per configuration key of the mode's section and the
/// top level, each defaulting to the key's value, described by its description key and held to its
/// default's kind (utils::checkKeyOption). Values land in `listing`, which holds (key, value) and
/// (description key, description) pairs in document order.
inline po::options_description optionTable(char const* usage, Listing& listing, std::span<utils::KeyRange const> ranges,
                                           ToolOptions& o) {
    po::options_description options("additional allowed options (after --sender or --receiver)", 80, 40);
    std::string const help =
        std::string("This program can be used to test messaging performance among a group of hosts.\n"
                    "It can run as either a sender or a receiver. Normally one sender for a single interface in a "
                    "test. \nWhen Sender sends out traffic, receivers subscribe to the traffic and collect stats.\n"
                    "ctrl-c terminate.\n") +
        usage;
    options.add_options()("help", help.c_str())(
        "cfg,c", po::value<std::string>(&o.cfgFile),
        "use the user provided config file and ignore the ones in command options")("print",
                                                                                    "print effective cfg values")(
        "cpus", po::value(&o.cpus)->multitoken()->default_value({{0}, {1}}, "0 1"),
        "specify the 2 cpu index numbers used in the test (1 for engine and 1 for msg client)")(
        "msgSize", po::value(&o.msgSize)->default_value({8}, "8")->notifier([](utils::Unsigned<std::uint64_t> v) {
            if (v.value < 8) {
                KORVU_THROW(std::out_of_range, "msgSize too small (>=8)");
            }
        }),
        "size of the message (8-size of this executable file). when > 1000 the message is sent using zero copy "
        "memory attachment if it is supported by the transport type and korvu posts no limit on attachment size")(
        "inBuferSizePower2", po::value(&o.inBufferSizePower2)->default_value({0}, "0"),
        "2^inBufferSizePower2 is the number of message that can be buffered in the program, default 0 means "
        "automatically caulcated based on 32MB as lower bound")(
        "topic", po::value<std::string>(&o.topic)->default_value("t")->notifier(checkTopic), "topic used in the test");
    for (auto& [key, value] : listing) {
        if (key.starts_with("__")) {
            continue;
        }
        auto check = [key, defaultText = value, ranges](std::string const& v) {
            utils::checkKeyOption(key, defaultText, v, ranges);
        };
        options.add_options()(key.c_str(), po::value<std::string>(&value)->default_value(value)->notifier(check),
                              descriptionOf(listing, key).c_str());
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
    config_detail::readJson(in, topLevel, cfgFile);
    return topLevel.get_child(section);
}

/// The tool: parses, builds the effective configuration, runs the chosen mode until stopped.
template <utils::ToolAdaptor Tool>
int startNetPerf(char const* usage, int argc, char** argv) {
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
        auto listing = config_detail::Config(Tool::kDefaultConfig, section).content({});
        ToolOptions o;
        auto const options = optionTable(usage, listing, Tool::kKeyRanges, o);
        po::variables_map vm;
        po::store(po::parse_command_line(argc - 1, argv + 1, options), vm);
        po::notify(vm);
        if (argc == 2 || vm.count("help")) {
            out << options << std::endl;
            return 0;
        }
        std::vector<std::uint16_t> cpus;
        for (auto const& c : o.cpus) {
            cpus.push_back(c.value);
        }
        if (cpus.size() != 2) {
            out << options << std::endl;
            std::cerr << utils::cpusOption(cpus) << ": needs 2 cpu numbers: the engine's and the client's" << std::endl;
            return 1;
        }
        std::uint64_t const msgSize = o.msgSize.value;
        checkMsgSize(msgSize, withAttachment<Tool>(msgSize));
        std::string const& cfgFile = o.cfgFile;
        boost::property_tree::ptree topLevel;
        boost::property_tree::ptree own = effectiveTree(cfgFile, section, listing, topLevel);
        if (!sender && withAttachment<Tool>(msgSize)) {
            own.put("allowRecvMemoryAttachment", "1002");
        }
        if (vm.count("print")) {
            boost::property_tree::write_json(out, own, true);
            return 0;
        }
        utils::CpuChoice const choice = utils::chooseCpus(cpus, vm["cpus"].defaulted(), 2);
        if (!choice.notice.empty()) {
            KORVU_LOG_N(choice.notice);
        }
        std::vector<std::uint64_t> const masks = utils::threadMasks(choice.cpus, 2);
        boost::property_tree::ptree doc = topLevel;
        if (!cfgFile.empty()) {
            doc.put_child(section, own);
        }
        config_detail::Config cfg = cfgFile.empty() ? config_detail::Config(own) : config_detail::Config(doc, section);
        if (sender) {
            return runInSenderMode<Tool>(cfg, comm::Topic(o.topic), msgSize, masks, argv[0]);
        }
        std::uint16_t power = o.inBufferSizePower2.value;
        if (power == 0) {
            power = autoBufferPower(msgSize);
            out << "auto set --inBuferSizePower2=" << power << std::endl;
        }
        return runInReceiverMode<Tool>(cfg, comm::Topic(o.topic), msgSize, power, masks);
    } catch (std::exception const& e) {
        std::cerr << utils::errorText(e) << std::endl;
        return 1;
    }
}

} // namespace korvu::app::netperf_detail
