// comm::inet::Endpoint: an IPv4 socket address parsed from the "ip:port" text of configuration values such
// as destination lists; handed to sendto/sendmsg as the destination. A plain value, any thread.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "korvu/Exception.hpp"

namespace korvu::comm::inet {

class Endpoint {
public:
    /// "ip:port": the host word and a decimal port 0..65535, anything after the port ignored. A host word
    /// that is no dotted quad becomes 255.255.255.255 (what inet_addr answers). A text without a port, a
    /// host word of 64 chars or more, or a port out of range throws "incorrect address " and the text.
    explicit Endpoint(std::string const& text) {
        std::memset(&addr_, 0, sizeof(addr_));
        std::string spaced = text;
        for (char& c : spaced) {
            if (c == ':') {
                c = ' ';
            }
        }
        std::istringstream in(spaced);
        std::string host;
        std::string portWord;
        std::uint16_t port = 0;
        if (!(in >> host >> portWord) || host.size() >= kMaxHostWord || !parsePort(portWord, port)) {
            KORVU_THROW(std::runtime_error, "incorrect address " << text);
        }
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = inet_addr(host.c_str());
        addr_.sin_port = htons(port);
    }

    sockaddr_in const& sockAddrIn() const noexcept { return addr_; }
    sockaddr const* sockAddr() const noexcept { return reinterpret_cast<sockaddr const*>(&addr_); }
    socklen_t sockAddrLen() const noexcept { return sizeof(addr_); }

    /// Host-order port and the dotted-quad address text.
    std::uint16_t port() const noexcept { return ntohs(addr_.sin_port); }
    std::string ip() const {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr_.sin_addr, buf, sizeof(buf));
        return buf;
    }

    friend bool operator==(Endpoint const& a, Endpoint const& b) noexcept {
        return a.addr_.sin_family == b.addr_.sin_family && a.addr_.sin_port == b.addr_.sin_port &&
               a.addr_.sin_addr.s_addr == b.addr_.sin_addr.s_addr;
    }

    friend std::ostream& operator<<(std::ostream& os, Endpoint const& e) { return os << e.ip() << ':' << e.port(); }

private:
    static constexpr std::size_t kMaxHostWord = 64;

    /// Leading decimal digits (an optional '+' first) up to 65535; what follows the digits is ignored.
    static bool parsePort(std::string const& word, std::uint16_t& port) noexcept {
        std::size_t i = word[0] == '+' ? 1 : 0;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        for (; i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])); ++i, ++digits) {
            value = value * 10 + static_cast<std::uint32_t>(word[i] - '0');
            if (value > 65535) {
                return false;
            }
        }
        port = static_cast<std::uint16_t>(value);
        return digits > 0;
    }

    sockaddr_in addr_;
};

} // namespace korvu::comm::inet
