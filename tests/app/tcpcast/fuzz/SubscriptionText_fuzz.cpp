// libFuzzer target of the subscription text a tcpcast send session reads: every input is text a receiver sends
// (the key item, subscriptions, removals, ready marks, and anything else), cut into chunks by the input, read by one
// real SendSession whose accepted connection is a local socket pair (LocalStreams), and now and then the receiver
// closing. What must hold, beyond no crash: the session takes the text item by item as the format says (the first
// quotes the key, then '+' adds, '-' removes, a command alone marks it ready, a TAB alone or any other command
// drops it, as does an item that cannot fit the buffer or the receiver's close), so after each chunk it is alive,
// keyed and ready exactly when the items so far say so, and it holds exactly the subscriptions they made.
// scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "korvu/app/tcpcast/BatchQueue.hpp"
#include "korvu/app/tcpcast/SendSession.hpp"
#include "korvu/app/tcpcast/SubscriptionText.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/text/StringTrieSet.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/comm/inet/LocalStreams.hpp"

namespace {

namespace tc = korvu::app::tcpcast;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;
using korvu::test::fuzz::sendWhatFits;
using korvu::test::inet::LocalStreams;

constexpr std::uint64_t kKey = 42;

/// What the items read so far make of a session, item by item.
class Items {
public:
    void add(std::string_view bytes) {
        for (char const c : bytes) {
            if (!alive) {
                return;
            }
            if (c != '\t') {
                pending_.push_back(c);
                alive = pending_.size() < tc::SubscriptionText::kBufferBytes; // a full buffer never ends
                continue;
            }
            take(pending_);
            pending_.clear();
        }
    }

    bool alive = true;
    bool keyed = false;
    bool ready = false;
    korvu::text::StringTrieSet subscriptions;

private:
    void take(std::string const& item) {
        if (!keyed) {
            keyed = !item.empty() && item[0] == '@' && tc::SubscriptionText::readKey(item.substr(1)) == kKey;
            alive = keyed;
            return;
        }
        if (item.empty()) {
            alive = false;
        } else if (item.size() == 1) {
            ready = true;
        } else if (item[0] == '+') {
            subscriptions.add(item.substr(1));
        } else if (item[0] == '-') {
            subscriptions.erase(item.substr(1));
        } else {
            alive = false;
        }
    }

    std::string pending_;
};

bool sameSet(korvu::text::StringTrieSet const& a, korvu::text::StringTrieSet const& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto const& [key, prefix] : a) {
        auto const it = b.find(key);
        if (it == b.end() || it->second != prefix) {
            return false;
        }
    }
    return true;
}

std::size_t unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    korvu::test::fuzz::withPoller();
    Input in(data, size);
    LocalStreams streams;
    tc::BatchQueue batches(4, 8);
    auto const pair = streams.accepted(LocalStreams::address(0xC6120007u, 4000)); // 198.18.0.7
    int const peer = pair->peer;
    int fd = pair->fd;
    tc::SendSession session(fd, kKey, batches, 4);
    Items items;
    bool alive = true;
    while (alive && !in.empty()) {
        std::uint8_t const op = in.byte();
        if (op == 0xFF) { // the receiver closes: the session goes once it has read everything before
            ::shutdown(peer, SHUT_WR);
            for (int k = 0; k != 64 && alive; ++k) {
                korvu::app::utils::EpollTask::instance()->poll();
                alive = session.recvSubscriptions();
            }
            require(!alive);
            break;
        }
        auto const chunk = in.take(op);
        std::string_view const text(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        if (sendWhatFits(peer, chunk).size() != chunk.size()) {
            break;
        }
        items.add(text);
        // Read up, then once more: what the last read brought is handled at the start of the next call.
        for (int k = 0; k != 64 && alive && unread(session.readDescriptor()) != 0; ++k) {
            korvu::app::utils::EpollTask::instance()->poll();
            alive = session.recvSubscriptions();
        }
        if (alive) {
            alive = session.recvSubscriptions();
        }
        require(alive == items.alive);
        if (alive) {
            require(session.keyed() == items.keyed && session.ready() == items.ready);
            require(sameSet(session.subscriptions(), items.subscriptions));
        }
    }
    return 0;
}
