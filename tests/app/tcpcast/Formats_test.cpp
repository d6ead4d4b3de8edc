// tcpcast's byte formats and small parts: the advert and relay-request layouts, the stream record writer
// and cutter, the key reader, the key generator, the batch queue, and the default configuration document.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/tcpcast/BatchQueue.hpp"
#include "korvu/app/tcpcast/ConnectionKeys.hpp"
#include "korvu/app/tcpcast/DefaultConfig.hpp"
#include "korvu/app/tcpcast/EmuProxyRequest.hpp"
#include "korvu/app/tcpcast/StreamRecord.hpp"
#include "korvu/app/tcpcast/SubscriptionText.hpp"
#include "korvu/app/tcpcast/TopicSource.hpp"
#include "korvu/app/udpcast/SendTransportEngine.hpp"

using korvu::app::tcpcast::BatchEntry;
using korvu::app::tcpcast::BatchQueue;
using korvu::app::tcpcast::EmuProxyRequest;
using korvu::app::tcpcast::StreamRecord;
using korvu::app::tcpcast::SubscriptionText;
using korvu::app::tcpcast::TopicSource;
using Bytes = std::vector<std::uint8_t>;

TEST(TopicSource, boundedCopiesKeepTheirFields) {
    TopicSource s{};
    // Filling with 0xFF first means any byte the setters don't write stays visible, so the padding
    // checks prove it was zeroed.
    std::memset(&s, 0xFF, sizeof s);
    s.setIp("10.0.0.5");
    s.setTopicRegex(std::string(200, 'r'));
    EXPECT_EQ(s.ipText(), "10.0.0.5");
    for (std::size_t i = 8; i < TopicSource::kIpBytes; ++i) {
        EXPECT_EQ(s.ip[i], 0) << "zero-padded at " << i;
    }
    // A 200-char pattern is cut to 127 chars, and a terminator fills the last byte.
    EXPECT_EQ(s.topicRegexText(), std::string(127, 'r')) << "a long pattern travels cut to 127 chars";
    EXPECT_EQ(s.topicRegex[127], 0);
    s.setIp("255.255.255.255x"); // 16 chars: no room for a terminator, none is written
    // ipText reads at most kIpBytes, so a full field with no terminator still reads back whole.
    EXPECT_EQ(s.ipText(), "255.255.255.255x");
    s.setTopicRegex("a.*");
    // Setting a short pattern after the long one zeroes the 'r's left behind, not only the byte
    // after "a*".
    for (std::size_t i = 3; i < TopicSource::kTopicRegexBytes; ++i) {
        ASSERT_EQ(s.topicRegex[i], 0) << "zero-padded at " << i;
    }
}

TEST(EmuProxyRequest, packsIntoThe36ByteRecordOfTheRelays) {
    in_addr listen{};
    ASSERT_EQ(inet_aton("232.43.211.235", &listen), 1);
    // Builds the request for the group listener at that address and port, then packs it under the
    // advert topic.
    EmuProxyRequest const r = EmuProxyRequest::forListener(listen, 4321);
    std::uint8_t buf[64];
    korvu::app::udpcast::packMessage(korvu::comm::Topic(korvu::app::tcpcast::kAdvertTopic), buf, sizeof buf, r);
    Bytes const want{11,  '_', '_', 't', 'c',  'p',  'c', 'a', 's', 't', 'a', 'd', 24, 0, 0, 0, 0, 0,
                     206, 0,   2,   0,   0x10, 0xE1, 232, 43,  211, 235, 0,   0,   0,  0, 0, 0, 0, 0};
    // Only the first kEmuProxyRequestBytes of the 64-byte buffer are compared.
    EXPECT_EQ(Bytes(buf, buf + korvu::app::tcpcast::kEmuProxyRequestBytes), want);
}

