// libFuzzer target of tcpcast's advert decision, pattern check included: every input is a run of ops on one real
// receive engine whose sockets are local socket pairs (LocalStreams, so that a session to whatever address an
// advert names stays in this process): datagrams on the advert listener's socket (fuzzed whole, or one advert
// record around a fuzzed body), subscription changes, passes. What must hold, beyond no crash and no hang (a
// pattern that would loop the compiler): every session the engine opens is for an advert heard in that pass whose
// address parses, whose port is not 0, whose pattern lies inside the accepted subset and serves a subscription, and
// the session quotes that advert's key and matches with that pattern; no more sessions wait for their connect than
// the admission allows. scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/engine/SessionAdmission.hpp"
#include "korvu/app/engine/SubscriptionRule.hpp"
#include "korvu/app/engine/TopicPattern.hpp"
#include "korvu/app/engine/TopicRecord.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/RecvTransportEngine.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/app/utils/EpollTask.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/comm/inet/Ipv4Text.hpp"
#include "korvu/pattern/LockFreeBufferT.hpp"
#include "korvu/text/StringTrieSet.hpp"

#include "tests/FuzzSupport.hpp"
#include "tests/comm/inet/LocalStreams.hpp"

namespace {

namespace tc = korvu::app::tcpcast;
using korvu::app::engine::TopicRecord;
using korvu::test::fuzz::Input;
using korvu::test::fuzz::require;
using korvu::test::fuzz::sendWhatFits;
using korvu::test::inet::LocalStreams;
using Ring = korvu::pattern::LockFreeBufferT<1>;
using Engine = tc::RecvTransportEngine<Ring, tc::RecvTransport::NoOpArb>;
using Where = std::pair<std::uint32_t, std::uint16_t>;

constexpr char const* kTopics[] = {"a12", "a*", "b1", "", "q*", "t"};

korvu::app::config_detail::Config const& config() {
    static korvu::app::config_detail::Config const cfg = [] {
        korvu::app::config_detail::Config c(R"({"rx": {"ifaceAddr": "127.0.0.1", "udpcastListenAddr": "127.0.0.1",
            "udpcastListenPort": 7004, "tcpPort": 0, "maxTcpReadBytes": 1024, "cmdBufferSizePower2": 4}})",
                                            "rx");
        c.setDefaultUserConfig(korvu::app::config_detail::Config(tc::kDefaultConfig, "rx"));
        return c;
    }();
    return cfg;
}

class Rig {
public:
    explicit Rig(Input& in) : engine_(config(), ring_, tc::RecvTransport::NoOpArb{}) {
        for (auto const& p : streams_.opened()) {
            if (p->type == SOCK_DGRAM) {
                listener_ = p->peer;
            }
        }
        std::uint8_t const chosen = in.byte();
        for (std::size_t k = 0; k != std::size(kTopics); ++k) {
            if ((chosen >> k) & 1) {
                change(static_cast<std::uint8_t>(k));
            }
        }
    }

    /// A datagram on the listener's socket, then a pass.
    void datagram(std::span<std::uint8_t const> bytes) {
        (void)sendWhatFits(listener_, bytes);
        TopicRecord::forEach(bytes.data(), bytes.size(), [this](TopicRecord::View const& r) {
            if (r.messageLength == tc::kAdvertMaxMessageSize) {
                tc::TopicSource a;
                std::memcpy(&a, r.message + TopicRecord::kHeadSize, sizeof(a));
                heard_.push_back(a);
            }
        });
        pass();
    }

    /// One advert record around a body.
    void advert(std::span<std::uint8_t const> body) {
        tc::TopicSource a{};
        std::memcpy(&a, body.data(), std::min(body.size(), sizeof(a)));
        std::uint8_t record[tc::kAdvertRecordBytes];
        std::size_t const n = TopicRecord::write(record, tc::kAdvertTopic, sizeof(tc::kAdvertTopic) - 1,
                                                 tc::TopicSource::typeTag, &a, sizeof(a));
        datagram(std::span<std::uint8_t const>(record, n));
    }

    void change(std::uint8_t which) {
        std::string const topic = kTopics[which % std::size(kTopics)];
        if (which & 0x40) {
            engine_.stopListenTo(korvu::comm::Topic(topic));
            subs_.erase(topic);
        } else {
            engine_.listenTo(korvu::comm::Topic(topic));
            subs_.add(topic);
        }
        pass();
    }

    void pass() {
        engine_.runOnce();
        check();
        heard_.clear();
    }

private:
    /// Every session not there before the pass comes from an advert heard in it that it had to open for.
    void check() {
        require(engine_.admission().unstarted() <= korvu::app::engine::SessionAdmission::kMostUnstarted);
        std::size_t fresh = 0;
        for (tc::TopicSource const& a : heard_) {
            in_addr ip{};
            if (korvu::comm::inet::parseIpv4Field(a.ip, tc::TopicSource::kIpBytes, ip) != 0) {
                continue;
            }
            std::uint16_t const port = a.port; // the advert's fields lie unaligned: copied, never referred to
            std::uint64_t const key = a.key;
            Where const where{ip.s_addr, port};
            auto const* s = engine_.session(where.first, where.second);
            std::string const text = a.topicRegexText();
            if (!s || known_.count(where) || s->key() != key || s->pattern().str() != text) {
                continue; // no session, one from before, or one another advert of this pass opened
            }
            require(port != 0 && !subs_.empty());
            require(korvu::app::engine::checkTopicPattern(text).accepted());
            require(korvu::app::engine::sendsAnyTo(subs_, s->pattern()));
            known_.insert(where);
            ++fresh;
        }
        require(engine_.sessionCount() <= sessions_ + fresh);
        sessions_ = engine_.sessionCount();
    }

    LocalStreams streams_;
    Ring ring_{64, 8};
    Engine engine_;
    int listener_ = -1;
    korvu::text::StringTrieSet subs_;
    std::vector<tc::TopicSource> heard_;
    std::set<Where> known_; // endpoints that had a session
    std::size_t sessions_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    korvu::test::fuzz::withPoller();
    Input in(data, size);
    Rig rig(in);
    while (!in.empty()) {
        switch (in.byte() % 4) {
        case 0:
            rig.datagram(in.run());
            break;
        case 1:
            rig.advert(in.take(sizeof(korvu::app::tcpcast::TopicSource)));
            break;
        case 2:
            rig.change(in.byte());
            break;
        default:
            rig.pass();
            break;
        }
    }
    return 0;
}
