// engine::AdvertVerdicts: what a receive engine made of recent adverts' patterns (wanted, not wanted, refused by
// the check or by the compiler), by sender and pattern text, so that a repeated advert costs a lookup instead of
// a compile and a match per subscription. Every transport's advert decision goes through decide. One receive
// engine's thread; the hit and miss counters are readable from any thread (relaxed statistics).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/regex.hpp>

#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/TopicPattern.hpp"

namespace korvu::app::engine {

/// What a receive engine made of one advert's pattern.
enum class AdvertVerdict : std::uint8_t {
    kWanted,    // it may serve a subscription
    kNotWanted, // it serves none
    kRefused,   // outside the subset
    kFailed,    // inside the subset, but the compiler refused it
};

/// One advert's outcome: the verdict and, only when wanted, the compiled pattern.
struct AdvertDecision {
    AdvertVerdict verdict;
    std::optional<boost::regex> pattern;
};

/// The verdicts of recent adverts, by (IPv4 address, port, pattern text), so that a repeated advert costs a
/// lookup instead of a compile and a match per subscription. The verdict holds only while the subscriptions
/// stay as they are: the engine clears the memo on every change. At most kCapacity verdicts are kept; when
/// full, the memo starts over. The table is allocated once, at construction.
class AdvertVerdicts {
public:
    static constexpr std::size_t kCapacity = 128;
    /// An advert's pattern field is this long (a forged one may fill it); a longer text is never remembered.
    static constexpr std::size_t kMaxText = 128;

    AdvertVerdicts() : slots_(std::make_unique<Slot[]>(kSlots)) {}

    /// Decides about the pattern `text` advertised from ip:port: by the remembered verdict when there is one
    /// (a wanted one is compiled again, as a session needs it), otherwise by the check, the compiler and
    /// wanted(boost::regex const&), whether it serves a subscription; that verdict is then remembered.
    template <typename Wanted>
    AdvertDecision decide(std::uint32_t ip, std::uint16_t port, std::string const& text, Wanted&& wanted) {
        std::optional<AdvertVerdict> const known = find(ip, port, text);
        if (known && *known != AdvertVerdict::kWanted) {
            return {*known, std::nullopt};
        }
        CompiledPattern compiled = compileTopicPattern(text); // nothing outside the subset reaches the compiler
        AdvertVerdict verdict = AdvertVerdict::kWanted;
        if (!compiled) {
            verdict = compiled.check.accepted() ? AdvertVerdict::kFailed : AdvertVerdict::kRefused;
        } else if (!known) {
            verdict = wanted(*compiled.regex) ? AdvertVerdict::kWanted : AdvertVerdict::kNotWanted;
        }
        if (!known) {
            remember(ip, port, text, verdict);
        }
        if (verdict != AdvertVerdict::kWanted) {
            return {verdict, std::nullopt};
        }
        return {verdict, std::move(compiled.regex)};
    }

    /// The remembered verdict, counted as a hit or a miss.
    std::optional<AdvertVerdict> find(std::uint32_t ip, std::uint16_t port, std::string_view text) noexcept {
        if (text.size() <= kMaxText) {
            std::uint64_t const h = hash(ip, port, text);
            for (std::size_t k = h & kMask;; k = (k + 1) & kMask) {
                Slot const& s = slots_[k];
                if (s.generation != generation_) {
                    break;
                }
                if (s.hash == h && s.ip == ip && s.port == port && s.length == text.size() &&
                    std::memcmp(s.text, text.data(), text.size()) == 0) {
                    hits_.bump();
                    return s.verdict;
                }
            }
        }
        misses_.bump();
        return std::nullopt;
    }

    /// Keeps a verdict for a text not yet held (the engine asks find first).
    void remember(std::uint32_t ip, std::uint16_t port, std::string_view text, AdvertVerdict verdict) noexcept {
        if (text.size() > kMaxText) {
            return;
        }
        if (size_ == kCapacity) {
            clear();
        }
        std::uint64_t const h = hash(ip, port, text);
        std::size_t k = h & kMask;
        while (slots_[k].generation == generation_) { // at most half the slots are taken: this ends
            k = (k + 1) & kMask;
        }
        Slot& s = slots_[k];
        s.hash = h;
        s.generation = generation_;
        s.ip = ip;
        s.port = port;
        s.length = static_cast<std::uint8_t>(text.size());
        s.verdict = verdict;
        std::memcpy(s.text, text.data(), text.size());
        ++size_;
    }

    /// Forgets every verdict, in constant time: slots of an older generation count as free.
    void clear() noexcept {
        size_ = 0;
        if (++generation_ == 0) { // wrapped: old slots might look current again
            for (std::size_t k = 0; k < kSlots; ++k) {
                slots_[k].generation = 0;
            }
            generation_ = 1;
        }
    }

    std::size_t size() const noexcept { return size_; }
    std::uint64_t hits() const noexcept { return hits_.get(); }
    std::uint64_t misses() const noexcept { return misses_.get(); }

private:
    static constexpr std::size_t kSlots = 2 * kCapacity;
    static constexpr std::size_t kMask = kSlots - 1;
    static_assert((kSlots & kMask) == 0, "a power of two of slots");

    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t generation = 0; // current only when equal to the memo's
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        std::uint8_t length = 0;
        AdvertVerdict verdict = AdvertVerdict::kNotWanted;
        char text[kMaxText] = {};
    };

    /// FNV-1a over the address, the port and the text.
    static std::uint64_t hash(std::uint32_t ip, std::uint16_t port, std::string_view text) noexcept {
        std::uint64_t h = 14695981039346656037ull;
        auto mix = [&h](unsigned char b) {
            h ^= b;
            h *= 1099511628211ull;
        };
        for (int shift = 0; shift < 32; shift += 8) {
            mix(static_cast<unsigned char>(ip >> shift));
        }
        mix(static_cast<unsigned char>(port));
        mix(static_cast<unsigned char>(port >> 8));
        for (char c : text) {
            mix(static_cast<unsigned char>(c));
        }
        return h;
    }

    std::unique_ptr<Slot[]> slots_;
    std::uint32_t generation_ = 1;
    std::size_t size_ = 0;
    Counter hits_;
    Counter misses_;
};

} // namespace korvu::app::engine