TEST(StreamRecord, writesTheWireLayoutAndCutsItBack) {
    std::uint8_t out[64];
    std::uint8_t const body[3] = {1, 2, 3};
    // Topic "ab", not attached, the number 1001 and a three-byte body.
    StreamRecord::write(out, "ab", 2, false, 1001, body, 3);
    Bytes const want{2, 0, 11, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0xE9, 0x03, 1, 2, 3};
    // The size computed from topic and body lengths must equal the bytes actually written.
    ASSERT_EQ(StreamRecord::size(2, 3), want.size());
    EXPECT_EQ(Bytes(out, out + want.size()), want);

    StreamRecord::View v;
    ASSERT_EQ(StreamRecord::cut(out, want.size(), v), StreamRecord::Cut::kRecord);
    EXPECT_EQ(std::string(v.topic, v.topicLength), "ab");
    EXPECT_FALSE(v.attached);
    // messageLength counts more than the three body bytes; the test pins it at 11 for this record.
    EXPECT_EQ(v.messageLength, 11u);
    EXPECT_EQ(v.size, want.size());
    // Every prefix shorter than the full record, including the empty one, must be reported as
    // short, never as malformed or as a record.
    for (std::size_t n = 0; n < want.size(); ++n) {
        EXPECT_EQ(StreamRecord::cut(out, n, v), StreamRecord::Cut::kShort) << n << " bytes";
    }
    // Written reads size and body length back from the bytes in place.
    StreamRecord::Written const w(out);
    EXPECT_EQ(w.size(), want.size());
    EXPECT_EQ(w.bodyLength(), 3u);
}

TEST(StreamRecord, cutRefusesWhatNoSenderWrites) {
    struct Case {
        char const* name;
        Bytes bytes;
        StreamRecord::Cut cut;
    };
    // An attachment record whose len is 100000, so cut must report that length.
    korvu::app::hasMemoryAttachment att;
    att.len = 100000;
    Bytes attached{0, 1, 32, 0, 0, 0, 0, 0, 0, 0, 0xEA, 0x03};
    // The record is grown to 36 bytes, and the attachment record is copied after the 12-byte head.
    attached.resize(4 + 32);
    std::memcpy(attached.data() + 12, &att, sizeof att);
    // Malformed marks what no sender writes; short marks a record that may still be completed by
    // more bytes.
    std::vector<Case> const cases{
        {"topic of 65", {65, 0, 8, 0}, StreamRecord::Cut::kMalformed},
        {"flag 2", {0, 2, 8, 0}, StreamRecord::Cut::kMalformed},
        {"message shorter than its head", {0, 0, 7, 0}, StreamRecord::Cut::kMalformed},
        {"attached, no room for the record", {0, 1, 31, 0}, StreamRecord::Cut::kMalformed},
        {"empty topic, head only", {0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0xE9, 0x03}, StreamRecord::Cut::kRecord},
        {"attached", attached, StreamRecord::Cut::kRecord},
        {"three bytes", {0, 0, 8}, StreamRecord::Cut::kShort},
    };
    for (auto const& k : cases) {
        StreamRecord::View v{};
        EXPECT_EQ(StreamRecord::cut(k.bytes.data(), k.bytes.size(), v), k.cut) << k.name;
    }
    StreamRecord::View v{};
    // Checked again outside the table so that the view's attachment fields can be read.
    ASSERT_EQ(StreamRecord::cut(attached.data(), attached.size(), v), StreamRecord::Cut::kRecord);
    EXPECT_TRUE(v.attached);
    EXPECT_EQ(v.attachmentLength, 100000u);
}

TEST(SubscriptionText, readKeyReadsAsADecimalNumberInsideTheItemOnly) {
    struct Case {
        char const* text;
        std::optional<std::uint64_t> key;
    };
    // Leading space and '+' are accepted, and digits stop at the first non-digit; empty, blank, a
    // letter first or a minus sign give no key. The largest 64-bit value is read, and one more
    // overflows to nullopt.
    for (Case const k :
         {Case{"42", 42}, Case{" 42", 42}, Case{"+42", 42}, Case{"42abc", 42}, Case{"", std::nullopt},
          Case{"x42", std::nullopt}, Case{"-1", std::nullopt}, Case{" ", std::nullopt},
          Case{"18446744073709551615", 18446744073709551615ull}, Case{"18446744073709551616", std::nullopt}}) {
        EXPECT_EQ(SubscriptionText::readKey(k.text), k.key) << '"' << k.text << '"';
    }
    // The digits of a following item are never read: the view ends at the TAB.
    std::string const two = "\t77";
    // An empty view over "\t77": the digits lie beyond its end, so no key is read.
    EXPECT_EQ(SubscriptionText::readKey(std::string_view(two).substr(0, 0)), std::nullopt);
    // Each item ends in a TAB: the key item as "@7", the pattern as "+a*", and the ready mark as a
    // lone "+".
    EXPECT_EQ(SubscriptionText::keyItem(7) + SubscriptionText::item('+', "a*") + SubscriptionText::readyMark(),
              "@7\t+a*\t+\t");
}

