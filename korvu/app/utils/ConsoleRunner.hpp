// The console tool's driver, generic over the transport: from one JSON file it builds the Context and its
// pool, the transport's send and receive engines, and the console client, then runs until standard input
// ends. A program's main calls runConsole<Tool> once, on the main thread, with its transport's adaptor
// (utils::ToolAdaptor): the receive engine and the attachment policy come from there.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include <sys/sysinfo.h>

#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/ConsoleClient.hpp"
#include "korvu/app/utils/CpuMasks.hpp"
#include "korvu/app/utils/RunChecks.hpp"
#include "korvu/app/utils/RunUntilStopped.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::app::utils::consolerunner_detail {

using ptree = boost::property_tree::ptree;

inline constexpr char kMandatoryConfigs[] = R"(
mandatory console specific configs are:
{
    "transports" : {
        "name" : {
            "tx" : true, "__tx" : "set true if you want a send transport to be created based on this trasnport section",
            "rx" : true, "__rx" : "set true if you want a recv transport to be created based on this trasnport section"
        }
    },
    "__transports"          : "list individual tx/rx transports here",
    "maxMessageSize"        : "1000", "__maxMessageSize"        : "set max message size here",
    "coreBitMask"           : "01",   "__coreBitMask"           : "a hex value marking the cores that console can use",
    "inBufferSizePower2"    : 10,     "__inBufferSizePower2"    : "2^inBufferSizePower2 is the console input buffer size",
    "initCmd"               : "\n",   "__initCmd"               : "initial console commands to execute",
    "secWaitAfterInputDone" : 0,      "__secWaitAfterInputDone" : "wait period after the input for console is closed, so the output are all printed out"
})";

/// The usage text of a console: the transport's warning and instructions (lines), the example file
/// indented by four blanks, then the transport's default configuration.
inline std::string usage(char const* warning, char const* exampleConfig, char const* defaultConfig) {
    std::ostringstream out;
    out << warning << "\nexpect one argument of the config file name. Here is the example format of the "
        << "config file:\n";
    std::istringstream example(exampleConfig);
    std::string line;
    while (std::getline(example, line)) {
        out << "    " << line << '\n';
    }
    out << "None-console specific configurable and their default values:" << defaultConfig;
    return out.str();
}

/// The pool's thread count and cpu mask from coreBitMask: one thread per core it runs on. 0, or text that is no
/// hex number, means every core this process may use (`allowed`, of a machine of `cpus` cores). A mask naming
/// cores beyond the machine or that this process may not use runs on the rest of it, with a notice; one that
/// names none of its cores is refused, naming the key. Never more threads than the Context has free reader
/// slots: the lowest cpus of the mask are kept, with a warning.
inline std::pair<std::uint16_t, std::uint64_t> poolThreads(std::string const& coreBitMask, std::size_t freeSlots,
                                                           int cpus, std::uint64_t allowed = allowedCpus()) {
    std::istringstream in(coreBitMask);
    std::uint64_t mask = 0;
    if (!(in >> std::hex >> mask)) {
        mask = 0;
    }
    allowed &= everyCpu(cpus);
    bool const all = mask == 0;
    if (all) {
        mask = allowed != 0 ? allowed : everyCpu(cpus); // none below 64: every cpu, affinity left as it is
    } else if ((mask & ~allowed) != 0) {
        std::string const why = outsideText("coreBitMask " + coreBitMask, mask & ~allowed, cpus, allowed);
        if ((mask & allowed) == 0) {
            throw BadRun(why);
        }
        mask &= allowed;
        std::ostringstream hex;
        hex << std::hex << mask;
        KORVU_LOG_N(why, "; the pool runs on cpus 0x", hex.str());
    }
    if (static_cast<std::size_t>(std::popcount(mask)) > freeSlots) {
        std::uint64_t const kept = lowestCpus(mask, freeSlots);
        std::ostringstream hex;
        hex << std::hex << kept;
        KORVU_LOG_W("coreBitMask ", coreBitMask, all ? " asks for all " : " asks for ", std::popcount(mask),
                    " cpus, but the Context reads with ", freeSlots, " threads at most: the pool runs on cpus 0x",
                    hex.str());
        mask = kept;
    }
    return {static_cast<std::uint16_t>(std::popcount(mask)), mask};
}

