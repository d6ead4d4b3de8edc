// Helpers of the tcpcast tests: engine configurations over the built-in defaults, a raw TCP receiver that
// speaks the subscription text and cuts the record stream itself, an engine driven pass by pass on the
// test's thread until something observable holds, and log capture.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/SendTransportEngine.hpp"
#include "korvu/app/tcpcast/StreamRecord.hpp"
#include "korvu/app/tcpcast/SubscriptionText.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/TestSupport.hpp"

namespace korvu::test::tcpcast {

using app::tcpcast::SendTransportEngine;
using app::tcpcast::SubscriptionText;
using Bytes = std::vector<std::uint8_t>;
using LoggerGuardian = pattern::SingletonGuardian<app::SyncLogger>;

/// Where adverts go unless a test says otherwise: a port nobody listens on, inside the test's namespace.
inline constexpr char kQuietAdverts[] = "127.0.0.1:9";

/// A Config over one section's keys (`"a": 1, "b": "x"`) with the tcpcast defaults chained behind it, as
/// the NetContext chains them; adverts go to kQuietAdverts unless `keys` names udpcastDests.
inline app::config_detail::Config sectionConfig(char const* section, std::string const& keys) {
    std::string const json =
        std::string("{\"udpcastDests\": \"") + kQuietAdverts + "\", \"" + section + "\": {" + keys + "}}";
    app::config_detail::Config cfg(json.c_str(), section);
    cfg.setDefaultUserConfig(app::config_detail::Config(app::tcpcast::kDefaultConfig, section));
    return cfg;
}
inline app::config_detail::Config txConfig(std::string const& keys = "") {
    return sectionConfig("tx", keys);
}

/// Runs engine passes (the pass, the advert sender's pass, a poll) until done() holds; false when the
/// time is up first.
template <typename Done>
bool pump(SendTransportEngine& engine, Done&& done, int seconds = 20) {
    Deadline const d(seconds);
    while (!done()) {
        if (d.passed()) {
            return done();
        }
        engine.invokedCb(0);
    }
    return true;
}

/// One record as a receiver cuts it off the stream, with its attachment's bytes.
struct Got {
    std::string topic;
    std::uint16_t tag;
    Bytes body;
    bool attached;
    Bytes attachment;
};

/// A receiver on a plain TCP socket: connects at once (the listener's backlog takes it), sends items, and
/// reads without blocking whatever has arrived.
class RawClient {
public:
    /// rcvbuf 0 keeps the system's receive buffer; `from`, a local address to connect from (null: the
    /// system's choice).
    explicit RawClient(std::uint16_t port, int rcvbuf = 0, char const* from = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        EXPECT_GE(fd_, 0);
        if (rcvbuf > 0) {
            EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)), 0);
        }
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, from, &local.sin_addr), 1) << from;
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr const*>(&local), sizeof(local)), 0) << std::strerror(errno);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr const*>(&a), sizeof(a)), 0) << std::strerror(errno);
    }
    ~RawClient() { close(); }
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd() const { return fd_; }

    /// "ip:port" of this end, as the sender names the session.
    std::string id() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
        return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }

    void send(std::string const& text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    /// The same without failing the test: the peer may have refused the connection already.
    bool trySend(std::string const& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    /// The key item, the subscriptions and the ready mark, in one segment.
    void subscribe(std::uint64_t key, std::vector<std::string> const& patterns) {
        std::string text = SubscriptionText::keyItem(key);
        for (auto const& p : patterns) {
            text += SubscriptionText::item(SubscriptionText::kSubscribe, p);
        }
        send(text + SubscriptionText::readyMark());
    }

    /// Reads what has arrived; true once the peer has closed.
    bool drain() {
        std::uint8_t buf[65536];
        for (;;) {
            ssize_t const n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                bytes_.insert(bytes_.end(), buf, buf + n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closed_ = true;
            }
            return closed_;
        }
    }
    bool closedByPeer() {
        drain();
        return closed_;
    }

    Bytes const& bytes() const { return bytes_; }

    /// Every whole record received so far; malformed bytes fail the test. Cuts only what is new.
    std::vector<Got> const& records() {
        using app::tcpcast::StreamRecord;
        for (;;) {
            StreamRecord::View v{};
            StreamRecord::Cut const cut = StreamRecord::cut(bytes_.data() + cut_, bytes_.size() - cut_, v);
            EXPECT_NE(cut, StreamRecord::Cut::kMalformed) << "at byte " << cut_;
            if (cut != StreamRecord::Cut::kRecord || bytes_.size() - cut_ - v.size < v.attachmentLength) {
                return got_;
            }
            app::MsgHead head;
            std::memcpy(&head, v.message, sizeof(head));
            EXPECT_EQ(head.carrier48(), 0u) << "head bytes 0-5 are zero";
            Got g{std::string(v.topic, v.topicLength),
                  head.typeTag,
                  Bytes(v.message + 8, v.message + v.messageLength),
                  v.attached,
                  {}};
            std::size_t const at = cut_ + v.size;
            g.attachment.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes_.begin() + static_cast<std::ptrdiff_t>(at + v.attachmentLength));
            cut_ = at + v.attachmentLength;
            got_.push_back(std::move(g));
        }
    }

private:
    int fd_;
    Bytes bytes_;
    bool closed_ = false;
    std::size_t cut_ = 0; // bytes already cut into got_
    std::vector<Got> got_;
};

using test::linesWith;

/// A payload whose first 8 bytes carry a writer id and a sequence number.
inline Bytes payload(std::size_t n, std::uint32_t writer, std::uint32_t seq) {
    Bytes p(n, 0x5A);
    if (n >= 8) {
        std::memcpy(p.data(), &writer, 4);
        std::memcpy(p.data() + 4, &seq, 4);
    }
    return p;
}

inline std::uint32_t seqOf(Bytes const& body) {
    std::uint32_t seq = 0;
    if (body.size() >= 8) {
        std::memcpy(&seq, body.data() + 4, 4);
    }
    return seq;
}

} // namespace korvu::test::tcpcast
