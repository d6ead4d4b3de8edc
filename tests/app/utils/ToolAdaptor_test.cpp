/*
 * Checks the rules an adaptor type must meet to drive a transport, and how attachment policies
 * take part in them. Static asserts cover which policies, interface options and key-range members
 * make up a ToolAdaptor, and that the three drivers instantiate only for adaptors that do. The
 * runtime tests cover rebuiltHere, how the throughput receiver handles attachment messages under
 * each policy and mode, and udpcast's constants and engine types.
 */
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Context.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/ConsoleRunner.hpp"
#include "korvu/app/utils/InterfaceOption.hpp"
#include "korvu/app/utils/NetPerf.hpp"
#include "korvu/app/utils/PingPong.hpp"
#include "korvu/app/utils/ToolAdaptor.hpp"

#include "example/UdpcastTool.hpp"

namespace {

namespace u = korvu::app::utils;
using korvu::app::hasMemoryAttachment;
using korvu::example::UdpcastTool;

struct FreedHere {
    // A record counts as rebuilt here only when its release function is hasMemoryAttachment::free.
    bool operator()(hasMemoryAttachment const& r) const { return r.releaseFunc == &hasMemoryAttachment::free; }
};

/// Ownership tests that say nothing usable.
struct NotCallable {};
// Answers int rather than bool, so it is not taken as a test.
struct AnswersAnInt {
    int operator()(hasMemoryAttachment const&) const { return 1; }
};
// Has no default constructor, so RebuiltAttachments cannot make one to call.
struct NeedsState {
    explicit NeedsState(int) {}
    bool operator()(hasMemoryAttachment const&) const { return true; }
};

// True when RebuiltAttachments<P> names a valid type, that is, when P passes its constraints.
template <typename P>
concept Rebuildable = requires {
    typename u::RebuiltAttachments<P>;
};

// Only a default-constructible callable that answers bool for a hasMemoryAttachment is taken.
static_assert(Rebuildable<FreedHere>);
static_assert(!Rebuildable<NotCallable>);
static_assert(!Rebuildable<AnswersAnInt>);
static_assert(!Rebuildable<NeedsState>);
static_assert(!Rebuildable<int>);

/// An adaptor like udpcast's with another attachment policy or interface option.
template <typename A, typename Iface = u::IfaceAddrOption>
struct WithPolicy {
    using NetContext = UdpcastTool::NetContext;
    static constexpr char const* kDefaultConfig = UdpcastTool::kDefaultConfig;
    // Reuses udpcast's context and configuration, and varies only the attachment policy and
    // interface option under test.
    static constexpr std::uint64_t kRecordOverhead = 9;
    // One range is enough, since an adaptor without kKeyRanges is refused below.
    static constexpr u::KeyRange kKeyRanges[] = {{"ttl", 0, 255}};
    using InterfaceOption = Iface;
    using Attachments = A;
};

/// Policies that claim attachments without saying how a receiver knows one was rebuilt here.
struct ClaimsAttachments {
    static constexpr bool kCarriesAttachments = true;
};
struct NamesATestOfItsOwn {
    using OwnsAttachment = FreedHere;
};

static_assert(u::ToolAdaptor<UdpcastTool>);
static_assert(u::ToolAdaptor<WithPolicy<u::NoAttachments>>);
static_assert(u::ToolAdaptor<WithPolicy<u::RebuiltAttachments<FreedHere>>>);
static_assert(u::ToolAdaptor<WithPolicy<u::NoAttachments, u::NetmapPortOption>>);
// A policy missing either kCarriesAttachments or a test is refused, as are bool and an int
// interface option.
static_assert(!u::ToolAdaptor<WithPolicy<ClaimsAttachments>>);
static_assert(!u::ToolAdaptor<WithPolicy<NamesATestOfItsOwn>>);
static_assert(!u::ToolAdaptor<WithPolicy<bool>>);
static_assert(!u::ToolAdaptor<WithPolicy<u::NoAttachments, int>>);

struct WithoutKeyRanges {
    using NetContext = UdpcastTool::NetContext;
    static constexpr char const* kDefaultConfig = UdpcastTool::kDefaultConfig;
    static constexpr std::uint64_t kRecordOverhead = 9;
    using InterfaceOption = u::IfaceAddrOption;
    using Attachments = u::NoAttachments;
};
static_assert(!u::ToolAdaptor<WithoutKeyRanges>);

/// Whether the three drivers take T as their adaptor; a driver that refuses it does not compile.
template <typename T>
concept EveryDriverTakes = requires(char** argv) {
    // A requires expression only checks that these calls compile; none of them runs.
    korvu::app::netperf_detail::startNetPerf<T>("", 1, argv);
    korvu::app::pingpong_detail::startPingPong<T>("", "{}", 1, argv);
    korvu::app::utils::consolerunner_detail::runConsole<T>("", 1, argv);
};

static_assert(EveryDriverTakes<UdpcastTool>);
static_assert(EveryDriverTakes<WithPolicy<u::RebuiltAttachments<FreedHere>, u::NetmapPortOption>>);
static_assert(!EveryDriverTakes<WithPolicy<ClaimsAttachments>>);
static_assert(!EveryDriverTakes<WithPolicy<NamesATestOfItsOwn>>);
static_assert(!EveryDriverTakes<WithoutKeyRanges>);

// Only RebuiltAttachments carries attachments; NoAttachments does not.
static_assert(!u::kCarriesAttachments<u::NoAttachments>);
static_assert(u::kCarriesAttachments<u::RebuiltAttachments<FreedHere>>);

} // namespace

