// Helpers of the rmcast send engine's suites: engine configurations on loopback with multicast looped back, a
// member of the group that keeps every datagram it reads, the records of those datagrams sorted by kind, a backup
// receiver speaking the backup layer over raw TCP, and attachment messages whose releases are counted.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/rmcast/McRecvTransport.hpp"
#include "korvu/app/rmcast/SendTransportEngine.hpp"
#include "korvu/time/Time.hpp"

#include "tests/app/reliable/ReliableTestSupport.hpp"
#include "tests/app/rmcast/RmcastTestSupport.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

namespace korvu::test::rmcast {

/// The keys of a send engine multicasting to the group on `port`, looped back to members on this host.
inline std::string engineKeys(std::uint16_t port, std::string const& extra = "") {
    return "\"mcastPort\": " + std::to_string(port) + ", \"loopback\": true" + (extra.empty() ? "" : ", " + extra);
}

/// A member of the group on loopback: every datagram it has read, in arrival order.
class GroupMember {
public:
    explicit GroupMember(std::uint16_t port) : rx_(sectionConfig("rx", "\"mcastPort\": " + std::to_string(port))) {}

    /// Reads what the socket holds (the engine's pass polls the shared poller).
    void read() {
        rx_.runOnce([this](std::uint8_t const* b, std::size_t n, sockaddr_in const&) {
            datagrams.emplace_back(b, b + n);
            return n;
        });
    }

    /// The sequenced records read so far, in arrival order, each as its bytes.
    std::vector<Bytes> sequenced() const {
        std::vector<Bytes> out;
        for (Bytes const& d : datagrams) {
            for (Record::View const& v : cutAll(d)) {
                if (v.seq() != Record::kUnsequenced) {
                    out.emplace_back(v.record, v.record + v.size);
                }
            }
        }
        return out;
    }

    /// How many records of `tag` were read.
    std::size_t count(std::uint16_t tag) const {
        std::size_t n = 0;
        for (Bytes const& d : datagrams) {
            for (Record::View const& v : cutAll(d)) {
                n += v.tag() == tag ? 1 : 0;
            }
        }
        return n;
    }

    std::vector<Bytes> datagrams;

private:
    app::rmcast::McRecvTransport rx_;
};

/// The view of one record's bytes.
inline Record::View viewOf(Bytes const& record) {
    Record::View v;
    EXPECT_EQ(Record::cut(record.data(), record.size(), v), Record::Cut::kRecord);
    return v;
}

/// A send engine built beside a group member, driven pass by pass as a Context would drive it.
struct EngineRig {
    EngineRig(std::uint16_t port, std::string const& extra = "", std::uint64_t maxMessageSize = 64)
        : member(port), engine(sectionConfig("tx", engineKeys(port, extra)), maxMessageSize) {}

    /// The due timers, one pass, and what reached the member.
    void pass() {
        engine.checkTimers(time::SysTime::now());
        engine.invokedCb(0);
        member.read();
    }

    /// Passes until done(), at most `seconds`.
    template <typename Done>
    bool passUntil(Done&& done, int seconds = 20) {
        return reliable::pumpUntil([this] { pass(); }, done, seconds);
    }

    /// A backup receiver connected to the engine's server; ready once it sent the ready mark.
    std::unique_ptr<reliable::Peer> receiver(bool ready = true) {
        auto p = std::make_unique<reliable::Peer>([this] { pass(); });
        EXPECT_TRUE(p->connectTo(engine.core().server().listener().boundPort()));
        EXPECT_NE(p->readU64(), ~std::uint64_t(0)) << "no minSeq";
        if (ready) {
            p->send("+\t");
        }
        return p;
    }

    GroupMember member;
    app::rmcast::SendTransportEngine engine;
};

/// Acknowledges every record below `seq`.
inline void acknowledge(reliable::Peer& p, std::uint64_t seq) {
    p.send("=" + std::to_string(seq) + ",0\t");
}

/// An attachment message: the record, then a body of its own.
struct AttachedMessage : app::hasMemoryAttachment {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint64_t body[3];
};
static_assert(sizeof(AttachedMessage) == 48);

/// Counts the releases of attachments by their address.
struct Releases {
    static void release(app::hasMemoryAttachment* a) noexcept {
        std::lock_guard<std::mutex> lock(mutex());
        ++counts()[a->attachment];
    }
    static int of(void const* attachment) {
        std::lock_guard<std::mutex> lock(mutex());
        auto const it = counts().find(attachment);
        return it == counts().end() ? 0 : it->second;
    }
    static std::map<void const*, int>& counts() {
        static std::map<void const*, int> c;
        return c;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
};

/// A message carrying `bytes`, released through Releases.
inline AttachedMessage attached(Bytes const& bytes, std::uint64_t mark) {
    AttachedMessage m{};
    m.releaseFunc = &Releases::release;
    m.attachment = const_cast<std::uint8_t*>(bytes.data());
    m.len = bytes.size();
    m.body[0] = mark;
    m.body[1] = ~mark;
    m.body[2] = mark * 3;
    return m;
}

} // namespace korvu::test::rmcast
