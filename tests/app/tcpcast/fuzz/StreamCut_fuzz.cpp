// libFuzzer target of the tcpcast stream cutter: every input is a run of ops on one real RecvSession whose
// connection is a local socket pair (LocalStreams): stream bytes as a sender would write them, in chunks the
// input cuts, passes, the Context ring read or left full. Attachments of one tag are rebuilt. What must hold,
// beyond no crash: the ring gets SessionStarted first, then only messages of the stream's records of a subscribed
// topic, in the stream's order and each once, head bytes 0-5 zero, cut to the slot and zero behind it; a rebuilt
// attachment holds exactly the bytes that followed its record; SessionDropped comes last, once, after the session
// ended; the session's count of deliveries is what the ring got. What it writes is the key item, the
// subscriptions and the ready mark. scripts/fuzz builds and runs it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>

#include <boost/regex.hpp>

#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/RebuiltAttachment.hpp"
#include "korvu/app/tcpcast/RecvSession.hpp"
#include "korvu/app/tcpcast/SessionNotices.hpp"
#include "korvu/app/tcpcast/StreamRecord.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/text/StringTrieSet.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/comm/inet/LocalStreams.hpp"

namespace {

namespace tc = korvu::app::tcpcast;
using korvu::app::hasMemoryAttachment;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;
using korvu::test::fuzz::sendWhatFits;
using korvu::test::inet::LocalStreams;
using Bytes = std::vector<std::uint8_t>;
using Ring = korvu::pattern::LockFreeBufferT<1>;
struct NoOpArb {};
using Session = tc::RecvSession<Ring, NoOpArb>;

constexpr std::uint64_t kKey = 42;
constexpr std::uint16_t kAttachedTag = 1002;
constexpr char kId[] = "198.18.0.20:450"; // the made-up sender's address and port, cut to 15 chars

korvu::app::config_detail::Config const& config() {
    static korvu::app::config_detail::Config const cfg = [] {
        korvu::app::config_detail::Config c(R"({"rx": {"ifaceAddr": "127.0.0.1", "tcpPort": 0}})", "rx");
        c.setDefaultUserConfig(korvu::app::config_detail::Config(tc::kDefaultConfig, "rx"));
        return c;
    }();
    return cfg;
}

/// The records the stream carried, each as its message must reach a ring slot.
class StreamModel {
public:
    struct Entry {
        Bytes slot;
        bool attached;
        std::uint64_t attachmentAt; // where its attachment's bytes start on the stream
        std::uint64_t attachmentLength;
    };

    /// `rebuilt`: the tag whose attachments are rebuilt, 0 for none.
    StreamModel(korvu::text::StringTrieSet const& subs, std::size_t valueSize, std::uint16_t rebuilt)
        : subs_(subs), valueSize_(valueSize), rebuilt_(rebuilt) {}

    void add(std::span<std::uint8_t const> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

    /// The next entry after the last one matched that equals `m` (the record of a rebuilt one aside); null if none.
    Entry const* next(Bytes const& m) {
        cut();
        while (matched_ < entries_.size()) {
            Entry const& e = entries_[matched_++];
            bool const same = !e.attached ? m == e.slot
                                          : m.size() >= 32 && std::equal(m.begin(), m.begin() + 8, e.slot.begin()) &&
                                                std::equal(m.begin() + 32, m.end(), e.slot.begin() + 32);
            if (same) {
                return &e;
            }
        }
        return nullptr;
    }

    std::uint8_t const* at(std::uint64_t offset) const { return bytes_.data() + offset; }
    std::uint64_t size() const noexcept { return bytes_.size(); }

private:
    void cut() {
        for (;;) {
            if (skip_ != 0) {
                std::uint64_t const n = std::min<std::uint64_t>(skip_, bytes_.size() - at_);
                at_ += n;
                skip_ -= n;
                if (skip_ != 0) {
                    return;
                }
            }
            tc::StreamRecord::View v;
            if (tc::StreamRecord::cut(bytes_.data() + at_, bytes_.size() - at_, v) != tc::StreamRecord::Cut::kRecord) {
                return;
            }
            at_ += v.size;
            if (v.attached) {
                skip_ = v.attachmentLength;
            }
            korvu::app::MsgHead head;
            std::memcpy(&head, v.message, sizeof(head));
            bool const rebuilt =
                rebuilt_ != 0 && head.typeTag == rebuilt_ && valueSize_ >= 8 + sizeof(hasMemoryAttachment);
            if (subs_.check(v.topic, v.topicLength) && (!v.attached || rebuilt)) { // other attachments: skipped
                Bytes slot(valueSize_, 0);
                std::memcpy(slot.data(), v.message, std::min<std::size_t>(v.messageLength, valueSize_));
                std::fill_n(slot.begin(), std::min<std::size_t>(6, valueSize_), 0);
                entries_.push_back(Entry{std::move(slot), v.attached, at_, v.attachmentLength});
            }
        }
    }

    korvu::text::StringTrieSet const& subs_;
    std::size_t valueSize_;
    std::uint16_t rebuilt_;
    Bytes bytes_;
    std::uint64_t at_ = 0;
    std::uint64_t skip_ = 0;
    std::vector<Entry> entries_;
    std::size_t matched_ = 0;
};

class Rig {
public:
    explicit Rig(Input& in)
        : flags_(in.byte()),
          ring_((flags_ & 1) ? 24 : 96, 3), settings_{(flags_ & 2) ? 128u : 2048u, 0,
                                                      (flags_ & 4) ? std::unordered_set<std::uint16_t>{kAttachedTag}
                                                                   : std::unordered_set<std::uint16_t>{}},
          session_(config(), subs(), boost::regex(".*"), ring_, NoOpArb{}, kKey, settings_, counters_),
          model_(subs(), ring_.valueSize(), (flags_ & 4) ? kAttachedTag : 0) {
        session_.connect(htonl(0xC6120014u), 4500); // 198.18.0.20, a made-up sender: the pair's other end
        peer_ = streams_.opened().front()->peer;
        pass();
    }

