// The checks a tool makes before it starts its threads, so that a value the machine cannot honour ends the
// run with a clear text instead of a thread that never runs: thread settings the system refuses (the cpu
// numbers are CpuMasks'), rings too large for any buffer named by the key that sized them, and BadRun, the
// error that says so. The tools' drivers call them on the main thread before Context::start.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "korvu/app/Config.hpp"
#include "korvu/os/Thread.hpp"
#include "korvu/pattern/LockFreeBufferMisc.hpp"

namespace korvu::app::utils {

/// A run that cannot go as asked: the text names the value; the program says it on stderr and exits 1.
class BadRun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What a tool prints for an error that ends its run. An allocation that failed while the run was set up (a
/// queue, ring or batch larger than the machine gives) says so: its own text names nothing.
inline std::string errorText(std::exception const& e) {
    if (dynamic_cast<std::bad_alloc const*>(&e) || dynamic_cast<std::length_error const*>(&e)) {
        return std::string("cannot allocate the memory the configuration asks for (") + e.what() +
               "): a smaller queue, ring or batch needs less";
    }
    return e.what();
}

/// Returns what `build` builds. A ring it cannot size says "failed to allocated space" and nothing of why: that
/// is refused with BadRun, the text `named()` gives (the key that sized the ring and its value) in front.
template <typename Named, typename Build>
decltype(auto) namingSizeKey(Named&& named, Build&& build) {
    try {
        return std::forward<Build>(build)();
    } catch (pattern::lf_misc::NoSpace const& e) {
        throw BadRun(std::forward<Named>(named)() + ": " + e.what());
    }
}

/// "key=value" of a size key as an engine built over `cfg` reads it: cfg first, then the transport's default
/// text `defaults` with the engine's `section` ("tx" or "rx").
inline std::string engineSizeKey(config_detail::Config const& cfg, char const* defaults, char const* section,
                                 char const* key) {
    config_detail::Config view = cfg;
    view.setDefaultUserConfig(config_detail::Config(defaults, section));
    return std::string(key) + "=" + std::to_string(view.getExt<std::uint16_t>(key));
}

/// Tries the thread settings a client will start with on a probe thread, so that a name, policy or
/// priority the system refuses ends the run before it starts.
template <typename C>
void checkThreadSettings(C const& client, std::uint64_t mask) {
    std::string const name = client.threadName();
    std::string const policy = client.schedPolicy();
    int const priority = client.schedPriority();
    std::string error;
    std::thread probe([&] {
        try {
            os::configureThread(name, mask, policy, priority);
        } catch (std::exception const& e) {
            error = e.what();
        }
    });
    probe.join();
    if (!error.empty()) {
        throw BadRun("thread " + name + " (" + policy + " " + std::to_string(priority) +
                     ") cannot be configured: " + error);
    }
}

} // namespace korvu::app::utils
