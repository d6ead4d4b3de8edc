// Helpers of the reliable engine pieces' tests, beside the layer's own (ReliableTestSupport.hpp): a fake backup
// session with the sequence state the gap rule reads and writes, the gap requests it sent, a stream fill as the
// real one numbers its entries, and a SessionDropped that can be made to fail; a fake Context ring whose room can
// be switched off; that session with the real train assembly, as a record walk uses it; sequenced records and
// heartbeats (concat makes datagrams of them); and the walk of one datagram that a receive engine makes with the
// gap rule. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvu/app/engine/RingDelivery.hpp"
#include "korvu/app/reliable/GapRule.hpp"
#include "korvu/app/reliable/HeldDatagrams.hpp"
#include "korvu/app/reliable/MemoryAttachmentWriters.hpp"
#include "korvu/app/reliable/TrainAssembler.hpp"
#include "korvu/time/Timers.hpp"

#include "tests/app/reliable/ReliableTestSupport.hpp"

namespace korvu::test::reliable {

using rl::GapStep;
using rl::WireSeq;
using GapReport = std::pair<std::uint64_t, std::uint64_t>; // (seq, count)

/// A ring for the gap rule and tryPutMessage: unlimited room, or as many slots as setRoom allows until more is
/// given. What is committed is kept, in commit order.
class FakeRing {
public:
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t(0);

    class iterator {
    public:
        iterator() = default;
        iterator(std::vector<Bytes>* slots, std::size_t i) : slots_(slots), i_(i) {}
        void* operator*() const { return (*slots_)[i_].data(); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        std::size_t index() const { return i_; }

    private:
        std::vector<Bytes>* slots_ = nullptr;
        std::size_t i_ = 0;
    };

    explicit FakeRing(std::uint64_t valueSize = 64, std::uint64_t capacity = 1024)
        : valueSize_(valueSize), capacity_(capacity) {}

    std::uint64_t valueSize() const noexcept { return valueSize_; }
    std::uint64_t capacity() const noexcept { return capacity_; }

    void setRoom(std::uint64_t slots) noexcept { room_ = slots; }
    void switchOff() noexcept { room_ = 0; }
    void switchOn() noexcept { room_ = kUnlimited; }

    [[nodiscard]] bool tryClaimBatch(std::uint64_t n, iterator& first) {
        ++claims_;
        if (n > room_) {
            return false;
        }
        claimed_.assign(n, Bytes(valueSize_));
        first = iterator(&claimed_, 0);
        return true;
    }
    void commitBatch(iterator first, std::uint64_t n) {
        for (std::uint64_t k = 0; k != n; ++k) {
            committed_.push_back(claimed_[first.index() + k]);
        }
        if (room_ != kUnlimited) {
            room_ -= n;
        }
        claimed_.clear();
    }
    void commit(iterator it) { commitBatch(it, 1); }

    std::vector<Bytes> const& committed() const noexcept { return committed_; }
    /// The 48-bit seq in the head of each message committed.
    std::vector<std::uint64_t> seqs() const {
        std::vector<std::uint64_t> out;
        for (Bytes const& m : committed_) {
            out.push_back(seqOf(m));
        }
        return out;
    }
    std::uint64_t claims() const noexcept { return claims_; }

private:
    std::uint64_t valueSize_;
    std::uint64_t capacity_;
    std::uint64_t room_ = kUnlimited;
    std::vector<Bytes> claimed_;
    std::vector<Bytes> committed_;
    std::uint64_t claims_ = 0;
};

/// The message (head and body) of a record of that seq, as the stream or a datagram carries it.
inline Bytes messageOf(std::uint64_t seq, std::uint16_t tag = 1001) {
    Bytes const r = record("t", seq, tag, u64Bytes(seq));
    return Bytes(r.begin() + Record::headOffset(1), r.end());
}

/// A backup receive session as the engine pieces see it: sequence state set by hand, the requests and
/// acknowledgements it sent (none while a gap is in flight or the next number is unknown, as the real one), a
/// scripted pass, a SessionDropped that fails a given number of times, and its report timer.
template <typename Key = std::uint32_t>
class FakeSessionT : public time::ReoccuringTimer {
public:
    static constexpr std::uint64_t kUnknown = WireSeq::kUnknown;

    explicit FakeSessionT(Key key = Key{}, std::uint64_t next = kUnknown)
        : ReoccuringTimer(time::Duration::fromMilliseconds(1)), key_(key), next_(next) {
        setCallback([this](time::TimerManager&, time::SysTime const&) {
            ++reportsFired;
            sendGapReport(next_, 0);
        });
    }