TEST(AttachmentPolicy, onlyATransportThatCarriesAttachmentsRebuildsThemAndOnlyThoseItsTestNames) {
    hasMemoryAttachment ours;
    ours.releaseFunc = &hasMemoryAttachment::free;
    hasMemoryAttachment forged;
    forged.releaseFunc = &hasMemoryAttachment::unmap;
    // Under NoAttachments rebuiltHere is false even for a record whose release function is free.
    EXPECT_FALSE(u::rebuiltHere<u::NoAttachments>(ours)) << "without attachments every record is from the network";
    EXPECT_FALSE(u::rebuiltHere<u::NoAttachments>(forged));
    EXPECT_TRUE(u::rebuiltHere<u::RebuiltAttachments<FreedHere>>(ours));
    EXPECT_FALSE(u::rebuiltHere<u::RebuiltAttachments<FreedHere>>(forged));
}

namespace {

/// A tag-1002 ring slot: the head, then the attachment message.
std::vector<char> attachmentSlot(std::uint32_t seq, std::uint64_t len) {
    korvu::app::netperf_detail::MessageAtt m;
    m.seq = seq;
    m.len = len;
    // Sized exactly for the head plus the message, so a read past it would leave the buffer.
    std::vector<char> value(sizeof(korvu::app::MsgHead) + sizeof m);
    korvu::app::MsgHead head;
    head.typeTag = korvu::app::netperf_detail::MessageAtt::typeTag;
    std::memcpy(value.data(), &head, sizeof head);
    std::memcpy(value.data() + sizeof head, &m, sizeof m);
    return value;
}

template <typename A>
using ReceiverOf = typename korvu::app::netperf_detail::ReceiverClientFor<A, true>::type;

} // namespace

TEST(ToolAdaptor, theThroughputReceiverCountsAttachmentsExactlyWhenTheTransportCarriesThem) {
    ReceiverOf<u::RebuiltAttachments<FreedHere>> carrying(10);
    auto slot = attachmentSlot(5, 2000);
    // The attachment's declared length, 2000, is what is counted as the message size.
    carrying.dispatchMessage(slot.data());
    EXPECT_EQ(carrying.counts().allCount, 1u);
    EXPECT_EQ(carrying.counts().msgSize, 2000u);
    EXPECT_EQ(carrying.unknownTags(), 0u);

    ReceiverOf<u::NoAttachments> plain(10);
    // The same slot is an unknown tag when the policy carries no attachments.
    plain.dispatchMessage(slot.data());
    EXPECT_EQ(plain.counts().allCount, 0u);
    EXPECT_EQ(plain.unknownTags(), 1u);
}

