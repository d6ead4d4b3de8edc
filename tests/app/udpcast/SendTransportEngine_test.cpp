/*
 * Tests the udpcast send transport by routing every sendmmsg through a socket-call seam. Calls on
 * the one registered socket are recorded and answered from a script; calls on any other socket go
 * to the system. Each fixture test builds a SendTransport, registers its fd with Capture (which
 * resets everything recorded), marks it writable, queues records, runs resumeSend passes and then
 * cuts the captured datagrams back into records to check them. Capture is a process-wide singleton
 * behind a mutex, because in the last two tests engine threads call into it while the test thread
 * reads it.
 */
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/udpcast/NetContext.hpp"
#include "korvu/app/udpcast/SendTransportEngine.hpp"
#include "korvu/comm/inet/SocketCalls.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/time/Time.hpp"

#include "tests/TestSupport.hpp"
#include "tests/app/udpcast/UdpcastTestSupport.hpp"

using Record = korvu::app::engine::TopicRecord;
using korvu::app::udpcast::SendTransport;
using korvu::app::udpcast::SendTransportEngine;
using korvu::test::udpcast::txConfig;
using korvu::time::Duration;
using korvu::time::SysTime;

// What the engine hands the kernel, recorded through the socket seam, answered as a test scripts it. Only
// the socket a test registered is captured; every other call goes to the system.
namespace {

// One datagram as the seam saw it: the destination as destOf renders it, the sizes of the records
// cut from it, and the bytes of all its iovec pieces joined in order.
struct Datagram {
    std::string dest; // "ip:port"
    // Sizes in cutting order; the vector's length is the datagram's record count, which the
    // packing test compares per datagram.
    std::vector<std::size_t> recordSizes;
    std::vector<std::uint8_t> bytes;
};

// One sendmmsg call: the destination of its first header and the vlen it passed. It is recorded
// even when the script makes the call fail.
struct Call {
    std::string dest;
    unsigned vlen;
};

/// One scripted answer: accept `accept` datagrams (at most vlen), or fail with err when accept < 0.
struct Answer {
    int accept;
    // Read only when accept < 0, and then stored into errno before the call returns -1.
    int err = 0;
};

// Recorder and scripted answerer for the watched socket. All fields are read and written under one
// mutex.
class Capture {
public:
    // A function-local static builds one instance on first use, with initialisation that is
    // thread-safe since C++11. The seam function and every test share it.
    static Capture& instance() {
        static Capture c;
        return c;
    }
    // Switches capture to a new fd and forgets all sent datagrams, calls, the record count and any
    // leftover script. Each make() therefore starts from zero, including each pass of a loop over
    // cases. A socket watched earlier is no longer captured.
    void watch(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        sent_.clear();
        calls_.clear();
        records_ = 0;
        script_.clear();
    }
    // Replaces, and does not append to, any remaining answers. onSend consumes them one per call,
    // in order. Once they run out, every call accepts its whole vlen.
    void script(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.assign(answers.begin(), answers.end());
    }
    // Returns a copy made under the lock, so a test can read it while an engine thread keeps
    // sending.
    std::vector<Datagram> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::size_t sentCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.size();
    }
    // A running total kept by onSend, so the threaded tests can poll it without copying every
    // datagram.
    std::size_t recordCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

    // The fd >= 0 test means nothing is captured before the first watch, while fd_ still holds -1.
    bool handles(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        return fd >= 0 && fd == fd_;
    }

    // Logs the call, then takes the next scripted answer or, when none is left, accepts all. A
    // failure sets errno and returns -1 with nothing captured. Otherwise the first n headers are
    // copied out and n is returned, as sendmmsg reports a partial send. Example: script {3} with
    // vlen 5 logs vlen 5, captures three datagrams and returns 3.
    int onSend(mmsghdr* msgs, unsigned vlen) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The call's destination comes from the first header. It is read before the answer is
        // chosen, so failing calls are logged with their destination too.
        std::string const dest = destOf(msgs[0].msg_hdr);
        calls_.push_back({dest, vlen});
        // Default answer: every datagram of the call is taken.
        Answer a{static_cast<int>(vlen)};
        if (!script_.empty()) {
            a = script_.front();
            script_.pop_front();
        }
        if (a.accept < 0) {
            errno = a.err;
            return -1;
        }
        // Clamped to vlen, so an answer larger than the batch never reads headers past its end.
        unsigned const n = std::min<unsigned>(vlen, static_cast<unsigned>(a.accept));
        for (unsigned i = 0; i < n; ++i) {
            Datagram d;
            d.dest = destOf(msgs[i].msg_hdr);
            // Joins the pieces in order. A datagram may be one piece holding several records or
            // one piece per record, and the bytes come out the same either way.
            for (std::size_t k = 0; k < msgs[i].msg_hdr.msg_iovlen; ++k) {
                iovec const& v = msgs[i].msg_hdr.msg_iov[k];
                auto const* p = static_cast<std::uint8_t const*>(v.iov_base);
                d.bytes.insert(d.bytes.end(), p, p + v.iov_len);
            }
            // The records as a receiver cuts them: the vector's pieces need not be records.
            Record::forEach(d.bytes.data(), d.bytes.size(),
                            [&](Record::View const& r) { d.recordSizes.push_back(r.size); });
            // Counts records, not datagrams, matching what the engine's sent counter is compared
            // with.
            records_ += d.recordSizes.size();
            sent_.push_back(std::move(d));
        }
        return static_cast<int>(n);
    }

private:
    // Renders the address as "ip:port". A msg_namelen other than 16, the size of sockaddr_in,
    // appends "?len", so a wrong length makes destination comparisons fail.
    static std::string destOf(msghdr const& h) {
        auto const* a = static_cast<sockaddr_in const*>(h.msg_name);
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
        return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port)) + (h.msg_namelen == 16 ? "" : "?len");
    }

    // Guards every field below: the engine's thread writes through onSend while the test thread
    // reads.
    std::mutex mutex_;
    int fd_ = -1;
    std::vector<Datagram> sent_;
    std::vector<Call> calls_;
    std::size_t records_ = 0;
    // FIFO of scripted answers, popped from the front, one per call.
    std::deque<Answer> script_;
};

} // namespace

