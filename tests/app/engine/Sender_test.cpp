// Where a sender hands each kind of message: an attachment message to the engine's attachment queue (a reliable
// engine's queueWithAttachment, or tcpcast's typed queue that takes only such messages), any other typed message to
// the typed queue where the engine has one for it, else as bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Message.hpp"
#include "korvu/app/engine/Sender.hpp"
#include "korvu/comm/Topic.hpp"

using korvu::app::hasMemoryAttachment;
using korvu::app::engine::CarriesAttachment;
using korvu::app::engine::SenderT;
using korvu::comm::Topic;

namespace {

struct Attached : hasMemoryAttachment {
    static constexpr std::uint16_t typeTag = 1002;
    std::uint32_t seq;
};
struct Plain {
    static constexpr std::uint16_t typeTag = 1001;
    std::uint32_t seq;
};
struct Virtual : hasMemoryAttachment { // the record would not lie first
    static constexpr std::uint16_t typeTag = 1003;
    virtual ~Virtual() = default;
};

static_assert(CarriesAttachment<Attached>);
static_assert(!CarriesAttachment<Plain>);
static_assert(!CarriesAttachment<Virtual>);

/// Records which queue each message reached, and with which tag.
struct Calls {
    std::vector<std::string> calls;
    void bytes(std::uint16_t tag) { calls.push_back("bytes " + std::to_string(tag)); }
};

/// A reliable engine: trains through queueWithAttachment, everything else as bytes.
struct TrainEngine : Calls {
    template <CarriesAttachment M>
    void queueWithAttachment(Topic const&, M const&) {
        calls.push_back("train " + std::to_string(M::typeTag));
    }
    void queueBytes(Topic const&, std::uint16_t tag, void const*, std::uint64_t) { bytes(tag); }
};

/// tcpcast's: a typed queue for attachment messages only.
struct StreamEngine : Calls {
    template <CarriesAttachment M>
    void queue(Topic const&, M const&) {
        calls.push_back("attached " + std::to_string(M::typeTag));
    }
    void queueBytes(Topic const&, std::uint16_t tag, void const*, std::uint64_t) { bytes(tag); }
};

/// udpcast's: a typed queue for every message; an attachment record travels as bytes like any other.
struct DatagramEngine : Calls {
    template <typename M>
    void queue(Topic const&, M const&) {
        calls.push_back("typed " + std::to_string(M::typeTag));
    }
    void queueBytes(Topic const&, std::uint16_t tag, void const*, std::uint64_t) { bytes(tag); }
};

template <typename Engine>
std::vector<std::string> sendEach() {
    auto engine = std::make_shared<Engine>();
    SenderT<Engine> sender(engine, Topic("t"));
    sender.send(Attached{});
    sender.send(Plain{});
    sender.sendBytes(7, "x", 1);
    return engine->calls;
}

} // namespace

TEST(SenderT, eachMessageGoesToTheQueueItsKindAndTheEngineCallFor) {
    EXPECT_EQ(sendEach<TrainEngine>(), (std::vector<std::string>{"train 1002", "bytes 1001", "bytes 7"}));
    EXPECT_EQ(sendEach<StreamEngine>(), (std::vector<std::string>{"attached 1002", "bytes 1001", "bytes 7"}));
    EXPECT_EQ(sendEach<DatagramEngine>(), (std::vector<std::string>{"typed 1002", "typed 1001", "bytes 7"}));
}
