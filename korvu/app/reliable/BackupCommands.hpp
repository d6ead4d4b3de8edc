// reliable::BackupCommands: the text commands a backup receiver sends its sender, each ended by a TAB: "+" topic
// (subscribe), "-" topic (unsubscribe), "=" seq "," count (a gap request, or with count 0 an acknowledgement),
// and any one character alone (the receiver is ready). The sender parses what it receives as the outside input
// it is; the receiver formats into small fixed buffers. Pure functions; any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace korvu::app::reliable {

struct BackupCommands {
    static constexpr char kEnd = '\t';
    static constexpr char kSubscribe = '+';
    static constexpr char kUnsubscribe = '-';
    static constexpr char kGap = '=';
    static constexpr char kSeparator = ',';
    /// What a receiver sends once its first subscriptions are out.
    static constexpr std::string_view kReady = "+\t";
    /// Room for "=" and two 20-digit numbers with their separator and TAB.
    static constexpr std::size_t kGapReportBytes = 70;

    struct GapRequest {
        std::uint64_t seq;
        std::uint64_t count; // 0: every record below seq is held
    };

    /// Parses the argument of a "=" command: two unsigned decimal numbers and a comma, nothing else (no sign, no
    /// blank, no number beyond 64 bits). The text need not be terminated.
    static bool parseGap(std::string_view text, GapRequest& out) noexcept {
        std::size_t const comma = text.find(kSeparator);
        if (comma == std::string_view::npos) {
            return false;
        }
        return number(text.substr(0, comma), out.seq) && number(text.substr(comma + 1), out.count);
    }

    /// "=seq,count" and the TAB into `out`; returns its length.
    static std::size_t formatGap(char (&out)[kGapReportBytes], std::uint64_t seq, std::uint64_t count) noexcept {
        int const n = std::snprintf(out, sizeof(out), "=%lu,%zu\t", static_cast<unsigned long>(seq),
                                    static_cast<std::size_t>(count));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    static bool number(std::string_view digits, std::uint64_t& out) noexcept {
        if (digits.empty()) {
            return false;
        }
        auto const [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return err == std::errc{} && end == digits.data() + digits.size();
    }
};

} // namespace korvu::app::reliable