namespace {

// Through the socket seam: captured sockets answer as the test scripts, every other goes to the system.
int capturedSendmmsg(int fd, mmsghdr* msgs, unsigned vlen, int flags) {
    // Only the watched fd is answered by Capture; flags are ignored on that path.
    if (Capture::instance().handles(fd)) {
        return Capture::instance().onSend(msgs, vlen);
    }
    // Every other socket, such as sockets of the system's own tests, goes to the real call.
    return korvu::comm::inet::systemSocketCalls().sendmmsg(fd, msgs, vlen, flags);
}

// Copies the system call table and swaps only sendmmsg. Socket creation, setsockopt and getsockopt
// still reach the kernel, which socketOptionsFollowTheConfiguration relies on.
korvu::comm::inet::SocketCalls withCapture() {
    korvu::comm::inet::SocketCalls calls = korvu::comm::inet::systemSocketCalls();
    calls.sendmmsg = &capturedSendmmsg;
    return calls;
}

// In force before main, so before any engine thread of any test.
korvu::comm::inet::ScopedSocketCalls const captureSends(withCapture());

} // namespace

namespace {

class SendTransportTest : public ::testing::Test {
protected:
    // gtest calls this once, before the first test of the suite.
    static void SetUpTestSuite() { korvu::app::utils::ensureEpollTask(); }

    // The fd exists only after construction, so watch must follow it. Because watch clears the
    // script, tests call Capture::script only after make.
    std::unique_ptr<SendTransport> make(std::string const& keys, std::uint64_t maxMessageSize) {
        auto t = std::make_unique<SendTransport>(txConfig(keys), maxMessageSize);
        Capture::instance().watch(t->fd);
        t->pending.store(1, std::memory_order_release); // as a poll that saw the socket writable
        return t;
    }
};

/// A payload whose first 8 bytes carry a writer id and sequence number.
std::vector<std::uint8_t> payload(std::size_t n, std::uint32_t writer, std::uint32_t seq) {
    // Filler 0x5A. Payloads under 8 bytes carry no ids, which the zero-payload packing cases rely
    // on.
    std::vector<std::uint8_t> p(n, 0x5A);
    if (n >= 8) {
        // Written in host byte order and read back the same way by the tests, so the two always
        // agree.
        std::memcpy(p.data(), &writer, 4);
        std::memcpy(p.data() + 4, &seq, 4);
    }
    return p;
}

/// Every record of every captured datagram, cut as a receiver would.
struct Got {
    std::string topic;
    std::uint16_t tag;
    std::vector<std::uint8_t> body;
};
// Cuts each datagram as a receiver would. Each record's tag comes from the head at the start of
// its message, and the body is the message past its first 8 bytes. A 100-byte payload therefore
// gives body.size() == 100.
std::vector<Got> cutAll(std::vector<Datagram> const& ds) {
    std::vector<Got> out;
    for (auto const& d : ds) {
        bool const whole = Record::forEach(d.bytes.data(), d.bytes.size(), [&](Record::View const& v) {
            korvu::app::engine::WireHead h;
            std::memcpy(&h, v.message, sizeof h);
            out.push_back({std::string(v.topic, v.topicLength), h.typeTag,
                           std::vector<std::uint8_t>(v.message + 8, v.message + v.messageLength)});
        });
        // Every captured datagram must cut whole, as forEach's result tells.
        EXPECT_TRUE(whole);
    }
    return out;
}

// A single unicast destination, pasted into the JSON keys txConfig builds from.
std::string const kOneDest = R"("udpcastDests": "127.0.0.1:4321")";

using korvu::test::linesWith;

using LoggerGuardian = korvu::pattern::SingletonGuardian<korvu::app::SyncLogger>;

} // namespace

// Pins the automatic power for the queue size at chosen points: 1000 gives 3 (8 slots), 0 gives 10
// (1024 slots), and 4089, 8184 and 8185 sit on either side of a step. The top two cases are where
// maxMessageSize + 8 wraps or nearly wraps.
TEST(SendTransport, autoOutBufferSizePower2Table) {
    struct Case {
        std::uint64_t maxMessageSize;
        std::uint16_t power;
    };
    for (Case const k :
         {Case{1000, 3}, Case{0, 10}, Case{4089, 0}, Case{8185, 1}, Case{8184, 0}, Case{56, 7}, Case{57, 7},
          Case{1462, 3}, Case{8192, 1}, Case{~std::uint64_t(0) - 7, 1}, Case{~std::uint64_t(0), 1}}) {
        EXPECT_EQ(SendTransport::autoOutBufferSizePower2(k.maxMessageSize), k.power)
            << "maxMessageSize " << k.maxMessageSize;
    }
}

// Capacity is 1 << power. A configured outBufferSizePower2 is taken as given and not announced; an
// automatic one is logged once as a NOTICE naming the power.
TEST_F(SendTransportTest, outputQueueIsSizedFromConfigurationOrMaxMessageSize) {
    struct Case {
        std::string keys;
        std::uint64_t maxMessageSize;
        std::uint64_t capacity;
    };
    std::vector<Case> const cases{
        {kOneDest, 1000, 8},
        {kOneDest, 0, 1024},
        {kOneDest, 1462, 8},
        {kOneDest + R"(, "outBufferSizePower2": 5)", 1000, 32},
        {kOneDest + R"(, "mtu": 9000)", 8185, 2},
    };
    for (auto const& k : cases) {
        std::ostringstream log;
        std::unique_ptr<SendTransport> t;
        {
            LoggerGuardian const logger(log);
            t = make(k.keys, k.maxMessageSize);
        }
        EXPECT_EQ(t->queueCapacity(), k.capacity) << k.keys << " maxMessageSize " << k.maxMessageSize;
        auto const notices = linesWith(log, " NOTICE:    auto set --outBufferSizePower2=");
        if (k.keys.find("outBufferSizePower2") != std::string::npos) {
            EXPECT_TRUE(notices.empty()) << k.keys << ": a configured size is not announced";
        } else {
            // Smallest power with 2^power >= capacity: capacity 8 gives 3, 1024 gives 10 and 2
            // gives 1, the number the notice must show.
            std::uint64_t power = 0;
            while ((std::uint64_t(1) << power) < k.capacity) {
                ++power;
            }
            ASSERT_EQ(notices.size(), 1u) << k.keys << " maxMessageSize " << k.maxMessageSize << "\n" << log.str();
            EXPECT_NE(notices[0].find("auto set --outBufferSizePower2=" + std::to_string(power) +
                                      " korvu/app/udpcast/src/SendTransportEngine.cpp:"),
                      std::string::npos)
                << notices[0];
        }
    }
}