// A plain run's slots hold msgSize bytes of a message: with msgSize 8, an attachment message arrives cut to its
// first 8 bytes, so a receiver that read it as one would read past its slot. In plain mode the attachment message
// is an unknown tag over every transport; in attachment mode it is counted.
TEST(ToolAdaptor, aPlainRunsReceiverTakesTheAttachmentMessageAsAnUnknownTagAndReadsNothingPastItsSlot) {
    namespace np = korvu::app::netperf_detail;
    std::vector<char> const whole = attachmentSlot(5, 2000);
    // Keeps the head and the message's first 8 bytes, as a plain run with msgSize 8 would store
    // them.
    std::vector<char> cut(whole.begin(), whole.begin() + sizeof(korvu::app::MsgHead) + 8); // nothing after it
    // In plain mode (first argument false) both policies must treat the cut message as unknown and
    // count nothing.
    for (bool const carrying : {true, false}) {
        auto const run = [&](auto& client) {
            client.dispatchMessage(cut.data());
            EXPECT_EQ(client.counts().allCount, 0u) << carrying;
            EXPECT_EQ(client.unknownTags(), 1u) << carrying;
        };
        if (carrying) {
            np::withReceiverClient<u::RebuiltAttachments<FreedHere>>(false, 10, run);
        } else {
            np::withReceiverClient<u::NoAttachments>(false, 10, run);
        }
    }
    std::vector<char> slot = whole;
    // In attachment mode only the carrying policy counts the whole message.
    np::withReceiverClient<u::RebuiltAttachments<FreedHere>>(true, 10, [&](auto& client) {
        client.dispatchMessage(slot.data());
        EXPECT_EQ(client.counts().allCount, 1u);
        EXPECT_EQ(client.counts().msgSize, 2000u);
        EXPECT_EQ(client.unknownTags(), 0u);
    });
    std::vector<char> plainSlot = whole;
    np::withReceiverClient<u::NoAttachments>(true, 10, [&](auto& client) {
        client.dispatchMessage(plainSlot.data());
        EXPECT_EQ(client.unknownTags(), 1u) << "a transport without attachments never counts them";
    });
}

TEST(UdpcastTool, recordOverheadRangesAndPolicies) {
    EXPECT_EQ(UdpcastTool::kRecordOverhead, 9u);
    EXPECT_TRUE((std::is_same_v<UdpcastTool::Attachments, u::NoAttachments>));
    EXPECT_TRUE((std::is_same_v<UdpcastTool::InterfaceOption, u::IfaceAddrOption>));
    // udpcast declares seven key ranges and a per-record overhead of 9 bytes.
    EXPECT_EQ(std::size(UdpcastTool::kKeyRanges), 7u);
}

namespace {

/// The engine type udpcast's adaptor builds over a ring of type Buffer for the driver Driver.
template <typename Buffer, typename Driver>
using EngineFor =
    decltype(UdpcastTool::createRecvTransportEngine(std::declval<UdpcastTool::NetContext&>(),
                                                    std::declval<korvu::app::config_detail::Config const&>(),
                                                    std::declval<Buffer&>(), Driver{}));

} // namespace

TEST(UdpcastTool, theThroughputReceiversEngineHoldsTheArbitratorByReferenceTheOthersTheirOwn) {
    using korvu::app::udpcast::RecvTransport;
    using korvu::app::udpcast::RecvTransportEngineImpl;
    using Throughput = korvu::app::Context<0, korvu::app::context_property::broadcast<1>>::Buffer;
    using Other = korvu::app::Context<0>::Buffer;
    // The throughput driver's engine, over a broadcast<1> buffer, holds the NoOpArb by reference.
    // The round-trip and console drivers' engines each hold their own by value.
    EXPECT_TRUE((std::is_same_v<EngineFor<Throughput, u::ForThroughput>,
                                RecvTransportEngineImpl<Throughput, RecvTransport::NoOpArb&>*>));
    EXPECT_TRUE(
        (std::is_same_v<EngineFor<Other, u::ForRoundTrip>, RecvTransportEngineImpl<Other, RecvTransport::NoOpArb>*>));
    EXPECT_TRUE(
        (std::is_same_v<EngineFor<Other, u::ForConsole>, RecvTransportEngineImpl<Other, RecvTransport::NoOpArb>*>));
}
