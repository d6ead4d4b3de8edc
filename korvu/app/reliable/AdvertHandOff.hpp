// reliable::AdvertHandOffT: the adverts a reliable receive engine's datagram or frame walk hears, each kept with
// the source it came from until the advert decision at the start of the engine's next pass. The walk runs on the
// engine's thread, which never waits for what only it can free (its own command queue among them): the hand-off
// is a fixed array of kCapacity adverts that every pass drains whole, and an advert that finds it full is
// dropped and counted. Adverts repeat every advert period, so a burst or a flood costs only what lies beyond the
// array. The repeat of a sender that has a session needs no decision: the walk takes it at once and it uses no
// room, so that however many senders there are, their repeats never keep a new sender's advert out. A record of
// the advert's tag but not its exact length is counted and nothing of it is read.
// The receive engine's thread only; the counters are readable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "korvu/app/engine/Counter.hpp"

namespace korvu::app::reliable {

/// An advert's body as a receiver heard it, and where it came from (rmcast: the datagram's sockaddr_in,
/// rnetmap: the frame's IPv4 source address): the key of the sender's records.
template <typename Advert, typename Key>
struct HeardAdvertT {
    Advert advert;
    Key source;
};

/// What the hand-off did; written by the engine's thread, readable from any thread.
struct AdvertHandOffCounters {
    engine::Counter kept;
    engine::Counter wrongLength; // of the advert's tag, but not its length
    engine::Counter dropped;     // found the hand-off full
    engine::Counter known;       // repeats of a sender with a session, taken at once
};

template <typename Advert, typename Key>
class AdvertHandOffT {
public:
    using Record = typename Advert::Record;
    using Heard = HeardAdvertT<Advert, Key>;
    /// Adverts kept from one pass to the next; more in one pass is a flood, or a burst that repeats.
    static constexpr std::size_t kCapacity = 64;
    /// The len of an advert record: the message head and the whole body, nothing more or less.
    static constexpr std::size_t kLen = Record::kHeadSize + Advert::kBodySize;

    static_assert(std::is_trivially_copyable_v<Advert> && std::is_trivially_copyable_v<Key>,
                  "adverts and keys are copied as bytes");

    enum class Offered : std::uint8_t {
        kKept,        ///< decided at the next drain
        kWrongLength, ///< no advert of this transport: left out
        kFull,        ///< dropped; the sender's next advert comes again
        kKnown,       ///< a sender with a session: taken at once by `known`, no room used
    };

    AdvertHandOffT() : heard_(std::make_unique<Heard[]>(kCapacity)) {}

    AdvertHandOffT(AdvertHandOffT const&) = delete;
    AdvertHandOffT& operator=(AdvertHandOffT const&) = delete;

    /// Keeps the record `r`, which carries the advert's tag, heard from `source`. Never waits.
    Offered offer(typename Record::View const& r, Key const& source) noexcept {
        return offer(r, source, [](Advert const&) noexcept { return false; });
    }

    /// As above, but an advert that known(advert) takes (the repeat of a sender with a session) is not kept and
    /// uses no room.
    template <typename Known>
    Offered offer(typename Record::View const& r, Key const& source, Known&& known) {
        if (r.len != kLen) {
            counters_.wrongLength.bump();
            return Offered::kWrongLength;
        }
        Advert advert;
        std::memcpy(&advert, r.body(), Advert::kBodySize);
        if (known(static_cast<Advert const&>(advert))) {
            counters_.known.bump();
            if (alsoKnown_) {
                alsoKnown_->bump();
            }
            return Offered::kKnown;
        }
        if (size_ == kCapacity) {
            counters_.dropped.bump();
            return Offered::kFull;
        }
        Heard& h = heard_[size_++];
        h.advert = advert;
        h.source = source;
        counters_.kept.bump();
        return Offered::kKept;
    }

    /// Hands every advert kept to f(Heard const&), in the order heard, and empties the hand-off; f offers
    /// nothing meanwhile. Returns how many there were.
    template <typename F>
    std::size_t drain(F&& f) {
        std::size_t const n = size_;
        for (std::size_t k = 0; k != n; ++k) {
            f(static_cast<Heard const&>(heard_[k]));
        }
        size_ = 0;
        return n;
    }

    /// The repeats taken at once are also counted in `c` (the decision's count of adverts of known senders).
    void alsoCountKnownIn(engine::Counter& c) noexcept { alsoKnown_ = &c; }

    std::size_t size() const noexcept { return size_; }
    AdvertHandOffCounters const& counters() const noexcept { return counters_; }

private:
    std::unique_ptr<Heard[]> heard_;
    std::size_t size_ = 0;
    AdvertHandOffCounters counters_;
    engine::Counter* alsoKnown_ = nullptr;
};

} // namespace korvu::app::reliable