/// A member's Config: its object as the section, the whole file behind it. The member goes in under a key
/// of its own, since its name is free text and a dot or a repeated name would send the lookup elsewhere.
inline config_detail::Config memberConfig(ptree const& file, ptree const& member) {
    static constexpr char kMemberKey[] = "\x01console member";
    ptree doc = file;
    doc.push_front({kMemberKey, member});
    return config_detail::Config(doc, kMemberKey);
}

/// The member's own tx or rx switch; absent or not a boolean is false.
inline bool engineWanted(ptree const& member, char const* key) {
    boost::optional<ptree const&> const node = member.get_child_optional(key);
    bool wanted = false;
    return node && config_detail::ConfigValue<bool>::convert(node->data(), wanted) && wanted;
}

/// allowRecvMemoryAttachment as type tags: a missing key is none, and the first word that is no unsigned
/// 16-bit number ends the list (the tags before it are kept, and the word is named in a warning).
inline std::unordered_set<std::uint16_t> attachmentTags(config_detail::Config const& cfg) {
    std::unordered_set<std::uint16_t> tags;
    std::string text;
    try {
        text = cfg.getExt<std::string>("allowRecvMemoryAttachment");
    } catch (boost::property_tree::ptree_bad_path const&) {
        return tags; // a string lookup misses only when the key is absent
    }
    std::istringstream in(text);
    std::string word;
    std::uint16_t tag = 0;
    while (in >> word) {
        if (!config_detail::ConfigValue<std::uint16_t>::convert(word, tag)) {
            KORVU_LOG_W("allowRecvMemoryAttachment ", text, ": ", word,
                        " is no type tag, the tags from it on are not taken");
            break;
        }
        tags.insert(tag);
    }
    return tags;
}

/// The tags whose attachments a receive engine over `member` rebuilds: allowRecvMemoryAttachment read as the
/// engine reads it, the member first, then the file, then the transport's receive defaults. A transport that
/// carries no attachments rebuilds none.
template <ToolAdaptor Tool>
std::unordered_set<std::uint16_t> rebuiltTags(config_detail::Config const& member) {
    if constexpr (kCarriesAttachments<typename Tool::Attachments>) {
        config_detail::Config engineView = member;
        engineView.setDefaultUserConfig(config_detail::Config(Tool::kDefaultConfig, "rx"));
        return attachmentTags(engineView);
    } else {
        return {};
    }
}

/// The key's value, or `fallback` when the key is absent or its value does not convert; the latter is
/// named in a warning.
template <typename T>
T valueOr(config_detail::Config const& cfg, char const* key, T fallback) {
    try {
        return cfg.getExt<T>(key);
    } catch (boost::property_tree::ptree_bad_path const& e) {
        try {
            KORVU_LOG_W(key, " ", cfg.getExt<std::string>(key), " does not convert (", e.what(), "): using ", fallback);
        } catch (boost::property_tree::ptree_bad_path const&) {
            // absent: the fallback is the key's default
        }
        return fallback;
    }
}

/// The console's own number `key` at the file's top level: absent throws the tree's bad-path error; a value that
/// is no number of T from `least` up (a word, a sign, an array, an object, a number beyond T) is refused naming
/// the key, never cut to fit.
template <typename T>
T fileNumber(ptree const& file, char const* key, T least) {
    ptree const& node = file.get_child(key);
    T value{};
    if (!node.empty() || !config_detail::ConfigValue<T>::convert(node.data(), value) || value < least) {
        throw BadRun(std::string(key) + ": " + config_detail::shownValue(node) + " is not a number from " +
                     std::to_string(least) + " to " + std::to_string(std::numeric_limits<T>::max()));
    }
    return value;
}

