// engine::checkTopicPattern and compileTopicPattern: a topic pattern (a send engine's topicRegex, the pattern a
// heard advert names) is held to a subset of the regex syntax before Boost.Regex ever sees it, since its compiler
// loops for good on some forms (a possessive quantifier followed by a (?#...) comment). Pure functions, any
// thread; AdvertVerdicts remembers what adverts' patterns came to.
//
// The accepted subset, Perl syntax without flags: at most kMaxPatternLength (256) printable ASCII characters;
// literals, '.', '^', '$', '|'; groups '(' and '(?:', lookaheads '(?=' and '(?!', nested at most kMaxGroupDepth
// (32) deep; quantifiers '*' '+' '?' '{n}' '{n,}' '{n,m}' (counts of at most 3 digits), each after an atom and
// optionally lazy ('?'), never possessive ('+') nor on another quantifier; a '{' only as such a bound; bracket
// classes with ranges, '[:name:]' and the escapes below; escapes \d \D \w \W \s \S \n \r \t \f, the assertions
// \b \B \A \z \Z, and a backslash before any other punctuation or a space. Refused: comments (?#, atomic groups
// (?>, every other (? form (lookbehinds, names, flags, recursion, conditionals), verbs (*, back-references \1..\9
// \g \k, octal \0, quoting \Q \E, any other escaped letter or digit, [= =] and [. .] in a class. Unbalanced
// parentheses are left to the compiler, which reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/regex.hpp>

#include "korvu/app/utils/TerminalText.hpp"

namespace korvu::app::engine {

inline constexpr std::size_t kMaxPatternLength = 256;
inline constexpr std::size_t kMaxGroupDepth = 32;
inline constexpr std::size_t kMaxRepeatDigits = 3;

/// Why a pattern is outside the subset; kNone when it is inside.
enum class PatternFault : std::uint8_t {
    kNone,
    kTooLong,
    kNotPrintable,
    kComment,
    kPossessive,
    kAtomicGroup,
    kGroupForm,
    kVerb,
    kBackReference,
    kEscape,
    kMisplacedQuantifier,
    kBadBound,
    kClassForm,
    kUnterminatedClass,
    kTooDeep,
};

inline char const* faultText(PatternFault fault) noexcept {
    static constexpr char const* kTexts[] = {
        "accepted",
        "longer than 256 characters",
        "a character that is not printable ASCII",
        "a comment (?#",
        "a possessive quantifier",
        "an atomic group (?>",
        "a (? form other than (?: (?= (?!",
        "a verb (*",
        "a back-reference or octal escape",
        "an escape outside \\d \\D \\w \\W \\s \\S \\n \\r \\t \\f \\b \\B \\A \\z \\Z and escaped punctuation",
        "a quantifier after no atom or after another quantifier",
        "a { that opens no bound {n}, {n,} or {n,m} of at most 3 digits",
        "a class form other than [:name:]",
        "a class [ without its ]",
        "groups nested more than 32 deep",
    };
    static_assert(std::size(kTexts) == static_cast<std::size_t>(PatternFault::kTooDeep) + 1, "a text per fault");
    return kTexts[static_cast<std::size_t>(fault)];
}

/// The outcome of the check: the first fault and the offset where it starts.
struct PatternCheck {
    PatternFault fault = PatternFault::kNone;
    std::size_t at = 0;