TEST(ConnectionKeys, keysAreNeverZeroNorTheOneBefore) {
    korvu::app::tcpcast::ConnectionKeys a;
    korvu::app::tcpcast::ConnectionKeys b;
    std::uint64_t last = 0;
    std::set<std::uint64_t> seen;
    // Every key is nonzero, differs from the one before, and is unique across all 10000 draws.
    for (int i = 0; i < 10000; ++i) {
        std::uint64_t const k = a.next();
        EXPECT_NE(k, 0u);
        EXPECT_NE(k, last);
        last = k;
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 10000u);
    // The first key of a second generator is not among the first's 10000 keys.
    EXPECT_EQ(seen.count(b.next()), 0u) << "two generators (two runs) do not start alike";
}

TEST(BatchQueue, entriesKeepTheirVectorsWhileTheArrayIsCompacted) {
    // 2 entries and 4 vectors live at most: the array holds 8 and moves the live ones to its start.
    BatchQueue q(2, 4);
    char bytes[64];
    std::string const topic = "t";
    std::uint64_t seq = 0;
    for (int round = 0; round < 50; ++round) {
        // Each round adds one entry of two vectors, 3 + 5 = 8 bytes, ending at the next sequence
        // number.
        q.open(topic.data(), topic.size());
        q.append(bytes + round % 8, 3);
        q.append(bytes + 8, 5);
        q.close(++seq);
        ASSERT_EQ(q.size(), round == 0 ? 1u : 2u);
        auto const last = q.entry(q.size() - 1);
        ASSERT_EQ(last.count, 2u);
        EXPECT_EQ(last.iov[0].iov_base, bytes + round % 8) << "round " << round;
        EXPECT_EQ(last.bytes, 8u);
        EXPECT_EQ(last.endSeq, seq);
        if (q.size() == 2) {
            auto const first = q.entry(0);
            // The older entry, made in the round before, keeps its first pointer after the array
            // moves its live entries.
            EXPECT_EQ(first.iov[0].iov_base, bytes + (round - 1) % 8) << "the older entry survives a move";
            EXPECT_EQ(first.endSeq, seq - 1);
            // Keeps one entry live, so the next round again leaves two.
            q.popFront(1);
        }
    }
    // After the loop one entry is live, so the two added here make three against a limit of two,
    // and the queue throws.
    EXPECT_THROW(
        {
            q.open(topic.data(), topic.size());
            q.close(++seq);
            q.open(topic.data(), topic.size());
            q.close(++seq);
        },
        std::logic_error)
        << "more entries than records taken is a fault, never an overrun";
}

TEST(BatchQueue, entriesOfSeveralVectorsArePackedIntoOnePieceThatStaysUntilTheEntryGoes) {
    // A byte ring of 100: pieces are taken after the newest live one, wrap to the start when the end is
    // short, and an entry that finds no room keeps its vectors. Every entry reads the same bytes either way.
    BatchQueue q(8, 64, 100);
    std::string const topic = "t";
    std::vector<std::string> sources;
    for (char c = 'a'; c <= 'z'; ++c) {
        sources.emplace_back(10, c);
    }
    std::size_t next = 0;
    std::uint64_t seq = 0;
    std::vector<std::string> expected; // per live entry, in order
    // Each vector takes the next source in turn; expected keeps the bytes the entry should read,
    // whether packed or not.
    auto const add = [&](std::vector<std::size_t> const& lengths) {
        q.open(topic.data(), topic.size());
        std::string all;
        for (std::size_t n : lengths) {
            std::string const& src = sources[next++ % sources.size()];
            q.append(src.data(), n);
            all += src.substr(0, n);
        }
        q.close(++seq);
        expected.push_back(all);
        return q.entry(q.size() - 1);
    };
    auto const bytesOf = [](BatchEntry const& e) {
        std::string out;
        for (std::size_t i = 0; i < e.count; ++i) {
            out.append(static_cast<char const*>(e.iov[i].iov_base), e.iov[i].iov_len);
        }
        return out;
    };
    auto const allIntact = [&] {
        for (std::size_t i = 0; i < q.size(); ++i) {
            // Checks both the bytes read through the vectors and the entry's byte count.
            if (bytesOf(q.entry(i)) != expected[i] || q.entry(i).bytes != expected[i].size()) {
                return false;
            }
        }
        return true;
    };
    struct Step {
        std::vector<std::size_t> lengths;
        std::size_t popFirst; // entries removed before this one
        std::size_t count;    // vectors the entry ends with: 1 when packed
    };
    // Four 30-byte pieces won't fit in 100, so the fourth entry keeps its vectors; after a pop the
    // fifth wraps to the start.
    std::vector<Step> const steps{
        {{10, 10, 10}, 0, 1},  // [0, 30)
        {{10, 10, 10}, 0, 1},  // [30, 60)
        {{10, 10, 10}, 0, 1},  // [60, 90)
        {{10, 10}, 0, 2},     // 10 left at the end, nothing free at the start
        {{10, 10}, 1, 1},      // the first entry gone: wraps to [0, 20)
        {{6, 6}, 0, 2},       // 10 free before the oldest live piece at 30
        {{10}, 0, 1},         // one vector: nothing to pack
        {{10, 10}, 6, 1},      // everything gone: from the start again
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        Step const& st = steps[k];
        q.popFront(st.popFirst);
        expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(st.popFirst));
        BatchEntry const e = add(st.lengths);
        EXPECT_EQ(e.count, st.count) << "step " << k;
        EXPECT_TRUE(allIntact()) << "step " << k << ": a later piece overwrote a live one";
        // A one-vector entry is never copied, so it still points into its source string.
        if (st.count == 1 && st.lengths.size() == 1) {
            EXPECT_EQ(e.iov[0].iov_base, sources[(next - 1) % sources.size()].data()) << "step " << k;
        }
    }
    // Five of the eight steps packed more than one vector: steps 0, 1, 2, 4 and 7.
    EXPECT_EQ(q.packedEntries(), 5u);
    BatchQueue big(2, 4, 1 << 20); // an entry above the packing limit keeps its vectors
    std::vector<char> large(BatchQueue::kPackMax);
    big.open(topic.data(), topic.size());
    big.append(large.data(), large.size());
    // kPackMax + 1 bytes in all exceed the packing limit even with a 1 MiB ring.
    big.append(large.data(), 1);
    big.close(1);
    EXPECT_EQ(big.entry(0).count, 2u);
}

