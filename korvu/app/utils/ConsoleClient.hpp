// consoleclient_detail::ConsoleClient: the console's one application client. Its input thread reads commands,
// one a line, from the initial command text and then from the input stream: it picks a topic, publishes text
// or hex messages, (un)subscribes and switches the output format. As a Client of the console's Context it
// prints every received application message, text with its control bytes escaped. The input thread owns
// the topic and sender; printing runs on whichever pool thread runs the client, one at a time.
// Memory ordering: the output mode is the only state both threads touch: a release store on the input
// thread, an acquire load when printing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <signal.h>

#include <boost/format.hpp>

#include "korvu/app/Client.hpp"
#include "korvu/app/Context.hpp"
#include "korvu/app/Message.hpp"
#include "korvu/app/utils/AttachmentPolicy.hpp"
#include "korvu/app/utils/TerminalText.hpp"
#include "korvu/comm/Topic.hpp"

namespace korvu::app::utils::consoleclient_detail {

inline constexpr char kConsoleLanguage[] = "\nCONSOLE LANGUAGE:\n"
                                           "topic <topic>, set current topic\n"
                                           "    example: topic console\n"
                                           "ohex, output message in hex format\n"
                                           "    example: ohex\n"
                                           "sendhex <tag> <hex bytes>, send a binary message with a message tag\n"
                                           "    example: sendhex 1001 01 00 0f ef\n"
                                           "ostr, output message in string format\n"
                                           "    example: ostr\n"
                                           "sendstr <tag> <string>, send a string message with a message tag\n"
                                           "    example: sendstr 1001 hello world\n"
                                           "listen <topic>, console start to listen to the topic\n"
                                           "    example: listen my_topic\n"
                                           "stoplisten <topic>, console stop listen to the topic\n"
                                           "    example: stoplisten john";

/// A decimal unsigned 16-bit tag that ends at white space or at the end of the line; the stream is left
/// just after its digits.
inline bool readTag(std::istream& in, std::uint16_t& tag) {
    in >> std::ws;
    std::uint32_t value = 0;
    int digits = 0;
    while (std::isdigit(in.peek())) {
        value = value * 10 + static_cast<std::uint32_t>(in.get() - '0');
        if (value > 0xFFFF) {
            return false;
        }
        ++digits;
    }
    int const next = in.peek();
    if (digits == 0 || (next != std::char_traits<char>::eof() && !std::isspace(next))) {
        return false;
    }
    tag = static_cast<std::uint16_t>(value);
    return true;
}

/// One hex number of at most 16 bits (an optional 0x, then hex digits); its low byte is the byte sent.
inline bool parseHexByte(std::string const& word, std::uint8_t& byte) {
    std::size_t i = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? 2 : 0;
    if (i == word.size()) {
        return false;
    }
    std::uint32_t value = 0;
    for (; i < word.size(); ++i) {
        char const c = word[i];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
        if (value > 0xFFFF) {
            return false;
        }
    }
    byte = static_cast<std::uint8_t>(value);
    return true;
}

/// The rest of the stream's words as hex bytes; false at the first word that is none, with the bytes
/// before it kept.
inline bool readHexBytes(std::istream& in, std::vector<std::uint8_t>& bytes) {
    std::string word;
    while (in >> word) {
        std::uint8_t byte = 0;
        if (!parseHexByte(word, byte)) {
            return false;
        }
        bytes.push_back(byte);
    }
    return true;
}

/// Attachments is the transport's attachment policy (utils::AttachmentPolicy): a transport that carries
/// attachments takes them over when sending and rebuilds them on arrival.
template <typename NetContext, AttachmentPolicy Attachments = NoAttachments>
class ConsoleClient : public Client<ConsoleClient<NetContext, Attachments>, JustBytes> {
    using Sender = std::remove_pointer_t<decltype(std::declval<NetContext&>().getSender(comm::Topic()))>;

public:
    /// Starts the input thread; the owner joins it (joinInput) before the client goes.
    ConsoleClient(Context<0>& context, std::istream& in, std::ostream& out, std::ostream& err, std::string initCmd,
                  std::unordered_set<std::uint16_t> attachmentTags)
        : context_(context), in_(in), out_(out), err_(err), initialCommands_(std::move(initCmd)),
          attachmentTags_(std::move(attachmentTags)) {
        inputThread_ = std::thread([this] { inputLoop(); });
    }

    /// Waits until the initial commands and the input stream are exhausted.
    void joinInput() {
        if (inputThread_.joinable()) {
            inputThread_.join();
        }
    }

    void stoppedCb(std::exception const& e) override { out_ << e.what() << std::endl; }