TEST_F(SendTransportTest, constructionRefusesSettingsThatCannotWork) {
    struct Case {
        std::string keys;
        std::uint64_t maxMessageSize;
        std::string textStart; // empty: accepted
    };
    // The cases pin maxMessageSize at mtu minus 38: 1500 allows 1462, 65535 allows 65497, and with
    // no mtu key the same 1462 bound applies. 4294967297 is reported as written, not cut to 32
    // bits.
    std::vector<Case> const cases{
        {kOneDest + R"(, "mtu": 37)", 0, "mtu=37 is outside 38..65535"},
        {kOneDest + R"(, "mtu": 38)", 0, ""},
        {kOneDest + R"(, "mtu": 65535)", 65497, ""},
        {kOneDest + R"(, "mtu": 65536)", 0, "mtu=65536 is outside 38..65535"},
        {kOneDest + R"(, "mtu": 1500)", 1462, ""},
        {kOneDest + R"(, "mtu": 1500)", 1463, "maxMessageSize needs <= 1462 at korvu/app/udpcast/src/"},
        {kOneDest, ~std::uint64_t(0), "maxMessageSize needs <= 1462"},
        {kOneDest + R"(, "maxSendBatch": 0)", 100, "maxSendBatch=0"},
        {kOneDest + R"(, "outBufferSizePower2": 6, "maxSendBatch": 64)", 100, ""},
        {kOneDest + R"(, "outBufferSizePower2": 6, "maxSendBatch": 65)", 100,
         "maxSendBatch=65 exceeds the 64 slots of the output queue (see outBufferSizePower2) at "
         "korvu/app/udpcast/src/"},
        {kOneDest + R"(, "outBufferSizePower2": 3, "maxSendBatch": 60)", 100, ""}, // the shipped default
        {kOneDest + R"(, "outBufferSizePower2": 3, "maxSendBatch": 61)", 100, "maxSendBatch=61 exceeds the 8 slots"},
        {kOneDest + R"(, "maxSendBatch": 4294967297)", 100, "maxSendBatch=4294967297 exceeds the 128 slots"},
        {kOneDest + R"(, "maxSendBatch": 50000000)", 1000, "maxSendBatch=50000000 exceeds the 8 slots"},
        {kOneDest, ~std::uint64_t(0) - 7, "maxMessageSize needs <= 1462"},         // + 8 wraps to 0
        {kOneDest + R"(, "sendBytesBurst": 1, "sendBytesPerSec": 1000)", 100, ""}, // refused per record instead
        {R"("udpcastDests": "127.0.0.1:0")", 100, "incorrect address 127.0.0.1:0 at korvu/app/udpcast/src/"},
        {R"("udpcastDests": "127.0.0.1:4321 127.0.0.2:0")", 100, "incorrect address 127.0.0.2:0"},
        {kOneDest + R"(, "sendBytesBurst": 1, "sendBytesPerSec": 0)", 100, ""},
        {R"("udpcastDests": "")", 100, "empty udpcastDests at korvu/app/udpcast/src/SendTransportEngine.cpp:"},
        {R"("udpcastDests": "127.0.0.1")", 100, "incorrect address 127.0.0.1"},
        // Patterns that would loop the regex compiler for good are refused before it sees them.
        {kOneDest + R"(, "topicRegex": "a++(?#)b")", 100,
         "topicRegex=a++(?#)b is not an accepted pattern: a possessive quantifier at offset 1 at "
         "korvu/app/udpcast/src/"},
        {kOneDest + R"(, "topicRegex": ".*+(?#)x")", 100, "topicRegex=.*+(?#)x is not an accepted pattern: "},
        {kOneDest + R"(, "topicRegex": "(")", 100, "topicRegex=( does not compile: "},
        {kOneDest + R"(, "topicRegex": "(?!__).*")", 100, ""},
    };
    // Guards the whole loop, since the regex cases must be refused before they reach the compiler
    // and must not hang it.
    korvu::test::Watchdog const watchdog("constructing send transports", 120);
    for (auto const& k : cases) {
        std::string what;
        try {
            // Construction alone is under test; the transport is destroyed at the end of the try
            // block.
            SendTransport const t(txConfig(k.keys), k.maxMessageSize);
        } catch (std::exception const& e) {
            what = e.what();
        }
        if (k.textStart.empty()) {
            EXPECT_EQ(what, "") << k.keys;
        } else {
            // rfind(x, 0) == 0 is a prefix test: it matches only at position 0.
            EXPECT_EQ(what.rfind(k.textStart, 0), 0u) << k.keys << " gave: " << what;
        }
    }
}

// A 100-byte payload fits a 100-byte engine and 101 bytes throw out_of_range. The refusal queues
// nothing, and the 3-byte record after it still goes.
TEST_F(SendTransportTest, queueBytesTakesUpToMaxMessageSizeAndRecordsStillFlowAfterARefusal) {
    auto const t = make(kOneDest, 100);
    korvu::comm::Topic const topic("t");
    auto const p = payload(101, 1, 1);
    t->queueBytes(topic, 1001, p.data(), 100);
    try {
        t->queueBytes(topic, 1001, p.data(), 101);
        FAIL() << "101 bytes went into a 100-byte engine";
    } catch (std::out_of_range const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("maxMessageSize too small to hold a message when constructing "
                                              "SendTransportEngine at korvu/app/udpcast/src/",
                                              0),
                  0u)
            << e.what();
    }
    t->queueBytes(topic, 1002, p.data(), 3);
    // One pass sends both queued records, in the order they were queued.
    t->resumeSend();
    auto const got = cutAll(Capture::instance().sent());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tag, 1001);
    EXPECT_EQ(got[0].body.size(), 100u);
    EXPECT_EQ(got[1].tag, 1002);
    EXPECT_EQ(got[1].body.size(), 3u);
}

// Record size is 1 + topic length + 8 + payload. With an empty topic the record is 1 + 0 + 8 +
// 65497 = 65506 bytes and fits. A 64-character topic adds 73 bytes, so the largest accepted
// payload is 65507 − 73 = 65434. That makes a 65507-byte record, the IPv4 UDP payload maximum
// (65535 − 20 − 8). The two slots of power 1 hold both records.
TEST_F(SendTransportTest, queueRefusesARecordNoDatagramCanCarry) {
    auto const t = make(kOneDest + R"(, "mtu": 65535, "outBufferSizePower2": 1)", 65497);
    std::vector<std::uint8_t> const p(65497, 1);
    korvu::comm::Topic const empty("");
    korvu::comm::Topic const longest(std::string(64, 'x'));
    t->queueBytes(empty, 1001, p.data(), 65497); // 65506 bytes: fits
    // 73 + 65497 = 65570 bytes: over the datagram maximum even though the payload equals
    // maxMessageSize.
    EXPECT_THROW(t->queueBytes(longest, 1001, p.data(), 65497), std::out_of_range);
    EXPECT_THROW(t->queueBytes(longest, 1001, p.data(), 65507 - 73 + 1), std::out_of_range);
    t->queueBytes(longest, 1001, p.data(), 65507 - 73);
    t->resumeSend();
    auto const sent = Capture::instance().sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 65506u);
    EXPECT_EQ(sent[1].bytes.size(), 65507u);
}

namespace {
// The typed queue takes the tag from the type's static typeTag. Big is 101 bytes, one over the
// engine's maxMessageSize of 100.
struct Small {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint8_t bytes[32];
};
struct Big {
    static constexpr std::uint16_t typeTag = 1003;
    std::uint8_t bytes[101];
};
} // namespace

TEST_F(SendTransportTest, typedQueueWritesTheTypesTagAndRefusesATypeAboveMaxMessageSize) {
    auto const t = make(kOneDest, 100);
    korvu::comm::Topic const topic("typed");
    Small small{};
    for (std::size_t i = 0; i < sizeof small.bytes; ++i) {
        small.bytes[i] = static_cast<std::uint8_t>(i);
    }
    t->queue(topic, small);
    try {
        t->queue(topic, Big{});
        FAIL() << "a 101-byte type went into a 100-byte engine";
    } catch (std::out_of_range const& e) {
        // The typed refusal's text points into the header, unlike the queueBytes one, whose text
        // points into src.
        EXPECT_EQ(std::string(e.what()).rfind("maxMessageSize too small to hold a message when constructing "
                                              "SendTransportEngine at ./korvu/app/udpcast/SendTransportEngine.hpp:",
                                              0),
                  0u)
            << e.what();
    }
    t->queue(topic, small);
    t->resumeSend();
    auto const got = cutAll(Capture::instance().sent());
    ASSERT_EQ(got.size(), 2u) << "the refusal queued nothing and later records flow";
    for (auto const& g : got) {
        EXPECT_EQ(g.topic, "typed");
        EXPECT_EQ(g.tag, 1002);
        EXPECT_EQ(g.body, std::vector<std::uint8_t>(small.bytes, small.bytes + sizeof small.bytes));
    }
}

// At mtu 1500 the datagram limit is 1472. Two 736-byte records (payload 726) fill it exactly,
// while 737-byte records go one per datagram. maxSendBatch counts records per call: 70 records of
// 100 bytes make a call of 5 datagrams (14+14+14+14+4 = 60 records) and then one of 1 datagram.
// With batch 3, 7 records need three calls.
TEST_F(SendTransportTest, packsRecordsIntoDatagramsUnderTheLimitAndTheBatchCap) {
    struct Case {
        char const* name;
        std::uint64_t mtu;
        std::uint64_t maxSendBatch;
        std::uint64_t maxMessageSize;
        std::size_t topicLength;
        std::vector<std::size_t> payloads; // records queued before the pass, in order
        std::vector<unsigned> callVlens;   // one sendmmsg per batch (one destination)
        std::vector<std::size_t> recordsPerDatagram;
    };
    // many builds n equal sizes. spread returns its argument unchanged and only labels
    // per-datagram record counts.
    auto const many = [](std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); };
    auto const spread = [](std::vector<std::size_t> counts) { return counts; };
    // Record size = 1 + topic length + 8 + payload.
    std::vector<Case> const cases{
        {"100-byte records, batch 60", 1500, 60, 1000, 1, many(60, 90), {5}, spread({14, 14, 14, 14, 4})},
        {"two batches", 1500, 60, 1000, 1, many(70, 90), {5, 1}, spread({14, 14, 14, 14, 4, 10})},
        {"batch of 3", 1500, 3, 1000, 1, many(7, 90), {1, 1, 1}, spread({3, 3, 1})},
        {"exactly the limit", 1500, 60, 1000, 1, many(4, 726), {2}, spread({2, 2})},
        {"one byte over the limit", 1500, 60, 1000, 1, many(2, 727), {2}, spread({1, 1})},
        {"lone record above the limit", 1500, 60, 1462, 20, {1462}, {1}, spread({1})},
        {"small, lone big, small", 1500, 60, 1462, 20, {10, 1462, 10}, {3}, spread({1, 1, 1})},
        {"batch of 1", 1500, 1, 100, 1, many(3, 10), {1, 1, 1}, spread({1, 1, 1})},
        {"minimal mtu", 38, 60, 0, 0, many(3, 0), {3}, spread({1, 1, 1})},
        {"iovec cap per datagram", 65535, 2000, 0, 0, many(1500, 0), {2}, spread({1024, 476})},
        // Two datagrams fill the space where several records are copied into one piece; the rest go out
        // a piece per record, the same bytes.
        {"beyond the packing space", 65535, 2000, 1000, 1, many(200, 990), {4}, spread({65, 65, 65, 5})},
    };
    for (auto const& k : cases) {
        // Power 11 gives 2048 slots, enough for the 1500 records some cases queue before the
        // single pass.
        std::string const keys = kOneDest + ", \"mtu\": " + std::to_string(k.mtu) +
                                 ", \"maxSendBatch\": " + std::to_string(k.maxSendBatch) +
                                 ", \"outBufferSizePower2\": 11";
        auto const t = make(keys, k.maxMessageSize);
        korvu::comm::Topic const topic(std::string(k.topicLength, 'p'));
        for (std::size_t i = 0; i < k.payloads.size(); ++i) {
            auto const p = payload(k.payloads[i], 0, static_cast<std::uint32_t>(i));
            t->queueBytes(topic, 1001, p.data(), p.size());
        }
        t->resumeSend();
        auto const calls = Capture::instance().calls();
        ASSERT_EQ(calls.size(), k.callVlens.size()) << k.name;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].vlen, k.callVlens[i]) << k.name << " call " << i;
        }
        auto const sent = Capture::instance().sent();
        ASSERT_EQ(sent.size(), k.recordsPerDatagram.size()) << k.name;
        std::size_t record = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].recordSizes.size(), k.recordsPerDatagram[i]) << k.name << " datagram " << i;
            // A datagram may exceed datagramLimit only when it carries a single record, as in the
            // 1491-byte case (topic 20, payload 1462).
            EXPECT_TRUE(sent[i].bytes.size() <= t->datagramLimit() || sent[i].recordSizes.size() == 1)
                << k.name << " datagram " << i << " of " << sent[i].bytes.size() << " bytes";
            EXPECT_FALSE(sent[i].bytes.empty()) << k.name;
            record += sent[i].recordSizes.size();
        }
        EXPECT_EQ(record, k.payloads.size()) << k.name;
        auto const got = cutAll(sent);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Bodies under 8 bytes carry no sequence number. For them seq defaults to the index,
            // so only records with ids are actually checked for order.
            std::uint32_t seq = static_cast<std::uint32_t>(i);
            if (got[i].body.size() >= 8) {
                std::memcpy(&seq, got[i].body.data() + 4, 4);
            }
            EXPECT_EQ(seq, i) << k.name << " records keep their queue order";
        }
    }
}

