// libFuzzer target of the udpcast record cutter: every input is a received datagram. The cutter must stay
// inside it, hand over only well-formed records that tile its front, and each record must survive the
// receive path's filter and copy into a queue slot. scripts/fuzz builds and runs it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/pattern/MonoLockFreeBuffer.hpp"
#include "korvu/text/StringTrieSet.hpp"

namespace {

using Record = korvu::app::engine::TopicRecord;

void require(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

korvu::text::StringTrieSet const& subscriptions() {
    static korvu::text::StringTrieSet const s = [] {
        korvu::text::StringTrieSet t;
        for (char const* p : {"ab", "a*", "", "topic", "t*"}) {
            t.add(p);
        }
        return t;
    }();
    return s;
}

korvu::pattern::MonoLockFreeBuffer& destination() {
    static korvu::pattern::MonoLockFreeBuffer q(56, 2); // 56-byte values: long messages are cut
    return q;
}

void deliver(Record::View const& v) {
    if (!subscriptions().check(v.topic, v.topicLength)) {
        return;
    }
    auto& q = destination();
    q.put(v.message, std::min<std::uint64_t>(v.messageLength, q.valueSize()));
    korvu::pattern::MonoLockFreeBuffer::iterator b, e;
    std::uint64_t const n = q.peek(b, e);
    q.wasteAfterPeek(b, n);
}

/// A record built from the input's own bytes must cut back to what was written.
void roundTrip(std::uint8_t const* data, std::size_t size) {
    std::size_t const topicLength = std::min<std::size_t>(data[0] % 65, size - 1);
    std::size_t const payloadLength = std::min<std::size_t>(size - 1 - topicLength, 2000);
    std::vector<std::uint8_t> rec(Record::size(topicLength, payloadLength));
    Record::write(rec.data(), reinterpret_cast<char const*>(data + 1), topicLength, 1001, data + 1 + topicLength,
                  payloadLength);
    Record::View v{};
    require(Record::cut(rec.data(), rec.size(), v) == Record::Cut::kRecord);
    require(v.size == rec.size() && v.topicLength == topicLength && v.messageLength == 8 + payloadLength);
    require(std::memcmp(v.topic, data + 1, topicLength) == 0);
    require(std::memcmp(v.message + 8, data + 1 + topicLength, payloadLength) == 0);
    require(Record::sizeOfWritten(rec.data()) == rec.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::size_t covered = 0;
    Record::forEach(data, size, [&](Record::View const& v) {
        auto const* topic = reinterpret_cast<std::uint8_t const*>(v.topic);
        require(topic == data + covered + 1);
        require(v.topicLength <= Record::kMaxTopicLength);
        require(v.messageLength >= Record::kHeadSize);
        require(v.message == topic + v.topicLength);
        require(v.size == 1 + v.topicLength + v.messageLength);
        covered += v.size;
        require(covered <= size);
        deliver(v);
    });
    if (size > 0) {
        roundTrip(data, size);
    }
    return 0;
}
