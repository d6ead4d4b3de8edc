// engine::warnUnknownKeys: names each key of the user's configuration that no engine or tool takes, with the key of
// the transport closest to it, since a misspelt key would otherwise be passed over in silence and its default used.
// A key that another transport or a tool takes is not named: one document may serve several. Nothing is refused
// for it. NetContextBase calls it for every engine it builds; a key is named once per Config and its copies. Any
// thread; nothing here is on a hot path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/TerminalText.hpp"

namespace korvu::app::engine {

/// Every key that a transport's default document holds or a tool reads from the document it gives the engines
/// (the console's file and its members' "tx" and "rx" switches, the round-trip tool's settings), sorted.
inline constexpr std::string_view kKnownKeys[] = {
    "allowRecvMemoryAttachment",
    "busyWait",
    "cmdBufferSizePower2",
    "coreBitMask",
    "doChecksum",
    "dstEthAddr",
    "dstIp",
    "dstPort",
    "heartbeatPeriodSeconds",
    "ifaceAddr",
    "inBufferSizePower2",
    "initCmd",
    "korvuName",
    "loopback",
    "maxMessageSize",
    "maxSendBatch",
    "maxSessions",
    "maxTcpReadBytes",
    "mcastAddr",
    "mcastEmuProxyScanPeriodSeconds",
    "mcastPort",
    "minRecvToStart",
    "msgPerSec",
    "msgSize",
    "mtu",
    "nagling",
    "netRoundtripLatencyMicrosec",
    "netmapPort",
    "nmOpenFlags",
    "nmResetWaitSec",
    "nmRxRings",
    "nmRxSlots",
    "nmTxRings",
    "nmTxSlots",
    "outBufferSizePower2",
    "ping",
    "pollWaitTimeMillisec",
    "recvReportDelayMicrosec",
    "replayHistoryForNewRecv",
    "runTime",
    "rx",
    "schedPolicy",
    "schedPriority",
    "secWaitAfterInputDone",
    "sendBytesBurst",
    "sendBytesPerSec",
    "skipFirst",
    "srcEthAddr",
    "srcIp",
    "srcPort",
    "subscriptionBudgetBytes",
    "tcpIfaceAddr",
    "tcpPort",
    "tcpRecvBufferBytes",
    "tcpSendBufferBytes",
    "topicAdvertisePeriodSeconds",
    "topicRegex",
    "transports",
    "ttl",
    "tx",
    "udpRecvBufferBytes",
    "udpSendBufferBytes",
    "udpcastDests",
    "udpcastListenAddr",
    "udpcastListenPort",
    "useTcpcastMcProxy",
    "waitForSlowReceivers",
};

/// A key's description in a default document: two underscores and the key.
inline bool isDescription(std::string_view key) noexcept {
    return key.size() >= 2 && key[0] == '_' && key[1] == '_';
}

/// The keys of a default document: its top level's and those of its "tx" and "rx" objects, descriptions left
/// out, in document order (a key of both directions once).
inline std::vector<std::string> documentKeys(char const* document) {
    boost::property_tree::ptree doc;
    std::istringstream in(document);
    config_detail::readJson(in, doc);
    std::vector<std::string> keys;
    auto const add = [&keys](boost::property_tree::ptree const& tree) {
        for (auto const& [key, child] : tree) {
            if (child.empty() && !isDescription(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) {
                keys.push_back(key);
            }
        }
    };
    add(doc);
    for (char const* section : {"tx", "rx"}) {
        if (auto const child = doc.get_child_optional(section)) {
            add(*child);
        }
    }
    return keys;
}

/// The edit distance of a and b: insertions, deletions, substitutions and swaps of neighbours, one each.
inline std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t const substitution = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

/// The key of `known` closest to `key`, the first of those as close; empty when `known` is.
inline std::string closestKey(std::string_view key, std::vector<std::string> const& known) {
    std::string best;
    std::size_t bestDistance = 0;
    for (std::string const& k : known) {
        std::size_t const distance = editDistance(key, k);
        if (best.empty() || distance < bestDistance) {
            best = k;
            bestDistance = distance;
        }
    }
    return best;
}

/// Whether a transport or a tool takes `key`.
inline bool knownKey(std::string_view key) {
    return std::binary_search(std::begin(kKnownKeys), std::end(kKnownKeys), key);
}

/// One WARNING for each key of `cfg`'s section and document that neither `defaults` (the transport's default
/// document) nor kKnownKeys holds, naming the key of `defaults` closest to it; once per key for `cfg` and its
/// copies.
inline void warnUnknownKeys(config_detail::Config const& cfg, char const* defaults) {
    std::vector<std::string> const transportKeys = documentKeys(defaults);
    for (std::string const& key : cfg.ownKeys()) {
        if (isDescription(key) || knownKey(key) ||
            std::find(transportKeys.begin(), transportKeys.end(), key) != transportKeys.end()) {
            continue;
        }
        if (cfg.firstNotice("unknown key " + key)) {
            KORVU_LOG_W("configuration key ", utils::logText(key),
                        " is not known and is ignored; the closest known key is ", closestKey(key, transportKeys));
        }
    }
}

} // namespace korvu::app::engine