    /// Every message the Context hands this client: tags above 1000 are printed; a library tag is not, but an
    /// attachment rebuilt here under it is still this client's to release.
    void dispatchMessage(void* value) {
        std::uint16_t const tag = static_cast<MsgHead const*>(value)->typeTag;
        if (tag > kMaxLibraryTag) {
            Client<ConsoleClient<NetContext, Attachments>, JustBytes>::dispatchMessage(value);
            return;
        }
        hasMemoryAttachment record;
        if (context_.maxMessageSize() >= sizeof(record) && attachmentTags_.count(tag)) {
            std::memcpy(&record, static_cast<std::uint8_t const*>(value) + sizeof(MsgHead), sizeof(record));
            if (rebuiltHere<Attachments>(record)) {
                record.release();
            }
        }
    }

    /// Prints one received message: the tag, then the message's area of the slot in hex or as a string,
    /// then the attachment when the receiving transport built it here.
    void handleJustBytes(std::uint16_t tag, std::uint8_t const* bytes) {
        bool const hex = hexOutput_.load(std::memory_order_acquire); // pairs with the store in runLine()
        std::uint64_t area = context_.maxMessageSize();
        hasMemoryAttachment record;
        bool attached = false;
        if (area >= sizeof(record) && attachmentTags_.count(tag)) {
            std::memcpy(&record, bytes, sizeof(record));
            attached = rebuiltHere<Attachments>(record);
        }
        if (attached) {
            bytes += sizeof(record);
            area -= sizeof(record);
        }
        out_ << tag;
        if (hex) {
            printHex(bytes, area, " %02x");
        } else {
            out_ << ' ';
            utils::writeTerminalText(out_, bytes, strnlen(reinterpret_cast<char const*>(bytes), area));
        }
        if (attached) {
            out_ << '\n';
            auto const* const attachment = static_cast<std::uint8_t const*>(record.attachment);
            if (hex) {
                printHex(attachment, record.len, "%02x ");
            } else {
                utils::writeTerminalText(out_, attachment, record.len);
            }
            record.release(); // the console is the message's last consumer
        }
        out_ << std::endl;
    }

private:
    /// One line on the error stream, written at once: the engines log to the same stream from their own
    /// threads, and a line written in pieces can be cut by theirs.
    void reportError(std::string_view what) {
        std::string line;
        line.reserve(what.size() + 2);
        line += ' ';
        line += what;
        line += '\n';
        err_.write(line.data(), static_cast<std::streamsize>(line.size()));
        err_.flush();
    }

    /// A typed word as an error line shows it: escaped as received text is, so that what was typed (or pasted)
    /// cannot steer the terminal or start a line of its own.
    static std::string shown(std::string_view word) {
        std::ostringstream out;
        out << utils::logText(word);
        return out.str();
    }

    void inputLoop() {
        // A stop signal delivered here would interrupt the blocking read and end the input early; the
        // other threads take it instead.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        runCommands(initialCommands_);
        runCommands(in_);
    }

    /// Runs every line of one stream as a command; an error is reported and the next line read.
    void runCommands(std::istream& in) {
        std::string line;
        while (std::getline(in, line)) {
            try {
                runLine(line, in);
            } catch (std::exception const& e) {
                reportError(e.what()); // e.g. a transport refusing the message
            }
        }
    }

