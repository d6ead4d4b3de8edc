// Scripted faults of one descriptor (the KORVU_NMPORT_FAULTS text, see TestHooks.hpp): the parsed plan
// and the state that applies it. The descriptor's own thread applies it; the plan is read at open.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvu::platform::nmport {

struct FaultPlan {
    std::uint64_t rxDropEvery = 0;   // drop RX frames k, 2k, 3k, ...; 0: off
    std::uint64_t rxDropPercent = 0; // drop this share of RX frames; 0: off
    std::uint64_t seed = 1;          // picks the sequence of the percentage drops
    std::uint64_t txFailAfter = 0;   // TXSYNC calls that succeed before all fail
    bool txFail = false;             // txFailAfter was given

    bool any() const { return rxDropEvery != 0 || rxDropPercent != 0 || txFail; }
};

namespace faults_detail {

inline bool parseNumber(std::string_view text, std::uint64_t& out) {
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

inline bool parseItem(std::string_view item, FaultPlan& plan, std::string& error) {
    auto const eq = item.find('=');
    std::string_view const key = item.substr(0, eq);
    std::uint64_t value = 0;
    if (eq == std::string_view::npos || !parseNumber(item.substr(eq + 1), value)) {
        error = "fault '" + std::string(item) + "' is not key=unsigned number";
        return false;
    }
    if (key == "rxDropEvery" && value != 0) {
        plan.rxDropEvery = value;
    } else if (key == "rxDropPercent" && value <= 100) {
        plan.rxDropPercent = value;
    } else if (key == "seed") {
        plan.seed = value;
    } else if (key == "txFailAfter") {
        plan.txFailAfter = value;
        plan.txFail = true;
    } else {
        bool const known = key == "rxDropEvery" || key == "rxDropPercent";
        error = known ? "fault '" + std::string(item) + "' is out of range"
                      : "unknown fault '" + std::string(key) + "' (rxDropEvery, rxDropPercent, seed, txFailAfter)";
        return false;
    }
    return true;
}

/// A well-mixed 64-bit value of x (splitmix64's finaliser).
constexpr std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

} // namespace faults_detail

/// Parses "key=value,key=value"; an empty text is no fault. On a bad item, false with `error` naming it.
inline bool parseFaults(std::string_view text, FaultPlan& plan, std::string& error) {
    plan = FaultPlan{};
    while (!text.empty()) {
        auto const comma = text.find(',');
        if (!faults_detail::parseItem(text.substr(0, comma), plan, error)) {
            return false;
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

/// Applies a plan to the frames and TX syncs of one descriptor, in the order they come.
class FaultState {
public:
    explicit FaultState(FaultPlan const& plan = FaultPlan{}) : plan_(plan) {}

    /// Whether the next RX frame is to be dropped.
    bool dropRx() {
        ++rxSeen_;
        if (plan_.rxDropEvery != 0 && rxSeen_ % plan_.rxDropEvery == 0) {
            return true;
        }
        return plan_.rxDropPercent != 0 &&
               faults_detail::mix(plan_.seed * 0x100000001b3ull + rxSeen_) % 100 < plan_.rxDropPercent;
    }
    /// Whether this TXSYNC call is to fail.
    bool failTx() { return plan_.txFail && ++txCalls_ > plan_.txFailAfter; }
    bool active() const { return plan_.any(); }

private:
    FaultPlan plan_;
    std::uint64_t rxSeen_ = 0;
    std::uint64_t txCalls_ = 0;
};

} // namespace korvu::platform::nmport