namespace {

// Keys in document order, with the tx and rx subtrees left out; pairedKeys skips them.
std::vector<std::string> const kTop{"ifaceAddr",   "tcpPort",       "loopback",     "mtu",
                                    "schedPolicy", "schedPriority", "udpcastDests", "useTcpcastMcProxy"};
std::vector<std::string> const kTx{"korvuName",
                                   "maxSendBatch",
                                   "maxSessions",
                                   "minRecvToStart",
                                   "nagling",
                                   "outBufferSizePower2",
                                   "sendBytesBurst",
                                   "sendBytesPerSec",
                                   "subscriptionBudgetBytes",
                                   "tcpSendBufferBytes",
                                   "topicAdvertisePeriodSeconds",
                                   "topicRegex",
                                   "ttl",
                                   "udpSendBufferBytes",
                                   "waitForSlowReceivers"};
std::vector<std::string> const kRx{"allowRecvMemoryAttachment", "cmdBufferSizePower2",
                                   "heartbeatPeriodSeconds",    "korvuName",
                                   "maxSessions",               "maxTcpReadBytes",
                                   "mcastEmuProxyScanPeriodSeconds",
                                   "tcpRecvBufferBytes",        "udpcastListenAddr",
                                   "udpcastListenPort",         "udpRecvBufferBytes"};

/// The keys of one object as the tools walk it: two children at a time, a key and then its "__" sibling.
std::vector<std::string> pairedKeys(boost::property_tree::ptree const& tree, char const* where) {
    std::vector<std::string> keys;
    // Each key is followed by its "__" sibling; setting it to the sibling and then ++it steps past
    // both.
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it->first == "tx" || it->first == "rx") {
            continue;
        }
        auto const sibling = std::next(it);
        EXPECT_NE(sibling, tree.end()) << where << ": " << it->first << " is last";
        // A key that ends the object has no description, so the walk stops after reporting it.
        if (sibling == tree.end()) {
            break;
        }
        EXPECT_EQ(sibling->first, "__" + it->first) << where << ": what follows " << it->first;
        EXPECT_FALSE(sibling->second.data().empty()) << where << ": " << it->first << " has a description";
        keys.push_back(it->first);
        it = sibling;
    }
    return keys;
}

} // namespace

TEST(DefaultConfig, everyKeyIsFollowedByItsDescription) {
    boost::property_tree::ptree doc;
    std::istringstream in(korvu::app::tcpcast::kDefaultConfig);
    // The ptree keeps children in document order, which is what lets pairedKeys check adjacency.
    korvu::app::config_detail::readJson(in, doc);
    EXPECT_EQ(pairedKeys(doc, "top level"), kTop);
    EXPECT_EQ(pairedKeys(doc.get_child("tx"), "tx"), kTx);
    EXPECT_EQ(pairedKeys(doc.get_child("rx"), "rx"), kRx);
}

