// app::config_detail::Config: the read-only, layered view of a JSON configuration through which engines
// and tools read their settings: the chosen section, then the whole document, then a chained Config of
// defaults. Typed lookups fall through a layer whose value does not convert. Read by the thread that
// builds an engine; the only lock guards the warnings said, shared by a Config and its copies. Every JSON
// text is read through readJson, which refuses documents larger than a configuration needs or nested too
// deep for the reader's recursion. A value that does not convert (a word, an array or an object where a
// number belongs) falls through to the next layer with a warning that names it, once per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

// Boost 1.74's JSON reader includes <boost/bind.hpp>; this keeps its behaviour and silences its notice.
#ifndef BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#endif
#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/app/utils/TerminalText.hpp"
#include "korvu/comm/inet/Endpoint.hpp"

namespace korvu::app::config_detail {

/// The deepest nesting of objects and arrays a document may have. The JSON reader recurses once per level,
/// so a document of some ten thousand levels would run it off the stack; configurations need a handful.
inline constexpr std::size_t kMaxJsonDepth = 64;

/// The largest configuration text read, 4 MiB: the biggest default document is some 7 KB, and a file
/// without a size (/dev/zero, a pipe) must not be read into memory for good.
inline constexpr std::size_t kMaxJsonBytes = std::size_t(4) << 20;

/// Refuses text nested deeper than kMaxJsonDepth with a json_parser_error naming the source and the line,
/// before any reader sees it. Brackets inside strings do not count; malformed text is left to the reader.
inline void checkJsonDepth(std::string const& text, std::string const& source = "") {
    std::size_t depth = 0;
    unsigned long line = 1;
    bool inString = false;
    bool escaped = false;
    for (char const c : text) {
        if (c == '\n') {
            ++line;
        }
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth) {
                throw boost::property_tree::json_parser::json_parser_error(
                    "objects and arrays nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", source, line);
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
}

/// Reads what the stream holds, refusing it with a json_parser_error naming `source` once it passes
/// kMaxJsonBytes; a stream's own idea of its size is never asked.
inline std::string readBounded(std::istream& in, std::string const& source) {
    std::string text;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        if (text.size() + static_cast<std::size_t>(in.gcount()) > kMaxJsonBytes) {
            throw boost::property_tree::json_parser::json_parser_error(
                "more than " + std::to_string(kMaxJsonBytes) + " bytes, too large for a configuration", source, 0);
        }
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

/// Reads a JSON document from the stream into `doc`: the property tree's JSON reader behind the size and
/// depth bounds. Every configuration file and text goes through here; errors name `source` (a file name)
/// when given.
inline void readJson(std::istream& in, boost::property_tree::ptree& doc, std::string const& source = "") {
    std::string const text = readBounded(in, source);
    checkJsonDepth(text, source);
    std::istringstream parse(text);
    try {
        boost::property_tree::read_json(parse, doc);
    } catch (boost::property_tree::json_parser_error const& e) {
        if (source.empty()) {
            throw;
        }
        throw boost::property_tree::json_parser_error(e.message(), source, e.line());
    }
}

/// Conversion of a node's text to T; false when the text does not convert.
template <typename T, typename = void>
struct ConfigValue;

template <>
struct ConfigValue<std::string> {
    static bool convert(std::string const& text, std::string& out) {
        out = text;
        return true;
    }
};

/// True if only white space is left in the stream.
inline bool onlySpaceLeft(std::istringstream& in) {
    in >> std::ws;
    return !in.bad() && in.peek() == std::char_traits<char>::eof();
}

template <>
struct ConfigValue<bool> {
    static bool convert(std::string const& text, bool& out) {
        std::istringstream asNumber(text);
        if (asNumber >> out && onlySpaceLeft(asNumber)) {
            return true;
        }
        std::istringstream asWord(text);
        return asWord >> std::boolalpha >> out && onlySpaceLeft(asWord);
    }
};

/// Decimal integers in range for T. A '-' never reads as an unsigned number (the stream would wrap it).
template <typename T>
struct ConfigValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;

    static bool convert(std::string const& text, T& out) {
        std::istringstream in(text);
        if constexpr (std::is_unsigned_v<T>) {
            in >> std::ws;
            if (in.peek() == '-') {
                return false;
            }
        }
        Wide wide{};
        if (!(in >> wide) || !onlySpaceLeft(in)) {
            return false;
        }
        if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
            wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(wide);
        return true;
    }
};

/// A node as a message may show it: its text in quotes, without control bytes (it is the user's), or "an array"
/// or "an object" for a node with children (an array's children have empty keys).
inline std::string shownValue(boost::property_tree::ptree const& node) {
    if (node.empty()) {
        std::ostringstream out;
        out << '"';
        utils::writeTerminalText(out, reinterpret_cast<std::uint8_t const*>(node.data().data()), node.data().size());
        out << '"';
        return out.str();
    }
    for (auto const& child : node) {
        if (!child.first.empty()) {
            return "an object";
        }
    }
    return "an array";
}

class Config {
public:
    using ptree = boost::property_tree::ptree;

    /// From JSON text; with a section the document is the top level and a copy of the section the own
    /// tree. A missing section throws ptree_bad_path, malformed text the JSON reader's error.
    explicit Config(char const* json, char const* section = nullptr) {
        std::istringstream in(json ? json : "");
        read(in, section);
    }
    explicit Config(std::string const& json, char const* section = nullptr) {
        std::istringstream in(json);
        read(in, section);
    }
    explicit Config(std::istream& in, char const* section = nullptr) { read(in, section); }
    explicit Config(ptree const& doc, char const* section = nullptr) { adopt(doc, section); }

    Config(Config const&) = default;
    Config& operator=(Config const&) = default;

    /// Chains a shared copy of `defaults` behind this Config, replacing any chain it had.
    void setDefaultUserConfig(Config const& defaults) { defaultUserConfig = std::make_shared<Config>(defaults); }

    /// The value at `path` from the first layer whose value converts to T; throws ptree_bad_path
    /// "invalid param and no default user Config set (path)" when none does. A value passed over for one
    /// further down is named in a WARNING with the value used, the first time this Config or a copy of it
    /// looks the path up: an engine reads a key more than once, and several engines read one Config.
    template <typename T>
    T getExt(std::string const& path) const {
        T value{};
        std::optional<std::string> passedOver;
        if (!find(path, value, passedOver)) {
            throw boost::property_tree::ptree_bad_path("invalid param and no default user Config set",
                                                       ptree::path_type(path));
        }
        if (passedOver && warned_->first(path)) {
            std::ostringstream used;
            used << std::boolalpha << value;
            KORVU_LOG_W("configuration key ", path, ": ", *passedOver, " does not convert, using the default ",
                        used.str());
        }
        return value;
    }

    /// A space-separated list: endpoints ("ip:port" words) by default, or type tags (unsigned 16-bit).
    /// A word that does not convert throws ptree_bad_data "not space separated items in Config " with
    /// the path as its data; an endpoint word without a port throws the Endpoint's own error.
    template <typename C = std::vector<comm::inet::Endpoint>>
    C getList(std::string const& path) const {
        std::istringstream in(getExt<std::string>(path));
        C items;
        std::string word;
        while (in >> word) {
            if constexpr (std::is_same_v<C, std::vector<comm::inet::Endpoint>>) {
                items.emplace_back(word);
            } else {
                static_assert(std::is_same_v<C, std::unordered_set<std::uint16_t>>, "endpoint or type-tag list");
                std::uint16_t tag = 0;
                if (!ConfigValue<std::uint16_t>::convert(word, tag)) {
                    throw boost::property_tree::ptree_bad_data("not space separated items in Config ", path);
                }
                items.insert(tag);
            }
        }
        return items;
    }

    std::unordered_set<std::uint16_t> getTypeTagSet(std::string const& path) const {
        return getList<std::unordered_set<std::uint16_t>>(path);
    }

    /// The leaf keys of the chosen section and of the whole document, each once, in document order; the chain
    /// is left out. What the user wrote, for the check that names keys no engine knows.
    std::vector<std::string> ownKeys() const {
        std::set<std::string> seen;
        std::vector<std::pair<std::string, std::string>> leaves;
        list(tree_, seen, leaves);
        list(topLevel, seen, leaves);
        std::vector<std::string> keys;
        for (auto& leaf : leaves) {
            keys.push_back(std::move(leaf.first));
        }
        return keys;
    }

    /// True the first time this Config or a copy of it is given `notice`: a warning about the configuration is
    /// said once, however many engines read it.
    bool firstNotice(std::string const& notice) const { return warned_->first(notice); }

    /// Every leaf key visible through this Config, once, with the value of the first layer that has the
    /// key; keys in `skip` and object keys are left out, nested objects are not entered.
    std::vector<std::pair<std::string, std::string>> content(std::set<std::string> skip) const {
        std::vector<std::pair<std::string, std::string>> out;
        list(tree_, skip, out);
        list(topLevel, skip, out);
        if (defaultUserConfig) {
            auto more = defaultUserConfig->content(skip);
            out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        return out;
    }

private:
    void read(std::istream& in, char const* section) {
        ptree doc;
        readJson(in, doc);
        adopt(doc, section);
    }

    void adopt(ptree const& doc, char const* section) {
        if (section) {
            tree_ = doc.get_child(section);
            topLevel = doc;
        } else {
            tree_ = doc;
        }
    }

    /// Looks path up layer by layer, down the chain; `passedOver` gets the first value that did not convert.
    template <typename T>
    bool find(std::string const& path, T& value, std::optional<std::string>& passedOver) const {
        return lookup(tree_, path, value, passedOver) || lookup(topLevel, path, value, passedOver) ||
               (defaultUserConfig && defaultUserConfig->find(path, value, passedOver));
    }

    template <typename T>
    static bool lookup(ptree const& tree, std::string const& path, T& value, std::optional<std::string>& passedOver) {
        boost::optional<ptree const&> const node = tree.get_child_optional(path);
        if (!node) {
            return false;
        }
        if (ConfigValue<T>::convert(node->data(), value)) {
            return true;
        }
        if (!passedOver) {
            passedOver = shownValue(*node);
        }
        return false;
    }

    /// The paths whose passed-over value has been named, shared by a Config and its copies.
    class Warned {
    public:
        /// True the first time `path` is given.
        bool first(std::string const& path) {
            std::lock_guard<std::mutex> lock(mutex_);
            return said_.insert(path).second;
        }

    private:
        std::mutex mutex_;
        std::set<std::string> said_;
    };

    static void list(ptree const& tree, std::set<std::string>& seen,
                     std::vector<std::pair<std::string, std::string>>& out) {
        for (auto const& [key, child] : tree) {
            if (!seen.insert(key).second) {
                continue;
            }
            if (child.empty()) {
                out.emplace_back(key, child.data());
            }
        }
    }

    ptree tree_;
    ptree topLevel;
    std::shared_ptr<Config> defaultUserConfig;
    std::shared_ptr<Warned> warned_ = std::make_shared<Warned>();
};

} // namespace korvu::app::config_detail
