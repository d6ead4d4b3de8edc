// The location trailer every error text ends with, the throw helpers built on it, and the two
// exception types that stand for non-standard throws from client code (ExitCode, UnknownException).
// Any thread may use them; nothing here is on a hot path.
#pragma once

#include <cerrno>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

#define KORVU_STRINGIFY_(x) #x
#define KORVU_STRINGIFY(x) KORVU_STRINGIFY_(x)

// " at <path>:<line>" as one string literal; the build maps __FILE__ to a repository-relative path.
#define KORVU_TRAILER " at " __FILE__ ":" KORVU_STRINGIFY(__LINE__)

// Throws Type whose what() is the streamed text followed by the trailer:
//   KORVU_THROW(std::out_of_range, "too many consumers, poolsize = " << n);
#define KORVU_THROW(Type, text)                                                                                        \
    do {                                                                                                               \
        std::ostringstream korvuThrowOs_;                                                                              \
        korvuThrowOs_ << text << KORVU_TRAILER;                                                                        \
        throw Type(korvuThrowOs_.str());                                                                               \
    } while (false)

// For a failed system call: the text, then "errno=" and the number, then the trailer. errno is read
// before anything else can change it.
#define KORVU_THROW_ERRNO(Type, text)                                                                                  \
    do {                                                                                                               \
        int const korvuErrno_ = errno;                                                                                 \
        std::ostringstream korvuThrowOs_;                                                                              \
        korvuThrowOs_ << text << "errno=" << korvuErrno_ << KORVU_TRAILER;                                             \
        throw Type(korvuThrowOs_.str());                                                                               \
    } while (false)

namespace korvu {

/// An int thrown by client code, carried to stoppedCb; what() is the number in decimal.
class ExitCode : public std::exception {
public:
    explicit ExitCode(int code) noexcept : code_(code) { std::snprintf(text_, sizeof(text_), "%d", code); }
    char const* what() const noexcept override { return text_; }
    int code() const noexcept { return code_; }

private:
    int code_;
    char text_[16];
};

/// Anything thrown by client code that is neither a std::exception nor an int.
class UnknownException : public std::exception {
public:
    char const* what() const noexcept override { return "Unknown excpetion"; }
};

} // namespace korvu
