// rmcast::kDefaultConfig: the reliable multicast transport's built-in configuration document. The NetContext
// chains its "tx" or "rx" section (and its top level) behind every engine's configuration; the tools print it and
// turn its keys into options, each key followed by its "__" description key. A constant; any thread.
#pragma once

namespace korvu::app::rmcast {

// The raw string's korvu delimiter lets the JSON text hold quotes and parentheses unescaped.
// Top-level keys serve both sides: McSocket reads ifaceAddr, both transports read mcastAddr and
// mcastPort, and the sender throws on mcastPort 0, so this default must stay nonzero. An mtu of
// 1500 leaves each datagram 1500 - 28 = 1472 bytes, which a send engine's maxMessageSize plus the
// record overhead must fit. Keys under tx or rx, such as ttl or udpRecvBufferBytes, reach only
// that side's engines. korvuName and maxSessions appear in both sections with different values and
// meanings.
inline constexpr char const kDefaultConfig[] = R"korvu(
{
    "ifaceAddr"                      : "127.0.0.1",           "__ifaceAddr"                   : "ip address for the NIC interface for multicast IO, or address and mask bits like 192.168.0.0/16; 0.0.0.0/0 pointing to the first intereface that is not a loopback (127.0.0.1)",
    "loopback"                       : false,                 "__loopback"                    : "should processes on the same host hear each other: the sender loops its multicast back and the receiver accepts adverts from its own host (adverts from 127.0.0.1 are always accepted)",
    "mcastAddr"                      : "232.43.211.236",      "__mcastAddr"                   : "multicast address for IO",
    "mcastPort"                      : 4322,                  "__mcastPort"                   : "multicast port to for IO",
    "mtu"                            : 1500,                  "__mtu"                         : "mtu, check ifconfig output for this value for each NIC in use; a datagram carries at most mtu - 28 bytes",
    "nagling"                        : false,                 "__nagling"                     : "should the backup tcp channel do nagling",
    "schedPolicy"                    : "SCHED_OTHER",         "__schedPolicy"                 : "engine thread schedule policy - check man page for allowed values",
    "schedPriority"                  : 0,                     "__schedPriority"               : "engine thread schedule priority - check man page for allowed values",
    "tcpIfaceAddr"                   : "ifaceAddr",           "__tcpIfaceAddr"                : "ip address for the NIC interface for the backup tcp traffic; the text ifaceAddr means the same interface as ifaceAddr",
    "tcpPort"                        : 0,                     "__tcpPort"                     : "tcp port the backup server listens on - 0 means let the OS pick",
    "tx" : {
        "korvuName"                  : "rmcast-tx",           "__korvuName"                   : "engine thread name",
        "maxSendBatch"               : 60,                    "__maxSendBatch"                : "up to how many messages to send in a batch (within one udp packet, and in one backup send)",
        "maxSessions"                : 256,                   "__maxSessions"                 : "the most receivers the backup server serves at once; a connection past it is closed at once and logged. Each session holds two descriptors",
        "minRecvToStart"             : 1,                     "__minRecvToStart"              : "how many receivers must be online (ready backup sessions) before any message is sent; messages wait in the engine buffer (which may fill and block the senders) until then",
        "netRoundtripLatencyMicrosec": 40,                    "__netRoundtripLatencyMicrosec" : "the estmated round multicast network trip time",
        "outBufferSizePower2"        : 0,                     "__outBufferSizePower2"         : "2^outBufferSizePower2 is the number of message that can be buffered in the engine, default 0 means automatically calculated based on 128KB as the low bound",
        "recvReportDelayMicrosec"    : 1000,                  "__recvReportDelayMicrosec"     : "how often the receivers report their progress back to the sender; sent to them in the advert",
        "replayHistoryForNewRecv"    : 0,                     "__replayHistoryForNewRecv"     : "how many past messages are replayed to a newly connected receiver; it must be below the buffer size, 2^outBufferSizePower2 (or the size computed when that is 0)",
        "sendBytesBurst"             : 0,                     "__sendBytesBurst"              : "rate control for how many bytes can be sent in a burst, at least the largest record (the largest message plus 75 bytes, or a full attachment segment plus 75), 0 means no rate control",
        "sendBytesPerSec"            : 120000000,             "__sendBytesPerSec"             : "rate control for how many bytes per second, multicast and backup traffic together - it is turned off by sendBytesBurst==0",
        "subscriptionBudgetBytes"    : 67108864,              "__subscriptionBudgetBytes"     : "the most bytes the subscriptions of all receivers of the backup server take together (each counted as its text plus 384 bytes of bookkeeping); a receiver whose subscription would pass it is dropped and logged",
        "tcpSendBufferBytes"         : 0,                     "__tcpSendBufferBytes"          : "OS buffer byte size for outgoing backup tcp, 0 means OS default value",
        "topicAdvertisePeriodSeconds": 1,                     "__topicAdvertisePeriodSeconds" : "send engine advertise the topics it covers every so often",
        "topicRegex"                 : ".*",                  "__topicRegex"                  : "the topic regex pattern this send engine covers, there shall NOT be an overlap of this pattern between differt send engines in the NetContext, otherwise the first engine is used",
        "ttl"                        : 1,                     "__ttl"                         : "the switch hop number",
        "udpSendBufferBytes"         : 0,                     "__udpSendBufferBytes"          : "OS buffer byte size for outgoing udp, 0 means OS default value",
        "waitForSlowReceivers"       : true,                  "__waitForSlowReceivers"        : "true: a slow receiver slows down or blocks the sender; false: the slowest receiver is disconnected once the buffer is full and the backup has not moved for a whole advert period"
    },
    "rx" : {
        "allowRecvMemoryAttachment"  : "",                    "__allowRecvMemoryAttachment"   : "space separated message type tags whose memory attachments the engine assembles; the consuming code must release each such attachment",
        "cmdBufferSizePower2"        : 10,                    "__cmdBufferSizePower2"         : "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change",
        "korvuName"                  : "rmcast-rx",           "__korvuName"                   : "thread name",
        "maxSessions"                : 256,                   "__maxSessions"                 : "up to how many senders the receiver keeps sessions with at once, connecting or started; each holds two descriptors and a maxTcpReadBytes read buffer. Fewer when the process's descriptor limit (ulimit -n) leaves less past a reserve. At the cap, a session that has delivered nothing for a while gives way to a new sender",
        "maxTcpReadBytes"            : 131072,                "__maxTcpReadBytes"             : "up to how many bytes to read from a backup connection each time",
        "tcpRecvBufferBytes"         : 0,                     "__tcpRecvBufferBytes"          : "OS buffer byte size for incoming backup tcp, 0 means OS default value",
        "udpRecvBufferBytes"         : 0,                     "__udpRecvBufferBytes"          : "OS buffer byte size for incoming udp, 0 means OS default value"
    }
}
)korvu";

} // namespace korvu::app::rmcast