    void runLine(std::string const& line, std::istream& in) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command)) {
            return;
        }
        if (command == "topic") {
            setTopic(words);
        } else if (command == "sendstr") {
            sendString(words, nullptr);
        } else if (command == "sendstratt") {
            sendString(words, &in);
        } else if (command == "sendhex") {
            sendHex(words, nullptr);
        } else if (command == "sendhexatt") {
            sendHex(words, &in);
        } else if (command == "ohex" || command == "ostr") {
            hexOutput_.store(command == "ohex", std::memory_order_release); // pairs with handleJustBytes()
        } else if (command == "listen" || command == "stoplisten") {
            listen(words, command == "listen");
        } else {
            reportError("unknown command " + shown(command));
        }
    }

    /// Whether `word` fits a topic whole; a longer one is refused naming the command, never cut to another topic.
    bool fitsTopic(char const* command, std::string const& word) {
        if (word.size() <= sizeof(comm::Topic)) {
            return true;
        }
        reportError(std::string(command) + " " + shown(word) + ": " + std::to_string(word.size()) +
                    " characters, a topic has at most " + std::to_string(sizeof(comm::Topic)));
        return false;
    }

    void setTopic(std::istream& words) {
        std::string word;
        words >> word;
        if (!fitsTopic("topic", word)) {
            return;
        }
        comm::Topic const topic(word);
        NetContext* const net = NetContext::instance();
        Sender* const sender = net ? net->getSender(topic) : nullptr;
        if (!sender) {
            reportError("cannot find transport for " + shown(word));
            return;
        }
        topic_ = topic;
        sender_ = sender;
    }

    /// sendstr <tag> <text>: the text after the tag's blank, and a zero byte.
    void sendString(std::istream& words, std::istream* attachmentLines) {
        if (!sender_) {
            reportError("topic is not set yet");
            return;
        }
        std::uint16_t tag = 0;
        std::string text;
        std::string attached;
        if (!readTag(words, tag) || words.get() == std::char_traits<char>::eof() || !std::getline(words, text) ||
            (attachmentLines && !std::getline(*attachmentLines, attached))) {
            reportError(attachmentLines ? "sendstratt syntax error" : "sendstr syntax error");
            return;
        }
        std::vector<std::uint8_t> body(text.begin(), text.end());
        body.push_back(0);
        if (attachmentLines) {
            sendWithAttachment(tag, body, attached.data(), attached.size());
        } else {
            send(tag, body);
        }
    }

    /// sendhex <tag> <hex bytes>: the bytes in order.
    void sendHex(std::istream& words, std::istream* attachmentLines) {
        if (!sender_) {
            reportError("topic is not set yet");
            return;
        }
        std::uint16_t tag = 0;
        std::vector<std::uint8_t> body;
        std::string attachedLine;
        if (!readTag(words, tag) || !readHexBytes(words, body) ||
            (attachmentLines && !std::getline(*attachmentLines, attachedLine))) {
            reportError(attachmentLines ? "sendhexhex syntax error" : "sendhex syntax error");
            return;
        }
        if (attachmentLines) {
            std::istringstream attachedWords(attachedLine);
            std::vector<std::uint8_t> attached;
            readHexBytes(attachedWords, attached); // up to the first word that is no hex number
            sendWithAttachment(tag, body, attached.data(), attached.size());
        } else {
            send(tag, body);
        }
    }

    /// The record, then the body. A transport that takes attachments gets the bytes in fresh memory that it
    /// releases; any other gets zero pointers, because its queueing call copies only the body and the
    /// record would otherwise put a local address on the wire.
    void sendWithAttachment(std::uint16_t tag, std::vector<std::uint8_t> const& tail, void const* attached,
                            std::size_t length) {
        hasMemoryAttachment record;
        record.len = length;
        struct Free {
            void operator()(void* p) const noexcept { std::free(p); }
        };
        std::unique_ptr<void, Free> block;
        if constexpr (kCarriesAttachments<Attachments>) {
            if (context_.maxMessageSize() >= sizeof(record)) { // else the record cannot travel whole
                block.reset(std::malloc(length ? length : 1));
                if (!block) {
                    throw std::bad_alloc();
                }
                if (length) {
                    std::memcpy(block.get(), attached, length);
                }
                record.releaseFunc = &hasMemoryAttachment::free;
                record.attachment = block.get();
            }
        }
        std::vector<std::uint8_t> body(sizeof(record) + tail.size());
        std::memcpy(body.data(), &record, sizeof(record));
        std::copy(tail.begin(), tail.end(), body.begin() + sizeof(record));
        if (send(tag, body, block != nullptr)) {
            (void)block.release(); // the transport releases it now
        }
    }

    /// Queues the body, cut to the Context's message size; false when the console is stopping, whose
    /// engines no longer drain their queues (a send would wait for good once a queue is full). A body that
    /// starts with an attachment record in fresh memory goes through the sender's attachment call, where it
    /// has one, so that the attachment travels and is released.
    bool send(std::uint16_t tag, std::vector<std::uint8_t> const& body, bool attached = false) {
        if (context_.stopping()) {
            return false;
        }
        std::uint64_t const length = std::min<std::uint64_t>(body.size(), context_.maxMessageSize());
        if constexpr (requires(Sender & s) { s.sendBytesWithAttachment(tag, body.data(), length); }) {
            if (attached) {
                sender_->sendBytesWithAttachment(tag, body.data(), length);
                return true;
            }
        }
        sender_->sendBytes(tag, body.data(), length);
        return true;
    }

    void listen(std::istream& words, bool start) {
        std::string word;
        words >> word;
        if (!fitsTopic(start ? "listen" : "stoplisten", word)) {
            return;
        }
        comm::Topic const topic(word);
        NetContext* const net = NetContext::instance();
        if (!net || context_.stopping()) { // stopped engines no longer drain their command queues
            return;
        }
        if (start) {
            if constexpr (std::is_same_v<decltype(net->listenTo(topic)), bool>) {
                if (!net->listenTo(topic)) { // a receive engine holds as many as its peers take
                    reportError("listen refused: " + shown(word) +
                                ", the receive engine holds the most subscriptions it takes");
                }
            } else {
                net->listenTo(topic);
            }
        } else {
            net->stopListenTo(topic);
        }
    }

    void printHex(std::uint8_t const* bytes, std::uint64_t count, char const* pattern) {
        boost::format byte(pattern);
        for (std::uint64_t i = 0; i < count; ++i) {
            out_ << byte % static_cast<unsigned>(bytes[i]);
        }
    }

    Context<0>& context_;
    std::atomic<bool> hexOutput_{true};
    std::thread inputThread_;
    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
    comm::Topic topic_;
    Sender* sender_ = nullptr;
    std::istringstream initialCommands_;
    std::unordered_set<std::uint16_t> attachmentTags_;
};

} // namespace korvu::app::utils::consoleclient_detail
