// app::Context: the message hub of a process. It owns one broadcast ring sized for its largest message,
// hands the ring's reader slots to the clients it runs (each on a thread of its own, or on its thread
// pool), and lets any thread send typed messages into the ring. Construction, start, join and destruction
// belong to the owning thread; send, sendBatch and stop may be called from any thread (stop from a signal
// handler too). A client runs in one place at a time: starting one that runs already is refused.
//
// Memory ordering: the stop flag is a seq_cst store polled with acquire loads once per pass; messages
// travel through the ring's own release/acquire publication. join() tells the threads that take leftovers that
// every other thread has ended by a release store, which they read with acquire loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvu/Exception.hpp"
#include "korvu/app/Client.hpp"
#include "korvu/app/ContextDetail.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/os/Allocators.hpp"
#include "korvu/os/Thread.hpp"
#include "korvu/pattern/BackOff.hpp"
#include "korvu/pattern/HeldRun.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/pattern/PoolT.hpp"

namespace korvu::app {

namespace context_property {
/// The ring's reader-slot count: how many threads (direct clients and pool threads) read it.
template <std::uint16_t N>
struct broadcast {
    static constexpr std::uint16_t max_parallel_consumer = N;
};
} // namespace context_property

namespace context_detail {
template <typename... Ps>
struct ReaderSlots {
    static constexpr std::uint16_t value = 4;
};
template <std::uint16_t N, typename... Ps>
struct ReaderSlots<context_property::broadcast<N>, Ps...> {
    static constexpr std::uint16_t value = N;
};
template <typename P, typename... Ps>
struct ReaderSlots<P, Ps...> : ReaderSlots<Ps...> {};
} // namespace context_detail

template <std::uint64_t MaxMessageSize = 0, typename... ContextProperties>
class Context {
public:
    static constexpr std::uint16_t max_parallel_consumer = context_detail::ReaderSlots<ContextProperties...>::value;
    using Buffer = pattern::LockFreeBufferT<max_parallel_consumer>;
    using Pool = pattern::PoolT<Buffer>;

    /// A Context without a pool: a ring of 2^power slots (power >= 2) for messages of up to
    /// maxMessageSizeRuntime bytes (only Context<0> may choose it).
    explicit Context(std::uint32_t messageQueueSizePower2Num, std::uint64_t maxMessageSizeRuntime = MaxMessageSize)
        : buffer_(makeBuffer(checkedPower(messageQueueSizePower2Num), maxMessageSizeRuntime)),
          messageSize_(maxMessageSizeRuntime) {
        context_detail::routeReportsToLog();
    }

    /// A Context with a pool for up to maxPoolClientCount pool clients; a power below 2 becomes 2.
    Context(std::uint32_t messageQueueSizePower2Num, std::uint16_t maxPoolClientCount,
            std::uint64_t maxMessageSizeRuntime)
        : buffer_(makeBuffer(messageQueueSizePower2Num < 2 ? 2 : messageQueueSizePower2Num, maxMessageSizeRuntime)),
          messageSize_(maxMessageSizeRuntime), pool_(std::make_shared<Pool>(*buffer_, maxPoolClientCount)) {
        context_detail::routeReportsToLog();
    }

    ~Context() {
        stop();
        join();
        pool_.reset();
    }
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;

    /// The ring, for transports that write received messages into it directly.
    Buffer& buffer() noexcept { return *buffer_; }
    std::uint64_t maxMessageSize() const noexcept { return messageSize_; }

    /// Sends one message; waits while the ring is full of a live reader's messages.
    template <typename M>
    void send(M const& m) {
        checkMessage<M>();
        sendMessages(&m, 1);
    }

    /// Sends n messages that every reader sees back to back.
    template <typename M>
    void sendBatch(M const* ms, std::uint64_t n) {
        checkMessage<M>();
        if (n == 0) {
            return;
        }
        if (n > buffer_->capacity()) {
            KORVU_THROW(std::out_of_range, "batch of " << n << " exceeds the ring's " << buffer_->capacity());
        }
        sendMessages(ms, n);
    }

    /// Puts a client on the pool, for the pool threads whose bits are set in the mask.
    template <typename C>
    void addToPool(C& client, std::uint64_t poolThreadAffinityMask = ~std::uint64_t(0)) {
        requirePool();
        markRunning(client);
        context_detail::PoolConsumerProxy<C>* proxy = nullptr;
        try {
            proxy = new context_detail::PoolConsumerProxy<C>(client);
        } catch (...) {
            client.clearRunning();
            throw;
        }
        try {
            pool_->add(proxy, poolThreadAffinityMask);
        } catch (...) {
            delete proxy;
            client.clearRunning();
            throw;
        }
    }

