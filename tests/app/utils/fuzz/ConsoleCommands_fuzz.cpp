// libFuzzer target of the console's command language and its printing: every input sets a console (the Context's
// message size, whether its transport carries attachments, the attachment tags, the output mode), gives it
// initial commands and standard input, lets the real ConsoleClient run them against a stand-in NetContext, then
// hands it received messages to print (as the Context dispatches them, in slots of exactly the message size; some
// with an attachment rebuilt here). What must hold, beyond no crash and no read outside a slot or an attachment:
// no exception leaves a line, every body handed to a sender fits the Context's message size, every attachment a
// carrying transport took is one the console made, every word listened to fits a topic.
// scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvu/app/Context.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/ConsoleClient.hpp"
#include "korvu/comm/Topic.hpp"

#include "tests/FuzzSupport.hpp"

namespace {

using korvu::app::hasMemoryAttachment;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;
namespace client = korvu::app::utils::consoleclient_detail;

std::uint64_t gMaxMessageSize = 0;

class FakeSender {
public:
    void sendBytes(std::uint16_t, void const*, std::uint64_t len) { require(len <= gMaxMessageSize); }
    /// A carrying transport takes the attachment over: it sends its bytes and releases it.
    void sendBytesWithAttachment(std::uint16_t, void const* bytes, std::uint64_t len) {
        require(len >= sizeof(hasMemoryAttachment) && len <= gMaxMessageSize);
        hasMemoryAttachment a;
        std::memcpy(&a, bytes, sizeof(a));
        require(a.releaseFunc == &hasMemoryAttachment::free && a.attachment != nullptr);
        a.release();
    }
};

/// Senders for topics that start with 'r'; subscriptions are only counted.
class FakeNet {
public:
    static FakeNet* instance() { return current; }
    FakeSender* getSender(korvu::comm::Topic const& topic) {
        std::string const text = topic;
        return !text.empty() && text[0] == 'r' ? &senders_.emplace_back() : nullptr;
    }
    void listenTo(korvu::comm::Topic const&) { ++listens; }
    void stopListenTo(korvu::comm::Topic const&) { ++listens; }

    static inline FakeNet* current = nullptr;
    int listens = 0;

private:
    std::deque<FakeSender> senders_;
};

/// Attachments rebuilt here carry the C allocator's release function.
struct FreedHere {
    bool operator()(hasMemoryAttachment const& r) const { return r.releaseFunc == &hasMemoryAttachment::free; }
};

template <typename Transport>
void run(Input& in) {
    std::uint64_t const sizes[] = {0, 8, 24, 40, 300};
    gMaxMessageSize = sizes[in.byte() % std::size(sizes)];
    std::unordered_set<std::uint16_t> tags;
    for (std::uint8_t n = in.byte() % 3; n != 0; --n) {
        tags.insert(static_cast<std::uint16_t>(1001 + in.byte() % 3));
    }
    std::string const initCmd = in.text(in.byte());
    std::istringstream input(in.text(in.u16()));
    std::ostringstream out;
    std::ostringstream err;
    FakeNet net;
    FakeNet::current = &net;
    {
        korvu::app::Context<0> ctx(2, gMaxMessageSize);
        client::ConsoleClient<FakeNet, Transport> console(ctx, input, out, err, initCmd, tags);
        console.joinInput();
        // What the Context hands the client: a head and a body of exactly the message size, in one slot.
        while (!in.empty()) {
            std::uint16_t const tag = in.u16();
            bool const attached = in.flag() && gMaxMessageSize >= sizeof(hasMemoryAttachment);
            std::vector<std::uint8_t> slot(sizeof(korvu::app::MsgHead) + gMaxMessageSize);
            korvu::app::MsgHead head;
            head.typeTag = tag;
            std::memcpy(slot.data(), &head, sizeof(head));
            auto const body = in.take(gMaxMessageSize);
            std::memcpy(slot.data() + sizeof(head), body.data(), body.size());
            if (attached) { // an attachment rebuilt here, as a carrying transport's engine makes it
                auto const bytes = in.shortRun();
                void* const memory = std::malloc(bytes.size() + 1);
                std::memcpy(memory, bytes.data(), bytes.size());
                hasMemoryAttachment const a{&hasMemoryAttachment::free, memory, bytes.size()};
                std::memcpy(slot.data() + sizeof(head), &a, sizeof(a));
                bool const consumed = korvu::app::utils::kCarriesAttachments<Transport> && tags.count(tag) != 0;
                console.dispatchMessage(slot.data());
                if (!consumed) {
                    std::free(memory); // nobody's but this target's
                }
            } else {
                console.dispatchMessage(slot.data());
            }
        }
    }
    FakeNet::current = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    Input in(data, size);
    if (in.flag()) {
        run<korvu::app::utils::RebuiltAttachments<FreedHere>>(in);
    } else {
        run<korvu::app::utils::NoAttachments>(in);
    }
    return 0;
}
