// Helpers of the libFuzzer targets (tests/**/fuzz/*_fuzz.cpp, which scripts/fuzz builds and runs): the check
// that stops the run when an invariant breaks, the fuzzer's bytes read field by field, a logger that builds every
// line in full (what a line shows of received bytes is exercised too) and writes none, and the poller. One fuzzing
// thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>

#include <sys/socket.h>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::test::fuzz {

/// An invariant of the code under test: a false one ends the run as a crash, with the input kept.
inline void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

/// The fuzzer's input read front to back. Past its end every field reads as zeros and every run of bytes as
/// empty, so any input is a valid one.
class Input {
public:
    Input(std::uint8_t const* data, std::size_t size) noexcept : data_(data), size_(size) {}

    bool empty() const noexcept { return at_ == size_; }
    std::size_t left() const noexcept { return size_ - at_; }

    std::uint8_t byte() noexcept { return empty() ? 0 : data_[at_++]; }
    bool flag() noexcept { return (byte() & 1) != 0; }
    /// Little-endian, as every length on the wire.
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() noexcept { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    std::uint64_t u64() noexcept { return u32() | static_cast<std::uint64_t>(u32()) << 32; }

    /// At most n bytes.
    std::span<std::uint8_t const> take(std::size_t n) noexcept {
        std::size_t const k = std::min(n, left());
        std::span<std::uint8_t const> const out(data_ + at_, k);
        at_ += k;
        return out;
    }
    /// A run of bytes that says its own length in the byte before it (at most 255).
    std::span<std::uint8_t const> shortRun() noexcept { return take(byte()); }
    /// The same with a 16-bit length.
    std::span<std::uint8_t const> run() noexcept { return take(u16()); }
    std::string text(std::size_t n) {
        std::span<std::uint8_t const> const b = take(n);
        return std::string(reinterpret_cast<char const*>(b.data()), b.size());
    }
    std::span<std::uint8_t const> rest() noexcept { return take(left()); }

private:
    std::uint8_t const* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

/// Writes what the local socket takes of bytes now, never waiting: the part that went, which the peer reads in
/// order (a full socket takes less, or nothing).
inline std::span<std::uint8_t const> sendWhatFits(int fd, std::span<std::uint8_t const> bytes) noexcept {
    ssize_t const n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return bytes.first(n > 0 ? static_cast<std::size_t>(n) : 0);
}

/// The process's logger for the target's life: lines are formatted and go nowhere.
class QuietLogger {
public:
    QuietLogger() : guardian_(sink_) {}

private:
    std::ostream sink_{nullptr}; // no buffer: every write fails quietly
    pattern::SingletonGuardian<app::SyncLogger> guardian_;
};

/// What a target whose sessions register with the process's poller needs, made at its first input: the poller and
/// the quiet logger. Each input builds its sessions anew.
inline void withPoller() {
    static bool const made = (app::utils::ensureEpollTask(), true);
    static QuietLogger const logger;
    (void)made;
}

} // namespace korvu::test::fuzz
