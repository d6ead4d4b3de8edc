/*
 * Tests the message console's client and runner against fakes. FakeNet hands out a FakeSender for
 * each topic that starts with "req" and records listen calls, and every sendBytes appends to the
 * global gSent, so a case compares what the console queued and what it wrote to its streams.
 * Console<> builds fresh fakes, makes them FakeNet::current, and then runs a ConsoleClient over a
 * whole input text. Received-message cases build a ring value by hand (a MsgHead-sized head with
 * the tag at byte 6, then a slot of kMaxMessageSize bytes) and pass it to dispatchMessage or
 * handleJustBytes. Runner cases call the runner's detail functions directly, and runConsole on
 * files in a temporary directory.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/ConsoleClient.hpp"
#include "korvu/app/utils/ConsoleRunner.hpp"
#include "korvu/app/utils/TerminalText.hpp"
#include "korvu/comm/Topic.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "example/UdpcastTool.hpp"
#include "tests/TestSupport.hpp"

namespace {

using korvu::app::Context;
using korvu::app::hasMemoryAttachment;
using korvu::app::utils::NoAttachments;
using korvu::app::utils::RebuiltAttachments;
using korvu::comm::Topic;
namespace client = korvu::app::utils::consoleclient_detail;
namespace runner = korvu::app::utils::consolerunner_detail;

using Bytes = std::vector<std::uint8_t>;

// One queued message; the defaulted == lets EXPECT_EQ compare whole vectors of them.
struct Sent {
    std::string topic;
    std::uint16_t tag;
    Bytes body;
    bool operator==(Sent const&) const = default;
};

// Prints topic/tag: and then the body bytes in decimal, so a failing EXPECT_EQ on gSent shows
// every byte.
std::ostream& operator<<(std::ostream& os, Sent const& s) {
    os << s.topic << '/' << s.tag << ':';
    for (auto b : s.body) {
        os << ' ' << static_cast<unsigned>(b);
    }
    return os;
}

/// What the console's queueing call saw, in order, across every sender.
std::vector<Sent> gSent;

// Stands for a transport's sender: it records each queued message in gSent under its own topic, or
// throws for kRefusedTag.
class FakeSender {
public:
    // The "a transport error is reported and the loop goes on" case sends with this tag and
    // expects the exception's text on the error stream.
    static constexpr std::uint16_t kRefusedTag = 4321;

    explicit FakeSender(std::string topic) : topic_(std::move(topic)) {}
    // The bytes are copied when the call is made, so gSent keeps the body as it was when the
    // console queued it.
    void sendBytes(std::uint16_t tag, void const* bytes, std::uint64_t len) {
        if (tag == kRefusedTag) {
            throw std::out_of_range("refused by the transport");
        }
        auto const* const p = static_cast<std::uint8_t const*>(bytes);
        gSent.push_back({topic_, tag, Bytes(p, p + len)});
    }

private:
    std::string topic_;
};

/// Finds a sender for topics starting with "req", as a topicRegex "req.*" would.
class FakeNet {
public:
    static FakeNet* instance() { return current; }
    // A null result is what the console reports as "cannot find transport for ..."; every accepted
    // call adds a new sender, even for a topic that was asked for before.
    FakeSender* getSender(Topic const& topic) {
        std::string const text = topic;
        if (text.rfind("req", 0) != 0) {
            return nullptr;
        }
        return &senders_.emplace_back(text); // a deque: handed-out pointers stay valid
    }
    // Records the word exactly as the console passed it, wildcard included, so the listen tests
    // can compare the list of calls.
    void listenTo(Topic const& t) { calls.push_back("listen " + std::string(t)); }
    void stopListenTo(Topic const& t) { calls.push_back("stoplisten " + std::string(t)); }

    // Set by a Console's installed member and cleared by its destructor; instance() returns it, so
    // only one Console may be alive at a time.
    static inline FakeNet* current = nullptr;
    std::vector<std::string> calls;

private:
    std::deque<FakeSender> senders_;
};

/// Attachments that this process rebuilt carry the C allocator's release function.
struct FreedHere {
    // A record counts as rebuilt in this process only when its release function is
    // hasMemoryAttachment::free, the one the rebuilding transport sets.
    bool operator()(hasMemoryAttachment const& r) const { return r.releaseFunc == &hasMemoryAttachment::free; }
};

/// A transport whose queueing call takes attachments over and that rebuilds them here, marked with the C
/// allocator's release function.
using CarryingTransport = RebuiltAttachments<FreedHere>;

// The Context's message size: received slots are padded to it, and sendstr cuts longer text to it,
// dropping the zero, as the 40-digit case shows.
constexpr std::uint64_t kMaxMessageSize = 40;

template <typename Transport = NoAttachments>
struct Console {
    // Members are initialised in declaration order: net clears gSent, installed makes it current,
    // and ctx exists before console is built on it. The constructor ends with joinInput, so each
    // case reads gSent and the streams only after it returns.
    explicit Console(std::string input, std::unordered_set<std::uint16_t> tags = {}, std::string initCmd = "")
        : in(std::move(input)), console(ctx, in, out, err, std::move(initCmd), std::move(tags)) {
        console.joinInput();
    }
    // Leaves no pointer to this Console's net once the Console is gone.
    ~Console() { FakeNet::current = nullptr; }

    // gSent is cleared here, before the console reads any of this Console's input, so each case
    // sees only its own sends.
    FakeNet net = [] {
        gSent.clear();
        return FakeNet();
    }();
    // A comma expression that stores &net in FakeNet::current during member initialisation, before
    // console is built.
    bool installed = (FakeNet::current = &net, true);
    Context<0> ctx{2, kMaxMessageSize};
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    client::ConsoleClient<FakeNet, Transport> console;
};

// For example, text("hi") is 'h', 'i', 0; with zero false it is 'h', 'i' only.
Bytes text(char const* s, bool zero = true) {
    Bytes b(s, s + std::strlen(s));
    if (zero) {
        b.push_back(0);
    }
    return b;
}

/// An attachment record as it goes out when the transport does not take attachments: zero pointers.
Bytes zeroRecord(std::uint64_t len, Bytes const& tail) {
    hasMemoryAttachment r;
    r.len = len;
    // The record's bytes followed by tail: zeroRecord(13, text("hi")) gives the record with len
    // 13, the length of "attached line", then 'h', 'i', 0.
    Bytes b(sizeof r + tail.size());
    std::memcpy(b.data(), &r, sizeof r);
    std::copy(tail.begin(), tail.end(), b.begin() + sizeof r);
    return b;
}

// Each case gets a fresh Console whose input starts with "topic req", then compares the queued
// messages and the error text; a command never writes to out.
TEST(ConsoleClient, commandLinesGiveTheseBodiesOrTheseErrors) {
    // 3 + 61 makes 64 characters, the longest topic the console takes; tooLong is 65 and must be
    // refused whole.
    std::string const longest = "req" + std::string(61, 'x');
    std::string const tooLong = longest + "y";
    struct Case {
        char const* name;
        std::string lines; // after "topic req"
        std::vector<Sent> sent;
        std::string err;
    } const cases[] = {
        {"sendstr: the text and a zero", "sendstr 1001 hello world\n", {{"req", 1001, text("hello world")}}, ""},
        {"sendstr: blanks after the first belong to the text",
         "sendstr 1001   two\n",
         {{"req", 1001, text("  two")}},
         ""},
        {"sendstr: tab separates too", "sendstr\t1002\tx y\n", {{"req", 1002, text("x y")}}, ""},
        {"sendstr: nothing after the tag", "sendstr 1001\n", {}, " sendstr syntax error\n"},
        {"sendstr: only a blank after the tag", "sendstr 1001 \n", {}, " sendstr syntax error\n"},
        {"sendstr: no tag", "sendstr\n", {}, " sendstr syntax error\n"},
        {"sendstr: tag is no number", "sendstr x1 hi\n", {}, " sendstr syntax error\n"},
        {"sendstr: tag runs into letters", "sendstr 1001x hi\n", {}, " sendstr syntax error\n"},
        {"sendstr: tag above 16 bits", "sendstr 65536 hi\n", {}, " sendstr syntax error\n"},
        {"sendstr: negative tag", "sendstr -1 hi\n", {}, " sendstr syntax error\n"},
        {"sendstr: largest tag", "sendstr 65535 hi\n", {{"req", 65535, text("hi")}}, ""},
        {"sendstr: cut to the message size",
         "sendstr 1001 0123456789012345678901234567890123456789XYZ\n",
         {{"req", 1001, text("0123456789012345678901234567890123456789", false)}},
         ""},
        {"sendhex: four bytes", "sendhex 1001 01 00 0f ef\n", {{"req", 1001, {0x01, 0x00, 0x0f, 0xef}}}, ""},
        {"sendhex: a bad word", "sendhex 1001 01 zz\n", {}, " sendhex syntax error\n"},
        {"sendhex: low byte of a 16-bit number", "sendhex 1001 1ff\n", {{"req", 1001, {0xff}}}, ""},
        {"sendhex: 0x prefix and capitals", "sendhex 1001 0x1F Ab\n", {{"req", 1001, {0x1f, 0xab}}}, ""},
        {"sendhex: no bytes is an empty body", "sendhex 1001\n", {{"req", 1001, {}}}, ""},
        {"sendhex: trailing blanks", "sendhex 1001 02   \n", {{"req", 1001, {0x02}}}, ""},
        {"sendhex: above 16 bits", "sendhex 1001 10000\n", {}, " sendhex syntax error\n"},
        {"sendhex: comma", "sendhex 1001 01,02\n", {}, " sendhex syntax error\n"},
        {"sendhex: no tag", "sendhex\n", {}, " sendhex syntax error\n"},
        {"sendhex: hex tag", "sendhex 3e9 01\n", {}, " sendhex syntax error\n"},
        {"sendstratt: record with zero pointers, then the text",
         "sendstratt 1002 hi\nattached line\n",
         {{"req", 1002, zeroRecord(13, text("hi"))}},
         ""},
        {"sendstratt: empty attachment line", "sendstratt 1002 hi\n\n", {{"req", 1002, zeroRecord(0, text("hi"))}}, ""},
        {"sendstratt: no next line", "sendstratt 1002 hi\n", {}, " sendstratt syntax error\n"},
        {"sendstratt: no text, the next line is a command",
         "sendstratt 1002\nfoo\n",
         {},
         " sendstratt syntax error\n unknown command foo\n"},
        {"sendhexatt: record, then the command line's bytes",
         "sendhexatt 1003 01 02\naa bb\n",
         {{"req", 1003, zeroRecord(2, {0x01, 0x02})}},
         ""},
        {"sendhexatt: the next line's bytes end at a bad word",
         "sendhexatt 1003 01\naa zz bb\n",
         {{"req", 1003, zeroRecord(1, {0x01})}},
         ""},
        {"sendhexatt: bad command line, the next line is a command",
         "sendhexatt 1003 01 zz\nfoo\n",
         {},
         " sendhexhex syntax error\n unknown command foo\n"},
        {"sendhexatt: no next line", "sendhexatt 1003 01\n", {}, " sendhexhex syntax error\n"},
        {"unknown command", "foo bar\n", {}, " unknown command foo\n"},
        {"commands match exactly",
         "Sendstr 1001 x\nsendstrx 1001 x\n",
         {},
         " unknown command Sendstr\n unknown command sendstrx\n"},
        {"empty and blank lines are skipped", "\n   \nsendhex 1001 07\n", {{"req", 1001, {0x07}}}, ""},
        {"an unknown topic keeps the current one",
         "topic nowhere\nsendhex 1001 01\n",
         {{"req", 1001, {0x01}}},
         " cannot find transport for nowhere\n"},
        {"a new topic takes over", "topic request\nsendhex 1001 01\n", {{"request", 1001, {0x01}}}, ""},
        {"a topic of 64 characters takes over",
         "topic " + longest + "\nsendhex 1001 01\n",
         {{longest, 1001, {0x01}}},
         ""},
        {"a longer topic is refused whole, never cut to another one",
         "topic " + tooLong + "\nsendhex 1001 01\n",
         {{"req", 1001, {0x01}}},
         " topic " + tooLong + ": 65 characters, a topic has at most 64\n"},
        {"a transport error is reported and the loop goes on",
         "sendhex 4321 01\nsendhex 1001 02\n",
         {{"req", 1001, {0x02}}},
         " refused by the transport\n"},
        {"errors do not stop the loop",
         "foo\nsendhex 1001 zz\nsendhex 1001 05\n",
         {{"req", 1001, {0x05}}},
         " unknown command foo\n sendhex syntax error\n"},
    };
    // An empty expected vector means the line queued nothing; an empty err means it was accepted
    // silently.
    for (auto const& c : cases) {
        Console<> con("topic req\n" + c.lines);
        EXPECT_EQ(gSent, c.sent) << c.name;
        EXPECT_EQ(con.err.str(), c.err) << c.name;
        EXPECT_EQ(con.out.str(), "") << c.name;
    }
}

TEST(ConsoleClient, typedWordsInErrorLinesAreEscaped) {
    // The ESC byte counts as one of the 65 bytes (3 + 58 + 4), so the topic is one byte over the
    // limit and reaches the error path that escapes it.
    std::string const escapedTopic = "req" + std::string(58, 'x') + "\x1b[2J"; // 65 bytes: 3 + 58 + 4
    struct Case {
        char const* name;
        std::string line; // after "topic req"
        std::string err;
    } const cases[] = {
        {"an unknown command that clears the screen", "\x1b[2Jlisten\n", " unknown command \\x1b[2Jlisten\n"},
        {"an unknown command of a C1 control", "\u009b2Jfoo\n", " unknown command \\xc2\\x9b2Jfoo\n"},
        {"an unknown command of a stray byte", "fo\xffo\n", " unknown command fo\\xffo\n"},
        {"an unknown command in UTF-8 stays as typed", "f\xc3\xbc\n", " unknown command f\xc3\xbc\n"},
        {"a topic no transport takes", "topic no\x07where\n", " cannot find transport for no\\x07where\n"},
        {"a topic longer than a topic holds", "topic " + escapedTopic + "\n",
         " topic req" + std::string(58, 'x') + "\\x1b[2J: 65 characters, a topic has at most 64\n"},
        {"a listen longer than a topic holds", "listen " + escapedTopic + "\n",
         " listen req" + std::string(58, 'x') + "\\x1b[2J: 65 characters, a topic has at most 64\n"},
    };
    for (auto const& c : cases) {
        Console<> con("topic req\n" + c.line);
        EXPECT_EQ(con.err.str(), c.err) << c.name;
        // None of these lines queues anything; the escaping shows only on the error stream.
        EXPECT_TRUE(gSent.empty()) << c.name;
    }
}

TEST(ConsoleClient, sendCommandsWithoutTopicAreRefused) {
    // Each send command is tried without a topic; both it and the following sendhex are refused,
    // so two errors and no sends.
    for (char const* line : {"sendstr 1001 hi", "sendstratt 1001 hi", "sendhex 1001 01", "sendhexatt 1001 01"}) {
        Console<> con(std::string(line) + "\nsendhex 1001 02\n");
        EXPECT_EQ(con.err.str(), " topic is not set yet\n topic is not set yet\n") << line;
        EXPECT_TRUE(gSent.empty()) << line;
    }
    // A topic no transport takes does not count as set, so the sendhex after it is refused as
    // well.
    Console<> con("topic nowhere\nsendhex 1001 02\n");
    EXPECT_EQ(con.err.str(), " cannot find transport for nowhere\n topic is not set yet\n");
}

TEST(ConsoleClient, initialCommandsRunBeforeTheInput) {
    // The initial commands set the topic and send 0x01 before the input's 0x02 is read.
    Console<> con("sendhex 1001 02\n", {}, "topic req\nsendhex 1001 01\n");
    EXPECT_EQ(gSent, (std::vector<Sent>{{"req", 1001, {0x01}}, {"req", 1001, {0x02}}}));
    EXPECT_EQ(con.err.str(), "");
}

TEST(ConsoleClient, listenAndStopListenPassTheWord) {
    // The words, pre* included, reach the net as typed, in input order.
    Console<> con("listen req\nlisten pre*\nstoplisten req\n");
    EXPECT_EQ(con.net.calls, (std::vector<std::string>{"listen req", "listen pre*", "stoplisten req"}));
    EXPECT_EQ(con.err.str(), "");
}

TEST(ConsoleClient, aTopicLongerThanATopicHoldsIsNeverListenedTo) {
    std::string const longest(64, 'p');
    std::string const tooLong = std::string(63, 'p') + "*q"; // cut, it would be a prefix subscription to all p's
    Console<> con("listen " + longest + "\nlisten " + tooLong + "\nstoplisten " + tooLong + "\nstoplisten " + longest +
                  "\n");
    // Only the 64-character topic reaches the net; the 65-character one is refused by both listen
    // and stoplisten.
    EXPECT_EQ(con.net.calls, (std::vector<std::string>{"listen " + longest, "stoplisten " + longest}));
    EXPECT_EQ(con.err.str(), " listen " + tooLong + ": 65 characters, a topic has at most 64\n stoplisten " + tooLong +
                                 ": 65 characters, a topic has at most 64\n");
}

TEST(ConsoleClient, takingTransportGetsTheAttachmentInFreshMemory) {
    // With a transport that takes attachments, the queued body starts with a record whose
    // attachment is a fresh copy of the next input line.
    Console<CarryingTransport> con("topic req\nsendstratt 1002 hi\nattached\n");
    ASSERT_EQ(gSent.size(), 1u);
    Bytes const& body = gSent[0].body;
    // The 24 bytes the test reads as the record, then "hi" and its zero.
    ASSERT_EQ(body.size(), 24u + 3u);
    hasMemoryAttachment r;
    std::memcpy(&r, body.data(), sizeof r);
    EXPECT_EQ(r.releaseFunc, &hasMemoryAttachment::free);
    ASSERT_EQ(r.len, 8u);
    ASSERT_NE(r.attachment, nullptr);
    EXPECT_EQ(std::string(static_cast<char const*>(r.attachment), r.len), "attached");
    EXPECT_EQ(Bytes(body.begin() + 24, body.end()), text("hi"));
    r.release(); // the transport's part
}

/// A received slot: the body at its start, zeros after it up to the console's message size.
Bytes slot(Bytes const& body) {
    // Pads the body with zeros to kMaxMessageSize: slot({0xab}) is 0xab and 39 zeros.
    Bytes b(body);
    b.resize(kMaxMessageSize, 0);
    return b;
}

// Formats each byte with pattern: with " %02x", {0x01, 0xef} gives " 01 ef".
std::string hexOf(Bytes const& bytes, char const* pattern) {
    std::string out;
    char buf[8];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, pattern, static_cast<unsigned>(b));
        out += buf;
    }
    return out;
}

TEST(ConsoleClient, receivedMessagesPrintAsTheModeSays) {
    Bytes bogus(24, 0x41);      // pointers and length from the network: never followed
    Bytes withRecord(27, 0x41); // g++ 12 -O3 misreads an insert at the end of a copy as out of bounds
    // Bytes 24 to 26 hold "hi" and its zero, after 24 bytes of 'A' where a record would sit.
    withRecord[24] = 'h';
    withRecord[25] = 'i';
    withRecord[26] = 0;
    struct Case {
        char const* name;
        char const* mode;
        std::uint16_t tag;
        Bytes body;
        std::string printed;
    } const cases[] = {
        {"string mode: up to the zero", "ostr", 1001, text("hello"), "1001 hello\n"},
        {"string mode: no zero stops at the area", "ostr", 1001, Bytes(kMaxMessageSize, 'a'),
         "1001 " + std::string(kMaxMessageSize, 'a') + "\n"},
        {"hex mode: the whole area", "ohex", 1001, {0x01, 0xef}, "1001" + hexOf(slot({0x01, 0xef}), " %02x") + "\n"},
        {"hex is the start mode", "", 65535, {0xab}, "65535" + hexOf(slot({0xab}), " %02x") + "\n"},
        {"attachment tag over a transport without attachments prints as any tag", "ostr", 1002, withRecord,
         "1002 " + std::string(24, 'A') + "hi\n"},
        {"attachment tag in hex", "ohex", 1002, withRecord, "1002" + hexOf(slot(withRecord), " %02x") + "\n"},
        {"library tags are not printed", "ostr", 1000, text("x"), ""},
        {"tag 0 is not printed", "ostr", 0, text("x"), ""},
    };
    for (auto const& c : cases) {
        // 1002 is named as an attachment tag, but over NoAttachments it is printed like any other
        // tag, record bytes included.
        Console<> con(std::string(c.mode) + "\n", {1002});
        // A zeroed head of MsgHead size, with the tag copied in at byte 6 in host byte order.
        Bytes value(sizeof(korvu::app::MsgHead), 0);
        std::memcpy(value.data() + 6, &c.tag, 2);
        Bytes const area = slot(c.body);
        // The slot follows the head, so the console sees the body padded to its full message size.
        value.insert(value.end(), area.begin(), area.end());
        con.console.dispatchMessage(value.data());
        EXPECT_EQ(con.out.str(), c.printed) << c.name;
    }
}

namespace {

// Set only if the console calls a release function it found in a received record.
bool gReleaseCalled = false;
void releaseCalled(hasMemoryAttachment*) {
    gReleaseCalled = true;
}

/// A tag-1002 body as a peer could forge it: a release function of this process, an address of its memory.
Bytes forgedRecord(char const* text) {
    // An address in this process and a release function of this process, both written into the
    // body as a peer could write them.
    static char secret[] = "SECRET";
    hasMemoryAttachment r;
    r.releaseFunc = &releaseCalled;
    r.attachment = secret;
    r.len = sizeof secret - 1;
    // The record, then the text and its zero, in one body.
    Bytes body(sizeof r + std::strlen(text) + 1);
    std::memcpy(body.data(), &r, sizeof r);
    std::memcpy(body.data() + sizeof r, text, std::strlen(text) + 1);
    return body;
}

// Refuses every record, so the rebuilding transport takes none as rebuilt here.
struct Never {
    bool operator()(hasMemoryAttachment const&) const { return false; }
};
using NeverOwns = RebuiltAttachments<Never>;

template <typename Transport>
std::string printedForged(char const* mode) {
    // Cleared before each run, so the check after it sees only this run's calls.
    gReleaseCalled = false;
    Console<Transport> con(std::string(mode) + "\n", {1002});
    Bytes const area = slot(forgedRecord("hi"));
    // handleJustBytes takes the tag and the slot directly, without a head.
    con.console.handleJustBytes(1002, area.data());
    return con.out.str();
}

} // namespace

TEST(ConsoleClient, aForgedAttachmentRecordIsPrintedAsBytesAndNeverFollowed) {
    for (char const* mode : {"ostr", "ohex"}) {
        std::string const carried = printedForged<NoAttachments>(mode);
        EXPECT_FALSE(gReleaseCalled) << mode;
        std::string const rebuilding = printedForged<NeverOwns>(mode);
        EXPECT_FALSE(gReleaseCalled) << mode;
        for (std::string const& out : {carried, rebuilding}) {
            // Neither the attachment's text nor, in hex mode, the hex of its first three letters
            // may show: the forged pointer must never be followed.
            EXPECT_EQ(out.find("SECRET"), std::string::npos) << mode << ": " << out;
            EXPECT_EQ(out.find("53 45 43"), std::string::npos) << mode << ": " << out;
            if (std::string_view(mode) == "ohex") { // as text, the forged pointers' bytes may hold a line end
                EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << mode << ": " << out; // no attachment line
            }
        }
        // Both transports print the forged record the same way, as plain body bytes.
        EXPECT_EQ(carried, rebuilding) << mode;
    }
}

/// Received text and how it shows.
struct EscapeCase {
    char const* name;
    std::string in;
    std::string out;
};

TEST(ConsoleClient, stringOutputEscapesWhatCouldSteerTheTerminal) {
    // Control bytes and malformed or C1-range UTF-8 become \xNN escapes; tab, newline and valid
    // UTF-8 text, no-break space included, stay as they are.
    EscapeCase const cases[] = {
        {"plain text", "hello world", "hello world"},
        {"newline and tab stay", "a\tb\nc", "a\tb\nc"},
        {"retitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"carriage return, backspace, delete", "ab\r\b\x7f", "ab\\x0d\\x08\\x7f"},
        {"UTF-8 text stays", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a C1 control in UTF-8 (CSI)",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"a lone 8-bit CSI",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"a cut sequence", "\xe2\x82", "\\xe2\\x82"},
        {"an overlong form", "\xc0\x9b", "\\xc0\\x9b"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"no-break space stays", "\xc2\xa0", "\xc2\xa0"},
    };
    for (auto const& c : cases) {
        std::ostringstream out;
        korvu::app::utils::writeTerminalText(out, reinterpret_cast<std::uint8_t const*>(c.in.data()), c.in.size());
        EXPECT_EQ(out.str(), c.out) << c.name;
    }
    // The same through a received message in string mode.
    Console<> con("ostr\n");
    // A tag-1001 value whose body begins with a clear-screen sequence; string mode must print it
    // escaped.
    Bytes value(sizeof(korvu::app::MsgHead), 0);
    std::uint16_t const tag = 1001;
    std::memcpy(value.data() + 6, &tag, 2);
    Bytes const area = slot(text("\x1b[2Jhi"));
    value.insert(value.end(), area.begin(), area.end());
    con.console.dispatchMessage(value.data());
    EXPECT_EQ(con.out.str(), "1001 \\x1b[2Jhi\n");
}

// Received text on its way into a log line: what the console escapes, and newline and tab too, so that no peer
// can start a line of its own.
TEST(TerminalText, logTextEscapesLineBreaksToo) {
    // Unlike the console's output, log text also escapes newline, tab and NUL, so received text
    // cannot start a log line of its own.
    EscapeCase const cases[] = {
        {"plain text", "hello world", "hello world"},
        {"newline and tab", "a\tb\nc", "a\\x09b\\x0ac"},
        {"a forged address",
         "1.2.3.4\n\x1b]0;X\x07\x1b"
         "c",
         "1.2.3.4\\x0a\\x1b]0;X\\x07\\x1bc"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"UTF-8 text stays", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"a C1 control in UTF-8 (NEL)", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"empty", "", ""},
    };
    for (auto const& c : cases) {
        std::ostringstream out;
        out << korvu::app::utils::logText(c.in);
        EXPECT_EQ(out.str(), c.out) << c.name;
    }
}

TEST(ConsoleClient, rebuiltAttachmentPrintsAfterTheBodyAndIsReleased) {
    for (bool hex : {false, true}) {
        // Both modes get a record whose attachment is 3 malloc'd bytes with free as release, so
        // the console may print and release it.
        Console<CarryingTransport> con(hex ? "ohex\n" : "ostr\n", {1002});
        hasMemoryAttachment r;
        r.attachment = std::malloc(3);
        std::memcpy(r.attachment, "xyz", 3);
        r.len = 3;
        r.releaseFunc = &hasMemoryAttachment::free;
        Bytes body(sizeof r);
        std::memcpy(body.data(), &r, sizeof r);
        body.insert(body.end(), {'h', 'i', 0});
        Bytes const area = slot(body);
        con.console.handleJustBytes(1002, area.data());
        Bytes const after(area.begin() + 24, area.end());
        // In hex mode the 40-byte slot after the 24 record bytes prints as hex, then the
        // attachment as its own hex line; in string mode "hi" and then "xyz".
        EXPECT_EQ(con.out.str(), hex ? "1002" + hexOf(after, " %02x") + "\n78 79 7a \n" : "1002 hi\nxyz\n");
        // the leak check of the sanitizer run shows the release
    }
}

namespace {

int gReleases = 0;

// Frees and counts, so a case can check that the console released an attachment exactly once.
void countRelease(hasMemoryAttachment* a) {
    std::free(a->attachment);
    a->attachment = nullptr;
    ++gReleases;
}

/// Attachments rebuilt here carry countRelease, so that the test sees each release.
struct CountedHere {
    // Makes the rebuilding transport treat only records that carry countRelease as rebuilt in this
    // process.
    bool operator()(hasMemoryAttachment const& r) const { return r.releaseFunc == &countRelease; }
};

/// A ring value: the head with `tag`, then a record of a rebuilt attachment of 3 bytes, then "hi".
Bytes rebuiltValue(std::uint16_t tag, hasMemoryAttachment::ReleaseFunc release) {
    // 3 malloc'd bytes: whoever does not release them through countRelease has to free them.
    hasMemoryAttachment r;
    r.attachment = std::malloc(3);
    std::memcpy(r.attachment, "xyz", 3);
    r.len = 3;
    r.releaseFunc = release;
    Bytes value(sizeof(korvu::app::MsgHead), 0);
    std::memcpy(value.data() + 6, &tag, 2);
    Bytes body(sizeof r);
    std::memcpy(body.data(), &r, sizeof r);
    body.insert(body.end(), {'h', 'i', 0});
    Bytes const area = slot(body);
    value.insert(value.end(), area.begin(), area.end());
    return value;
}

} // namespace

// A rebuilt attachment under a library tag was never printed and never released. Every one the client
// receives is released once, printed or not; a tag it does not take as an attachment tag is left alone.
TEST(ConsoleClient, everyRebuiltAttachmentIsReleasedOncePrintedOrNot) {
    struct Case {
        char const* name;
        std::uint16_t tag;
        std::unordered_set<std::uint16_t> tags;
        int releases;
        char const* printed;
    } const cases[] = {
        {"a printed tag", 1002, {1002, 5}, 1, "1002 hi\nxyz\n"},
        {"a library tag, not printed", 5, {1002, 5}, 1, ""},
        {"the library tag 1000", 1000, {1000}, 1, ""},
        {"not an attachment tag of the client", 5, {1002}, 0, ""},
    };
    for (auto const& c : cases) {
        gReleases = 0;
        // c.tags are the client's attachment tags; only a value whose tag is among them is treated
        // as an attachment.
        Console<RebuiltAttachments<CountedHere>> con("ostr\n", c.tags);
        Bytes value = rebuiltValue(c.tag, &countRelease);
        con.console.dispatchMessage(value.data());
        EXPECT_EQ(gReleases, c.releases) << c.name;
        EXPECT_EQ(con.out.str(), c.printed) << c.name;
        if (c.releases == 0) { // still the test's to free
            hasMemoryAttachment r;
            // Reads the record back from behind the head to reach the pointer the console left
            // alone.
            std::memcpy(&r, value.data() + sizeof(korvu::app::MsgHead), sizeof r);
            std::free(r.attachment);
        }
    }
}

TEST(ConsoleRunner, poolThreadsFollowTheMask) {
    struct Case {
        char const* name;
        char const* mask;
        std::size_t freeSlots;
        int cpus;
        std::uint16_t threads;
        std::uint64_t cpuMask;
        bool warns;
    } const cases[] = {
        {"0 on four cpus", "0", 4, 4, 4, 0xf, false},
        {"0 on two cpus", "0", 4, 2, 2, 0x3, false},
        {"3 is cpus 0 and 1", "3", 4, 8, 2, 0x3, false},
        {"0f on two cpus runs on those two", "0f", 4, 2, 2, 0x3, false},
        {"0x prefix", "0x5", 4, 8, 2, 0x5, false},
        {"no hex number means all cpus", "zz", 4, 3, 3, 0x7, false},
        {"0 on more cpus than slots keeps the lowest", "0", 4, 16, 4, 0xf, true},
        {"0 on 64 cpus", "0", 3, 64, 3, 0x7, true},
        {"an explicit mask within the slots is taken as it is", "f0", 4, 8, 4, 0xf0, false},
        {"an explicit mask beyond the slots keeps its lowest cpus", "ff", 4, 8, 4, 0xf, true},
        {"the lowest set bits, not the lowest cpus", "a5a", 3, 16, 3, 0x1a, true},
        {"all 64 bits", "ffffffffffffffff", 4, 64, 4, 0xf, true},
    };
    for (auto const& c : cases) {
        std::ostringstream log;
        {
            korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
            // Every cpu is allowed here. For "a5a" with 3 slots the set bits are 1, 3, 4, 6, 8, 10
            // and 11; the lowest three give 0x1a.
            auto const [threads, mask] = runner::poolThreads(c.mask, c.freeSlots, c.cpus, ~std::uint64_t(0));
            EXPECT_EQ(threads, c.threads) << c.name;
            EXPECT_EQ(mask, c.cpuMask) << c.name;
        }
        // A warning is expected exactly when the mask asks for more cpus than there are free slots
        // and is cut to its lowest bits.
        EXPECT_EQ(log.str().find(" WARNING:   ") != std::string::npos, c.warns) << c.name << ": " << log.str();
    }
}

// A pool runs on the cores of its mask this process may use (the mask it was started with): all of them for 0,
// the rest of a mask that names others, with a notice; a mask that names none of them is refused by name.
TEST(ConsoleRunner, poolThreadsRunOnlyOnTheCoresThisProcessMayUse) {
    struct Case {
        char const* name;
        char const* mask;
        int cpus;
        std::uint64_t allowed;
        std::uint16_t threads;
        std::uint64_t cpuMask;
        char const* notice; // the NOTICE text, or with threads 0 the refusal; null: neither
    } const cases[] = {
        {"0 under taskset -c 6,7", "0", 8, 0xc0, 2, 0xc0, nullptr},
        {"zz under taskset -c 1", "zz", 8, 0x02, 1, 0x02, nullptr},
        {"a mask within the allowed cores", "c0", 8, 0xc0, 2, 0xc0, nullptr},
        {"0f under taskset -c 2,3", "0f", 8, 0x0c, 2, 0x0c,
         "coreBitMask 0f: this process may use cores 2 to 3; the pool runs on cpus 0xc"},
        {"0f on a machine of two cores", "0f", 2, 0xff, 2, 0x03,
         "coreBitMask 0f: this machine has cores 0 to 1; the pool runs on cpus 0x3"},
        {"0f under taskset -c 6,7", "0f", 8, 0xc0, 0, 0, "coreBitMask 0f: this process may use cores 6 to 7"},
        {"30 under taskset -c 0-3, 6", "30", 8, 0x4f, 0, 0, "coreBitMask 30: this process may use cores 0 to 3, 6"},
        {"f0 on a machine of four cores", "f0", 4, 0x0f, 0, 0, "coreBitMask f0: this machine has cores 0 to 3"},
    };
    for (auto const& c : cases) {
        std::ostringstream log;
        std::string refused;
        {
            korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
            try {
                // Four free slots in each case; a mask that keeps no allowed core ends in BadRun
                // rather than in a result.
                auto const [threads, mask] = runner::poolThreads(c.mask, 4, c.cpus, c.allowed);
                EXPECT_EQ(threads, c.threads) << c.name;
                EXPECT_EQ(mask, c.cpuMask) << c.name;
            } catch (korvu::app::utils::BadRun const& e) {
                refused = e.what();
            }
        }
        bool const noticed = log.str().find(" NOTICE:    ") != std::string::npos;
        // A refusal must carry the text and log no notice; a kept mask may log a notice; otherwise
        // nothing is logged and nothing thrown.
        if (c.threads == 0) {
            EXPECT_EQ(refused, c.notice) << c.name;
            EXPECT_FALSE(noticed) << c.name << ": " << log.str();
        } else if (c.notice) {
            EXPECT_EQ(refused, "") << c.name;
            EXPECT_NE(log.str().find(std::string(" NOTICE:    ") + c.notice + " "), std::string::npos)
                << c.name << ": " << log.str();
        } else {
            EXPECT_EQ(refused, "") << c.name;
            EXPECT_FALSE(noticed) << c.name << ": " << log.str();
        }
    }
}

/// A configuration's text with its pool moved from cpu 0 (coreBitMask "1") to the lowest cpu this test may use:
/// started under taskset without cpu 0, the console would refuse the mask before it came to what a case looks at.
std::string onOwnCpu(std::string text) {
    static std::string const own = [] {
        std::uint64_t const usable = korvu::test::affinityOf();
        std::ostringstream hex;
        // usable & (0 - usable) keeps only the lowest set bit: usable 0xc0 gives 0x40, written as
        // "40".
        hex << "\"coreBitMask\": \"" << std::hex << (usable & (0 - usable)) << '"';
        return hex.str();
    }();
    std::string const cpu0 = R"("coreBitMask": "1")";
    // The search goes on after the inserted text, so a replacement that is itself "1" is not found
    // and replaced again.
    for (auto at = text.find(cpu0); at != std::string::npos; at = text.find(cpu0, at + own.size())) {
        text.replace(at, cpu0.size(), own);
    }
    return text;
}

// Parses JSON text into a property tree for the runner functions that take one.
boost::property_tree::ptree json(std::string const& text) {
    std::istringstream in(text);
    boost::property_tree::ptree t;
    boost::property_tree::read_json(in, t);
    return t;
}

TEST(ConsoleRunner, aCapWarningNamesTheMaskAndWhatIsKept) {
    std::ostringstream log;
    {
        korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
        // "ff" on 8 allowed cpus with 4 slots: the warning must name the mask, both counts and the
        // 0xf that is kept.
        runner::poolThreads("ff", 4, 8, 0xff);
    }
    EXPECT_NE(log.str().find(" WARNING:   coreBitMask ff asks for 8 cpus, but the Context reads with 4 threads at "
                             "most: the pool runs on cpus 0xf "),
              std::string::npos)
        << log.str();
}

TEST(ConsoleRunner, valuesThatFallBackAreNamedInAWarning) {
    struct Case {
        char const* name;
        char const* file;
        char const* warning; // null: nothing logged
    } const cases[] = {
        {"absent keys take their defaults quietly", R"({})", nullptr},
        {"usable values", R"({"allowRecvMemoryAttachment": "1002", "secWaitAfterInputDone": 2})", nullptr},
        {"a bad tag", R"({"allowRecvMemoryAttachment": "1002 10x3"})",
         " WARNING:   allowRecvMemoryAttachment 1002 10x3: 10x3 is no type tag"},
        {"a wait that is no integer", R"({"secWaitAfterInputDone": "soon"})",
         " WARNING:   secWaitAfterInputDone soon does not convert (invalid param and no default user Config set "
         "(secWaitAfterInputDone)): using 1 "},
    };
    for (auto const& c : cases) {
        std::ostringstream log;
        {
            korvu::pattern::SingletonGuardian<korvu::app::SyncLogger> logger(log);
            korvu::app::config_detail::Config const cfg(c.file);
            // Both lookups run in every case, so a case whose keys are all usable or absent must
            // log nothing at all.
            runner::attachmentTags(cfg);
            runner::valueOr<int>(cfg, "secWaitAfterInputDone", 1);
        }
        if (c.warning) {
            EXPECT_NE(log.str().find(c.warning), std::string::npos) << c.name << ": " << log.str();
        } else {
            EXPECT_EQ(log.str(), "") << c.name;
        }
    }
}

TEST(ConsoleRunner, attachmentTagsStopAtTheFirstBadWord) {
    struct Case {
        char const* name;
        char const* file;
        std::unordered_set<std::uint16_t> tags;
    } const cases[] = {
        {"absent", R"({})", {}},
        {"empty", R"({"allowRecvMemoryAttachment": ""})", {}},
        {"two", R"({"allowRecvMemoryAttachment": "1002 1003"})", {1002, 1003}},
        {"a number", R"({"allowRecvMemoryAttachment": 1002})", {1002}},
        {"bad word keeps the ones before", R"({"allowRecvMemoryAttachment": "1002 10x3 1004"})", {1002}},
        {"above 16 bits", R"({"allowRecvMemoryAttachment": "65536 1"})", {}},
    };
    for (auto const& c : cases) {
        // Parsing stops at the first bad word: "1002 10x3 1004" keeps only 1002, and "65536 1"
        // keeps nothing.
        EXPECT_EQ(runner::attachmentTags(korvu::app::config_detail::Config(json(c.file))), c.tags) << c.name;
    }
}

TEST(ConsoleRunner, engineSwitchesComeFromTheMemberOnly) {
    struct Case {
        char const* name;
        char const* member;
        bool tx, rx;
    } const cases[] = {
        {"both", R"({"tx": true, "rx": true})", true, true},
        {"absent", R"({})", false, false},
        {"false and 1", R"({"tx": false, "rx": 1})", false, true},
        {"not a boolean", R"({"tx": "yes", "rx": "2"})", false, false},
    };
    for (auto const& c : cases) {
        auto const member = json(c.member);
        // Only a value that converts to a boolean switches an engine on; "yes" and "2" switch it
        // off.
        EXPECT_EQ(runner::engineWanted(member, "tx"), c.tx) << c.name;
        EXPECT_EQ(runner::engineWanted(member, "rx"), c.rx) << c.name;
    }
}

TEST(ConsoleRunner, memberKeysComeBeforeTheFileKeys) {
    auto const file = json(R"({"transports": {"a.b": {"mtu": 9000, "tx": true}}, "mtu": 1500, "ttl": 3})");
    // The member's mtu hides the file's 1500; ttl, absent in the member, comes from the file.
    auto const cfg = runner::memberConfig(file, file.get_child("transports").begin()->second);
    EXPECT_EQ(cfg.getExt<int>("mtu"), 9000);
    EXPECT_EQ(cfg.getExt<int>("ttl"), 3);
    // A key found neither in the member nor in the file throws instead of taking a default.
    EXPECT_THROW(cfg.getExt<int>("udpcastListenPort"), boost::property_tree::ptree_bad_path);
}

using korvu::example::UdpcastTool;

/// A transport that rebuilds attachments, as the console runner sees it: udpcast's engines and a receive
/// default that names allowRecvMemoryAttachment, as tcpcast's does.
struct RebuildingTool : korvu::example::UdpcastTool {
    // Names allowRecvMemoryAttachment in its receive default, so rebuiltTags reads the key for
    // this tool and not for plain UdpcastTool.
    static constexpr char const* kDefaultConfig = R"({"rx": {"allowRecvMemoryAttachment": ""}, "tx": {}})";
    using Attachments = RebuiltAttachments<CountedHere>;
};

// The console read allowRecvMemoryAttachment at the file's top level only, while its engines read the
// member first: tags set in a member were rebuilt and never released, and printed as pointer bytes.
TEST(ConsoleRunner, attachmentTagsAreReadAsTheReceiveEnginesReadThem) {
    struct Case {
        char const* name;
        char const* file;
        std::unordered_set<std::uint16_t> tags;
    } const cases[] = {
        {"in the member only",
         R"({"transports": {"m": {"rx": true, "allowRecvMemoryAttachment": "1002 5"}}})",
         {1002, 5}},
        {"at the top level only",
         R"({"transports": {"m": {"rx": true}}, "allowRecvMemoryAttachment": "1002"})",
         {1002}},
        {"the member hides the top level",
         R"({"transports": {"m": {"rx": true, "allowRecvMemoryAttachment": "1003"}},
             "allowRecvMemoryAttachment": "1002"})",
         {1003}},
        {"nowhere", R"({"transports": {"m": {"rx": true}}})", {}},
    };
    for (auto const& c : cases) {
        auto const file = json(c.file);
        auto const member = runner::memberConfig(file, file.get_child("transports").begin()->second);
        // Tags come from the member first and from the file's top level only when the member has
        // none.
        EXPECT_EQ(runner::rebuiltTags<RebuildingTool>(member), c.tags) << c.name;
        EXPECT_EQ(runner::rebuiltTags<UdpcastTool>(member), std::unordered_set<std::uint16_t>{})
            << c.name << ": a transport without attachments rebuilds none";
    }
}

TEST(ConsoleRunner, engineErrorAfterTheStartLeavesNoThreadOnAFreedEngine) {
    // The first member's engine already runs on the pool when the second one fails (mtu too small).
    auto const file = json(onOwnCpu(R"({"transports": {"a": {"tx": true, "rx": true}, "b": {"tx": true, "mtu": 10}},
                               "maxMessageSize": "32", "inBufferSizePower2": "4", "coreBitMask": "1"})"));
    // Repeated so that a pool thread still running on the first member's freed engine has many
    // chances to show.
    for (int round = 0; round < 20; ++round) {
        EXPECT_THROW((runner::run<UdpcastTool>(file)), std::out_of_range);
    }
}

namespace {

/// A directory of this process's own for the configuration files: test binaries of several build trees (or
/// several runs) may run at once, and must not write each other's files.
std::string const& ownTempDir() {
    // mkdtemp makes a directory unique to this process; if that fails, the shared temporary
    // directory is used.
    static std::string const dir = [] {
        std::string pattern = ::testing::TempDir() + "korvu-console-XXXXXX";
        char const* made = mkdtemp(pattern.data());
        return made ? std::string(made) + "/" : ::testing::TempDir();
    }();
    return dir;
}

/// What runConsole returns and writes on stderr for one configuration file's text.
std::pair<int, std::string> runConsoleOn(std::string const& name, char const* text) {
    std::string const path = ownTempDir() + name;
    // A null text removes any file of that name, so the absent case finds no file.
    if (text) {
        std::ofstream(path) << text;
    } else {
        std::remove(path.c_str());
    }
    std::string arg0 = "msgconsole", arg1 = path;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    std::ostringstream err;
    // runConsole writes its errors to std::cerr; they are captured here, and the buffer is put
    // back before returning.
    std::streambuf* const saved = std::cerr.rdbuf(err.rdbuf());
    int const rc = runner::runConsole<UdpcastTool>("usage", 2, argv);
    std::cerr.rdbuf(saved);
    return {rc, err.str()};
}

} // namespace

TEST(ConsoleRunner, setUpErrorsGoToStderrWithStatusOne) {
    // 50000 nested arrays, far beyond the 64 levels the reader accepts.
    std::string const deep = std::string(50000, '[') + std::string(50000, ']');
    struct Case {
        char const* name;
        char const* text; // null: no such file
        std::string error;
    } const cases[] = {
        {"absent.json", nullptr, "cannot open file: " + ownTempDir() + "absent.json at "},
        {"bad.json", "{\"transports\": ", ownTempDir() + "bad.json(1): expected value"},
        {"deep.json", deep.c_str(), ownTempDir() + "deep.json(1): objects and arrays nested deeper than 64 levels"},
        {"nosize.json", R"({"transports": {}, "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "No such node (maxMessageSize)"},
        {"nomask.json", R"({"transports": {}, "maxMessageSize": 32, "inBufferSizePower2": 4})",
         "invalid param and no default user Config set (coreBitMask)"},
        {"badengine.json",
         R"({"transports": {"a": {"tx": true, "udpcastDests": "1.2.3.4"}}, "maxMessageSize": 32,
             "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "incorrect address 1.2.3.4 at "},
        {"wordsize.json", R"({"transports": {}, "maxMessageSize": "abc", "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "maxMessageSize: \"abc\" is not a number from 1 to 65535\n"},
        {"zerosize.json", R"({"transports": {}, "maxMessageSize": 0, "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "maxMessageSize: \"0\" is not a number from 1 to 65535\n"},
        {"widesize.json", R"({"transports": {}, "maxMessageSize": 70000, "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "maxMessageSize: \"70000\" is not a number from 1 to 65535\n"},
        {"arraysize.json", R"({"transports": {}, "maxMessageSize": [32], "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "maxMessageSize: an array is not a number from 1 to 65535\n"},
        {"signedpower.json",
         R"({"transports": {}, "maxMessageSize": 32, "inBufferSizePower2": "-1", "coreBitMask": "1"})",
         "inBufferSizePower2: \"-1\" is not a number from 0 to 65535\n"},
        {"objectpower.json",
         R"({"transports": {}, "maxMessageSize": 32, "inBufferSizePower2": {"a": 4}, "coreBitMask": "1"})",
         "inBufferSizePower2: an object is not a number from 0 to 65535\n"},
        {"hugering.json", R"({"transports": {}, "maxMessageSize": 32, "inBufferSizePower2": 40, "coreBitMask": "1"})",
         "inBufferSizePower2=40: failed to allocated space at ./korvu/pattern/LockFreeBufferMisc.hpp:"},
        {"hugeout.json",
         R"({"transports": {"a": {"tx": true, "outBufferSizePower2": 40}}, "maxMessageSize": 32,
             "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "outBufferSizePower2=40: failed to allocated space at ./korvu/pattern/LockFreeBufferMisc.hpp:"},
        {"hugecmd.json",
         R"({"transports": {"a": {"rx": true}}, "cmdBufferSizePower2": "40", "maxMessageSize": 32,
             "inBufferSizePower2": 4, "coreBitMask": "1"})",
         "cmdBufferSizePower2=40: failed to allocated space at ./korvu/pattern/LockFreeBufferMisc.hpp:"},
    };
    for (auto const& c : cases) {
        // Each file gets the pool moved to a cpu this process may use, so that a case fails on its
        // own error and not on the mask.
        auto const [rc, err] = runConsoleOn(c.name, c.text ? onOwnCpu(c.text).c_str() : nullptr);
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        // Every set-up error ends with a line end.
        EXPECT_EQ(err.back(), '\n') << c.name;
        std::remove((ownTempDir() + c.name).c_str());
    }
    // rmdir removes the directory only once every case file in it is gone.
    rmdir(ownTempDir().c_str());
}

TEST(ConsoleRunner, usageHasTheLinesInOrder) {
    // The example configuration is indented by four spaces on each line, and the defaults are
    // printed under their heading as given.
    std::string const text = runner::usage("Warning: w1\nline two.", "{\n  \"a\": 1\n}", "\n{ \"d\": 2 }\n");
    EXPECT_EQ(text, "Warning: w1\nline two.\n"
                    "expect one argument of the config file name. Here is the example format of the config file:\n"
                    "    {\n      \"a\": 1\n    }\n"
                    "None-console specific configurable and their default values:\n{ \"d\": 2 }\n");
}

} // namespace
