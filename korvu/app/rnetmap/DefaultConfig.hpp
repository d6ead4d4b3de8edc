// rnetmap::kDefaultConfig: the reliable netmap transport's built-in configuration document. The NetContext chains
// its "tx" or "rx" section (and its top level) behind every engine's configuration; the tools print it and turn
// its keys into options, each key followed by its "__" description key. A constant; any thread.
#pragma once

namespace korvu::app::rnetmap {

// A raw string literal with the delimiter korvu, so the JSON's quotes, colons and parentheses need
// no escaping; the text ends only at the closing )korvu. Keys at the top level serve both sides,
// while "tx" and "rx" hold each side's own keys. Worked example: the default mtu of 1500 gives
// frames of at most 1500 - 28 = 1472 bytes. An outBufferSizePower2 of 0 leaves the out buffer's
// size to be computed, with SendTraits::kAutoBufferBytes (524288, the 512KB named in that key's
// description) as the lower bound. Numeric settings such as nmRxRings are given as strings, not
// numbers.
inline constexpr char const kDefaultConfig[] = R"korvu(
{
    "doChecksum"                     : false,                 "__doChecksum"                  : "calculating checksum when sending or receiving",
    "loopback"                       : false,                 "__loopback"                    : "should the receiver accept adverts carrying its own host's backup address - not effective when using loopback interface 127.0.0.1",
    "mtu"                            : 1500,                  "__mtu"                         : "mtu, check ifconfig output for this value for each NIC in use; a frame is at most mtu - 28 bytes",
    "nagling"                        : false,                 "__nagling"                     : "should the backup tcp channel do nagling",
    "netmapPort"                     : "netmapPort UNSPECIFIED", "__netmapPort"               : "the netmap port carrying the frames, for example netmap:eth0-1 or vale0:1; a sender's port must cover exactly one tx ring",
    "nmResetWaitSec"                 : 2,                     "__nmResetWaitSec"              : "when starting the engine, netmap dev is reset for read and write this is the delay for it to finish",
    "nmRxRings"                      : "0",                   "__nmRxRings"                   : "only effective on software ports created on the fly:how many rx rings in the device, 0 mean use default, no change",
    "nmRxSlots"                      : "0",                   "__nmRxSlots"                   : "only effective on software ports created on the fly:how many slots in a rx ring, 0 mean use default, no change",
    "nmTxRings"                      : "0",                   "__nmTxRings"                   : "only effective on software ports created on the fly:how many tx rings in the device, 0 mean use default, no change",
    "nmTxSlots"                      : "0",                   "__nmTxSlots"                   : "only effective on software ports created on the fly:how many slots in a tx ring, 0 mean use default, no change",
    "schedPolicy"                    : "SCHED_OTHER",         "__schedPolicy"                 : "engine thread schedule policy - check man page for allowed values",
    "schedPriority"                  : 0,                     "__schedPriority"               : "engine thread schedule priority - check man page for allowed values",
    "tcpIfaceAddr"                   : "tcpIfaceAddr UNSPECIFIED", "__tcpIfaceAddr"           : "ip address of the NIC interface for the backup tcp traffic, or address and mask bits like 192.168.0.0/16; it must not be the netmap interface; the text ifaceAddr means the value of ifaceAddr",
    "tcpPort"                        : 0,                     "__tcpPort"                     : "tcp port the backup sockets bind to - 0 means let the OS pick; a receiver with a non-zero port holds one session only",
    "tx" : {
        "dstEthAddr"                 : "ff:ff:ff:ff:ff:ff",   "__dstEthAddr"                  : "used in the ethernet frame composed by the send engine",
        "dstIp"                      : "255.255.255.255",     "__dstIp"                       : "used in the ethernet frame composed by the send engine",
        "dstPort"                    : 1234,                  "__dstPort"                     : "used in the ethernet frame composed by the send engine",
        "korvuName"                  : "rnetmap-tx",          "__korvuName"                   : "engine thread name",
        "maxSendBatch"               : 60,                    "__maxSendBatch"                : "up to how many messages to send in a batch (within one udp packet, and in one backup send)",
        "maxSessions"                : 256,                   "__maxSessions"                 : "the most receivers the backup server serves at once; a connection past it is closed at once and logged. Each session holds two descriptors",
        "minRecvToStart"             : 1,                     "__minRecvToStart"              : "how many receivers must be online (ready backup sessions) before any message is sent; messages wait in the engine buffer (which may fill and block the senders) until then",
        "netRoundtripLatencyMicrosec": 40,                    "__netRoundtripLatencyMicrosec" : "the estmated round network trip time, the period of the sequence heartbeat",
        "nmOpenFlags"                : 4096,                  "__nmOpenFlags"                 : "flags when open the netmap device for sending, default to be 0x1000, which is NETMAP_NO_TX_POLL",
        "outBufferSizePower2"        : 0,                     "__outBufferSizePower2"         : "2^outBufferSizePower2 is the number of message that can be buffered in the engine, default 0 means automatically calculated based on 512KB as the low bound",
        "recvReportDelayMicrosec"    : 1000,                  "__recvReportDelayMicrosec"     : "how often the receivers report their progress back to the sender; sent to them in the advert",
        "replayHistoryForNewRecv"    : 0,                     "__replayHistoryForNewRecv"     : "how many past messages are replayed to a newly connected receiver; it must be below the buffer size, 2^outBufferSizePower2 (or the size computed when that is 0)",
        "sendBytesBurst"             : 0,                     "__sendBytesBurst"              : "rate control for how many bytes can be sent in a burst, at least the largest record (the largest message plus 67 bytes), 0 means no rate control",
        "sendBytesPerSec"            : 120000000,             "__sendBytesPerSec"             : "rate control for how many bytes per second, frames and backup traffic together - it is turned off by sendBytesBurst==0",
        "srcEthAddr"                 : "00:00:00:00:00:00",   "__srcEthAddr"                  : "used in the ethernet frame composed by the send engine",
        "srcIp"                      : "tcpIfaceAddr",        "__srcIp"                       : "used in the ethernet frame composed by the send engine; the text tcpIfaceAddr means the address resolved from tcpIfaceAddr",
        "srcPort"                    : 1234,                  "__srcPort"                     : "used in the ethernet frame composed by the send engine",
        "subscriptionBudgetBytes"    : 67108864,              "__subscriptionBudgetBytes"     : "the most bytes the subscriptions of all receivers of the backup server take together (each counted as its text plus 384 bytes of bookkeeping); a receiver whose subscription would pass it is dropped and logged",
        "tcpSendBufferBytes"         : 0,                     "__tcpSendBufferBytes"          : "OS buffer byte size for outgoing backup tcp, 0 means OS default value",
        "topicAdvertisePeriodSeconds": 1,                     "__topicAdvertisePeriodSeconds" : "send engine advertise the topics it covers every so often",
        "topicRegex"                 : ".*",                  "__topicRegex"                  : "the topic regex pattern this send engine covers, there shall NOT be an overlap of this pattern between differt send engines in the NetContext, otherwise the first engine is used",
        "ttl"                        : 1,                     "__ttl"                         : "the switch hop number",
        "waitForSlowReceivers"       : true,                  "__waitForSlowReceivers"        : "true: a slow receiver slows down or blocks the sender; false: the slowest receiver is disconnected once the buffer is full and the backup has not moved for a whole advert period"
    },
    "rx" : {
        "allowRecvMemoryAttachment"  : "",                    "__allowRecvMemoryAttachment"   : "space separated message type tags whose memory attachments the engine assembles; the consuming code must release each such attachment",
        "busyWait"                   : true,                  "__busyWait"                    : "when true, busy wit for the packet to arrive",
        "cmdBufferSizePower2"        : 10,                    "__cmdBufferSizePower2"         : "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change",
        "korvuName"                  : "rnetmap-rx",          "__korvuName"                   : "engine thread name",
        "maxSessions"                : 256,                   "__maxSessions"                 : "up to how many senders the receiver keeps sessions with at once, connecting or started; each holds two descriptors and a maxTcpReadBytes read buffer. Fewer when the process's descriptor limit (ulimit -n) leaves less past a reserve. At the cap, a session that has delivered nothing for a while gives way to a new sender",
        "maxTcpReadBytes"            : 131072,                "__maxTcpReadBytes"             : "up to how many bytes to read from a backup connection each time",
        "nmOpenFlags"                : 0,                     "__nmOpenFlags"                 : "flags when open the netmap device for recving",
        "pollWaitTimeMillisec"       : 10,                    "__pollWaitTimeMillisec"        : "when busyWait == false, this is the time limit used for each polling ",
        "tcpRecvBufferBytes"         : 0,                     "__tcpRecvBufferBytes"          : "OS buffer byte size for incoming backup tcp, 0 means OS default value"
    }
}
)korvu";

} // namespace korvu::app::rnetmap