    // What the gap rule reads and writes.
    std::uint64_t nextSeq() const noexcept { return next_; }
    void setNextSeq(std::uint64_t seq) noexcept { next_ = seq; }
    std::uint64_t lastSeen() const noexcept { return lastSeen_; }
    void setLastSeen(std::uint64_t seq) noexcept { lastSeen_ = seq; }
    std::uint64_t lastFromStream() const noexcept { return lastFromStream_; }
    bool gapOutstanding() const noexcept { return gap_; }
    std::uint64_t gapEnd() const noexcept { return gapEnd_; }
    void clearGapOutstanding() noexcept { gap_ = false; }
    void sendGapReport(std::uint64_t seq, std::uint64_t count) {
        if (gap_ || seq == kUnknown) {
            return;
        }
        (count > 0 ? requests : acks).emplace_back(seq, count);
        if (count > 0) {
            gap_ = true;
            gapEnd_ = seq + count - 1;
        }
    }

    // What the tables use.
    bool runOnce() {
        ++passes;
        return keepRunning;
    }
    bool connected() const noexcept { return connected_; }
    std::uint64_t streamProgress() const noexcept { return progress_; }
    std::string const& id() const noexcept { return id_; }
    rl::HeldDatagrams::Queue& held() noexcept { return held_; }
    rl::HeldDatagrams::Queue const& held() const noexcept { return held_; }
    bool dropped() const noexcept { return dropped_; }
    void markDropped() noexcept { dropped_ = true; }
    Key const& key() const noexcept { return key_; }
    [[nodiscard]] bool tryPutDropped() {
        ++noticeTries;
        if (noticeFailures > 0) {
            --noticeFailures;
            return false;
        }
        ++noticesPut;
        return true;
    }

    /// Test set-up.
    void setGap(std::uint64_t end) noexcept {
        gap_ = true;
        gapEnd_ = end;
    }
    void setLastFromStream(std::uint64_t seq) noexcept { lastFromStream_ = seq; }
    void setConnected(bool on) noexcept { connected_ = on; }
    void setId(std::string id) { id_ = std::move(id); }
    /// The stream took an entry (or waited for ring room).
    void progressed() noexcept { ++progress_; }

    /// The stream's entries, as the real session takes them: each is the record numbered nextSeq, put into the
    /// ring; it ends the gap at its end. Stops at the first that finds no room; returns how many went in.
    std::uint64_t streamFill(FakeRing& ring, std::uint64_t entries) {
        std::uint64_t n = 0;
        for (; n != entries; ++n) {
            Bytes const m = messageOf(next_);
            if (!rl::tryPutMessage(ring, m.data(), m.size())) {
                break;
            }
            lastFromStream_ = next_;
            if (gap_ && next_ == gapEnd_) {
                gap_ = false;
            }
            ++next_;
            ++progress_;
        }
        return n;
    }
    /// The whole outstanding gap from the stream.
    std::uint64_t fillGap(FakeRing& ring) { return gap_ ? streamFill(ring, gapEnd_ - next_ + 1) : 0; }

    std::vector<GapReport> requests;
    std::vector<GapReport> acks;
    bool keepRunning = true;
    int noticeFailures = 0;
    int noticeTries = 0;
    int noticesPut = 0;
    int passes = 0;
    int reportsFired = 0;

private:
    Key key_;
    std::uint64_t next_;
    std::uint64_t lastSeen_ = kUnknown;
    std::uint64_t lastFromStream_ = 0;
    bool gap_ = false;
    std::uint64_t gapEnd_ = 0;
    bool dropped_ = false;
    bool connected_ = false;
    std::uint64_t progress_ = 0;
    std::string id_ = "198.18.0.7:4001";
    rl::HeldDatagrams::Queue held_;
};
using FakeSession = FakeSessionT<>;

/// The fake session with the real train assembly (into the fake ring, with the heap writer) and the stream's
/// delivery constant, as a record walk uses a session; its assembly can be made to throw.
template <typename Key>
class WalkSessionT : public FakeSessionT<Key> {
public:
    static constexpr std::uint16_t kLastLibraryTagOnStream =
        RecvSession<rl::DumpMemoryAttachmentWriter>::kLastLibraryTagOnStream;

    WalkSessionT(FakeRing& ring, text::StringTrieSet const& subs, std::unordered_set<std::uint16_t> const& tags,
                 app::engine::DeliveryCounters& delivery, Key key, std::uint64_t next)
        : FakeSessionT<Key>(key, next), trains_(ring, writer_, subs, tags, delivery) {}

