// pattern::HeldRun: the run of ring slots that a pool pass holds while it offers them to its consumers, as
// seen by a writer on the same thread. A consumer that sends into that ring from inside the pass and finds
// no room must not wait the ordinary way: the pass may itself be the slowest reader, and only the pass can
// move it on. Such a writer claims without waiting and, while there is no room, asks the pass to let go of
// what none of its consumers still needs. The pass registers itself for its own thread only.
#pragma once

namespace korvu::pattern {

class HeldRun {
public:
    /// The run that this thread's pass holds of `ring`, or null outside such a pass.
    static HeldRun* onThisThread(void const* ring) noexcept {
        HeldRun* const held = current_;
        return held && held->ring_ == ring ? held : nullptr;
    }

    /// Releases the slots that no consumer of the pass still reads; false when there were none.
    virtual bool letGoOfDispatched() noexcept = 0;

    HeldRun(HeldRun const&) = delete;
    HeldRun& operator=(HeldRun const&) = delete;

protected:
    explicit HeldRun(void const* ring) noexcept : ring_(ring), outer_(current_) { current_ = this; }
    ~HeldRun() { current_ = outer_; }

private:
    void const* ring_;
    HeldRun* outer_;
    static inline thread_local HeldRun* current_ = nullptr;
};

} // namespace korvu::pattern