    bool accepted() const noexcept { return fault == PatternFault::kNone; }
};

namespace topicpattern_detail {

inline bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}
inline bool isAlnum(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
/// Whether c is one of the set's characters (never the terminator).
inline bool oneOf(char c, char const* set) noexcept {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

/// One left-to-right pass; each step takes one token and says whether what it took may be repeated.
class Scanner {
public:
    explicit Scanner(std::string_view text) noexcept : t_(text) {}

    PatternCheck run() noexcept {
        if (t_.size() > kMaxPatternLength) {
            return {PatternFault::kTooLong, kMaxPatternLength};
        }
        for (std::size_t k = 0; k < t_.size(); ++k) {
            if (t_[k] < 0x20 || t_[k] > 0x7E) {
                return {PatternFault::kNotPrintable, k};
            }
        }
        while (i_ < t_.size()) {
            std::size_t const at = i_;
            PatternFault const fault = step();
            if (fault != PatternFault::kNone) {
                return {fault, at};
            }
        }
        return {};
    }

private:
    char at(std::size_t k) const noexcept { return k < t_.size() ? t_[k] : '\0'; }

    PatternFault step() noexcept {
        char const c = t_[i_];
        switch (c) {
        case '\\':
            return escape();
        case '[':
            return bracketClass();
        case '(':
            return group();
        case ')':
            depth_ -= depth_ > 0 ? 1 : 0; // an unbalanced one is the compiler's to report
            return atom(1);
        case '*':
        case '+':
        case '?':
            return quantifier(1);
        case '{':
            return bound();
        case '|':
        case '^':
        case '$':
            ++i_;
            repeatable_ = false;
            return PatternFault::kNone;
        default:
            return atom(1);
        }
    }

    PatternFault atom(std::size_t length) noexcept {
        i_ += length;
        repeatable_ = true;
        return PatternFault::kNone;
    }

    PatternFault escape() noexcept {
        char const d = at(i_ + 1);
        if (d == '\0') {
            return PatternFault::kEscape;
        }
        if (isDigit(d) || d == 'g' || d == 'k') {
            return PatternFault::kBackReference;
        }
        if (isAlnum(d) && !oneOf(d, "dDwWsSnrtfbBAzZ")) {
            return PatternFault::kEscape;
        }
        i_ += 2;
        repeatable_ = !oneOf(d, "bBAzZ<>`'"); // assertions repeat nothing
        return PatternFault::kNone;
    }

    PatternFault bracketClass() noexcept {
        ++i_;
        i_ += at(i_) == '^' ? 1 : 0;
        i_ += at(i_) == ']' ? 1 : 0; // a ']' first is a member
        while (i_ < t_.size()) {
            char const c = t_[i_];
            if (c == ']') {
                return atom(1);
            }
            if (c == '\\') {
                char const d = at(i_ + 1);
                if (d == '\0' || (isAlnum(d) && !oneOf(d, "dDwWsSnrtf"))) {
                    return d == '\0' ? PatternFault::kUnterminatedClass : PatternFault::kEscape;
                }
                i_ += 2;
                continue;
            }
            if (c == '[' && (at(i_ + 1) == '=' || at(i_ + 1) == '.')) {
                return PatternFault::kClassForm;
            }
            if (c == '[' && at(i_ + 1) == ':') {
                std::size_t k = i_ + 2;
                while (at(k) >= 'a' && at(k) <= 'z') {
                    ++k;
                }
                if (k == i_ + 2 || at(k) != ':' || at(k + 1) != ']') {
                    return PatternFault::kClassForm;
                }
                i_ = k + 2;
                continue;
            }
            ++i_;
        }
        return PatternFault::kUnterminatedClass;
    }

    PatternFault group() noexcept {
        std::size_t length = 1;
        if (at(i_ + 1) == '*') {
            return PatternFault::kVerb;
        }
        if (at(i_ + 1) == '?') {
            char const form = at(i_ + 2);
            if (form == '#') {
                return PatternFault::kComment;
            }
            if (form == '>') {
                return PatternFault::kAtomicGroup;
            }
            if (!oneOf(form, ":=!")) {
                return PatternFault::kGroupForm;
            }
            length = 3;
        }
        if (++depth_ > kMaxGroupDepth) {
            return PatternFault::kTooDeep;
        }
        i_ += length;
        repeatable_ = false;
        return PatternFault::kNone;
    }

    /// {n}, {n,} or {n,m}, each count 1 to kMaxRepeatDigits digits; anything else is refused.
    PatternFault bound() noexcept {
        std::size_t k = i_ + 1;
        std::size_t const low = digits(k);
        if (low == 0 || low > kMaxRepeatDigits) {
            return PatternFault::kBadBound;
        }
        if (at(k) == ',') {
            ++k;
            if (digits(k) > kMaxRepeatDigits) {
                return PatternFault::kBadBound;
            }
        }
        if (at(k) != '}') {
            return PatternFault::kBadBound;
        }
        return quantifier(k + 1 - i_);
    }

    std::size_t digits(std::size_t& k) const noexcept {
        std::size_t const from = k;
        while (isDigit(at(k))) {
            ++k;
        }
        return k - from;
    }

    /// A quantifier of `length` characters at i_, then an optional lazy '?'; a '+' after it is possessive.
    PatternFault quantifier(std::size_t length) noexcept {
        if (!repeatable_) {
            return PatternFault::kMisplacedQuantifier;
        }
        i_ += length;
        i_ += at(i_) == '?' ? 1 : 0;
        if (at(i_) == '+') {
            return PatternFault::kPossessive;
        }
        repeatable_ = false;
        return PatternFault::kNone;
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    bool repeatable_ = false;
};

} // namespace topicpattern_detail

/// Whether `text` lies in the subset above; the first fault and where it is otherwise. Never throws.
inline PatternCheck checkTopicPattern(std::string_view text) noexcept {
    return topicpattern_detail::Scanner(text).run();
}

/// A pattern compiled, or why not: refused by the check (nothing compiled), or refused by the compiler.
struct CompiledPattern {
    std::optional<boost::regex> regex;
    PatternCheck check;
    std::string compilerError; // when the check passed and the compiler did not

    explicit operator bool() const noexcept { return regex.has_value(); }

    /// What went wrong, for the caller's own text: the fault and its offset, or the compiler's words.
    std::string reason() const {
        if (!check.accepted()) {
            return std::string(faultText(check.fault)) + " at offset " + std::to_string(check.at);
        }
        return compilerError;
    }
};

/// Checks `text`, and compiles it (Boost.Regex, Perl syntax) only when the check accepts it. Never throws but
/// std::bad_alloc from building the result.
inline CompiledPattern compileTopicPattern(std::string const& text) {
    CompiledPattern out;
    out.check = checkTopicPattern(text);
    if (!out.check.accepted()) {
        return out;
    }
    try {
        out.regex.emplace(text);
    } catch (std::exception const& e) {
        out.regex.reset();
        out.compilerError = e.what();
    }
    return out;
}

/// "key=text is not an accepted pattern: why" or "key=text does not compile: why" for a pattern that failed, the
/// text shown without control bytes or line breaks (it may come off a wire, on its way into a log line).
inline std::string refusalText(char const* key, std::string const& text, CompiledPattern const& failed) {
    std::ostringstream out;
    out << key << "=" << utils::logText(text)
        << (failed.check.accepted() ? " does not compile: " : " is not an accepted pattern: ") << failed.reason();
    return out.str();
}

/// The compiled pattern of this process's own configuration under `key`; throws std::out_of_range with the
/// refusal text and `trailer` (KORVU_TRAILER where it is called, so that the error names the transport).
inline boost::regex compileConfiguredPattern(char const* key, std::string const& text, char const* trailer) {
    CompiledPattern compiled = compileTopicPattern(text);
    if (!compiled) {
        throw std::out_of_range(refusalText(key, text, compiled) + trailer);
    }
    return std::move(*compiled.regex);
}

} // namespace korvu::app::engine
