// tcpcast::SendServer: the listening side of a send engine: the listening socket, the advert body with its
// connection key, the sessions of the receivers that connected and the batch queue they write from.
// runOnce accepts at most one connection per engine pass. What connections can cost is bounded: at most
// maxSessions sessions, their subscriptions within subscriptionBudgetBytes together, and an address whose session
// was dropped for holding everyone up refused for a while (engine::AddressCooldown). The send engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/AddressCooldown.hpp"
#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/engine/SubscriptionBudget.hpp"
#include "korvu/app/tcpcast/BatchQueue.hpp"
#include "korvu/app/tcpcast/ConnectionKeys.hpp"
#include "korvu/app/tcpcast/EpollFd.hpp"
#include "korvu/app/tcpcast/SendSession.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"

namespace korvu::app::tcpcast {

class SendServer {
public:
    using Sessions = std::unordered_set<std::shared_ptr<SendSession>>;
    /// The byte ring in which entries of several small records are copied into one piece.
    static constexpr std::size_t kPackBytes = 512 * 1024;

    /// Binds and listens, fills the advert, draws the first key. `batchEntries`: the most entries live at
    /// once. Throws std::runtime_error for socket failures, std::out_of_range naming the key for a maxSessions or
    /// subscriptionBudgetBytes that is no whole number of at least 1, the Config's errors for bad keys.
    SendServer(config_detail::Config const& cfg, std::size_t batchEntries);

    /// Accepts one pending connection, if any, and makes its session.
    void runOnce();

    Sessions& sessions() noexcept { return sessions_; }
    Sessions const& sessions() const noexcept { return sessions_; }
    std::size_t readySessions() const noexcept;
    BatchQueue& batches() noexcept { return batches_; }
    BatchQueue const& batches() const noexcept { return batches_; }

    /// The advert as it goes out now, with the key new sessions expect.
    TopicSource const& advert() const noexcept { return advert_; }
    /// A key for the next advert; it becomes the current one only through useKey.
    std::uint64_t drawKey() { return keys_.next(); }
    void useKey(std::uint64_t key) noexcept { advert_.key = key; }

    EpollFd const& listenFd() const noexcept { return listenFd_; }

    std::size_t maxSessions() const noexcept { return maxSessions_; }
    engine::SubscriptionBudget const& subscriptionBudget() const noexcept { return budget_; }
    /// The addresses refused for a while; the slow check strikes them, by the period count below.
    engine::AddressCooldown& cooldown() noexcept { return cooldown_; }
    /// The engine's advert periods so far: the cooldown's clock.
    std::uint64_t period() const noexcept { return period_; }
    void nextPeriod() noexcept { ++period_; }
    /// Connections closed at once: past maxSessions, or from an address in its cooldown.
    std::uint64_t refusedConnections() const noexcept { return refused_.get(); }

private:
    void setOptions(int fd);
    void createSession(int& fd);
    bool refuse(int fd, sockaddr_in const& peer);

    std::uint64_t maxSendBatch_;
    std::size_t maxSessions_;
    engine::SubscriptionBudget budget_; // before the sessions, whose accounts give back to it as they go
    Sessions sessions_;
    BatchQueue batches_;
    EpollFd listenFd_;
    TopicSource advert_{};
    ConnectionKeys keys_;
    int sendBufferBytes_;
    bool nagling_;
    engine::LogLimiter acceptLog_;
    engine::AddressCooldown cooldown_;
    std::uint64_t period_ = 0;
    engine::Counter refused_;
    engine::LogLimiter refuseLog_;
};

} // namespace korvu::app::tcpcast