/// Runs the console over the parsed file until standard input ends (see the header comment).
template <ToolAdaptor Tool>
void run(ptree const& file) {
    using NetContext = typename Tool::NetContext;
    config_detail::Config const cfg(file);
    pattern::SingletonGuardian<SyncLogger> logger(std::cerr);
    // a body cut to 0 bytes would send nothing of what is typed
    std::uint16_t const maxMessageSize = fileNumber<std::uint16_t>(file, "maxMessageSize", 1);
    std::uint16_t const power = fileNumber<std::uint16_t>(file, "inBufferSizePower2", 0);
    std::uint32_t const ringPower = std::max<std::uint32_t>(power, 2);
    (void)namingSizeKey([&] { return "inBufferSizePower2=" + std::to_string(power); },
                        [&] { return Context<0>::Buffer::requiredBytes(maxMessageSize + sizeof(MsgHead), ringPower); });
    ptree const& transports = file.get_child("transports");
    Context<0> ctx(ringPower, static_cast<std::uint16_t>(2 * transports.size() + 1), maxMessageSize);
    pattern::SingletonGuardian<NetContext> netGuard;
    NetContext& net = *NetContext::instance();
    // Stops and joins the pool on every path before the NetContext lets its engines go; a signal from here
    // on stops the Context, and the run still reads its input to the end.
    RunUntilStopped run(ctx);

    auto const [threads, mask] =
        poolThreads(cfg.getExt<std::string>("coreBitMask"), ctx.buffer().freeReaderSlots().size(), get_nprocs());
    ctx.start(threads, mask);
    // The client takes as attachment tags exactly those some receive engine rebuilds: it must release each
    // such attachment, and the bodies of any other tag are bytes like any other.
    std::unordered_set<std::uint16_t> tags;
    for (auto const& [name, member] : transports) {
        config_detail::Config const memberCfg = memberConfig(file, member);
        if (engineWanted(member, "tx")) {
            ctx.addToPool(*namingSizeKey(
                [&] { return engineSizeKey(memberCfg, Tool::kDefaultConfig, "tx", "outBufferSizePower2"); },
                [&] { return net.createSendTransportEngine(memberCfg, maxMessageSize); }));
        }
        if (engineWanted(member, "rx")) {
            ctx.addToPool(*namingSizeKey(
                [&] { return engineSizeKey(memberCfg, Tool::kDefaultConfig, "rx", "cmdBufferSizePower2"); },
                [&] { return Tool::createRecvTransportEngine(net, memberCfg, ctx.buffer(), ForConsole{}); }));
            tags.merge(rebuiltTags<Tool>(memberCfg));
        }
    }

    // Nothing that can throw stands between the client's start and the join of its input thread, whose
    // blocking read nothing could end.
    consoleclient_detail::ConsoleClient<NetContext, typename Tool::Attachments> client(
        ctx, std::cin, std::cout, std::cerr, valueOr<std::string>(cfg, "initCmd", ""), std::move(tags));
    ctx.addToPool(client);
    client.joinInput();
    std::this_thread::sleep_for(std::chrono::seconds(valueOr<int>(cfg, "secWaitAfterInputDone", 1)));
    run.stopAndJoin(); // before the client goes: no pool thread runs it any more
}

/// The program: one argument, the configuration file; anything else prints the usage and returns 1. A run
/// that cannot be set up (a file that cannot be read or parsed, a missing key, an engine that cannot be
/// built) says why on stderr and returns 1.
template <ToolAdaptor Tool>
int runConsole(std::string const& usageText, int argc, char** argv) {
    std::string const arg = argc == 2 ? argv[1] : "";
    if (argc != 2 || arg == "--help" || arg == "-h") {
        std::cout << usageText << std::endl;
        std::cout << kMandatoryConfigs << std::endl;
        std::cout << consoleclient_detail::kConsoleLanguage << std::endl;
        return 1;
    }
    try {
        std::ifstream in(arg);
        if (!in) {
            KORVU_THROW(std::runtime_error, "cannot open file: " << arg);
        }
        ptree file;
        config_detail::readJson(in, file, arg);
        run<Tool>(file);
    } catch (std::exception const& e) {
        std::cerr << errorText(e) << std::endl;
        return 1;
    }
    return 0;
}

} // namespace korvu::app::utils::consolerunner_detail
