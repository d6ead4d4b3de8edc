// engine::AdvertVerdicts: what a receive engine made of recent adverts' patterns (wanted, not wanted, refused by
// the check or by the compiler), by pattern text alone, so that a repeated pattern costs a lookup instead of a
// compile and a match per subscription, whichever sender, address or port it comes with. Every transport's advert
// decision goes through decide. One receive engine's thread; the counters are readable from any thread (relaxed
// statistics).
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

/// The verdicts of recent patterns, by their text. A verdict depends on nothing but the text and the
/// subscriptions, so forged adverts that vary only the address or port they name cost one decision between
/// them. It holds only while the subscriptions stay as they are: the engine clears the memo on every change.
/// A wanted verdict keeps its compiled pattern, which every session to a sender of that text shares (a copy
/// of a boost::regex shares its compiled form). At most kCapacity verdicts are kept; when full, the memo
/// starts over. The table is allocated once, at construction.
class AdvertVerdicts {
public:
    static constexpr std::size_t kCapacity = 128;
    /// An advert's pattern field is this long (a forged one may fill it); a longer text is never remembered.
    static constexpr std::size_t kMaxText = 128;

    AdvertVerdicts() : slots_(std::make_unique<Slot[]>(kSlots)) {}

    /// Decides about the advertised pattern `text`: by the remembered verdict when there is one, otherwise by
    /// the check, the compiler and wanted(boost::regex const&), whether it serves a subscription; that verdict
    /// is then remembered, with the compiled pattern when it is wanted.
    template <typename Wanted>
    AdvertDecision decide(std::string const& text, Wanted&& wanted) {
        if (Slot* s = slot(text)) {
            hits_.bump();
            if (s->verdict != AdvertVerdict::kWanted) {
                return {s->verdict, std::nullopt};
            }
            if (s->pattern.empty()) { // remembered without its compiled form
                CompiledPattern compiled = compile(text);
                if (!compiled) { // the check and the compiler answer the same for the same text
                    return {AdvertVerdict::kFailed, std::nullopt};
                }
                s->pattern = *compiled.regex;
                holdsPatterns_ = true;
            }
            return {AdvertVerdict::kWanted, s->pattern};
        }
        misses_.bump();
        CompiledPattern compiled = compile(text); // nothing outside the subset reaches the compiler
        AdvertVerdict verdict = AdvertVerdict::kWanted;
        if (!compiled) {
            verdict = compiled.check.accepted() ? AdvertVerdict::kFailed : AdvertVerdict::kRefused;
        } else if (!wanted(*compiled.regex)) {
            verdict = AdvertVerdict::kNotWanted;
        }
        if (verdict != AdvertVerdict::kWanted) {
            remember(text, verdict);
            return {verdict, std::nullopt};
        }
        remember(text, verdict, *compiled.regex);
        return {verdict, std::move(compiled.regex)};
    }

    /// The remembered verdict for `text`, counted as a hit or a miss.
    std::optional<AdvertVerdict> find(std::string_view text) noexcept {
        if (Slot const* s = slot(text)) {
            hits_.bump();
            return s->verdict;
        }
        misses_.bump();
        return std::nullopt;
    }

    /// Keeps a verdict for a text not yet held (the engine asks find first); a wanted one is compiled at its next
    /// hit.
    void remember(std::string_view text, AdvertVerdict verdict) noexcept { remember(text, verdict, boost::regex()); }

    /// Keeps a verdict and a wanted one's compiled `pattern` for a text not yet held.
    void remember(std::string_view text, AdvertVerdict verdict, boost::regex pattern) noexcept {
        if (text.size() > kMaxText) {
            return;
        }
        if (size_ == kCapacity) {
            clear();
        }
        std::uint64_t const h = hash(text);
        std::size_t k = h & kMask;
        while (slots_[k].generation == generation_) { // at most half the slots are taken: this ends
            k = (k + 1) & kMask;
        }
        Slot& s = slots_[k];
        s.hash = h;
        s.generation = generation_;
        s.length = static_cast<std::uint8_t>(text.size());
        s.verdict = verdict;
        s.pattern = std::move(pattern); // an older generation's pattern goes here at the latest
        holdsPatterns_ = holdsPatterns_ || !s.pattern.empty();
        std::memcpy(s.text, text.data(), text.size());
        ++size_;
    }

    /// Forgets every verdict: slots of an older generation count as free. The compiled patterns kept are let go
    /// at once, so that none outlives the subscriptions it was wanted for.
    void clear() noexcept {
        size_ = 0;
        bool const wrapped = ++generation_ == 0; // old slots might look current again
        if (wrapped || holdsPatterns_) {
            for (std::size_t k = 0; k < kSlots; ++k) {
                slots_[k].pattern = boost::regex();
                if (wrapped) {
                    slots_[k].generation = 0;
                }
            }
            holdsPatterns_ = false;
        }
        if (wrapped) {
            generation_ = 1;
        }
    }

    std::size_t size() const noexcept { return size_; }
    std::uint64_t hits() const noexcept { return hits_.get(); }
    std::uint64_t misses() const noexcept { return misses_.get(); }
    /// Texts handed to the check and, when it accepts them, the compiler: one per decision reached afresh.
    std::uint64_t compiles() const noexcept { return compiles_.get(); }

private:
    static constexpr std::size_t kSlots = 2 * kCapacity;
    static constexpr std::size_t kMask = kSlots - 1;
    static_assert((kSlots & kMask) == 0, "a power of two of slots");

    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t generation = 0; // current only when equal to the memo's
        std::uint8_t length = 0;
        AdvertVerdict verdict = AdvertVerdict::kNotWanted;
        char text[kMaxText] = {};
        boost::regex pattern; // a wanted verdict's compiled text; empty otherwise
    };

    Slot* slot(std::string_view text) noexcept {
        if (text.size() > kMaxText) {
            return nullptr;
        }
        std::uint64_t const h = hash(text);
        for (std::size_t k = h & kMask;; k = (k + 1) & kMask) {
            Slot& s = slots_[k];
            if (s.generation != generation_) {
                return nullptr;
            }
            if (s.hash == h && s.length == text.size() && std::memcmp(s.text, text.data(), text.size()) == 0) {
                return &s;
            }
        }
    }

    CompiledPattern compile(std::string const& text) {
        compiles_.bump();
        return compileTopicPattern(text);
    }

    /// FNV-1a over the text.
    static std::uint64_t hash(std::string_view text) noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (char c : text) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ull;
        }
        return h;
    }

    std::unique_ptr<Slot[]> slots_;
    std::uint32_t generation_ = 1;
    std::size_t size_ = 0;
    bool holdsPatterns_ = false; // some slot, of any generation, keeps a compiled pattern
    Counter hits_;
    Counter misses_;
    Counter compiles_;
};

} // namespace korvu::app::engine
