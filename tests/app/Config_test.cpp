/*
 * Tests the layered configuration view: a lookup tries the chosen section, then the document's top
 * level, then the same two layers of any chained default Config, and a value that fails to convert
 * counts as absent. Most tests keep a table of cases and run each one through the same few calls,
 * so one loop covers every type or input form. They also check the conversion rules for numbers
 * and bools, endpoint and type-tag lists, errors raised while building a Config, and readJson's
 * limits on depth and size. The last group checks the warnings for skipped values (captured with
 * loggedBy) and the content() and ownKeys() listings.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvu/app/Config.hpp"
#include "korvu/app/SyncLogger.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

#include "tests/app/LoggedBy.hpp"

using korvu::app::config_detail::Config;
using korvu::comm::inet::Endpoint;
namespace pt = boost::property_tree;

namespace {

// The user document. Its keys are chosen so that each layer hides or fails in a set way: "k" is
// present everywhere, "num" is text in the section and a number at the top, "on" is "yes" (no
// bool), and "obj" and "tx.sub" are objects.
char const kUser[] = R"({
    "a": 1,
    "k": "top",
    "num": 5,
    "obj": {"inner": 1},
    "tx": {"b": 2, "k": "sec", "num": "x", "on": "yes", "sub": {"deep": "d"}}
})";

// The chained defaults, read with the same "tx" section. Their "num" 42 and "on" false are reached
// only when both user layers miss or fail to convert.
char const kDefaults[] = R"({
    "c": 3,
    "k": "default",
    "on": false,
    "d": "default-top",
    "tx": {"num": 42, "e": "default-tx"}
})";

// Gives the four-layer view most lookup tests use, in this order: the user's tx, the user's top
// level, the defaults' tx, the defaults' top level.
Config userWithDefaults() {
    Config user(kUser, "tx");
    user.setDefaultUserConfig(Config(kDefaults, "tx"));
    return user;
}

// Runs getExt with the type named `type` and renders the value, so one table covers every type.
std::string getAs(Config const& c, std::string const& type, std::string const& path) {
    // Picks the getExt instantiation from a type name. A name no branch knows throws logic_error,
    // which no test catches, so a typo in a table fails loudly and is not taken as a miss.
    if (type == "string") {
        return c.getExt<std::string>(path);
    }
    if (type == "bool") {
        return c.getExt<bool>(path) ? "true" : "false";
    }
    if (type == "int") {
        return std::to_string(c.getExt<int>(path));
    }
    if (type == "short") {
        return std::to_string(c.getExt<short>(path));
    }
    if (type == "ushort") {
        return std::to_string(c.getExt<unsigned short>(path));
    }
    if (type == "uint") {
        return std::to_string(c.getExt<unsigned int>(path));
    }
    if (type == "ulong") {
        return std::to_string(c.getExt<unsigned long>(path));
    }
    throw std::logic_error("no such type " + type);
}

// The exact what() of the ptree_bad_path a lookup throws when every layer misses, so tables can
// compare the text and not only the exception type.
std::string missText(std::string const& path) {
    return "invalid param and no default user Config set (" + path + ")";
}

} // namespace

// "num" as int shows that a failed conversion moves on to the next layer like an absent key: the
// section's "x" fails, and the top level's 5 wins before the defaults' 42 is reached. "k" as int
// fails in all four layers and so becomes a miss.
TEST(Config, lookupsFallThroughSectionTopLevelAndDefaults) {
    struct Case {
        char const* type;
        char const* path;
        char const* expected; // null: the lookup misses
    } const cases[] = {
        {"int", "b", "2"},              // the section
        {"int", "a", "1"},              // the user's top level
        {"string", "k", "sec"},         // the section hides the top level
        {"int", "c", "3"},              // the defaults' top level
        {"string", "e", "default-tx"},  // the defaults' section
        {"string", "d", "default-top"}, // the defaults' top level
        {"int", "num", "5"},            // "x" in the section does not convert: the top level's 5
        {"bool", "on", "false"},        // "yes" is no bool: the default
        {"string", "obj", ""},          // an object node counts for text
        {"string", "sub.deep", "d"},    // a path into the section
        {"int", "obj.inner", "1"},      // a path into the top level
        {"string", "num", "x"},         // text converts whatever it says
        {"int", "nowhere", nullptr},    // found in no layer
        {"int", "k", nullptr},          // present everywhere, converts nowhere
        {"string", "tx.b", "2"},        // the top level still has the section itself
    };
    Config const c = userWithDefaults();
    for (auto const& k : cases) {
        if (k.expected) {
            EXPECT_EQ(getAs(c, k.type, k.path), k.expected) << k.type << " " << k.path;
            continue;
        }
        // Only ptree_bad_path is caught here, so a miss reported with any other exception type
        // escapes and fails the test.
        try {
            getAs(c, k.type, k.path);
            ADD_FAILURE() << "no miss for " << k.path;
        } catch (pt::ptree_bad_path const& e) {
            EXPECT_EQ(std::string(e.what()), missText(k.path)) << k.path;
        }
    }
}

// With no chain, a key found only in the defaults ("c") is a plain miss with the same message.
TEST(Config, missWithoutChainThrowsBadPath) {
    Config const c(kUser, "tx");
    EXPECT_EQ(c.getExt<int>("b"), 2);
    EXPECT_EQ(c.getExt<int>("a"), 1);
    try {
        c.getExt<int>("c");
        FAIL() << "c found";
    } catch (pt::ptree_bad_path const& e) {
        EXPECT_EQ(std::string(e.what()), missText("c"));
    }
}

// The whole text must convert. Leading or trailing spaces and a plus sign pass, but a trailing
// "x", a fraction, one past a type's range, or any minus sign for an unsigned type (even "-0") do
// not. For example, "4294967296" as uint is one past 2^32-1, so the chained 99 comes back.
TEST(Config, numbersConvertOnlyWhenWholeAndInRange) {
    struct Case {
        char const* type;
        char const* text;
        char const* expected; // "99" is the chained default: the text did not convert
    } const cases[] = {
        {"int", "12", "12"},
        {"int", "12 ", "12"},
        {"int", " 12", "12"},
        {"int", "+12", "12"},
        {"int", "-1", "-1"},
        {"int", "12x", "99"},
        {"int", "", "99"},
        {"int", "abc", "99"},
        {"int", "1.5", "99"},
        {"int", "2147483647", "2147483647"},
        {"int", "2147483648", "99"},
        {"int", "-2147483649", "99"},
        {"short", "-32768", "-32768"},
        {"short", "32768", "99"},
        {"ushort", "65535", "65535"},
        {"ushort", "65536", "99"},
        {"ushort", "-1", "99"},
        {"ushort", " -1", "99"},
        {"ushort", "-0", "99"},
        {"uint", "4294967295", "4294967295"},
        {"uint", "4294967296", "99"},
        {"uint", "-1", "99"},
        {"ulong", "18446744073709551615", "18446744073709551615"},
        {"ulong", "18446744073709551616", "99"},
        {"ulong", "-1", "99"},
        {"ulong", "12 x", "99"},
    };
    // The chain supplies 99 so that a failed conversion shows up as a value instead of an
    // exception, and one EXPECT_EQ covers both outcomes.
    Config defaults(R"({"v": 99})");
    for (auto const& k : cases) {
        // put stores every case as text, so each case tests conversion from a string, not a JSON
        // number.
        pt::ptree doc;
        doc.put("v", k.text);
        Config c(doc);
        c.setDefaultUserConfig(defaults);
        EXPECT_EQ(getAs(c, k.type, "v"), k.expected) << k.type << " '" << k.text << "'";
    }
}

// Only true, false, 1 and 0 convert, with surrounding spaces allowed. Case matters ("True" fails).
TEST(Config, boolsAreZeroOneTrueOrFalse) {
    struct Case {
        char const* text;
        char const* expected; // "default" when it does not convert
    } const cases[] = {
        {"true", "true"},   {"false", "false"}, {"1", "true"},       {"0", "false"},  {" true ", "true"},
        {"yes", "default"}, {"2", "default"},   {"True", "default"}, {"", "default"}, {"1x", "default"},
    };
    for (auto const& k : cases) {
        // Each text runs over both fallbacks. Otherwise "false" over a false default could pass
        // even if it had not converted. The true fallback tells the two apart.
        for (bool const fallback : {false, true}) {
            pt::ptree doc;
            doc.put("v", k.text);
            Config c(doc);
            c.setDefaultUserConfig(Config(fallback ? R"({"v": true})" : R"({"v": false})"));
            std::string const expected =
                std::string(k.expected) == "default" ? (fallback ? "true" : "false") : std::string(k.expected);
            EXPECT_EQ(getAs(c, "bool", "v"), expected) << "'" << k.text << "' over " << fallback;
        }
    }
}

// Items split on any run of spaces or tabs and keep their order. Empty or blank text gives an
// empty list, not an error. Each Endpoint is rendered with operator<< so the results compare as
// strings.
TEST(Config, endpointListsKeepOrder) {
    struct Case {
        char const* text;
        std::vector<std::string> expected;
    } const cases[] = {
        {"10.0.0.1:1 10.0.0.2:2", {"10.0.0.1:1", "10.0.0.2:2"}},
        {"  239.1.1.1:3000\t239.1.1.2:3001  ", {"239.1.1.1:3000", "239.1.1.2:3001"}},
        {"", {}},
        {"   ", {}},
    };
    for (auto const& k : cases) {
        pt::ptree doc;
        doc.put("dests", k.text);
        std::vector<Endpoint> const got = Config(doc).getList("dests");
        std::vector<std::string> shown;
        for (Endpoint const& e : got) {
            std::ostringstream os;
            os << e;
            shown.push_back(os.str());
        }
        EXPECT_EQ(shown, k.expected) << "'" << k.text << "'";
    }
}

// One item without a port makes the whole list throw, even after a good item. The regex accepts
// any line number in the source location the message carries, so the test does not depend on where
// in Endpoint.hpp the check sits.
TEST(Config, endpointListWithoutPortThrowsEndpointError) {
    pt::ptree doc;
    doc.put("dests", "10.0.0.1:1 1.2.3.4");
    try {
        Config(doc).getList("dests");
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_TRUE(std::regex_match(e.what(), std::regex("incorrect address 1\\.2\\.3\\.4 at \\./korvu/comm/inet/"
                                                          "Endpoint\\.hpp:[0-9]+")))
            << e.what();
    }
}

// The result is a set, so the repeated 1001 collapses to one. Items must be whitespace-separated
// whole numbers from 0 to 65535. One bad item anywhere, first or last, rejects the whole list.
TEST(Config, typeTagListsRejectAnyBadItem) {
    struct Case {
        char const* text;
        bool ok;
        std::unordered_set<std::uint16_t> expected;
    } const cases[] = {
        {"1001 1002", true, {1001, 1002}},
        {" 1001  1001 ", true, {1001}},
        {"0 65535", true, {0, 65535}},
        {"", true, {}},
        {"  ", true, {}},
        {"1001,1002", false, {}},
        {"1001 x", false, {}},
        {"1001 1002x", false, {}}, // the last item too
        {"1001 -1", false, {}},
        {"1001 65536", false, {}},
        {"x 1001", false, {}},
    };
    for (auto const& k : cases) {
        pt::ptree doc;
        doc.put("tx.tags", k.text);
        // The tags are put under "tx", and the Config is read with section "tx", so they are found
        // in the section layer.
        Config const c(doc, "tx");
        if (k.ok) {
            EXPECT_EQ(c.getTypeTagSet("tags"), k.expected) << "'" << k.text << "'";
            continue;
        }
        try {
            c.getTypeTagSet("tags");
            ADD_FAILURE() << "accepted '" << k.text << "'";
        } catch (pt::ptree_bad_data const& e) {
            EXPECT_EQ(std::string(e.what()), "not space separated items in Config ") << k.text;
            // The exception carries the key that was looked up ("tags") as its data, separate from
            // the message.
            EXPECT_EQ(e.data<std::string>(), "tags") << k.text;
        }
    }
}

// Both list getters treat a missing key as a miss, with no chain to fall back on.
TEST(Config, listOfMissingKeyThrowsBadPath) {
    Config const c(R"({"x": 1})");
    EXPECT_THROW(c.getList("dests"), pt::ptree_bad_path);
    EXPECT_THROW(c.getTypeTagSet("tags"), pt::ptree_bad_path);
}

// A missing section is refused when the Config is built, not at the first lookup. Malformed JSON
// is refused the same way, whether it comes from text or from a stream.
TEST(Config, constructionErrors) {
    try {
        Config(kUser, "rx");
        FAIL() << "missing section accepted";
    } catch (pt::ptree_bad_path const& e) {
        EXPECT_EQ(std::string(e.what()), "No such node (rx)");
    }
    EXPECT_THROW(Config("{\"a\": ", nullptr), pt::json_parser_error);
    std::istringstream broken("{]");
    EXPECT_THROW(Config(broken, "tx"), pt::json_parser_error);
}

// Text, stream, tree and copy must give the same lookups. The one-argument form views the whole
// document, so the section's "b" is reachable only as "tx.b".
TEST(Config, everyConstructorGivesTheSameView) {
    pt::ptree doc;
    std::istringstream parse(kUser);
    pt::read_json(parse, doc);
    std::istringstream stream(kUser);
    Config const fromText(kUser, "tx");
    Config const fromStream(stream, "tx");
    Config const fromTree(doc, "tx");
    Config const copied(fromTree);
    for (Config const* c : {&fromText, &fromStream, &fromTree, &copied}) {
        EXPECT_EQ(c->getExt<int>("b"), 2);
        EXPECT_EQ(c->getExt<int>("a"), 1);
        EXPECT_EQ(c->getExt<std::string>("k"), "sec");
    }
    Config const whole(kUser);
    EXPECT_EQ(whole.getExt<std::string>("k"), "top");
    EXPECT_EQ(whole.getExt<int>("tx.b"), 2);
    EXPECT_THROW(whole.getExt<int>("b"), pt::ptree_bad_path);
}

// A second setDefaultUserConfig replaces the chain rather than adding a layer below it: after it,
// "b" is gone.
TEST(Config, setDefaultUserConfigReplacesTheChain) {
    Config c(R"({"a": 1})");
    c.setDefaultUserConfig(Config(R"({"b": 2})"));
    EXPECT_EQ(c.getExt<int>("b"), 2);
    c.setDefaultUserConfig(Config(R"({"c": 3})"));
    EXPECT_EQ(c.getExt<int>("c"), 3);
    EXPECT_THROW(c.getExt<int>("b"), pt::ptree_bad_path);

    // A copy keeps the chain the original had when it was copied.
    Config const copy(c);
    // Changing the original's chain after the copy was made does not reach the copy, which still
    // sees "c" and not "d".
    c.setDefaultUserConfig(Config(R"({"d": 4})"));
    EXPECT_EQ(copy.getExt<int>("c"), 3);
    EXPECT_THROW(copy.getExt<int>("d"), pt::ptree_bad_path);
}

// content() lists leaves (not objects) layer by layer, each key once, from the first layer that
// has it, whether or not the value would convert. So "num" gives "x", and the defaults' "num" 42,
// "on" false and "k" never appear.
TEST(Config, contentListsEachLeafOnceFirstLayerWins) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    Config const c = userWithDefaults();
    Pairs const all = {
        {"b", "2"},          {"k", "sec"},         {"num", "x"}, {"on", "yes"}, // the section; "sub" is an object
        {"a", "1"},                                                             // the top level; "obj", "tx" objects
        {"e", "default-tx"},                                                    // the defaults' section
        {"c", "3"},          {"d", "default-top"},                              // the defaults' top level
    };
    EXPECT_EQ(c.content({}), all);

    // A skipped key stays skipped in every layer: the set travels down the chain.
    Pairs const skipK = {{"b", "2"},          {"num", "x"}, {"on", "yes"},       {"a", "1"},
                         {"e", "default-tx"}, {"c", "3"},   {"d", "default-top"}};
    EXPECT_EQ(c.content({"k"}), skipK);

    // The object "o" is left out, and the JSON true comes back as the text "true".
    Config const plain(R"({"x": "1", "o": {"y": 2}, "z": true})");
    EXPECT_EQ(plain.content({}), (Pairs{{"x", "1"}, {"z", "true"}}));
}

namespace {

// Wraps "1" in depth copies of open and close. For example, nested(2) gives {"a":{"a":1}}. With
// "{\"a\":[" each copy opens two levels, so kMaxJsonDepth/2 copies reach exactly the bound.
std::string nested(std::size_t depth, char const* open = "{\"a\":", char const* close = "}") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

} // namespace

// The bound counts objects and arrays together: exactly at the bound parses, one more of either
// kind fails. 50000 levels must give the same short error as 65. Brackets inside strings,
// including after an escaped quote, are not counted.
TEST(Config, documentsNestedTooDeepAreRefusedBeforeParsing) {
    using korvu::app::config_detail::kMaxJsonDepth;
    // Without a source name the error is prefixed "<unspecified file>" and the line where the
    // bound was crossed.
    std::string const tooDeep = "<unspecified file>(1): objects and arrays nested deeper than 64 levels";
    struct Case {
        char const* name;
        std::string text;
        char const* error; // null: parses
    } const cases[] = {
        {"objects at the bound", nested(kMaxJsonDepth), nullptr},
        {"objects and arrays at the bound", nested(kMaxJsonDepth / 2, "{\"a\":[", "]}"), nullptr},
        {"one object deeper", nested(kMaxJsonDepth + 1), tooDeep.c_str()},
        {"one array deeper", "[" + nested(kMaxJsonDepth) + "]", tooDeep.c_str()},
        {"50000 levels in 100 KB", nested(50000, "[", "]"), tooDeep.c_str()},
        {"50000 objects", nested(50000), tooDeep.c_str()},
        {"brackets in strings do not count", R"({"k": ")" + std::string(1000, '[') + R"("})", nullptr},
        {"an escaped quote does not end the string", R"({"k": "\"{{{{)" + std::string(1000, '{') + R"("})", nullptr},
        {"the line is named", "{\n\"a\":\n" + nested(kMaxJsonDepth) + "}",
         "<unspecified file>(3): objects and "
         "arrays nested deeper than 64 levels"},
        {"closing more than opened leaves malformed text to the reader", "}}}}" + nested(kMaxJsonDepth), "bad"},
    };
    // Each case is parsed twice, from the C string and from the stream. The stream is read only
    // once, in the second pass, so it needs no reset.
    for (auto const& k : cases) {
        std::istringstream stream(k.text);
        for (int how = 0; how < 2; ++how) {
            try {
                if (how == 0) {
                    // The Config is thrown away at once. Only whether building it throws matters.
                    Config const c(k.text.c_str());
                } else {
                    Config const c(stream);
                }
                EXPECT_EQ(k.error, nullptr) << k.name << " parsed";
            } catch (pt::json_parser_error const& e) {
                // ASSERT stops this test at the first unexpected refusal rather than piling up
                // later failures.
                ASSERT_NE(k.error, nullptr) << k.name << ": " << e.what();
                // "bad" accepts any parser error. Stray closing brackets must not lower the count
                // so that deeper nesting passes, but which error the reader then reports is not
                // pinned.
                if (std::string(k.error) != "bad") {
                    EXPECT_EQ(std::string(e.what()), k.error) << k.name;
                }
            }
        }
    }
}

TEST(Config, readJsonNamesTheSourceInEveryError) {
    struct Case {
        std::string text;
        char const* error;
    } const cases[] = {
        {nested(100), "cfg.json(1): objects and arrays nested deeper than 64 levels"},
        {"{\n\"a\": ", "cfg.json(2): expected value"},
    };
    for (auto const& k : cases) {
        std::istringstream in(k.text);
        pt::ptree doc;
        try {
            korvu::app::config_detail::readJson(in, doc, "cfg.json");
            ADD_FAILURE() << k.error << ": parsed";
        } catch (pt::json_parser_error const& e) {
            EXPECT_EQ(std::string(e.what()), k.error);
        }
    }
    // The same call on good text fills the tree with no error.
    std::istringstream good(R"({"a": {"b": "2"}})");
    pt::ptree doc;
    korvu::app::config_detail::readJson(good, doc, "cfg.json");
    EXPECT_EQ(doc.get<std::string>("a.b"), "2");
}

using korvu::test::loggedBy;

// When a layer has a value that does not convert and a lower layer's value is used, exactly one
// WARNING line names the key, the skipped value (quoted text, or "an array" or "an object") and
// the value used. Control characters appear as escapes: ESC as \x1b, CR as \x0d.
TEST(Config, aValuePassedOverForADefaultIsNamedInAWarning) {
    struct Case {
        char const* name;
        char const* user; // the user's document; its "tx" is the section
        char const* type;
        char const* path;
        char const* value;   // what the lookup gives
        std::string warning; // empty: nothing logged
    } const cases[] = {
        {"a word for a number", R"({"tx": {"mtu": "abc"}})", "ulong", "mtu", "1500",
         " WARNING:   configuration key mtu: \"abc\" does not convert, using the default 1500 "},
        {"a port beyond 16 bits", R"({"tx": {"tcpPort": "70000"}})", "ushort", "tcpPort", "0",
         " WARNING:   configuration key tcpPort: \"70000\" does not convert, using the default 0 "},
        {"no boolean", R"({"tx": {"loopback": "yes"}})", "bool", "loopback", "false",
         " WARNING:   configuration key loopback: \"yes\" does not convert, using the default false "},
        {"an array where a number belongs", R"({"tx": {"mtu": [1]}})", "ulong", "mtu", "1500",
         " WARNING:   configuration key mtu: an array does not convert, using the default 1500 "},
        {"an array of objects", R"({"tx": {"mtu": [{"a": 1}]}})", "ulong", "mtu", "1500",
         " WARNING:   configuration key mtu: an array does not convert, using the default 1500 "},
        {"an object where a number belongs", R"({"tx": {"mtu": {"x": 1}}})", "ulong", "mtu", "1500",
         " WARNING:   configuration key mtu: an object does not convert, using the default 1500 "},
        {"an object where a boolean belongs", R"({"tx": {"loopback": {"x": true}}})", "bool", "loopback", "false",
         " WARNING:   configuration key loopback: an object does not convert, using the default false "},
        {"the wrong kind in the section, the top level's value used", R"({"mtu": 9000, "tx": {"mtu": "abc"}})", "ulong",
         "mtu", "9000", " WARNING:   configuration key mtu: \"abc\" does not convert, using the default 9000 "},
        {"an array in the section, the top level's value used", R"({"mtu": 9000, "tx": {"mtu": [9001]}})", "ulong",
         "mtu", "9000", " WARNING:   configuration key mtu: an array does not convert, using the default 9000 "},
        {"the first value passed over is the one named", R"({"mtu": "top", "tx": {"mtu": {"a": 1}}})", "ulong", "mtu",
         "1500", " WARNING:   configuration key mtu: an object does not convert, using the default 1500 "},
        {"what could steer a terminal is escaped", R"({"tx": {"mtu": "1\u001b[2J\r"}})", "ulong", "mtu", "1500",
         " WARNING:   configuration key mtu: \"1\\x1b[2J\\x0d\" does not convert, using the default 1500 "},
        {"a value that converts", R"({"tx": {"mtu": "9000"}})", "ulong", "mtu", "9000", ""},
        {"an absent key", R"({"tx": {}})", "ulong", "mtu", "1500", ""},
        {"text always converts", R"({"tx": {"mtu": "abc"}})", "string", "mtu", "abc", ""},
        {"an object is text too", R"({"tx": {"mtu": {"x": 1}}})", "string", "mtu", "", ""},
    };
    // One defaults Config is shared by every case. Each user Config below gets it as its chain.
    Config const defaults(R"({"mtu": 1500, "tcpPort": 0, "loopback": false})");
    for (auto const& k : cases) {
        Config user(k.user, "tx");
        user.setDefaultUserConfig(defaults);
        std::string got;
        // Only the getAs call runs inside loggedBy, so the captured text is the lookup's own
        // logging.
        std::string const log = loggedBy([&] { got = getAs(user, k.type, k.path); });
        EXPECT_EQ(got, k.value) << k.name;
        if (k.warning.empty()) {
            EXPECT_EQ(log, "") << k.name;
        } else {
            EXPECT_NE(log.find(k.warning), std::string::npos) << k.name << ": " << log;
            // One newline means one warning, even when several layers are skipped, as in the case
            // where the section's object and the top level's "top" both fail.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << k.name << ": " << log;
        }
    }
    // Without a layer below, the miss is the error it always was, and nothing is logged.
    for (char const* doc : {R"({"mtu": "abc"})", R"({"mtu": [1]})", R"({"mtu": {"a": 1}})"}) {
        // With no chain there is nothing to fall back to, so no warning: the miss throws.
        std::string const log =
            loggedBy([&] { EXPECT_THROW(Config(doc).getExt<int>("mtu"), pt::ptree_bad_path) << doc; });
        EXPECT_EQ(log, "") << doc;
    }
}

// The record of which keys were already warned about is shared by a Config and its copies, even a
// copy whose chain is replaced. So "mtu" read as int, as unsigned long, through a copy and through
// the engine warns once, and "ttl" read through the engine and then the user warns once.
TEST(Config, aPassedOverValueIsNamedOncePerKeyAcrossCopies) {
    Config user(R"({"tx": {"mtu": [1], "ttl": "x"}})", "tx");
    user.setDefaultUserConfig(Config(R"({"mtu": 1500, "ttl": 1})"));
    std::string const warnMtu = "configuration key mtu: an array does not convert";
    std::string const warnTtl = "configuration key ttl: \"x\" does not convert";
    std::string const log = loggedBy([&] {
        EXPECT_EQ(user.getExt<int>("mtu"), 1500);
        EXPECT_EQ(user.getExt<unsigned long>("mtu"), 1500u); // the same path as another type
        Config const copy(user);                             // what a NetContext hands its engine
        EXPECT_EQ(copy.getExt<int>("mtu"), 1500);
        Config engine(user);
        engine.setDefaultUserConfig(Config(R"({"mtu": 9000, "ttl": 2})"));
        EXPECT_EQ(engine.getExt<int>("mtu"), 9000);
        EXPECT_EQ(engine.getExt<int>("ttl"), 2); // another path is named on its own
        EXPECT_EQ(user.getExt<int>("ttl"), 1);
    });
    // Counts every occurrence by searching again one past each match.
    auto count = [&](std::string const& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(warnMtu), 1u) << log;
    EXPECT_EQ(count(warnTtl), 1u) << log;
    // A Config read anew from the same text has said nothing yet.
    Config again(R"({"tx": {"mtu": [1]}})", "tx");
    again.setDefaultUserConfig(Config(R"({"mtu": 1500})"));
    EXPECT_NE(loggedBy([&] { (void)again.getExt<int>("mtu"); }).find(warnMtu), std::string::npos);
}

// kMaxJsonBytes is 4194304, as the message below states. A document of exactly that size parses,
// and one byte more is refused even when the extra byte is only trailing space.
TEST(Config, readJsonRefusesMoreThanTheBoundNamingTheSource) {
    using korvu::app::config_detail::kMaxJsonBytes;
    // A document of exactly the bound still parses: a string value fills it.
    std::string const head = R"({"a": ")";
    // The 7 bytes of head, the filler, and the 2 closing bytes ("\"}") add up to the bound. The
    // filler is kMaxJsonBytes - 9 bytes.
    std::string const exact = head + std::string(kMaxJsonBytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), kMaxJsonBytes);
    {
        std::istringstream in(exact);
        pt::ptree doc;
        korvu::app::config_detail::readJson(in, doc, "big.json");
        EXPECT_EQ(doc.get<std::string>("a").size(), kMaxJsonBytes - head.size() - 2);
    }
    std::string const error = "big.json: more than 4194304 bytes, too large for a configuration";
    {
        std::istringstream in(exact + " ");
        pt::ptree doc;
        try {
            korvu::app::config_detail::readJson(in, doc, "big.json");
            ADD_FAILURE() << "one byte more parsed";
        } catch (pt::json_parser_error const& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
    // A file without a size never ends: the read stops at the bound.
    std::ifstream zero("/dev/zero");
    ASSERT_TRUE(zero);
    pt::ptree doc;
    try {
        korvu::app::config_detail::readJson(zero, doc, "/dev/zero");
        ADD_FAILURE() << "/dev/zero parsed";
    } catch (pt::json_parser_error const& e) {
        EXPECT_EQ(std::string(e.what()), "/dev/zero: more than 4194304 bytes, too large for a configuration");
    }
}

// A program that holds its configuration in a std::string builds a Config from it as from a C string.
TEST(Config, aStdStringIsTakenAsACString) {
    // A std::string is taken like its c_str(): same section, same lookups, same content().
    std::string const text = R"({"a": 1, "tx": {"b": 2}})";
    Config const fromString(text, "tx");
    Config const fromChars(text.c_str(), "tx");
    EXPECT_EQ(fromString.getExt<int>("b"), 2);
    EXPECT_EQ(fromString.getExt<int>("a"), 1);
    EXPECT_EQ(fromString.content({}), fromChars.content({}));
    EXPECT_EQ(Config(std::string(R"({"c": 3})")).getExt<int>("c"), 3);
    try {
        // A missing section is refused here too, with the same message as from a C string.
        Config const missing(text, "rx");
        ADD_FAILURE() << "a missing section taken";
    } catch (pt::ptree_bad_path const& e) {
        EXPECT_EQ(std::string(e.what()), "No such node (rx)");
    }
}

// ownKeys() lists the leaves of the section and then the document's top level, each key once ("k"
// from the section). It leaves out objects ("o", "tx", "rx"), leaves inside another section ("r"),
// and anything from the chain ("d").
TEST(Config, ownKeysAreTheLeavesOfTheSectionAndTheDocumentOnceAndNotTheChains) {
    Config cfg(R"({"a": 1, "k": 0, "tx": {"k": 2, "o": {"x": 1}}, "rx": {"r": 1}})", "tx");
    cfg.setDefaultUserConfig(Config(R"({"d": 4})"));
    EXPECT_EQ(cfg.ownKeys(), (std::vector<std::string>{"k", "a"}));
}
