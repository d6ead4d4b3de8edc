// loggedBy: what a piece of code logs, with the process's logger on a string while it runs; for the tests of
// what the library warns of. The caller's thread only, with no logger of the process's up already.
#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "korvu/app/SyncLogger.hpp"
#include "korvu/pattern/GuardedSingleton.hpp"

namespace korvu::test {

/// What `run` logs.
inline std::string loggedBy(std::function<void()> const& run) {
    std::ostringstream log;
    {
        pattern::SingletonGuardian<app::SyncLogger> logger(log);
        run();
    }
    return log.str();
}

} // namespace korvu::test
