// tcpcast::kDefaultConfig: the transport's built-in configuration document. The NetContext chains its "tx"
// or "rx" section (and its top level) behind every engine's configuration; the tools print it and turn its
// keys into options, each key followed by its "__" description key. A constant; any thread.
#pragma once

namespace korvu::app::tcpcast {

inline constexpr char const kDefaultConfig[] = R"korvu(
{
    "ifaceAddr"                      : "127.0.0.1",           "__ifaceAddr"                      : "ip address for the NIC interface for IO, or address and mask bits like 192.168.0.0/16; 0.0.0.0/0 pointing to the first intereface that is not a loopback (127.0.0.1). Used for the tcp sockets of both directions and the advert sockets",
    "tcpPort"                        : 0,                     "__tcpPort"                        : "tcp port number used when send/recv messages out - 0 means let the OS pick",
    "loopback"                       : false,                 "__loopback"                       : "copied into the adverts; a receive engine on the sender's own interface address connects to it only when this is true",
    "mtu"                            : 1500,                  "__mtu"                            : "mtu, check ifconfig output for this value for each NIC in use",
    "schedPolicy"                    : "SCHED_OTHER",         "__schedPolicy"                    : "engine thread schedule policy - check man page for allowed values",
    "schedPriority"                  : 0,                     "__schedPriority"                  : "engine thread schedule priority - check man page for allowed values",
    "udpcastDests"                   : "232.43.211.235:4321", "__udpcastDests"                   : "send side: where the topic adverts go, space separated UDP address port pairs, for example \"127.0.0.1:3241 192.168.0.1:3241\" (multicast groups, unicast addresses or Fanoutrelay relays); recv side: the Fanoutrelay relays, only read when useTcpcastMcProxy is true",
    "useTcpcastMcProxy"              : false,                 "__useTcpcastMcProxy"              : "recv side: register with the Fanoutrelay relays listed in udpcastDests instead of relying on multicast for the adverts",
    "tx" : {
        "korvuName"                  : "tcpcast-tx",          "__korvuName"                      : "engine thread name",
        "maxSendBatch"               : 60,                    "__maxSendBatch"                   : "up to how many messages to send in a batch (within one udp packet)",
        "maxSessions"                : 256,                   "__maxSessions"                    : "the most receivers one send engine serves at once; a connection past it is closed at once and logged. Each session holds two descriptors",
        "minRecvToStart"             : 1,                     "__minRecvToStart"                 : "how many receivers must be ready before any message is sent; messages wait in the engine buffer (which may fill and block the senders) until then",
        "nagling"                    : false,                 "__nagling"                        : "should the tcp channel do nagling",
        "outBufferSizePower2"        : 0,                     "__outBufferSizePower2"            : "2^outBufferSizePower2 is the number of message that can be buffered in the engine, default 0 means automatically calculated based on 128KB as the low bound",
        "sendBytesBurst"             : 0,                     "__sendBytesBurst"                 : "rate control for how many bytes can be sent in a burst, at least the largest message plus 76 bytes, 0 means no rate control",
        "sendBytesPerSec"            : 100000000,             "__sendBytesPerSec"                : "rate control for how many bytes per second - it is turned off by sendBytesBurst==0",
        "subscriptionBudgetBytes"    : 67108864,              "__subscriptionBudgetBytes"        : "the most bytes the subscriptions of all receivers of one send engine take together (each counted as its text plus 384 bytes of bookkeeping); a receiver whose subscription would pass it is dropped and logged. 64 MiB holds some 150,000 subscriptions of 64 characters",
        "tcpSendBufferBytes"         : 0,                     "__tcpSendBufferBytes"             : "OS buffer byte size for outgoing tcp, 0 means OS default value",
        "topicAdvertisePeriodSeconds": 1,                     "__topicAdvertisePeriodSeconds"    : "send engine advertise the topics it covers every so often",
        "topicRegex"                 : ".*",                  "__topicRegex"                     : "the topic regex pattern this send engine covers, there shall NOT be an overlap of this pattern between differt send engines in the NetContext, otherwise the first engine is used",
        "ttl"                        : 1,                     "__ttl"                            : "the switch hop number",
        "udpSendBufferBytes"         : 0,                     "__udpSendBufferBytes"             : "OS buffer byte size for outgoing udp, 0 means OS default value",
        "waitForSlowReceivers"       : true,                  "__waitForSlowReceivers"           : "true: a slow receiver slows down or blocks the sender; false: a receiver that holds the sender up is dropped once detected and reconnects at the next advert, losing the messages in between"
    },
    "rx" : {
        "allowRecvMemoryAttachment"  : "",                    "__allowRecvMemoryAttachment"      : "space separated message type tags whose memory attachments the engine rebuilds; the consuming code must release each such attachment; messages of other tags that carry an attachment are not delivered",
        "cmdBufferSizePower2"        : 10,                    "__cmdBufferSizePower2"            : "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change",
        "heartbeatPeriodSeconds"     : 1,                     "__heartbeatPeriodSeconds"         : "the recv heart beat every so often so the send side know it is alive",
        "korvuName"                  : "tcpcast-rx",          "__korvuName"                      : "thread name",
        "maxSessions"                : 256,                   "__maxSessions"                    : "up to how many senders the receiver keeps sessions with at once, connecting or started; each holds two descriptors and a maxTcpReadBytes read buffer. Fewer when the process's descriptor limit (ulimit -n) leaves less past a reserve. At the cap, a session that has delivered nothing for a while gives way to a new sender",
        "maxTcpReadBytes"            : 131072,                "__maxTcpReadBytes"                : "up to how many bytes to read in each time",
        "mcastEmuProxyScanPeriodSeconds": 1,                  "__mcastEmuProxyScanPeriodSeconds" : "how often, in seconds, the recv engine registers with the Fanoutrelay relays when useTcpcastMcProxy is true",
        "tcpRecvBufferBytes"         : 0,                     "__tcpRecvBufferBytes"             : "OS buffer byte size for incoming tcp, 0 means OS default value",
        "udpcastListenAddr"          : "232.43.211.235",      "__udpcastListenAddr"              : "the address the advert listener listens on: a multicast group, or the interface address to take unicast adverts from Fanoutrelay relays",
        "udpcastListenPort"          : 4321,                  "__udpcastListenPort"              : "the udpcast receive engine listen to this UDP port for messages",
        "udpRecvBufferBytes"         : 0,                     "__udpRecvBufferBytes"             : "OS buffer byte size for incoming udp, 0 means OS default value"
    }
}
)korvu";

} // namespace korvu::app::tcpcast