// Five 1010-byte records make five datagrams in one batch, and each batch goes to every
// destination in list order. The first destination takes only 3 of its 5, the second all 5. The
// batch still counts as sent, so the two datagrams the first destination missed are not offered
// again. The next pass sends one datagram to each destination, making 3 + 5 + 2 captured.
TEST_F(SendTransportTest, everyDatagramGoesToEveryDestinationInListOrder) {
    auto const t = make(R"("udpcastDests": "127.0.0.1:3241 192.168.0.1:3241", "maxSendBatch": 5)", 1000);
    korvu::comm::Topic const topic("t");
    // The first destination takes 3 of the 5, the second all 5: the batch counts as sent.
    Capture::instance().script({{3}, {5}});
    for (std::uint32_t i = 0; i < 5; ++i) {
        auto const p = payload(1000, 0, i);
        t->queueBytes(topic, 1001, p.data(), p.size());
    }
    t->resumeSend();
    auto const p = payload(10, 0, 5);
    t->queueBytes(topic, 1001, p.data(), p.size());
    t->resumeSend();

    auto const calls = Capture::instance().calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].dest, "127.0.0.1:3241");
    EXPECT_EQ(calls[0].vlen, 5u);
    EXPECT_EQ(calls[1].dest, "192.168.0.1:3241");
    EXPECT_EQ(calls[1].vlen, 5u);
    EXPECT_EQ(calls[2].dest, "127.0.0.1:3241") << "headers point back at the first destination";
    EXPECT_EQ(calls[2].vlen, 1u) << "the 5 counted as sent";
    EXPECT_EQ(calls[3].dest, "192.168.0.1:3241");
    EXPECT_EQ(Capture::instance().sent().size(), 3u + 5u + 2u);
}

