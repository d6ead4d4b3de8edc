/*
 * Exercises NmPort on the switches of the nmport test layer: opening by name and ring shape, a
 * first RX sync that skips earlier frames, closing on destruction, and a frame crossing a switch
 * at several virtio-net header lengths. It also checks the interface name taken from a port name
 * and how resolveSourceMac chooses the source MAC. A port is readied by open, then
 * queryVnetHdrLen, then firstSync, the order openFully follows.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "korvu/app/engine/NmPort.hpp"
#include "korvu/app/engine/UdpFrame.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

using korvu::app::engine::FrameCheck;
using korvu::app::engine::NmDirection;
using korvu::app::engine::NmPort;
using korvu::app::engine::NmPortSettings;
using korvu::app::engine::ReceivedFrame;
using korvu::app::engine::SourceMac;
using korvu::app::engine::UdpFrame;
using korvu::comm::inet::MacAddress;
namespace np = korvu::platform::nmport;

namespace {

// One ring count and one slot count serve both directions.
NmPortSettings settings(std::string name, std::uint16_t rings = 0, std::uint32_t slots = 0) {
    NmPortSettings s;
    s.name = std::move(name);
    s.txRings = s.rxRings = rings;
    s.txSlots = s.rxSlots = slots;
    return s;
}

/// A port opened through every step, as an engine opens it.
void openFully(NmPort& p, std::string const& name, NmDirection d) {
    ASSERT_TRUE(p.open(settings(name))) << name;
    ASSERT_TRUE(p.queryVnetHdrLen()) << name;
    ASSERT_TRUE(p.firstSync(d, 0)) << name;
}

/// Sets the virtio-net header length of the switches made while it lives.
class VnetHdrLen {
public:
    // The variable is set before the ports are opened and removed on destruction, so later tests
    // see no header length from it.
    explicit VnetHdrLen(char const* v) { ::setenv(np::kVnetHdrLenEnv, v, 1); }
    ~VnetHdrLen() { ::unsetenv(np::kVnetHdrLenEnv); }
};

TEST(NmPort, aNameTheLayerRefusesFailsTheOpenStep) {
    // Captured stderr keeps the layer's refusal messages out of the output; nothing on it is
    // checked.
    testing::internal::CaptureStderr();
    NmPort p;
    EXPECT_FALSE(p.open(settings("netmapPort UNSPECIFIED")));
    EXPECT_FALSE(p.open(settings("eth0:1")));
    EXPECT_EQ(p.desc(), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST(NmPort, theRequestShapesASoftwarePort) {
    NmPort p;
    ASSERT_TRUE(p.open(settings("valenp1:a", 3, 64)));
    // Three rings are numbered 0 to 2; txRing(2) is the last and has the 64 slots asked for.
    EXPECT_EQ(p.desc()->first_tx_ring, 0);
    EXPECT_EQ(p.desc()->last_tx_ring, 2);
    EXPECT_EQ(p.desc()->last_rx_ring, 2);
    EXPECT_TRUE(p.multipleTxRings());
    EXPECT_EQ(p.txRing(2)->num_slots, 64u);
    NmPort one;
    // A second port on the same switch, opened with no ring count, has a single TX ring.
    ASSERT_TRUE(one.open(settings("valenp1:a-1")));
    EXPECT_FALSE(one.multipleTxRings());
}

TEST(NmPort, firstRxSyncDropsWhatArrivedBefore) {
    NmPort p;
    ASSERT_TRUE(p.open(settings("valenp2:a", 2)));
    ASSERT_TRUE(p.queryVnetHdrLen());
    // One 60-byte frame is injected on each of the two RX rings before the first sync.
    char const frame[60] = {1, 2, 3};
    for (std::uint32_t ring : {0u, 1u}) {
        ASSERT_TRUE(np::inject(p.desc(), ring, frame, sizeof frame));
    }
    ASSERT_TRUE(p.firstSync(NmDirection::kRx, 0));
    for (std::uint32_t ring : {0u, 1u}) {
        np::netmap_ring const* r = p.rxRing(ring);
        // The first RX sync moved head and cur up to tail, so frames already there are never
        // handed to the reader, although the counters show both reached the port.
        EXPECT_EQ(r->head, r->tail) << "ring " << ring;
        EXPECT_EQ(r->cur, r->tail) << "ring " << ring;
    }
    EXPECT_EQ(np::counters(p.desc()).rxFrames, 2u);
}

TEST(NmPort, closesItsPortWithItself) {
    {
        NmPort p;
        ASSERT_TRUE(p.open(settings("valenp3:a", 2, 64)));
    }
    // The switch forgot the port: a new open shapes it afresh.
    NmPort again;
    // The shape asked for now, one ring of 32 slots, must replace the closed port's two rings of
    // 64.
    ASSERT_TRUE(again.open(settings("valenp3:a", 1, 32)));
    EXPECT_EQ(again.desc()->last_tx_ring, 0);
    EXPECT_EQ(again.txRing(0)->num_slots, 32u);
}

/// A frame written and finalised in a TX slot arrives with v zero bytes in front and passes the check.
void sendAndCheck(char const* v, std::string const& sw) {
    VnetHdrLen const setting(v);
    NmPort tx;
    NmPort rx;
    openFully(tx, sw + ":tx", NmDirection::kTx);
    openFully(rx, sw + ":rx", NmDirection::kRx);
    std::size_t const vl = std::strtoul(v, nullptr, 10);
    ASSERT_EQ(tx.vnetHdrLen(), vl);
    in_addr s{}, d{};
    inet_pton(AF_INET, "198.18.0.1", &s);
    inet_pton(AF_INET, "198.18.0.2", &d);
    UdpFrame const t(1, s.s_addr, d.s_addr, MacAddress{2, 0, 0, 0, 0, 1}, MacAddress{2, 0, 0, 0, 0, 2}, 1234, 4321);
    np::netmap_ring* const r = tx.txRing(0);
    // The first sync left the ring with no free slot (head = cur = tail); the next one frees them.
    ASSERT_EQ(r->cur, r->tail);
    ASSERT_EQ(tx.sync(NmDirection::kTx), 0);
    ASSERT_NE(r->cur, r->tail);
    char* const buf = np::NETMAP_BUF(r, r->slot[r->cur].buf_idx);
    // copyTo returns the bytes it wrote; with the 5-byte payload they make the slot length checked
    // on receipt.
    std::size_t len = t.copyTo(buf, vl);
    std::memcpy(buf + len, "hello", 5);
    len += 5;
    UdpFrame::finalize(buf + vl, 5, true);
    r->slot[r->cur].len = static_cast<std::uint16_t>(len);
    // Moving head and cur past the filled slot hands it to the next TX sync to send.
    r->head = r->cur = np::ringNext(r->cur, r->num_slots);
    ASSERT_EQ(tx.sync(NmDirection::kTx), 0);
    ASSERT_EQ(rx.sync(NmDirection::kRx), 0);
    np::netmap_ring* const in = rx.rxRing(0);
    ASSERT_NE(in->head, in->tail) << "v=" << v;
    np::netmap_slot const& slot = in->slot[in->head];
    char const* const got = np::NETMAP_BUF(in, slot.buf_idx);
    // 42 is the Ethernet (14), IPv4 (20) and UDP (8) headers; with vl = 12 the slot holds 12 + 42
    // + 5 = 59 bytes.
    EXPECT_EQ(slot.len, vl + 42 + 5) << "v=" << v;
    // The received frame starts with vl zero bytes, and check must skip exactly that many to
    // accept it.
    EXPECT_EQ(std::string(got, vl), std::string(vl, '\0')) << "v=" << v;
    ReceivedFrame frame;
    ASSERT_EQ(UdpFrame::check(got, slot.len, vl, frame), FrameCheck::kAccepted) << "v=" << v;
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(frame.payload), frame.payloadLength), "hello");
}

TEST(NmPort, framesCrossASwitchWithEachHeaderLength) {
    sendAndCheck("0", "valenp4");
    sendAndCheck("10", "valenp5");
    sendAndCheck("12", "valenp6");
}

TEST(NmPort, portNamesGiveTheirInterface) {
    struct Case {
        char const* port;
        bool hasColon;
        char const* interface;
    };
    Case const cases[] = {
        {"netmap:eth0", true, "eth0"},
        {"netmap:eth0-3", true, "eth0"},
        {"netmap:eth0^", true, "eth0"},
        {"netmap:p2p1-2", true, "p2p1"},
        {"eth0:1", true, "1"},
        {"netmap:", true, ""},
        {"eth0", false, ""},
        {"netmapPort UNSPECIFIED", false, ""},
    };
    for (Case const& c : cases) {
        std::string name = "unset";
        // The text after the colon, up to a - or ^ suffix, is the interface; with no colon the
        // call returns false and name is not checked.
        EXPECT_EQ(korvu::app::engine::portInterfaceName(c.port, name), c.hasColon) << c.port;
        if (c.hasColon) {
            EXPECT_EQ(name, c.interface) << c.port;
        }
    }
}

TEST(NmPort, sourceMacIsConfiguredOnValeAndTheInterfacesOtherwise) {
    struct Case {
        char const* port;
        SourceMac expected;
        char const* interface;
    };
    // lo's link-layer address is all zeros.
    Case const cases[] = {
        {"vale0:1", SourceMac::kConfigured, "unset"}, {"eth0", SourceMac::kNoColon, "unset"},
        {"netmap:lo", SourceMac::kInterface, "lo"},   {"netmap:lo-2", SourceMac::kInterface, "lo"},
        {"netmap:lo^", SourceMac::kInterface, "lo"},  {"netmap:nmnosuchif", SourceMac::kNoInterface, "nmnosuchif"},
        {"eth0:1", SourceMac::kNoInterface, "1"},
    };
    for (Case const& c : cases) {
        // The MAC starts as 0xaa bytes so any overwrite shows: only kInterface replaces it, here
        // with lo's all-zero address.
        MacAddress mac{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
        std::string interface = "unset";
        EXPECT_EQ(korvu::app::engine::resolveSourceMac(c.port, mac, interface), c.expected) << c.port;
        // interface stays unset for vale ports and names without a colon; otherwise it names the
        // interface looked up, found or not.
        EXPECT_EQ(interface, c.interface) << c.port;
        MacAddress const expectedMac =
            c.expected == SourceMac::kInterface ? MacAddress{} : MacAddress{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
        EXPECT_EQ(mac, expectedMac) << c.port;
    }
}

} // namespace