TEST(DefaultConfig, defaultsAndQuotedDescriptions) {
    // The top-level keys below are read through the tx Config, so lookups there also reach keys
    // outside the tx object.
    korvu::app::config_detail::Config const tx(korvu::app::tcpcast::kDefaultConfig, "tx");
    korvu::app::config_detail::Config const rx(korvu::app::tcpcast::kDefaultConfig, "rx");
    struct Case {
        korvu::app::config_detail::Config const* cfg;
        char const* key;
        char const* value;
    };
    std::vector<Case> const cases{
        {&tx, "ifaceAddr", "127.0.0.1"},
        {&tx, "tcpPort", "0"},
        {&tx, "loopback", "false"},
        {&tx, "mtu", "1500"},
        {&tx, "schedPolicy", "SCHED_OTHER"},
        {&tx, "schedPriority", "0"},
        {&tx, "udpcastDests", "232.43.211.235:4321"},
        {&tx, "useTcpcastMcProxy", "false"},
        {&tx, "korvuName", "tcpcast-tx"},
        {&tx, "maxSendBatch", "60"},
        {&tx, "maxSessions", "256"},
        {&tx, "minRecvToStart", "1"},
        {&tx, "nagling", "false"},
        {&tx, "outBufferSizePower2", "0"},
        {&tx, "sendBytesBurst", "0"},
        {&tx, "sendBytesPerSec", "100000000"},
        {&tx, "subscriptionBudgetBytes", "67108864"},
        {&tx, "tcpSendBufferBytes", "0"},
        {&tx, "topicAdvertisePeriodSeconds", "1"},
        {&tx, "topicRegex", ".*"},
        {&tx, "ttl", "1"},
        {&tx, "udpSendBufferBytes", "0"},
        {&tx, "waitForSlowReceivers", "true"},
        {&rx, "allowRecvMemoryAttachment", ""},
        {&rx, "cmdBufferSizePower2", "10"},
        {&rx, "heartbeatPeriodSeconds", "1"},
        {&rx, "korvuName", "tcpcast-rx"},
        {&rx, "maxSessions", "256"},
        {&rx, "maxTcpReadBytes", "131072"},
        {&rx, "mcastEmuProxyScanPeriodSeconds", "1"},
        {&rx, "tcpRecvBufferBytes", "0"},
        {&rx, "udpcastListenAddr", "232.43.211.235"},
        {&rx, "udpcastListenPort", "4321"},
        {&rx, "udpRecvBufferBytes", "0"},
        // Descriptions quoted as the system has them.
        {&tx, "__mtu", "mtu, check ifconfig output for this value for each NIC in use"},
        {&tx, "__schedPolicy", "engine thread schedule policy - check man page for allowed values"},
        {&tx, "__schedPriority", "engine thread schedule priority - check man page for allowed values"},
        {&tx, "__tcpPort", "tcp port number used when send/recv messages out - 0 means let the OS pick"},
        {&tx, "__korvuName", "engine thread name"},
        {&rx, "__korvuName", "thread name"},
        {&tx, "__maxSendBatch", "up to how many messages to send in a batch (within one udp packet)"},
        {&tx, "__nagling", "should the tcp channel do nagling"},
        {&tx, "__sendBytesPerSec",
         "rate control for how many bytes per second - it is turned off by sendBytesBurst==0"},
        {&tx, "__tcpSendBufferBytes", "OS buffer byte size for outgoing tcp, 0 means OS default value"},
        {&tx, "__topicAdvertisePeriodSeconds", "send engine advertise the topics it covers every so often"},
        {&tx, "__ttl", "the switch hop number"},
        {&tx, "__udpSendBufferBytes", "OS buffer byte size for outgoing udp, 0 means OS default value"},
        {&rx, "__cmdBufferSizePower2",
         "2^cmdBufferSizePower2 is the engine command buffer size - rarely need to change"},
        {&rx, "__heartbeatPeriodSeconds", "the recv heart beat every so often so the send side know it is alive"},
        {&rx, "__maxTcpReadBytes", "up to how many bytes to read in each time"},
        {&rx, "__tcpRecvBufferBytes", "OS buffer byte size for incoming tcp, 0 means OS default value"},
        {&rx, "__udpcastListenPort", "the udpcast receive engine listen to this UDP port for messages"},
        {&rx, "__udpRecvBufferBytes", "OS buffer byte size for incoming udp, 0 means OS default value"},
    };
    for (auto const& k : cases) {
        // getExt returns every value as text, so numbers and booleans are compared as the document
        // spells them.
        EXPECT_EQ(k.cfg->getExt<std::string>(k.key), k.value) << k.key;
    }
}
