// tcpcast::ConnectionKeys: the generator of the connection keys a send engine puts into its adverts. A
// receiver quotes the key of the advert it heard as its first item, which turns away connections made on
// a stale advert. It is no authentication: anyone who hears an advert can quote its key. Seeded from
// std::random_device, so runs do not repeat each other's keys; a key is never 0 (0 marks a checked key)
// and never the one drawn just before. The send engine's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <random>

namespace korvu::app::tcpcast {

class ConnectionKeys {
public:
    /// Throws what std::random_device throws when the system has no entropy source.
    ConnectionKeys() {
        std::random_device device;
        std::array<std::uint32_t, 8> words;
        for (auto& w : words) {
            w = device();
        }
        std::seed_seq seeds(words.begin(), words.end());
        engine_.seed(seeds);
    }

    std::uint64_t next() {
        std::uint64_t key;
        do {
            key = draw_(engine_);
        } while (key == last_);
        last_ = key;
        return key;
    }

private:
    std::mt19937_64 engine_;
    std::uniform_int_distribution<std::uint64_t> draw_{1, std::numeric_limits<std::uint64_t>::max()};
    std::uint64_t last_ = 0;
};

} // namespace korvu::app::tcpcast