// Five records make five datagrams. The first call takes 2, and the retry for the other 3 meets
// EAGAIN in the same pass; this consumes both answers, since after that pass sentCount is 2. The
// waiting three stay ahead of the sixth record, so once a poll marks the socket the six leave in
// order 0..5.
TEST_F(SendTransportTest, wouldBlockKeepsUnsentDatagramsFirstInOrder) {
    auto const t = make(kOneDest + R"(, "maxSendBatch": 5)", 1000);
    korvu::comm::Topic const topic("t");
    Capture::instance().script({{2}, {-1, EAGAIN}});
    for (std::uint32_t i = 0; i < 5; ++i) {
        auto const p = payload(1000, 0, i);
        t->queueBytes(topic, 1001, p.data(), p.size());
    }
    t->resumeSend();
    EXPECT_EQ(Capture::instance().sentCount(), 2u);
    auto const p = payload(1000, 0, 5);
    t->queueBytes(topic, 1001, p.data(), p.size());
    t->resumeSend();
    // Without a fresh poll mark a pass sends nothing, even with datagrams waiting.
    EXPECT_EQ(Capture::instance().sentCount(), 2u) << "no send before the poller reports room";
    t->pending.store(1, std::memory_order_release); // a poll's mark, as in EpollTask::poll()
    t->resumeSend();
    auto const got = cutAll(Capture::instance().sent());
    ASSERT_EQ(got.size(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) {
        std::uint32_t seq;
        std::memcpy(&seq, got[i].body.data() + 4, 4);
        EXPECT_EQ(seq, i);
    }
    // Would-block leaves the socket open.
    EXPECT_GE(t->fd, 0);
}

// For each listed errno the first datagram of three is dropped, counted and logged once, and the
// other two still go out on the same socket.
TEST_F(SendTransportTest, anErrorOfOneDatagramDropsItAndSendingGoesOn) {
    for (int const err : {EPERM, EACCES, EMSGSIZE, ENOBUFS, ENETUNREACH, EHOSTUNREACH}) {
        auto const t = make(kOneDest + R"(, "maxSendBatch": 3)", 1000);
        korvu::comm::Topic const topic("t");
        Capture::instance().script({{-1, err}});
        for (std::uint32_t i = 0; i < 3; ++i) {
            auto const p = payload(1000, 0, i);
            t->queueBytes(topic, 1001, p.data(), p.size());
        }
        std::ostringstream log;
        {
            LoggerGuardian const logger(log);
            t->resumeSend();
        }
        auto const lines = linesWith(log, " CRITICAL:  sendmmsg failed errno=" + std::to_string(err) +
                                              ", datagram dropped, 1 dropped so far korvu/app/udpcast/src/");
        EXPECT_EQ(lines.size(), 1u) << "errno " << err << ":\n" << log.str();
        EXPECT_EQ(t->droppedDatagrams(), 1u) << "errno " << err;
        EXPECT_GE(t->fd, 0) << "errno " << err << " closed the socket";
        auto const got = cutAll(Capture::instance().sent());
        ASSERT_EQ(got.size(), 2u) << "errno " << err;
        std::uint32_t seq;
        std::memcpy(&seq, got[0].body.data() + 4, 4);
        // seq 1 comes first among those received, so datagram 0 is the one given up.
        EXPECT_EQ(seq, 1u) << "errno " << err << ": the first datagram is the one given up";
    }
}

// sent counts records, not datagrams: those of every datagram a socket took for at least one destination.
TEST_F(SendTransportTest, countersTellRecordsTakenFromRecordsTheSocketTook) {
    struct Case {
        char const* what;
        std::string keys;
        std::size_t payloadSize; // 1000: a datagram per record; 10: all five in one
        std::vector<Answer> script;
        std::uint64_t sent;
    };
    std::string const twoDests = R"("udpcastDests": "127.0.0.1:3241 192.168.0.1:3241", "maxSendBatch": 5)";
    // Worked cases: with EPERM on the first of five 1010-byte datagrams, four records count as
    // sent. With two destinations, a datagram counts when either takes it, so "3, then EPERM"
    // still gives 5, while both dropping datagram 0 gives 4. Five 20-byte records share one
    // datagram, so a single EAGAIN leaves 0 sent while 5 are taken.
    std::vector<Case> const cases{
        {"all taken", kOneDest + R"(, "maxSendBatch": 5)", 1000, {}, 5},
        {"five records in one datagram", kOneDest + R"(, "maxSendBatch": 5)", 10, {}, 5},
        {"two taken, then no room", kOneDest + R"(, "maxSendBatch": 5)", 1000, {{2}, {-1, EAGAIN}}, 2},
        {"no room for the one datagram", kOneDest + R"(, "maxSendBatch": 5)", 10, {{-1, EAGAIN}}, 0},
        {"the first given up", kOneDest + R"(, "maxSendBatch": 5)", 1000, {{-1, EPERM}}, 4},
        {"one destination took 3, the other all", twoDests, 1000, {{3}, {5}}, 5},
        {"one took 3, the other gave the first up", twoDests, 1000, {{3}, {-1, EPERM}}, 5},
        {"both gave the first up", twoDests, 1000, {{-1, EPERM}, {-1, EPERM}}, 4},
    };
    for (auto const& k : cases) {
        std::ostringstream log;
        // Collects the drop lines of the failing cases into log, which this test does not read.
        LoggerGuardian const logger(log);
        auto const t = make(k.keys, 1000);
        Capture::instance().script(k.script);
        for (std::uint32_t i = 0; i < 5; ++i) {
            auto const p = payload(k.payloadSize, 0, i);
            t->queueBytes(korvu::comm::Topic("t"), 1001, p.data(), p.size());
        }
        // Queueing alone does not move taken; only a pass does.
        EXPECT_EQ(t->counters().taken.get(), 0u) << k.what << ": nothing taken before a pass";
        t->resumeSend();
        EXPECT_EQ(t->counters().taken.get(), 5u) << k.what;
        EXPECT_EQ(t->counters().sent.get(), k.sent) << k.what;
    }
}

// Six drops at 0, 1, 999, 1000, 1500 and 2000 ms. A line is logged at 0 (1 so far), at 1000 (4 so
// far: the drops at 0, 1, 999 and 1000) and at 2000 (6). The drop at 1500 falls within a second of
// the line at 1000 and is only counted.
TEST_F(SendTransportTest, dropsAreLoggedAtMostOncePerSecond) {
    auto const t = make(kOneDest + R"(, "maxSendBatch": 1)", 1000);
    korvu::comm::Topic const topic("t");
    // Every datagram meets a firewall rule.
    Capture::instance().script(std::vector<Answer>(6, Answer{-1, EPERM}));
    auto const p = payload(10, 0, 0);
    // A fixed time is passed to resumeSend, so the log throttle runs on the test's clock and not
    // on wall time.
    SysTime const t0 = SysTime::fromNanosecondsSinceEpoch(1'700'000'000'000'000'000);
    std::ostringstream log;
    {
        LoggerGuardian const logger(log);
        for (Duration const at :
             {Duration::fromMilliseconds(0), Duration::fromMilliseconds(1), Duration::fromMilliseconds(999),
              Duration::fromMilliseconds(1000), Duration::fromMilliseconds(1500), Duration::fromMilliseconds(2000)}) {
            t->queueBytes(topic, 1001, p.data(), p.size());
            t->resumeSend(t0 + at);
        }
    }
    EXPECT_EQ(t->droppedDatagrams(), 6u);
    auto const lines = linesWith(log, "sendmmsg failed errno=" + std::to_string(EPERM) + ", datagram dropped, ");
    ASSERT_EQ(lines.size(), 3u) << log.str();
    EXPECT_NE(lines[0].find(", 1 dropped so far"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(", 4 dropped so far"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(", 6 dropped so far"), std::string::npos) << lines[2];
    EXPECT_GE(t->fd, 0);
}

// ENOTSOCK is treated as an error of the socket and not of one datagram: the fd becomes -1 and the
// transport reports sendsNoMore.
TEST_F(SendTransportTest, anErrorOfTheSocketClosesItForGood) {
    auto const t = make(kOneDest, 1000);
    korvu::comm::Topic const topic("t");
    Capture::instance().script({{-1, ENOTSOCK}});
    auto const p = payload(10, 0, 0);
    t->queueBytes(topic, 1001, p.data(), p.size());
    std::ostringstream log;
    {
        LoggerGuardian const logger(log);
        t->resumeSend();
    }
    EXPECT_EQ(linesWith(log, " CRITICAL:  sendmmsg failed errno=" + std::to_string(ENOTSOCK) +
                                 " korvu/app/udpcast/src/SendTransportEngine.cpp:")
                  .size(),
              1u)
        << log.str();
    EXPECT_EQ(t->fd, -1);
    EXPECT_TRUE(t->sendsNoMore());
    t->pending.store(1, std::memory_order_release); // a late poll result must not lead to a send on -1
    t->queueBytes(topic, 1001, p.data(), p.size());
    t->resumeSend();
    // Still the single failing call: a later record and poll mark never reach sendmmsg.
    EXPECT_EQ(Capture::instance().calls().size(), 1u);
}

TEST_F(SendTransportTest, raterGatesRecordsByTheTimeItIsGiven) {
    // Records of 100 bytes ("abc", 88-byte payload); 1000 bytes/s and a burst of 200: two go at once, the
    // third 100 ms later.
    auto const t = make(kOneDest + R"(, "sendBytesPerSec": 1000, "sendBytesBurst": 200)", 127);
    korvu::comm::Topic const topic("abc");
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto const p = payload(88, 0, i);
        t->queueBytes(topic, 1001, p.data(), p.size());
    }
    SysTime const t0 = SysTime::fromNanosecondsSinceEpoch(1'700'000'000'000'000'000);
    t->resumeSend(t0);
    // The two records that go at t0 share one datagram: one datagram captured, two records cut.
    EXPECT_EQ(Capture::instance().sent().size(), 1u);
    EXPECT_EQ(cutAll(Capture::instance().sent()).size(), 2u);
    // At 1000 bytes/s, 99 ms refills 99 bytes, one short of the third 100-byte record.
    t->resumeSend(t0 + Duration::fromMilliseconds(99));
    EXPECT_EQ(cutAll(Capture::instance().sent()).size(), 2u) << "1 ms short of the third record's budget";
    t->resumeSend(t0 + Duration::fromMilliseconds(100));
    EXPECT_EQ(cutAll(Capture::instance().sent()).size(), 3u);
}

// Records are 1 + 1 + 8 + payload: 50 bytes for payload 40, 100 for 90 and 101 for 91.
TEST_F(SendTransportTest, recordLongerThanTheBurstIsRefusedWhenQueuedAndTheRestFlow) {
    // 50-byte records ("t", 40-byte payload) under 1000 bytes/s and a burst of 100: two go at once, a third
    // 50 ms later; a 101-byte record could never go and would hold back everything behind it.
    auto const t = make(kOneDest + R"(, "sendBytesPerSec": 1000, "sendBytesBurst": 100)", 1000);
    korvu::comm::Topic const topic("t");
    auto const p = payload(91, 0, 0);
    t->queueBytes(topic, 1001, p.data(), 40);
    t->queueBytes(topic, 1001, p.data(), 90); // exactly the burst
    try {
        t->queueBytes(topic, 1001, p.data(), 91);
        FAIL() << "a 101-byte record was queued under a 100-byte burst";
    } catch (std::out_of_range const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("a record of 101 bytes exceeds sendBytesBurst=100 at ", 0), 0u)
            << e.what();
    }
    t->queueBytes(topic, 1001, p.data(), 40);
    SysTime const t0 = SysTime::fromNanosecondsSinceEpoch(1'700'000'000'000'000'000);
    // The first 50-byte record spends half the burst; the 100-byte record behind it must wait.
    t->resumeSend(t0);
    EXPECT_EQ(cutAll(Capture::instance().sent()).size(), 1u);
    // After 100 ms the 100-byte record goes. As the next checks expect, the budget never exceeds
    // the burst, so it is then empty.
    t->resumeSend(t0 + Duration::fromMilliseconds(100));
    EXPECT_EQ(cutAll(Capture::instance().sent()).size(), 2u);
    // 49 ms refills 49 bytes, one short of the last 50-byte record; 50 ms is enough.
    t->resumeSend(t0 + Duration::fromMilliseconds(149));
    EXPECT_EQ(cutAll(Capture::instance().sent()).size(), 2u);
    t->resumeSend(t0 + Duration::fromMilliseconds(150));
    auto const got = cutAll(Capture::instance().sent());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].body.size(), 90u);
    EXPECT_EQ(got[2].body.size(), 40u);
}

