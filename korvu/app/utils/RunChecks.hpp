// The checks a tool makes before it starts its threads, so that a value the machine cannot honour ends the
// run with a clear text instead of a thread that never runs: thread settings the system refuses (the cpu
// numbers are CpuMasks'), and BadRun, the error that says so. The tools' drivers call them on the main
// thread before Context::start.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvu/os/Thread.hpp"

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
