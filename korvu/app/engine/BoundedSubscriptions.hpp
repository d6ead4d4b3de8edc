// engine::BoundedSubscriptions: the subscription set a receive engine will hold, kept on its callers' side so
// that a subscription past the most the engine's peers take is refused where the caller can be told: listenTo
// reaches the engine only through its command queue, too late for an answer. It mirrors the engine's topic trie
// by entry key (a pattern without its trailing '*': "k" and "k*" are one entry), and queues each accepted change
// under its lock, so that the engine applies them in the order the mirror took them. Any thread; a mutex guards
// it (subscribing is no hot path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace korvu::app::engine {

class BoundedSubscriptions {
public:
    explicit BoundedSubscriptions(std::size_t most) : most_(most) {}

    /// Takes `pattern` (an exact topic, or a prefix ending in '*') unless it would be entry most + 1, and then
    /// calls queue() under the lock; false, with nothing changed or queued, when refused, after
    /// onRefused(refusals so far) under the lock.
    template <typename Queue, typename OnRefused>
    bool add(std::string pattern, Queue&& queue, OnRefused&& onRefused) {
        std::string const key = entryKey(std::move(pattern));
        std::lock_guard<std::mutex> lock(mutex_);
        if (keys_.count(key) == 0) {
            if (keys_.size() >= most_) {
                onRefused(++refused_);
                return false;
            }
            keys_.insert(key);
        }
        queue();
        return true;
    }

    /// Drops the pattern's entry, whatever its kind, and calls queue() under the lock.
    template <typename Queue>
    void remove(std::string pattern, Queue&& queue) {
        std::string const key = entryKey(std::move(pattern));
        std::lock_guard<std::mutex> lock(mutex_);
        keys_.erase(key);
        queue();
    }

    std::size_t most() const noexcept { return most_; }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_.size();
    }
    /// Subscriptions refused so far.
    std::uint64_t refused() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return refused_;
    }

private:
    static std::string entryKey(std::string pattern) noexcept {
        if (!pattern.empty() && pattern.back() == '*') {
            pattern.pop_back();
        }
        return pattern;
    }

    std::size_t most_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
    std::uint64_t refused_ = 0;
};

} // namespace korvu::app::engine
