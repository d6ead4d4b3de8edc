// libFuzzer target of the commands a backup send session reads: every input is a run of ops on one real
// BackupSendSessionT whose accepted connection is a local socket pair (LocalStreams) with a small send buffer:
// command text as a receiver would write it ("+" and "-" subscriptions, "=seq,count" gap requests and
// acknowledgements, the ready mark, and anything else), in chunks the input cuts, reads, serves against a send
// ring of records and one train, reader 0 moving on, the receiver reading or not. What must hold, beyond no
// crash: the stream the session writes is its minSeq, then only whole records of the ring (its bytes, a train's
// pieces from the attachment) and blanks, the records in increasing order and below reader 0; the low mark never
// goes back and never passes reader 0. scripts/fuzz builds and runs it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "korvu/app/engine/Counter.hpp"
#include "korvu/app/engine/SendPacing.hpp"
#include "korvu/app/reliable/BackupSendSessionT.hpp"
#include "korvu/app/reliable/MemorySegTrain.hpp"
#include "korvu/app/utils/EpollTask.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/app/reliable/ReliableTestSupport.hpp"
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
using Session = rl::BackupSendSessionT<Record>;

constexpr std::uint32_t kRingPower = 6;
constexpr std::uint16_t kSegmentSize = 100;

class Rig {
public:
    explicit Rig(Input& in) : ring_(256, kRingPower) {
        std::uint8_t const records = in.byte() % (ring_.capacity() - 8);
        char const* const topics[] = {"t", "u", "train"};
        for (std::uint8_t k = 0; k != records && ring_.nextToClaim() < ring_.capacity(); ++k) {
            std::uint8_t const shape = in.byte();
            if (shape == 0xFF) {
                addTrain(in.byte());
                continue;
            }
            std::string const topic = shape % 4 == 3 ? std::string(64, 'x') : topics[shape % 4];
            std::uint64_t const seq = ring_.nextToClaim();
            rt::put(ring_, topic, static_cast<std::uint16_t>(1001 + shape % 2), rt::u64Bytes(seq));
        }
        auto p = streams_.accepted(LocalStreams::address(0xC6120007u, 4000)); // 198.18.0.7
        peer_ = p->peer;
        int const small = 4096;
        (void)::setsockopt(p->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        int fd = p->fd;
        session_ = std::make_unique<Session>(fd, ring_, pacing_, 0, 1 + in.byte() % 8, refused_);
        session_->start();
    }

    bool alive() const noexcept { return alive_; }

    void write(std::span<std::uint8_t const> bytes) {
        (void)sendWhatFits(peer_, bytes);
        poll();
    }

    void read() {
        poll();
        alive_ = session_->doRead();
        check();
    }

    void serve() {
        poll();
        alive_ = session_->serve(readerZero_);
        check();
    }

    void advance(std::uint8_t n) {
        readerZero_ = std::min<std::uint64_t>(ring_.nextToClaim(), readerZero_ + n);
        check();
    }

    /// What the receiver takes of the stream: everything there is, or nothing this time.
    void receive() {
        std::string const more = LocalStreams::received(peer_);
        got_.insert(got_.end(), more.begin(), more.end());
        parse();
    }

private:
    static void poll() { korvu::app::utils::EpollTask::instance()->poll(); }

    void addTrain(std::uint8_t pieces) {
        std::size_t const length = std::min<std::size_t>(pieces, 20) * kSegmentSize + pieces % kSegmentSize;
        auto& block = attachments_.emplace_back(std::make_unique<std::uint8_t[]>(length + 1));
        for (std::size_t i = 0; i != length; ++i) {
            block[i] = static_cast<std::uint8_t>(i);
        }
        korvu::app::hasMemoryAttachment const message{nullptr, block.get(), length};
        std::uint64_t const n = rl::MemorySegTrain::slots(length, kSegmentSize);
        if (ring_.nextToClaim() + n > ring_.capacity()) {
            return;
        }
        auto const first = ring_.claimBatch(n);
        rl::MemorySegTrain::write(first, n, "train", 5, 1002, message, sizeof(message), kSegmentSize);
        ring_.commitBatch(first, n);
    }

    void check() {
        std::uint64_t const low = session_->lowMark();
        require(low >= lowMark_ && low <= readerZero_);
        lowMark_ = low;
        receive();
    }

    /// The stream so far: minSeq (0), then whole entries; a record is the ring's, above the last one.
    void parse() {
        if (at_ == 0) {
            if (got_.size() < 8) {
                return;
            }
            std::uint64_t minSeq = 1;
            std::memcpy(&minSeq, got_.data(), sizeof minSeq);
            require(minSeq == 0);
            at_ = 8;
        }
        for (;;) {
            Record::View v;
            Record::Cut const c = Record::cut(got_.data() + at_, got_.size() - at_, v);
            require(c != Record::Cut::kMalformed);
            if (c == Record::Cut::kShort) {
                return;
            }
            if (c == Record::Cut::kBlank) {
                at_ += Record::kBlankSize;
                continue;
            }
            std::uint64_t const seq = v.seq();
            require(seq < readerZero_ && (!anyRecord_ || seq > lastRecord_));
            lastRecord_ = seq;
            anyRecord_ = true;
            require(matchesRing(v));
            at_ += v.size;
        }
    }

    /// The record as it lies in its slot, a segment's piece read from the attachment.
    bool matchesRing(Record::View const& v) {
        Session::Ring::iterator b, e;
        ring_.peek(1, b, e, 0);
        Record::View const w = Record::viewOfWritten(*(b + (v.seq() - b.seq())));
        iovec parts[2];
        std::size_t const n = Record::gather(w, parts);
        Bytes want(static_cast<std::uint8_t const*>(parts[0].iov_base),
                   static_cast<std::uint8_t const*>(parts[0].iov_base) + parts[0].iov_len);
        if (n == 2) {
            auto const* piece = static_cast<std::uint8_t const*>(parts[1].iov_base);
            want.insert(want.end(), piece, piece + parts[1].iov_len);
        }
        return want.size() == v.size && std::equal(want.begin(), want.end(), v.record);
    }

    LocalStreams streams_;
    rt::SendRing ring_;
    std::vector<std::unique_ptr<std::uint8_t[]>> attachments_;
    korvu::app::engine::SendPacing pacing_{0, 0};
    korvu::app::engine::Counter refused_;
    std::unique_ptr<Session> session_;
    int peer_ = -1;
    bool alive_ = true;
    std::uint64_t readerZero_ = 0;
    std::uint64_t lowMark_ = 0;
    Bytes got_;
    std::size_t at_ = 0;
    std::uint64_t lastRecord_ = 0;
    bool anyRecord_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    korvu::test::fuzz::withPoller();
    Input in(data, size);
    Rig rig(in);
    while (rig.alive() && !in.empty()) {
        switch (in.byte() % 6) {
        case 0:
        case 1:
            rig.write(in.shortRun());
            break;
        case 2:
            rig.read();
            break;
        case 3:
            rig.serve();
            break;
        case 4:
            rig.advance(in.byte());
            break;
        default:
            rig.receive();
            break;
        }
    }
    return 0;
}