// With a zero burst, eight 1010-byte records go in one pass despite a rate of 1 byte/s.
TEST_F(SendTransportTest, zeroBurstTurnsRateControlOff) {
    auto const t = make(kOneDest + R"(, "sendBytesPerSec": 1, "sendBytesBurst": 0)", 1000);
    korvu::comm::Topic const topic("t");
    for (std::uint32_t i = 0; i < 8; ++i) {
        auto const p = payload(1000, 0, i);
        t->queueBytes(topic, 1001, p.data(), p.size());
    }
    t->resumeSend(SysTime::fromNanosecondsSinceEpoch(1));
    EXPECT_EQ(cutAll(Capture::instance().sent()).size(), 8u);
}

// stop discards the four queued records. A record queued afterwards, tagged 1002, is the only one
// sent.
TEST_F(SendTransportTest, stopDiscardsQueuedRecords) {
    auto const t = make(kOneDest, 1000);
    korvu::comm::Topic const topic("t");
    auto const p = payload(10, 0, 0);
    for (int i = 0; i < 4; ++i) {
        t->queueBytes(topic, 1001, p.data(), p.size());
    }
    t->stop();
    t->resumeSend();
    EXPECT_TRUE(Capture::instance().sent().empty());
    t->queueBytes(topic, 1002, p.data(), p.size());
    t->resumeSend();
    auto const got = cutAll(Capture::instance().sent());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 1002);
}