    int handleMemorySeg(Record::View const* r) {
        if (throwOnTrain) {
            throw std::runtime_error("writer failed");
        }
        return trains_.handle(r);
    }
    void abortMemorySegTrain() { trains_.abort(); }
    bool trainOpen() const noexcept { return trains_.open(); }

    bool throwOnTrain = false;

private:
    rl::HeapMemoryAttachmentWriter writer_;
    rl::TrainAssembler<Record, FakeRing, rl::HeapMemoryAttachmentWriter> trains_;
};

/// Releases the attachment of every train that reached the ring whole (the heap writer's mark on it), as the
/// application would.
inline void releaseWholeTrains(FakeRing const& ring) {
    for (Bytes const& m : ring.committed()) {
        app::hasMemoryAttachment a;
        if (m.size() >= Record::kHeadSize + sizeof(a)) {
            std::memcpy(&a, m.data() + Record::kHeadSize, sizeof(a));
            if (a.releaseFunc == &rl::HeapMemoryAttachmentWriter::releaseHeap) {
                a.release();
            }
        }
    }
}

/// A sequenced record; its body is its seq, so every delivered message names itself.
inline Bytes seqRecord(std::uint64_t seq, std::string const& topic = "t", std::uint16_t tag = 1001) {
    return record(topic, seq & WireSeq::kMask, tag, u64Bytes(seq));
}

/// A heartbeat announcing `next`.
inline Bytes alertRecord(std::uint64_t next) {
    SeqAlert a;
    a.setNext(next);
    return Bytes(a.data(), a.data() + SeqAlert::kRecordSize);
}

/// Where a walk of a datagram ended: the whole datagram taken, or the offset to come back to.
struct WalkEnd {
    bool finished;
    std::size_t resume;
};

/// What a receive engine does with one datagram of a sender that has a session, from offset `from`: sequenced
/// records through the rule, heartbeats as alerts, other unsequenced records straight into the ring once the run
/// is in. `wanted` is the topic filter.
template <typename Session, typename Ring>
WalkEnd walkDatagram(rl::GapRule<Session, Ring>& rule, Session& session, Ring& ring, Bytes const& bytes,
                     std::size_t from, std::function<bool(Record::View const&)> const& wanted) {
    rule.begin(session);
    std::size_t at = from;
    while (bytes.size() - at >= Record::kPrefixSize) {
        Record::View r;
        if (Record::cut(bytes.data() + at, bytes.size() - at, r) != Record::Cut::kRecord) {
            break; // the rest of the datagram is dropped
        }
        GapStep step = GapStep::kSkip;
        std::uint64_t announced = 0;
        if (WireSeq::sequenced(r.seq())) {
            step = rule.look(r.seq(), at);
            if (step == GapStep::kDeliver) {
                if (!wanted(r)) {
                    rule.pass();
                } else if (!rule.hold(r.message, r.len)) {
                    return {false, rule.resume()};
                }
            }
        } else if (SeqAlert::read(r, announced)) {
            step = rule.alert(announced, at);
        } else if (!rule.flush()) {
            return {false, rule.resume()};
        } else if (!rl::tryPutMessage(ring, r.message, r.len)) {
            return {false, at};
        }
        if (step == GapStep::kStop) {
            return {false, rule.resume()};
        }
        at += r.size;
    }
    if (!rule.flush()) {
        return {false, rule.resume()};
    }
    return {true, bytes.size()};
}

inline bool everyTopic(Record::View const&) {
    return true;
}

/// A sender's datagrams as an engine holds them from pass to pass: each walked from where the last pass left
/// it, dropped once taken whole.
template <typename Session, typename Ring>
class DatagramQueue {
public:
    DatagramQueue(rl::GapRule<Session, Ring>& rule, Session& session, Ring& ring) noexcept
        : rule_(rule), session_(session), ring_(ring) {}

    void push(Bytes d) { datagrams_.push_back(std::move(d)); }

    /// One pass: walks the datagrams in order until one stops.
    void pass(std::function<bool(Record::View const&)> const& wanted = everyTopic) {
        while (!datagrams_.empty()) {
            WalkEnd const end = walkDatagram(rule_, session_, ring_, datagrams_.front(), cursor_, wanted);
            if (!end.finished) {
                cursor_ = end.resume;
                return;
            }
            datagrams_.erase(datagrams_.begin());
            cursor_ = 0;
        }
    }
    std::size_t left() const noexcept { return datagrams_.size(); }
    std::size_t cursor() const noexcept { return cursor_; }

private:
    rl::GapRule<Session, Ring>& rule_;
    Session& session_;
    Ring& ring_;
    std::vector<Bytes> datagrams_;
    std::size_t cursor_ = 0;
};

} // namespace korvu::test::reliable
