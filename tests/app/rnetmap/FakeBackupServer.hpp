// A backup server written from the wire formats alone, for the receive engine's tests: it listens on loopback,
// takes one connection, sends the sender's first sequence number and stream entries (each numbered on from the
// last), and reads what the receiver says (subscriptions, gap requests, acknowledgements) as text. Every wait
// pumps the engine and is bounded in time. One thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/TestSupport.hpp"

namespace korvu::test::rnetmap {

class FakeBackupServer {
public:
    explicit FakeBackupServer(std::function<void()> pump) : pump_(std::move(pump)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        socklen_t n = sizeof a;
        EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n), 0);
        port_ = ntohs(a.sin_port);
    }
    ~FakeBackupServer() {
        if (conn_ >= 0) {
            ::close(conn_);
        }
        ::close(listen_);
    }
    FakeBackupServer(FakeBackupServer const&) = delete;
    FakeBackupServer& operator=(FakeBackupServer const&) = delete;

    std::uint16_t port() const { return port_; }

    /// Waits for the receiver's connection.
    bool accept(int seconds = 20) {
        Deadline const d(seconds);
        while (conn_ < 0 && !d.passed()) {
            conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK);
            if (conn_ < 0) {
                pump_();
            }
        }
        return conn_ >= 0;
    }

    void send(std::vector<std::uint8_t> const& bytes) {
        ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void sendMinSeq(std::uint64_t seq) {
        std::vector<std::uint8_t> b(8);
        std::memcpy(b.data(), &seq, 8);
        send(b);
    }

    /// Reads until the text received so far holds `what`; true when it does in time. What is read stays.
    bool heard(std::string const& what, int seconds = 20) {
        Deadline const d(seconds);
        while (text_.find(what) == std::string::npos && !d.passed()) {
            char chunk[512];
            ssize_t const r = ::recv(conn_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (r > 0) {
                text_.append(chunk, static_cast<std::size_t>(r));
            } else {
                pump_();
            }
        }
        return text_.find(what) != std::string::npos;
    }
    std::string const& text() const { return text_; }
    /// Closes the receiver's connection: its session sees its peer leave.
    void hangUp() {
        if (conn_ >= 0) {
            ::close(conn_);
            conn_ = -1;
        }
    }

private:
    std::function<void()> pump_;
    int listen_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
    std::string text_;
};

} // namespace korvu::test::rnetmap