// Four slots and a batch of 4: the first call takes datagram 0 and the retry meets EAGAIN. stop
// forgets the three waiting datagrams, and their slots take records 10..13. After the poll mark
// only those four go, so got holds seq 0, then 10..13 (9 + i).
TEST_F(SendTransportTest, stopForgetsTheRunAndItsUnsentDatagrams) {
    auto const t = make(kOneDest + R"(, "maxSendBatch": 4, "outBufferSizePower2": 2)", 1000);
    korvu::comm::Topic const topic("t");
    Capture::instance().script({{1}, {-1, EAGAIN}});
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto const p = payload(1000, 0, i);
        t->queueBytes(topic, 1001, p.data(), p.size());
    }
    t->resumeSend(); // one datagram out, three wait for room
    t->stop();
    // The four slots are the writers' again; new records take them.
    for (std::uint32_t i = 10; i < 14; ++i) {
        auto const p = payload(1000, 0, i);
        t->queueBytes(topic, 1002, p.data(), p.size());
    }
    t->pending.store(1, std::memory_order_release); // a poll's mark, as in EpollTask::poll()
    t->resumeSend();
    auto const got = cutAll(Capture::instance().sent());
    ASSERT_EQ(got.size(), 5u);
    for (std::uint32_t i = 1; i < 5; ++i) {
        std::uint32_t seq;
        std::memcpy(&seq, got[i].body.data() + 4, 4);
        EXPECT_EQ(got[i].tag, 1002);
        EXPECT_EQ(seq, 9 + i);
    }
}

