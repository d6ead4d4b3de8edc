// pattern::ReportSink: where the lower layers report what they cannot throw to anyone: an exception that a
// consumer's stopped or dropped hook let out, a pool thread that could not be pinned. These layers may not
// include the application's logger, so the application installs a sink (app::Context routes reports to the
// process logger); until one is installed a report goes to standard error. Any thread may report; the sink
// is installed by the owning thread. Never on a hot path.
//
// Memory ordering: the sink is an atomic function pointer, exchanged acq_rel and loaded with acquire, so a
// reporter calls a sink whose installation happened before.
#pragma once

#include <atomic>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

namespace korvu::pattern {

/// One report: its text and the source file and line that made it.
using ReportSink = void (*)(char const* text, char const* file, int line) noexcept;

namespace report_detail {

inline std::atomic<ReportSink> gSink{nullptr};

inline void toStandardError(char const* text, char const* file, int line) noexcept {
    std::cerr << text << ' ' << file << ':' << line << std::endl;
}

} // namespace report_detail

/// Installs sink (null: standard error again); returns the sink it replaces.
inline ReportSink setReportSink(ReportSink sink) noexcept {
    return report_detail::gSink.exchange(sink, std::memory_order_acq_rel); // pairs with the load in report()
}

inline void report(char const* text, char const* file, int line) noexcept {
    ReportSink const sink = report_detail::gSink.load(std::memory_order_acquire); // pairs with setReportSink()
    (sink ? sink : &report_detail::toStandardError)(text, file, line);
}

/// Inside a catch block: the text of the exception being handled.
inline std::string currentExceptionText() {
    try {
        throw;
    } catch (std::exception const& e) {
        return e.what();
    } catch (int code) {
        return "int " + std::to_string(code);
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace korvu::pattern

// Reports the streamed text with the caller's file and line; a text that cannot be built (no memory) is
// reported as that.
#define KORVU_REPORT(text)                                                                                             \
    do {                                                                                                               \
        try {                                                                                                          \
            std::ostringstream korvuReportOs_;                                                                         \
            korvuReportOs_ << text;                                                                                    \
            ::korvu::pattern::report(korvuReportOs_.str().c_str(), __FILE__, __LINE__);                                \
        } catch (std::exception const&) {                                                                              \
            ::korvu::pattern::report("a report whose text could not be built", __FILE__, __LINE__);                    \
        }                                                                                                              \
    } while (false)
