// What the port layer's tests share: descriptors that close themselves, numbered test frames, and
// filling and reading rings the way an engine does. Each helper is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvu/platform/nmport/Netmap.hpp"
#include "korvu/platform/nmport/TestHooks.hpp"

namespace korvu::test::nmport {

namespace np = korvu::platform::nmport;

struct Closer {
    void operator()(np::nm_desc* d) const { np::nm_close(d); }
};
using Port = std::unique_ptr<np::nm_desc, Closer>;

inline np::nmreq request(std::uint16_t txRings = 0, std::uint16_t rxRings = 0, std::uint32_t txSlots = 0,
                         std::uint32_t rxSlots = 0) {
    np::nmreq r{};
    r.nr_tx_rings = txRings;
    r.nr_rx_rings = rxRings;
    r.nr_tx_slots = txSlots;
    r.nr_rx_slots = rxSlots;
    r.nr_flags = np::NR_ACCEPT_VNET_HDR;
    return r;
}

inline Port open(std::string const& name, np::nmreq const& req = request(), std::uint64_t flags = 0) {
    return Port(np::nm_open(name.c_str(), &req, flags, nullptr));
}

/// The engines' header-length query for the port of d.
inline np::nmreq vnetQuery(np::nm_desc const* d) {
    np::nmreq q{};
    std::memcpy(q.nr_name, d->req.nr_name, sizeof q.nr_name);
    q.nr_version = np::NETMAP_API;
    q.nr_cmd = np::NETMAP_VNET_HDR_GET;
    q.nr_arg1 = 0xffff;
    return q;
}

/// The rings d binds: first and last TX ring, first and last RX ring.
inline std::array<int, 4> boundRings(np::nm_desc const* d) {
    return {d->first_tx_ring, d->last_tx_ring, d->first_rx_ring, d->last_rx_ring};
}

/// Ethertype of the test frames (IEEE local experimental), so that tools tell them from other traffic.
inline constexpr std::uint16_t kTestEthertype = 0x88b5;
inline constexpr std::size_t kTestHeader = 14 + 8; // Ethernet, then writer and sequence

/// A test frame of `len` bytes (at least kTestHeader): broadcast Ethernet header, then the writer and
/// the sequence (little-endian), then bytes that follow from both.
inline std::string testFrame(std::uint32_t writer, std::uint32_t seq, std::size_t len = 64) {
    std::string f(len, '\0');
    std::memset(f.data(), 0xff, 6);
    unsigned char const src[6] = {0x02, 0, 0, 0, 0, static_cast<unsigned char>(writer)};
    std::memcpy(f.data() + 6, src, 6);
    f[12] = static_cast<char>(kTestEthertype >> 8);
    f[13] = static_cast<char>(kTestEthertype & 0xff);
    std::memcpy(f.data() + 14, &writer, 4);
    std::memcpy(f.data() + 18, &seq, 4);
    for (std::size_t i = kTestHeader; i < len; ++i) {
        f[i] = static_cast<char>(writer * 31 + seq * 7 + i);
    }
    return f;
}

struct FrameId {
    std::uint32_t writer = 0, seq = 0;
    bool ok = false; // a test frame, whole and with the bytes testFrame gives
};

inline FrameId readTestFrame(char const* p, std::size_t len) {
    FrameId id;
    if (len < kTestHeader || static_cast<unsigned char>(p[12]) != (kTestEthertype >> 8) ||
        static_cast<unsigned char>(p[13]) != (kTestEthertype & 0xff)) {
        return id;
    }
    std::memcpy(&id.writer, p + 14, 4);
    std::memcpy(&id.seq, p + 18, 4);
    id.ok = testFrame(id.writer, id.seq, len) == std::string(p, len);
    return id;
}

/// Free TX slots of the ring, [cur, tail).
inline std::uint32_t txFree(np::netmap_ring const* r) {
    return np::ringDistance(r->cur, r->tail, r->num_slots);
}

/// Copies frames into the free slots of TX ring `ring` from cur on, then head = cur. Returns how many fit.
inline std::size_t fill(np::nm_desc* d, std::uint32_t ring, std::vector<std::string> const& frames) {
    np::netmap_ring* const r = np::NETMAP_TXRING(d->nifp, ring);
    std::size_t n = 0;
    for (; n < frames.size() && r->cur != r->tail; ++n) {
        np::netmap_slot& s = r->slot[r->cur];
        std::memcpy(np::NETMAP_BUF(r, s.buf_idx), frames[n].data(), frames[n].size());
        s.len = static_cast<std::uint16_t>(frames[n].size());
        r->cur = np::ringNext(r->cur, r->num_slots);
    }
    r->head = r->cur;
    return n;
}

/// The frames [head, tail) of RX ring `ring`; with release, head = cur = tail afterwards.
inline std::vector<std::string> take(np::nm_desc* d, std::uint32_t ring, bool release = true) {
    np::netmap_ring* const r = np::NETMAP_RXRING(d->nifp, ring);
    std::vector<std::string> out;
    for (std::uint32_t i = r->head; i != r->tail; i = np::ringNext(i, r->num_slots)) {
        out.emplace_back(np::NETMAP_BUF(r, r->slot[i].buf_idx), r->slot[i].len);
    }
    if (release) {
        r->head = r->cur = r->tail;
    }
    return out;
}

inline std::vector<std::string> testFrames(std::uint32_t writer, std::uint32_t first, std::uint32_t count,
                                           std::size_t len = 64) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(testFrame(writer, first + i, len));
    }
    return out;
}

/// The sequence numbers of the test frames of `writer` among `frames`.
inline std::vector<std::uint32_t> seqsOf(std::vector<std::string> const& frames, std::uint32_t writer) {
    std::vector<std::uint32_t> out;
    for (auto const& f : frames) {
        FrameId const id = readTestFrame(f.data(), f.size());
        if (id.ok && id.writer == writer) {
            out.push_back(id.seq);
        }
    }
    return out;
}

/// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    char const* name_;
};

} // namespace korvu::test::nmport