    ~Rig() { drain(~std::uint64_t(0)); }

    bool alive() const noexcept { return alive_; }

    void write(std::span<std::uint8_t const> bytes) {
        model_.add(sendWhatFits(peer_, bytes));
        pass();
    }

    void pass() {
        korvu::app::utils::EpollTask::instance()->poll();
        alive_ = session_.runOnce();
        checkWritten();
    }

    /// Reads at most n messages of the ring.
    void drain(std::uint64_t n) {
        Ring::iterator b, e;
        std::uint64_t const got = ring_.peek(0, b, e, n);
        std::uint64_t k = 0;
        for (auto it = b; it != e; ++it) {
            auto const* p = static_cast<std::uint8_t const*>(*it);
            bool const last = ++k == got && ring_.pendingCount(0) == got;
            check(Bytes(p, p + ring_.valueSize()), last);
        }
        ring_.wasteAfterPeek(0, got);
        read_ += got;
        // delivered counts the messages, not the two notices: exactly so once all that is in the ring was read.
        std::uint64_t const delivered = counters_.delivery.delivered.get();
        std::uint64_t const committed = read_ + ring_.pendingCount(0);
        require(committed >= delivered && committed - delivered <= 2);
        require(ring_.pendingCount(0) != 0 || committed == delivered + startedSeen_ + droppedSeen_);
    }

private:
    static korvu::text::StringTrieSet const& subs() {
        static korvu::text::StringTrieSet const s = [] {
            korvu::text::StringTrieSet t;
            for (char const* p : {"t", "ab*", ""}) {
                t.add(p);
            }
            return t;
        }();
        return s;
    }

    /// One message of the ring; `last` when nothing follows it there.
    void check(Bytes const& m, bool last) {
        require(!droppedSeen_);
        korvu::app::MsgHead h;
        std::memcpy(&h, m.data(), sizeof(h));
        if (!startedSeen_) {
            require(h.typeTag == tc::SessionStarted::typeTag && notice(m));
            startedSeen_ = true;
            return;
        }
        if (h.typeTag == tc::SessionDropped::typeTag && notice(m) && !alive_ && last) {
            droppedSeen_ = true;
            return;
        }
        StreamModel::Entry const* const e = model_.next(m);
        require(e != nullptr);
        if (!e->attached) {
            return;
        }
        require((flags_ & 4) && h.typeTag == kAttachedTag && m.size() >= 8 + sizeof(hasMemoryAttachment));
        hasMemoryAttachment a;
        std::memcpy(&a, m.data() + 8, sizeof(a));
        require(a.releaseFunc == &tc::releaseRebuilt && a.len == e->attachmentLength);
        require(e->attachmentAt + a.len <= model_.size());
        require(a.len == 0 || std::memcmp(a.attachment, model_.at(e->attachmentAt), a.len) == 0);
        a.release();
    }

    /// A notice: the 24 bytes of head and id, cut to the slot.
    bool notice(Bytes const& m) const {
        std::size_t const idBytes = std::min<std::size_t>(m.size() - 8, 16);
        for (std::size_t k = 0; k != idBytes; ++k) {
            if (m[8 + k] != static_cast<std::uint8_t>(kId[k])) {
                return false;
            }
        }
        return true;
    }

    /// The key item, the subscriptions the rule sends, the ready mark: nothing else is ever written.
    void checkWritten() {
        written_ += LocalStreams::received(peer_);
        require(std::string_view("@42\t+\t+ab*\t+t\t+\t").substr(0, written_.size()) == written_);
    }

    std::uint8_t flags_;
    LocalStreams streams_;
    Ring ring_;
    tc::recvsession_detail::SessionSettings settings_;
    tc::recvsession_detail::SessionCounters counters_;
    Session session_;
    StreamModel model_;
    int peer_ = -1;
    bool alive_ = true;
    bool startedSeen_ = false;
    bool droppedSeen_ = false;
    std::uint64_t read_ = 0;
    std::string written_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    korvu::test::fuzz::withPoller();
    Input in(data, size);
    Rig rig(in);
    while (rig.alive() && !in.empty()) {
        switch (in.byte() % 4) {
        case 0:
        case 1:
            rig.write(in.run());
            break;
        case 2:
            rig.pass();
            break;
        default:
            rig.drain(in.byte());
            break;
        }
    }
    for (int k = 0; k != 4 && rig.alive(); ++k) { // what is buffered, into a ring with room
        rig.drain(~std::uint64_t(0));
        rig.pass();
    }
    return 0;
}
