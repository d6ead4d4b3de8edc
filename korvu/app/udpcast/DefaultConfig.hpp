// udpcast::kDefaultConfig: the transport's built-in configuration document. The NetContext chains its "tx" or
// "rx" section behind every engine's configuration; the tools print it and turn its keys into options, each
// key followed by its "__" description key. A constant; any thread.
#pragma once

namespace korvu::app::udpcast {

// A raw string with the delimiter korvu, so the JSON needs no C++ escaping; the \" inside the
// udpcastDests description reaches the JSON parser as written, where it is an escaped quote. The
// text begins with a newline. ifaceAddr, mtu, schedPolicy and schedPriority sit at the top level,
// outside both the "tx" and "rx" sections.
inline constexpr char const kDefaultConfig[] = R"korvu(
{
    "ifaceAddr"                : "127.0.0.1",           "__ifaceAddr"           : "ip address for the NIC interface for IO, 0.0.0.0/0 pointing to the first intereface that is not a loopback (127.0.0.1)",
    "mtu"                      : 1500,                  "__mtu"                 : "mtu, check ifconfig output for this value for each NIC in use",
    "schedPolicy"              : "SCHED_OTHER",         "__schedPolicy"         : "engine thread schedule policy - check man page for allowed values",
    "schedPriority"            : 0,                     "__schedPriority"       : "engine thread schedule priority - check man page for allowed values",
    "tx" : {
        "korvuName"            : "udpcast-tx",          "__korvuName"           : "engine thread name",
        "loopback"             : false,                 "__loopback"            : "should the message be visible in local machine. not effective when using loopback interface.",
        "maxSendBatch"         : 60,                    "__maxSendBatch"        : "up to how many messages to send in a batch (within one udp packet)",
        "udpcastDests"         : "232.43.211.234:4321", "__udpcastDests"        : "list UDP address port pairs all udpcast traffic go to (each of them), for example \"127.0.0.1:3241 192.168.0.1:3241\" - can be a mix of multicast addresses and unicast addresses",
        "outBufferSizePower2"  : 0,                     "__outBufferSizePower2" : "2^outBufferSizePower2 is the number of message that can be buffered in the engine, default 0 means automatically calculated based on 8KB as the low bound",
        "sendBytesBurst"       : 0,                     "__sendBytesBurst"      : "rate control for how many bytes can be sent in a burst, us the OS buffer size (131071) as reference, 0 means no rate control",
        "sendBytesPerSec"      : 100000000,             "__sendBytesPerSec"     : "rate control for how many bytes per second - it is turned off by sendBytesBurst==0",
        "topicRegex"           : ".*",                  "__topicRegex"          : "the topic regex pattern this send engine covers, there shall NOT be an overlap of this pattern between differt send engines in the NetContext, otherwise the first engine is used",
        "ttl"                  : 1,                     "__ttl"                 : "the switch hop number",
        "udpSendBufferBytes"   : 0,                     "__udpSendBufferBytes"  : "OS buffer byte size for outgoing udp, 0 means OS default value"
    },
    "rx" : {
        "korvuName"            : "udpcast-rx",          "__korvuName"           : "engine thread name",
        "cmdBufferSizePower2"  : 10,                    "__cmdBufferSizePower2" : "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change",
        "udpcastListenAddr"    : "232.43.211.234",      "__udpcastListenAddr"   : "the receive engine listen to this address for messages - it can be set to ifaceAddr to listen to unicast UDP messages instead of a multicast address",
        "udpcastListenPort"    : 4321,                  "__udpcastListenPort"   : "the receive engine listen to this UDP port for messages",
        "udpRecvBufferBytes"   : 0,                     "__udpRecvBufferBytes"  : "OS buffer byte size for incoming udp, 0 means OS default value"
    }
}
)korvu";

} // namespace korvu::app::udpcast