    /// Starts the pool's threads (mask 0: the cores after the direct threads', round those this process may use).
    void start(std::uint16_t poolThreadCount, std::uint64_t poolThreadsCpuAffinityMask) {
        requirePoolNotStarted();
        auto slots = reserveReaderSlots(poolThreadCount);
        startPool(poolThreadCount, poolThreadsCpuAffinityMask, slots);
    }

    /// Starts each client on a thread of its own with its cpu mask (0: one core, the next of those this process may
    /// use, as taskset or a cpuset gives them), and optionally the pool:
    /// start(c1, mask1, ..., ck, maskk [, poolThreadCount, poolThreadsCpuAffinityMask]).
    /// Everything is checked before any thread starts; on an error nothing stays reserved.
    template <typename C, typename... Rest>
    requires(!std::is_integral_v<C>) void start(C& client, std::uint64_t cpuMask, Rest&&... rest) {
        std::uint16_t poolThreads = 0;
        bool withPool = false;
        std::uint16_t messageClients = 0;
        countClients(messageClients, poolThreads, withPool, client, cpuMask, rest...);
        if (withPool) {
            requirePoolNotStarted();
        }
        auto const free = buffer_->freeReaderSlots();
        if (free.size() < messageClients) {
            KORVU_THROW(std::out_of_range, "Context reached capacity, consider increasing max_parallel_consumer");
        }
        if (free.size() - messageClients < poolThreads) {
            KORVU_THROW(std::out_of_range,
                        "Context remaining capacilty = " << free.size() - messageClients
                                                         << ", consider increasing max_parallel_consumer");
        }
        markAllRunning(client, cpuMask, rest...);
        std::vector<std::uint16_t> slots(free.begin(), free.begin() + messageClients + poolThreads);
        for (auto s : slots) {
            buffer_->reset(s);
        }
        std::size_t next = 0;
        std::size_t kicked = 0;
        try {
            kickOff(slots, next, kicked, client, cpuMask, rest...);
            if (withPool) {
                startPool(poolThreads, poolMask_, std::vector<std::uint16_t>(slots.begin() + next, slots.end()));
            }
        } catch (...) {
            for (std::size_t k = next; k < slots.size(); ++k) {
                buffer_->retireReader(slots[k]);
            }
            std::size_t k = 0;
            forEachClient(
                [&](auto& c) {
                    if (k++ >= kicked) {
                        c.clearRunning(); // its thread never started
                    }
                },
                client, cpuMask, rest...);
            throw;
        }
    }

    /// Asks every client thread and pool thread to finish its pass and end; only sets flags.
    void stop() noexcept {
        if (pool_) {
            pool_->stop();
        }
        stop_.store(true, std::memory_order_seq_cst); // full fence: every client thread sees it next pass
    }

    /// Joins the pool's threads and every direct client thread. A direct client that takes leftovers
    /// (Client's leftAtStopCb) reads on after a stop until every other thread is joined, then is handed what
    /// is left for it and joined last: what the Context's threads wrote reaches it, none of them waits for it
    /// meanwhile, and nothing is overwritten before it has seen it.
    void join() {
        if (pool_) {
            pool_->join();
        }
        joinDirect(false);
        writersEnded_.store(true, std::memory_order_release); // pairs with the load in handOverLeftovers()
        joinDirect(true);
        writersEnded_.store(false, std::memory_order_relaxed); // no thread reads it until the next start
        directThreads_.clear();
        takesLeftovers_.clear();
    }

    bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); } // pairs with stop()

    /// The reader slot of each thread started so far, in start order; 0xFFFF for a client without messages.
    std::vector<std::uint16_t> const& threadReaderSlots() const noexcept { return threadReaderSlots_; }

