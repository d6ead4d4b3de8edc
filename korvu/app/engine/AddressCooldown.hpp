// engine::AddressCooldown: the peer addresses whose sessions a server dropped for holding everyone up, so that a
// peer cannot renew the hold at once by connecting again. An address is refused for kFirstPeriods periods after
// its first drop (sessions dropped in one period count once), twice as long after each further one (up to
// kMostPeriods), and its strikes are forgotten once it has gone kForgetPeriods periods without a drop past the end of
// its refusal. Time is a count of periods (a server's advert ticks), given by the caller. At most kMostAddresses are
// kept, so a peer of many addresses costs a bounded table; past that the entry whose refusal ended first makes room.
// The server's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace korvu::app::engine {

class AddressCooldown {
public:
    static constexpr std::uint64_t kFirstPeriods = 3;
    static constexpr std::uint64_t kMostPeriods = 64;
    static constexpr std::uint64_t kForgetPeriods = 128;
    static constexpr std::size_t kMostAddresses = 1024;

    /// A session from `address` was dropped at period `now`.
    void strike(std::uint32_t address, std::uint64_t now) {
        auto it = entries_.find(address);
        if (it != entries_.end() && forgotten(it->second, now)) {
            entries_.erase(it);
            it = entries_.end();
        }
        if (it == entries_.end()) {
            makeRoom(now);
            it = entries_.emplace(address, Entry{}).first;
        }
        Entry& e = it->second;
        if (e.strikes != 0 && e.struckAt == now) {
            return; // several sessions of one peer dropped at once are one strike
        }
        e.strikes += 1;
        e.struckAt = now;
        std::uint64_t const length = refusalPeriods(e.strikes);
        e.until = now + length > e.until ? now + length : e.until;
    }

    /// Whether a connection from `address` is refused at period `now`.
    bool refuses(std::uint32_t address, std::uint64_t now) const noexcept {
        auto const it = entries_.find(address);
        return it != entries_.end() && now < it->second.until;
    }

    /// Whether `address` has strikes that are not yet forgotten at `now`: its sessions are watched more closely.
    bool struck(std::uint32_t address, std::uint64_t now) const noexcept {
        auto const it = entries_.find(address);
        return it != entries_.end() && !forgotten(it->second, now);
    }

    /// How long the refusal after the n-th strike lasts.
    static constexpr std::uint64_t refusalPeriods(std::uint64_t strikes) noexcept {
        std::uint64_t length = kFirstPeriods;
        for (std::uint64_t i = 1; i < strikes && length < kMostPeriods; ++i) {
            length *= 2;
        }
        return length < kMostPeriods ? length : kMostPeriods;
    }

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t strikes = 0;
        std::uint64_t until = 0; // the first period at which it is taken again
        std::uint64_t struckAt = 0;
    };

    static bool forgotten(Entry const& e, std::uint64_t now) noexcept { return now >= e.until + kForgetPeriods; }

    void makeRoom(std::uint64_t now) {
        if (entries_.size() < kMostAddresses) {
            return;
        }
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (forgotten(it->second, now)) {
                entries_.erase(it);
                return;
            }
            if (it->second.until < oldest->second.until) {
                oldest = it;
            }
        }
        entries_.erase(oldest);
    }

    std::unordered_map<std::uint32_t, Entry> entries_;
};

} // namespace korvu::app::engine
