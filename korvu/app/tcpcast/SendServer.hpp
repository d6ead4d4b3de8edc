// tcpcast::SendServer: the listening side of a send engine: the listening socket, the advert body with its
// connection key, the sessions of the receivers that connected and the batch queue they write from.
// runOnce accepts at most one connection per engine pass. The send engine's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/SendPacing.hpp"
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
    /// once. Throws std::runtime_error for socket failures, the Config's errors for bad keys.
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

private:
    void setOptions(int fd);
    void createSession(int& fd);

    std::uint64_t maxSendBatch_;
    Sessions sessions_;
    BatchQueue batches_;
    EpollFd listenFd_;
    TopicSource advert_{};
    ConnectionKeys keys_;
    int sendBufferBytes_;
    bool nagling_;
    engine::LogLimiter acceptLog_;
};

} // namespace korvu::app::tcpcast
