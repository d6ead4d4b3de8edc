// text::TypedString<Tag, N>: a fixed-size name stored inline as N chars, zero-padded, not necessarily
// zero-terminated when it is N long. The tag keeps unrelated names (topics, ...) apart as types.
// A plain value: no shared state, any thread may use its own copy.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

namespace korvu::text {

template <char const* Tag, std::uint16_t N>
class TypedString {
public:
    TypedString() noexcept { std::memset(s_, 0, N); }

    /// Copies at most N chars; longer text is cut silently. A null pointer gives the empty name.
    TypedString(char const* s) noexcept {
        // strncpy semantics, written out so the compiler does not take the unterminated case for a bug.
        std::size_t const n = s ? strnlen(s, N) : 0;
        if (n) {
            std::memcpy(s_, s, n);
        }
        std::memset(s_ + n, 0, N - n);
    }
    TypedString(std::string const& s) noexcept : TypedString(s.c_str()) {}

    /// The chars up to the first zero, at most N.
    operator std::string() const { return std::string(s_, strnlen(s_, N)); }

    friend bool operator==(TypedString const& a, TypedString const& b) noexcept {
        return std::strncmp(a.s_, b.s_, N) == 0;
    }
    friend std::strong_ordering operator<=>(TypedString const& a, TypedString const& b) noexcept {
        return std::strncmp(a.s_, b.s_, N) <=> 0;
    }

    friend std::ostream& operator<<(std::ostream& os, TypedString const& t) {
        return os.write(t.s_, static_cast<std::streamsize>(strnlen(t.s_, N)));
    }

    /// Reads one white-space delimited word.
    friend std::istream& operator>>(std::istream& is, TypedString& t) {
        std::string word;
        if (is >> word) {
            t = TypedString(word);
        }
        return is;
    }

private:
    char s_[N];
};

} // namespace korvu::text