TEST_F(SendTransportTest, socketOptionsFollowTheConfiguration) {
    struct Case {
        std::string keys;
        // Linux accepts an unsigned char for IP_MULTICAST_LOOP, as read below.
        int loop; // IP_MULTICAST_LOOP afterwards
        int ttl;  // IP_MULTICAST_TTL afterwards (the system's is 1)
    };
    // A ttl of 0 or a negative ttl leaves the system's 1 in place, as do the default settings.
    std::vector<Case> const cases{
        {kOneDest, 0, 1},
        {kOneDest + R"(, "loopback": true, "ttl": 5)", 1, 5},
        {kOneDest + R"(, "ttl": 0)", 0, 1},
        {kOneDest + R"(, "ttl": -3)", 0, 1},
    };
    for (auto const& k : cases) {
        auto const t = make(k.keys, 100);
        unsigned char loop = 9;
        socklen_t len = sizeof(loop);
        ASSERT_EQ(getsockopt(t->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
        EXPECT_EQ(loop, k.loop) << k.keys;
        int ttl = 0;
        len = sizeof(ttl);
        ASSERT_EQ(getsockopt(t->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
        EXPECT_EQ(ttl, k.ttl) << k.keys;
    }
    int systemDefault = 0;
    {
        // A fresh socket gives the system's SO_SNDBUF, the expected value when udpSendBufferBytes
        // is 0.
        int const fd = socket(AF_INET, SOCK_DGRAM, 0);
        socklen_t len = sizeof(systemDefault);
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &systemDefault, &len);
        close(fd);
    }
    for (int const bytes : {0, 65536}) {
        auto const t = make(kOneDest + ", \"udpSendBufferBytes\": " + std::to_string(bytes), 100);
        int got = 0;
        socklen_t len = sizeof(got);
        ASSERT_EQ(getsockopt(t->fd, SOL_SOCKET, SO_SNDBUF, &got, &len), 0);
        EXPECT_EQ(got, bytes == 0 ? systemDefault : 2 * bytes) << bytes; // the kernel doubles what it is given
    }
}

// Several writers into one engine running on a Context thread; the engine's 4-slot queue wraps a thousand
// times (on a busy machine a wrap can cost a time slice, a record almost nothing). Every record must leave
// exactly once, each writer's in its own order.
TEST(SendTransportEngine, manyWritersIntoOneEngineEachRecordOnceInWriterOrder) {
    // Gives the test its own NetContext singleton for the test's scope.
    korvu::pattern::SingletonGuardian<korvu::app::udpcast::NetContext> guardian;
    auto& net = *korvu::app::udpcast::NetContext::instance();
    SendTransportEngine* const engine =
        net.createSendTransportEngine(txConfig(kOneDest + R"(, "outBufferSizePower2": 2, "maxSendBatch": 7)"), 32);
    Capture::instance().watch(engine->fd);

    constexpr std::uint32_t kWriters = 4;
    std::uint32_t const perWriter = static_cast<std::uint32_t>(korvu::test::laps(1000) * 4 / kWriters);
    korvu::app::Context<> context(4);
    // From here on the engine runs on the context's thread, concurrently with the writers.
    context.start(*engine, korvu::test::usableCpuMask());

    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            korvu::app::udpcast::Sender* const sender = net.getSender(korvu::comm::Topic("w"));
            // The writers spin until go, so all four start together and contend for the four
            // slots.
            while (!go.load(std::memory_order_acquire)) { // pairs with the release store below
                std::this_thread::yield();
            }
            for (std::uint32_t s = 0; s < perWriter; ++s) {
                auto const p = payload(8 + w, w, s);
                sender->sendBytes(static_cast<std::uint16_t>(1001 + w), p.data(), p.size());
            }
        });
    }
    go.store(true, std::memory_order_release); // pairs with the writers' acquire loads
    for (auto& th : writers) {
        th.join();
    }
    // Waits until every record has reached the socket, checked through recordCount.
    bool const all = korvu::test::waitWhileMoving(
        [&] { return Capture::instance().recordCount() == std::size_t(kWriters) * perWriter; },
        [&] { return Capture::instance().recordCount(); });
    // Stopped and joined before the ASSERT, so a failure returns with the engine thread already
    // joined.
    context.stop();
    context.join();
    ASSERT_TRUE(all) << Capture::instance().recordCount() << " of " << kWriters * perWriter << " records";

    // Expected next sequence number per writer. Records of different writers may interleave
    // freely, but each writer's must be 0, 1, 2, … in turn.
    std::vector<std::uint32_t> next(kWriters, 0);
    for (auto const& g : cutAll(Capture::instance().sent())) {
        std::uint32_t w, s;
        std::memcpy(&w, g.body.data(), 4);
        std::memcpy(&s, g.body.data() + 4, 4);
        ASSERT_LT(w, kWriters);
        ASSERT_EQ(g.tag, 1001 + w);
        // Tag and body size both encode the writer, a cross-check on the id read from the body.
        ASSERT_EQ(g.body.size(), 8 + w);
        ASSERT_EQ(s, next[w]) << "writer " << w;
        ++next[w];
    }
}

// How a publisher knows that what it queued has left before it stops: it reads sent from its own thread until it
// reaches what it published.
TEST(SendTransportEngine, sentReachesWhatWasPublishedWhileTheEngineRuns) {
    korvu::pattern::SingletonGuardian<korvu::app::udpcast::NetContext> guardian;
    auto& net = *korvu::app::udpcast::NetContext::instance();
    SendTransportEngine* const engine =
        net.createSendTransportEngine(txConfig(kOneDest + R"(, "outBufferSizePower2": 3)"), 32);
    Capture::instance().watch(engine->fd);
    korvu::app::Context<> context(4);
    context.start(*engine, korvu::test::usableCpuMask());
    korvu::app::udpcast::Sender* const sender = net.getSender(korvu::comm::Topic("w"));
    std::uint64_t const n = korvu::test::laps(1000);
    for (std::uint32_t s = 0; s < n; ++s) {
        auto const p = payload(8, 0, s);
        sender->sendBytes(1001, p.data(), p.size());
    }
    // Reads sent from this thread while the engine thread updates it, as a publisher would.
    bool const all = korvu::test::waitWhileMoving([&] { return engine->counters().sent.get() == n; },
                                                  [&] { return engine->counters().sent.get(); });
    context.stop();
    context.join();
    EXPECT_TRUE(all) << engine->counters().sent.get() << " of " << n << " sent";
    EXPECT_EQ(engine->counters().taken.get(), n);
    // Every record sent counted reached the captured socket, and no more than that.
    EXPECT_EQ(Capture::instance().recordCount(), n) << "what sent counted reached the socket";
}
