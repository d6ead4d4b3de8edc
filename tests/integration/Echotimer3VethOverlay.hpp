// echotimer3's overlay for two test hosts joined by a veth pair (tests/integration/korvu_veth.py): Balls go
// from host A to host B and their echoes back, with those hosts' addresses in every frame. Built into
// echotimer3_veth in place of the program's own overlay; everything else is echotimer3 as shipped.
#pragma once

namespace {

char const kOverlay[] = R"({"nmResetWaitSec": 5,
    "ping": {"topicRegex": "ping", "srcIp": "198.18.0.1", "dstIp": "198.18.0.2", "dstEthAddr": "02:00:00:12:00:02"},
    "pong": {"topicRegex": "pong", "srcIp": "198.18.0.2", "dstIp": "198.18.0.1", "dstEthAddr": "02:00:00:12:00:01"}})";

} // namespace
