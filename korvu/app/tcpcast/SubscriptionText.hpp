// tcpcast::SubscriptionText: the TAB-ended items a receiver sends its sender on their TCP connection: the
// connection key first ("@" and the key in decimal), then subscriptions ("+" and a topic or a prefix with
// "*"), removals ("-" ...) and the ready mark ("+" alone, repeated as the heartbeat). Builders for the
// receiving side, the key reader for the sending side, and the most subscriptions both sides hold. Pure
// functions; any thread.
#pragma once

#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::app::tcpcast {

struct SubscriptionText {
    static constexpr char kKey = '@';
    static constexpr char kSubscribe = '+';
    static constexpr char kUnsubscribe = '-';
    static constexpr char kEnd = '\t';
    /// The most bytes a sender holds of items not yet ended; a longer item can never be taken.
    static constexpr std::size_t kBufferBytes = 1024;
    /// The most subscriptions a sender takes from one receiver, and so the most a receive engine holds: well
    /// above what a console or a tool subscribes to (a console of thousands of listen lines), while a receiver
    /// that sends without end costs its session a bounded amount (the trie takes some 21 MiB for 32,768 topics
    /// of 64 characters, some 50 MiB for items as long as the buffer takes).
    static constexpr std::size_t kMostSubscriptions = 32768;

    /// One item: the command character, the text and the TAB.
    static std::string item(char command, std::string_view text) {
        std::string out(1, command);
        out.append(text);
        out.push_back(kEnd);
        return out;
    }
    static std::string keyItem(std::uint64_t key) { return item(kKey, std::to_string(key)); }
    static std::string readyMark() { return item(kSubscribe, ""); }

    /// The key a key item's text quotes, read as a decimal number: leading white space and one '+' are
    /// skipped, what follows the digits is ignored. Nothing when there are no digits or the number does
    /// not fit 64 bits. Reads the view only, never past it.
    static std::optional<std::uint64_t> readKey(std::string_view text) noexcept {
        std::size_t i = 0;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        if (i < text.size() && text[i] == '+') {
            ++i;
        }
        std::uint64_t key = 0;
        if (std::from_chars(text.data() + i, text.data() + text.size(), key, 10).ec != std::errc()) {
            return std::nullopt;
        }
        return key;
    }
};

} // namespace korvu::app::tcpcast
