// pattern::HeldRun<Buffer>: what a reader thread of a ring (a pool thread, a direct client thread) holds of
// that ring while its consumers run, as seen by a writer on the same thread. Such a writer must not wait for
// room the ordinary way: the thread's own reader may be what keeps the ring full, and only the thread can
// move it on, after the handler that is sending has returned. So the writer claims without waiting; while
// there is no room it asks the thread to let go of what its consumers are done with; and when the room
// still depends on this thread's reader alone, the messages are kept, in order, with the sender (KeptSends)
// and put into the ring once the thread has read on. When another reader is behind, the writer waits for it
// as any writer does, so the ring's back-pressure holds. One HeldRun per thread, for the thread's life.
//
// Memory ordering: none of its own; everything but the ring's counters (read through the ring's own
// acquire loads) belongs to the one thread.
#pragma once

#include <cstdint>

#include "korvu/pattern/KeptSends.hpp"

namespace korvu::pattern {

/// The ring-independent face, for code that knows no ring type (a pool consumer finishing its run).
class HeldRunBase {
public:
    /// This thread's HeldRun, or null when the thread reads no ring.
    static HeldRunBase* current() noexcept { return current_; }
    void const* ring() const noexcept { return ring_; }

    /// Puts what `kept` holds into the ring while it has room; true when none is left.
    virtual bool flush(KeptSends& kept) = 0;

    HeldRunBase(HeldRunBase const&) = delete;
    HeldRunBase& operator=(HeldRunBase const&) = delete;

protected:
    explicit HeldRunBase(void const* ring) noexcept : ring_(ring), outer_(current_) { current_ = this; }
    ~HeldRunBase() { current_ = outer_; }

private:
    void const* ring_;
    HeldRunBase* outer_;
    static inline thread_local HeldRunBase* current_ = nullptr;
};

template <typename Buffer>
class HeldRun : public HeldRunBase {
public:
    /// The HeldRun of this thread for `ring`, or null when this thread reads no slot of it.
    static HeldRun* onThisThread(Buffer const& ring) noexcept {
        HeldRunBase* const held = current();
        // The same ring object, so the same ring type: the cast is sound.
        return held && held->ring() == &ring ? static_cast<HeldRun*>(held) : nullptr;
    }

    /// Releases the slots that no consumer of the thread still reads; false when there were none.
    virtual bool letGoOfDispatched() noexcept = 0;
    /// Where the sender running now on this thread keeps what it cannot send yet.
    virtual KeptSends& kept() noexcept = 0;

    /// Whether n more slots wait for this thread's reader (rather than another reader, or none).
    bool blocks(std::uint64_t n) const noexcept {
        return buffer_.nextToClaim() + n > buffer_.capacity() + buffer_.readSeq(slot_);
    }

    bool flush(KeptSends& k) override {
        return k.empty() || k.flushInto(buffer_, [this] { return letGoOfDispatched(); });
    }

protected:
    HeldRun(Buffer& buffer, std::uint16_t slot) noexcept : HeldRunBase(&buffer), buffer_(buffer), slot_(slot) {}
    ~HeldRun() = default;

private:
    Buffer& buffer_;
    std::uint16_t slot_;
};

} // namespace korvu::pattern
