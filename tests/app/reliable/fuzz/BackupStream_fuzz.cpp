// libFuzzer target of the backup stream a receive session reads: every input is a run of ops on one real
// BackupRecvSessionT whose connection is a local socket pair (LocalStreams): the session's opening (connect, the
// subscription burst), stream bytes as a sender would write them (minSeq, then records, blanks and trains), in
// chunks the input cuts, passes, the engine's gap requests and acknowledgements, ring room. Attachments of one tag
// are accepted, so trains go through the assembler. What must hold, beyond no crash:
// - minSeq is below 2^63 and the session's next number never goes back nor becomes unknown once known;
// - every stream entry counts once: entries taken = nextSeq - minSeq;
// - a gap in flight ends once its last number is taken, never before;
// - what goes into the ring is SessionStarted first and once, then only messages of the stream's records of an
//   application tag, in the stream's order, each cut to its slot, or the trains' messages (whole, or given up as
//   an all-zero message);
// - what the session writes is the burst ("+" items ending in "+\t"), then well-formed "=seq,count" items.
// scripts/fuzz builds and runs it.
#include <algorithm>
#include <cerrno>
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

#include "korvu/app/reliable/BackupCommands.hpp"
#include "korvu/app/reliable/BackupRecvSessionT.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/text/StringTrieSet.hpp"
#include "korvu/time/Time.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/app/reliable/ReliableEngineTestSupport.hpp"
#include "tests/comm/inet/LocalStreams.hpp"

namespace {

namespace rl = korvu::app::reliable;
namespace rt = korvu::test::reliable;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;
using korvu::test::fuzz::sendWhatFits;
using korvu::test::inet::LocalStreams;
using Record = rl::TransportMessageHeader;
using Bytes = std::vector<std::uint8_t>;
using Writer = rl::HeapMemoryAttachmentWriter;
using Session = rl::BackupRecvSessionT<Record, rt::SessionStarted, rt::SessionDropped, rt::SeqAlert, rt::FakeRing,
                                       rt::NoOpArb, Writer, sockaddr_in>;

constexpr std::uint64_t kUnknown = Session::kUnknown;
constexpr std::uint16_t kAttachedTag = 1002;

korvu::app::config_detail::Config const& config(bool smallReads) {
    static korvu::app::config_detail::Config const small = rt::config(R"("maxTcpReadBytes": 128)");
    static korvu::app::config_detail::Config const large = rt::config(R"("maxTcpReadBytes": 4096)");
    return smallReads ? small : large;
}

/// The records the stream carried, as a sender numbers them: what a delivered message must be one of, in order.
class StreamModel {
public:
    void add(std::span<std::uint8_t const> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    /// Whether `m` (a ring slot) is the message of a record of an application tag after the last one matched.
    bool next(Bytes const& m) {
        cutFrom();
        while (record_ < records_.size()) {
            Bytes const& r = records_[record_++];
            Bytes slot(m.size(), 0);
            std::memcpy(slot.data(), r.data(), std::min(r.size(), slot.size()));
            if (slot == m) {
                return true;
            }
        }
        return false;
    }

private:
    /// Cuts what has come since, the 8 bytes of minSeq first.
    void cutFrom() {
        if (at_ == 0) {
            if (bytes_.size() < 8) {
                return;
            }
            at_ = 8;
        }
        for (;;) {
            Record::View v;
            Record::Cut const c = Record::cut(bytes_.data() + at_, bytes_.size() - at_, v);
            if (c == Record::Cut::kBlank) {
                at_ += Record::kBlankSize;
            } else if (c == Record::Cut::kRecord) {
                if (v.tag() > Session::kLastLibraryTagOnStream) {
                    records_.emplace_back(v.message, v.message + v.len);
                }
                at_ += v.size;
            } else {
                return;
            }
        }
    }

    Bytes bytes_;
    std::size_t at_ = 0;
    std::vector<Bytes> records_;
    std::size_t record_ = 0;
};

class Rig {
public:
    explicit Rig(Input& in)
        : settings_(in.byte()), ring_((settings_ & 1) ? 24 : 128, 1024),
          session_(config((settings_ & 2) != 0), sockaddr_in{}, subs_, std::make_shared<boost::regex const>(".*"),
                   ring_, rt::NoOpArb{}, writer_, korvu::time::Duration::fromMilliseconds(1), tags_, delivery_,
                   replayed_) {
        subs_.add("t");
        subs_.add("train*");
        if (settings_ & 4) {
            tags_.insert(kAttachedTag);
        }
        session_.connect(htonl(0xC6120014u), 4500); // 198.18.0.20, a made-up sender: the pair's other end
        peer_ = streams_.opened().front()->peer;
        pass();
    }