private:
    static std::uint32_t checkedPower(std::uint32_t power) {
        if (power < 2) {
            KORVU_THROW(std::out_of_range, "messageQueueSizePower2Num need >= 2");
        }
        return power;
    }

    static std::unique_ptr<Buffer, void (*)(Buffer*)> makeBuffer(std::uint32_t power, std::uint64_t maxMessageSize) {
        if (MaxMessageSize != 0 && maxMessageSize != MaxMessageSize) {
            KORVU_THROW(std::out_of_range,
                        "can only set maxMessageSizeRuntime when template value MaxMessageSize is 0");
        }
        if (maxMessageSize > ~std::uint64_t(0) - sizeof(MsgHead)) {
            // the value size, head included, would wrap round to a few bytes
            KORVU_THROW(std::out_of_range,
                        "maxMessageSizeRuntime = " << maxMessageSize << " leaves no room for the message head");
        }
        Buffer* b = os::DefaultAllocator::instance().make<Buffer>(maxMessageSize + sizeof(MsgHead), power);
        for (std::uint16_t i = 0; i < max_parallel_consumer; ++i) {
            b->retireReader(i); // sending never waits until some thread reserves a slot
        }
        return {b, [](Buffer* p) { os::DefaultAllocator::instance().destroy(p); }};
    }

    template <typename M>
    void checkMessage() const {
        static_assert(MessageType<M>, "a message type is trivially copyable and has a tag");
        constexpr std::size_t size = bodySizeOf<M>;
        static_assert(MaxMessageSize == 0 || size <= MaxMessageSize, "message larger than the Context's");
        if constexpr (MaxMessageSize == 0) {
            if (size > messageSize_) {
                KORVU_THROW(std::out_of_range,
                            "message of " << size << " bytes exceeds the Context's " << messageSize_);
            }
        }
    }

    template <typename M>
    void sendMessages(M const* ms, std::uint64_t n) {
        if (pattern::HeldRun<Buffer>* const held = pattern::HeldRun<Buffer>::onThisThread(*buffer_)) {
            sendFromReader(*held, ms, n);
            return;
        }
        auto const first = n == 1 ? buffer_->claim() : buffer_->claimBatch(n);
        writeMessages(first, ms, n);
    }

    /// From a thread that reads this ring itself (a handler on a pool or direct thread): the claim never
    /// waits for that thread's own reader. While there is no room it lets go of what the thread's consumers
    /// are done with; what still waits for its reader alone is kept, in order, and sent once the thread has
    /// read on. For another reader that is behind it waits, as any writer does.
    template <typename M>
    void sendFromReader(pattern::HeldRun<Buffer>& held, M const* ms, std::uint64_t n) {
        pattern::KeptSends& kept = held.kept();
        pattern::BackOff backOff;
        for (;;) {
            if (held.flush(kept)) { // nothing kept before these: they may go straight in
                typename Buffer::iterator first;
                if (buffer_->tryClaimBatch(n, first)) {
                    writeMessages(first, ms, n);
                    return;
                }
                if (held.letGoOfDispatched()) {
                    continue;
                }
            }
            if (held.blocks(n)) {
                kept.keep(n, sizeof(MsgHead) + bodySizeOf<M>,
                          [&](void* slot, std::uint64_t k) { writeMessage(slot, ms[k]); });
                return;
            }
            backOff.pause();
        }
    }

    template <typename M>
    void writeMessages(typename Buffer::iterator first, M const* ms, std::uint64_t n) noexcept {
        for (std::uint64_t k = 0; k < n; ++k) {
            writeMessage(*(first + k), ms[k]);
        }
        buffer_->commitBatch(first, n);
    }

    template <typename C>
    static void markRunning(C& client) {
        if (!client.markRunning()) {
            KORVU_THROW(std::runtime_error,
                        "client " << client.threadName() << " already runs in a Context; a client is started once");
        }
    }

    /// Marks every client of a start call running, or none: a client that runs already, or is listed twice,
    /// refuses the whole call.
    template <typename... Args>
    void markAllRunning(Args&... args) {
        std::size_t marked = 0;
        try {
            forEachClient(
                [&](auto& c) {
                    markRunning(c);
                    ++marked;
                },
                args...);
        } catch (...) {
            std::size_t k = 0;
            forEachClient(
                [&](auto& c) {
                    if (k++ < marked) {
                        c.clearRunning();
                    }
                },
                args...);
            throw;
        }
    }

    template <typename F>
    static void forEachClient(F&&) {}

    template <typename F, typename T, typename U>
    requires std::is_integral_v<std::remove_cvref_t<T>>
    static void forEachClient(F&&, T&&, U&&) {}

    template <typename F, typename C, typename M, typename... Rest>
    requires(!std::is_integral_v<std::remove_cvref_t<C>>) static void forEachClient(F&& f, C& client, M&&,
                                                                                    Rest&&... rest) {
        f(client);
        forEachClient(f, std::forward<Rest>(rest)...);
    }

    /// The head, then m (a message that holds its own head: what follows that head).
    template <typename M>
    static void writeMessage(void* slot, M const& m) noexcept {
        MsgHead head;
        head.typeTag = typeTagOf<M>;
        std::memcpy(slot, &head, sizeof head);
        std::memcpy(static_cast<char*>(slot) + sizeof head,
                    reinterpret_cast<char const*>(&m) + (sizeof(M) - bodySizeOf<M>), bodySizeOf<M>);
    }

    void requirePool() const {
        if (!pool_) {
            KORVU_THROW(std::runtime_error, "Context has no pool");
        }
    }

    void requirePoolNotStarted() const {
        requirePool();
        if (poolStarted_) {
            KORVU_THROW(std::runtime_error, "Context pool already started");
        }
    }

    std::vector<std::uint16_t> reserveReaderSlots(std::uint16_t n) {
        auto const free = buffer_->freeReaderSlots();
        if (free.size() < n) {
            KORVU_THROW(std::out_of_range, "Context remaining capacilty = "
                                               << free.size() << ", consider increasing max_parallel_consumer");
        }
        std::vector<std::uint16_t> slots(free.begin(), free.begin() + n);
        for (auto s : slots) {
            buffer_->reset(s);
        }
        return slots;
    }

    void startPool(std::uint16_t count, std::uint64_t mask, std::vector<std::uint16_t> const& slots) {
        requirePoolNotStarted();
        if (mask == 0) {
            // count consecutive cores after the threads already started, round those this thread may use
            std::uint64_t const allowed = os::allowedCores();
            for (std::uint16_t j = 0; j < count; ++j) {
                mask |= os::thread_detail::nthCore(allowed, threadReaderSlots_.size() + j);
            }
        }
        try {
            pool_->startAt(count, mask, slots);
        } catch (...) {
            for (auto s : slots) {
                buffer_->retireReader(s);
            }
            throw;
        }
        threadReaderSlots_.insert(threadReaderSlots_.end(), slots.begin(), slots.end());
        poolStarted_ = true;
    }

    void countClients(std::uint16_t&, std::uint16_t&, bool&) {}

    template <typename C, typename... Rest>
    requires(!std::is_integral_v<std::remove_cvref_t<C>>) void countClients(std::uint16_t& messageClients,
                                                                            std::uint16_t& poolThreads, bool& withPool,
                                                                            C&, std::uint64_t, Rest&&... rest) {
        if constexpr (std::remove_cvref_t<C>::kHasMessages) {
            ++messageClients;
        }
        countClients(messageClients, poolThreads, withPool, rest...);
    }

    template <typename T, typename U>
    requires std::is_integral_v<std::remove_cvref_t<T>>
    void countClients(std::uint16_t&, std::uint16_t& poolThreads, bool& withPool, T count, U mask) {
        poolThreads = static_cast<std::uint16_t>(count);
        poolMask_ = static_cast<std::uint64_t>(mask);
        withPool = true;
    }

    void kickOff(std::vector<std::uint16_t> const&, std::size_t&, std::size_t&) {}

    template <typename T, typename U>
    requires std::is_integral_v<std::remove_cvref_t<T>>
    void kickOff(std::vector<std::uint16_t> const&, std::size_t&, std::size_t&, T, U) {}

    template <typename C, typename... Rest>
    requires(!std::is_integral_v<std::remove_cvref_t<C>>) void kickOff(std::vector<std::uint16_t> const& slots,
                                                                       std::size_t& next, std::size_t& kicked,
                                                                       C& client, std::uint64_t cpuMask,
                                                                       Rest&&... rest) {
        std::uint16_t slot = context_detail::kNoReaderSlot;
        if constexpr (std::remove_cvref_t<C>::kHasMessages) {
            slot = slots[next];
        }
        kickOffClientThread(client, cpuMask, slot, static_cast<std::uint16_t>(threadReaderSlots_.size()));
        if constexpr (std::remove_cvref_t<C>::kHasMessages) {
            ++next; // the thread owns the slot from now on
        }
        ++kicked;
        threadReaderSlots_.push_back(slot);
        kickOff(slots, next, kicked, rest...);
    }

    template <typename C>
    void kickOffClientThread(C& client, std::uint64_t cpuMask, std::uint16_t readerSlot, std::uint16_t threadSerial) {
        takesLeftovers_.push_back(context_detail::TakesLeftovers<C>);
        try {
            directThreads_.emplace_back([this, &client, cpuMask, readerSlot, threadSerial] {
                context_detail::runDirect(*buffer_, stop_, writersEnded_, client, cpuMask, readerSlot, threadSerial);
            });
        } catch (...) {
            takesLeftovers_.pop_back();
            throw;
        }
    }

    /// Joins the direct threads whose clients take leftovers, or those whose clients do not.
    void joinDirect(bool leftoverTakers) {
        for (std::size_t k = 0; k < directThreads_.size(); ++k) {
            if (takesLeftovers_[k] == leftoverTakers && directThreads_[k].joinable()) {
                directThreads_[k].join();
            }
        }
    }

    std::unique_ptr<Buffer, void (*)(Buffer*)> buffer_;
    std::uint64_t messageSize_;
    std::vector<std::uint16_t> threadReaderSlots_;
    std::atomic<bool> stop_{false};
    std::shared_ptr<Pool> pool_;
    std::vector<std::thread> directThreads_;
    std::vector<bool> takesLeftovers_; // per direct thread, in start order
    std::atomic<bool> writersEnded_{false};
    bool poolStarted_ = false;
    std::uint64_t poolMask_ = 0;
};

} // namespace korvu::app
