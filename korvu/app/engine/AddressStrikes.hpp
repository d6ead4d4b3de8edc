// engine::AddressStrikes: what a send server remembers of the peer addresses whose sessions it dropped for holding
// its writers back (silent or too slow), so that a peer cannot renew the hold at once with a new connection: an
// address struck is refused for a while, longer each time it is struck again, and after that it is on probation
// (its sessions must show progress before they may hold the writers) until it has gone kMemoryTicks without a
// strike. Time is counted in the server's advert ticks. Bounded: beyond kMostAddresses, the address struck
// longest ago is forgotten. The send engine's thread only; nothing here is on a record's path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvu::app::engine {

class AddressStrikes {
public:
    /// Addresses remembered at most: each a few bytes, looked up only when a connection comes or a session goes.
    static constexpr std::size_t kMostAddresses = 1024;
    /// Refused for 2, 4, 8 ... ticks after the first, second, third strike in a row, and never longer than this.
    static constexpr std::uint32_t kLongestRefusalTicks = 32;
    /// Ticks without a strike after which an address is forgiven.
    static constexpr std::uint32_t kMemoryTicks = 64;

    enum class Standing : std::uint8_t {
        kClear,     ///< never struck, or forgiven
        kProbation, ///< struck and no longer refused: a session of its must show progress first
        kRefused,   ///< struck within its refusal: a connection from it is closed at once
    };

    /// One advert period has passed.
    void tick() noexcept { ++now_; }

    /// A session of `ip` was dropped for holding the writers back. Sessions counted in `struck`.
    void strike(std::uint32_t ip) {
        Entry* e = find(ip);
        if (e == nullptr) {
            if (entries_.size() == kMostAddresses) {
                entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](Entry const& a, Entry const& b) {
                    return a.struckAt < b.struckAt;
                }));
            }
            e = &entries_.emplace_back(Entry{ip, 0, 0, 0});
        } else if (forgiven(*e)) {
            e->strikes = 0;
        } else if (e->strikes != 0 && e->struckAt == now_) {
            ++struck_; // several sessions of one address in one tick are one offence
            return;
        }
        e->strikes = std::min<std::uint32_t>(e->strikes + 1, kMostStrikes);
        e->struckAt = now_;
        e->refusedUntil = now_ + std::min<std::uint32_t>(std::uint32_t(1) << e->strikes, kLongestRefusalTicks);
        ++struck_;
    }

    Standing standing(std::uint32_t ip) const noexcept {
        Entry const* e = find(ip);
        if (e == nullptr || forgiven(*e)) {
            return Standing::kClear;
        }
        return now_ < e->refusedUntil ? Standing::kRefused : Standing::kProbation;
    }

    /// Sessions struck so far, over all addresses.
    std::uint64_t struck() const noexcept { return struck_; }
    std::uint64_t ticks() const noexcept { return now_; }

private:
    static constexpr std::uint32_t kMostStrikes = 16;

    struct Entry {
        std::uint32_t ip;
        std::uint32_t strikes;
        std::uint64_t struckAt;
        std::uint64_t refusedUntil;
    };

    bool forgiven(Entry const& e) const noexcept { return now_ - e.struckAt >= kMemoryTicks; }

    Entry* find(std::uint32_t ip) noexcept {
        auto it = std::find_if(entries_.begin(), entries_.end(), [ip](Entry const& e) { return e.ip == ip; });
        return it == entries_.end() ? nullptr : &*it;
    }
    Entry const* find(std::uint32_t ip) const noexcept { return const_cast<AddressStrikes*>(this)->find(ip); }

    std::vector<Entry> entries_;
    std::uint64_t now_ = 0;
    std::uint64_t struck_ = 0;
};

} // namespace korvu::app::engine
