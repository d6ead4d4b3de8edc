// netmap::kDefaultConfig: the netmap transport's built-in configuration document. The NetContext chains its
// "tx" or "rx" section (and its top level) behind every engine's configuration; the tools print it and turn its
// keys into options, each key followed by its "__" description key. A constant; any thread.
#pragma once

namespace korvu::app::netmap {

// Read as JSON by documentKeys, which keeps the leaf keys of the top level and of the "tx" and
// "rx" objects and drops every "__" description. When this text is given to warnUnknownKeys as the
// defaults, its keys are never named as unknown, and the closest-key hint is chosen from them.
// korvuName and nmOpenFlags sit in both sections with different values but are listed once. The
// raw-string delimiter lets the JSON quotes stand unescaped. The ring and slot counts are strings,
// unlike the other numbers here.
inline constexpr char const kDefaultConfig[] = R"korvu(
{
    "doChecksum"               : false,                    "__doChecksum"           : "calculating checksum when sending or receiving",
    "netmapPort"               : "netmapPort UNSPECIFIED", "__netmapPort"           : "the default netmap device (i.e. netmap:eth0-2, netmap:ens4) for sending/receiving",
    "nmResetWaitSec"           : 2,                        "__nmResetWaitSec"       : "when starting the engine, netmap dev is reset for read and write this is the delay for it to finish",
    "schedPolicy"              : "SCHED_OTHER",            "__schedPolicy"          : "engine thread schedule policy - check man page for allowed values",
    "schedPriority"            : 0,                        "__schedPriority"        : "engine thread schedule priority - check man page for allowed values",
    "nmTxRings"                : "0",                      "__nmTxRings"            : "only effective on software ports created on the fly:how many tx rings in the device, 0 mean use default, no change",
    "nmTxSlots"                : "0",                      "__nmTxSlots"            : "only effective on software ports created on the fly:how many slots in a tx ring, 0 mean use default, no change",
    "nmRxRings"                : "0",                      "__nmRxRings"            : "only effective on software ports created on the fly:how many rx rings in the device, 0 mean use default, no change",
    "nmRxSlots"                : "0",                      "__nmRxSlots"            : "only effective on software ports created on the fly:how many slots in a rx ring, 0 mean use default, no change",
    "tx" : {
        "dstEthAddr"           : "ff:ff:ff:ff:ff:ff",      "__dstEthAddr"           : "used in the ethernet frame composed by the send engine",
        "dstIp"                : "10.1.0.1",               "__dstIp"                : "used in the ethernet frame composed by the send engine",
        "dstPort"              : 1234,                     "__dstPort"              : "used in the ethernet frame composed by the send engine",
        "korvuName"            : "netmap-tx",              "__korvuName"            : "engine thread name",
        "maxSendBatch"         : 60,                       "__maxSendBatch"         : "up to how many messages to send in a batch (within one udp packet)",
        "mtu"                  : 1500,                     "__mtu"                  : "mtu, check ifconfig output for this value for each NIC in use",
        "nmOpenFlags"          : 4096,                     "__nmOpenFlags"          : "flags when open the netmap device for sending, default to be 0x1000, which is NETMAP_NO_TX_POLL",
        "outBufferSizePower2"  : 0,                        "__outBufferSizePower2"  : "2^outBufferSizePower2 is the number of message that can be buffered in the engine, default 0 means automatically calculated based on 16KB as the low bound",
        "sendBytesBurst"       : 0,                        "__sendBytesBurst"       : "rate control for how many bytes can be sent in a burst, us the OS buffer size (131071) as reference, 0 means no rate control.",
        "sendBytesPerSec"      : 110000000,                "__sendBytesPerSec"      : "rate control for how many bytes per second - it is turned off by sendBytesBurst==0.",
        "srcEthAddr"           : "00:00:00:00:00:00",      "__srcEthAddr"           : "used in the ethernet frame composed by the send engine",
        "srcIp"                : "10.0.0.1",               "__srcIp"                : "used in the ethernet frame composed by the send engine",
        "srcPort"              : 1234,                     "__srcPort"              : "used in the ethernet frame composed by the send engine",
        "topicRegex"           : ".*",                     "__topicRegex"           : "the topic regex pattern this send engine covers, there shall NOT be an overlap of this pattern between differt send engines in the NetContext, otherwise the first engine is used",
        "ttl"                  : 1,                        "__ttl"                  : "the switch hop number"
    },
    "rx" : {
        "busyWait"             : true,                     "__busyWait"             : "when true, busy wit for the packet to arrive",
        "cmdBufferSizePower2"  : 10,                       "__cmdBufferSizePower2"  : "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change",
        "korvuName"            : "netmap-rx",              "__korvuName"            : "engine thread name",
        "nmOpenFlags"          : 0,                        "__nmOpenFlags"          : "flags when open the netmap device for recving",
        "pollWaitTimeMillisec" : 10,                       "__pollWaitTimeMillisec" : "when busyWait == false, this is the time limit used for each polling "
    }
}
)korvu";

} // namespace korvu::app::netmap