    ~Rig() { rt::releaseWholeTrains(ring_); }

    bool alive() const noexcept { return alive_; }

    void write(std::span<std::uint8_t const> bytes) {
        model_.add(sendWhatFits(peer_, bytes));
        pass();
    }

    void pass() {
        korvu::app::utils::EpollTask::instance()->poll();
        alive_ = session_.runOnce();
        check();
    }

    /// The engine's gap rule asks for what a record ahead showed missing, or the timer acknowledges.
    void report(std::uint16_t ahead) {
        std::uint64_t const n = session_.nextSeq();
        session_.sendGapReport(n, ahead);
        check();
    }

    void room(std::uint8_t n) {
        if (n == 0xFF) {
            ring_.switchOn();
        } else {
            ring_.setRoom(n & 0x0F);
        }
        pass();
    }

private:
    void check() {
        std::uint64_t const n = session_.nextSeq();
        require(next_ == kUnknown || (n != kUnknown && n >= next_));
        next_ = n;
        if (n != kUnknown) {
            require(session_.minSeq() < Session::kMinSeqLimit);
            require(session_.lifetimeReceived() == n - session_.minSeq());
            require(!session_.gapOutstanding() || n <= session_.gapEnd());
        }
        checkRing();
        checkWritten();
    }

    void checkRing() {
        auto const& c = ring_.committed();
        for (; seen_ != c.size(); ++seen_) {
            Bytes const& m = c[seen_];
            korvu::app::MsgHead h;
            std::memcpy(&h, m.data(), std::min(m.size(), sizeof(h)));
            if (seen_ == 0) {
                require(h.typeTag == rt::SessionStarted::typeTag);
                continue;
            }
            if (std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; })) {
                ++givenUp_;
                continue; // a train given up
            }
            korvu::app::hasMemoryAttachment a{};
            if (m.size() >= Record::kHeadSize + sizeof(a)) {
                std::memcpy(&a, m.data() + Record::kHeadSize, sizeof(a));
            }
            bool const train = a.releaseFunc == &Writer::releaseHeap;
            require(h.typeTag > Session::kLastLibraryTagOnStream);
            require(train ? h.typeTag == kAttachedTag : tags_.count(h.typeTag) == 0);
            if (!train) {
                require(model_.next(m));
            }
        }
        // Every message but the notice and the trains given up is the application's, replayed by the stream.
        std::uint64_t const notices = c.empty() ? 0 : 1;
        require(delivery_.delivered.get() == c.size() - notices - givenUp_);
        require(replayed_.get() == delivery_.delivered.get());
    }

    /// The subscription burst, then gap items only.
    void checkWritten() {
        written_ += LocalStreams::received(peer_);
        for (std::size_t tab; (tab = written_.find('\t')) != std::string::npos; written_.erase(0, tab + 1)) {
            std::string_view const item(written_.data(), tab);
            if (!burstDone_) {
                require(!item.empty() && item[0] == '+');
                burstDone_ = item.size() == 1;
                continue;
            }
            rl::BackupCommands::GapRequest g{};
            require(!item.empty() && item[0] == '=' && rl::BackupCommands::parseGap(item.substr(1), g));
        }
    }

    std::uint8_t settings_;
    LocalStreams streams_;
    korvu::text::StringTrieSet subs_;
    std::unordered_set<std::uint16_t> tags_;
    rt::FakeRing ring_;
    Writer writer_;
    korvu::app::engine::DeliveryCounters delivery_;
    korvu::app::engine::Counter replayed_;
    Session session_;
    int peer_ = -1;
    bool alive_ = true;
    std::uint64_t next_ = kUnknown;
    std::size_t seen_ = 0;
    std::uint64_t givenUp_ = 0;
    StreamModel model_;
    std::string written_;
    bool burstDone_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    korvu::test::fuzz::withPoller();
    Input in(data, size);
    Rig rig(in);
    while (rig.alive() && !in.empty()) {
        switch (in.byte() % 5) {
        case 0:
        case 1:
            rig.write(in.shortRun());
            break;
        case 2:
            rig.pass();
            break;
        case 3:
            rig.report(in.u16());
            break;
        default:
            rig.room(in.byte());
            break;
        }
    }
    return 0;
}
