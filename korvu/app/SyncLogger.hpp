// app::SyncLogger: the process-wide line logger, a guarded singleton on a stream of the tool's choosing.
// Any thread may log; each line is built apart, then written in one piece under one mutex and flushed. With no
// logger alive a statement writes nothing. For notices and errors only, never the per-message path.
#pragma once

#include <mutex>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "korvu/pattern/GuardedSingleton.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app {

/// The file and line of a logging statement; printed as " file:line" and a line end.
struct LogTrailer {
    char const* file;
    int line;
};

inline std::ostream& operator<<(std::ostream& os, LogTrailer const& t) {
    if (!t.file) {
        os.setstate(std::ios_base::badbit);
        return os;
    }
    return os << ' ' << t.file << ':' << t.line << std::endl;
}

class SyncLogger : public pattern::GuardedSingleton<SyncLogger> {
public:
    enum Level : int { kDebug = 0, kNotice = 1, kWarning = 2, kCritical = 3 };

    /// One line: time stamp, level tag, the pieces run together, then the trailer.
    template <typename... Pieces>
    static void log(int level, Pieces&&... pieces) {
        time::SysTime const stamp = time::SysTime::now();
        SyncLogger* const self = pInstance_s;
        if (!self || self->level_ > level) {
            return;
        }
        std::ostringstream line;
        line << stamp << tag(level);
        (line << ... << std::forward<Pieces>(pieces));
        self->writeWhole(line);
    }

    /// Time stamp and level tag as in log(), but a plain newline instead of the trailer; flushed.
    template <typename... Pieces>
    static void logNoTrailer(int level, Pieces&&... pieces) {
        time::SysTime const stamp = time::SysTime::now();
        SyncLogger* const self = pInstance_s;
        if (!self || self->level_ > level) {
            return;
        }
        std::ostringstream line;
        line << stamp << tag(level);
        (line << ... << std::forward<Pieces>(pieces));
        line << '\n';
        self->writeWhole(line);
    }

    static char const* tag(int level) noexcept {
        switch (level) {
        case kDebug:
            return " DEBUG :    ";
        case kNotice:
            return " NOTICE:    ";
        case kWarning:
            return " WARNING:   ";
        default:
            return " CRITICAL:  ";
        }
    }

private:
    friend class pattern::SingletonGuardian<SyncLogger>;

    // The line goes out in one write: a stream shared with other writers (a console's own error lines on
    // standard error) would otherwise get theirs between the pieces.
    void writeWhole(std::ostringstream const& line) {
        std::string_view const text = line.view();
        std::lock_guard<std::mutex> lock(mutex_);
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        out_.flush();
    }

    explicit SyncLogger(std::ostream& out) : out_(out) {}

    std::ostream& out_;
    int level_ = kDebug;
    std::mutex mutex_;
};

} // namespace korvu::app

#define KORVU_LOG_(level, ...)                                                                                         \
    ::korvu::app::SyncLogger::log(level, __VA_ARGS__, ::korvu::app::LogTrailer{__FILE__, __LINE__})
// The trailer of the line where it is written, for a log statement made elsewhere on this line's behalf.
#define KORVU_LOG_HERE                                                                                                 \
    ::korvu::app::LogTrailer {                                                                                         \
        __FILE__, __LINE__                                                                                             \
    }
#define KORVU_LOG_D(...) KORVU_LOG_(::korvu::app::SyncLogger::kDebug, __VA_ARGS__)
#define KORVU_LOG_N(...) KORVU_LOG_(::korvu::app::SyncLogger::kNotice, __VA_ARGS__)
#define KORVU_LOG_W(...) KORVU_LOG_(::korvu::app::SyncLogger::kWarning, __VA_ARGS__)
#define KORVU_LOG_C(...) KORVU_LOG_(::korvu::app::SyncLogger::kCritical, __VA_ARGS__)
