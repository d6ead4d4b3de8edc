// engine::SessionCap: how many sessions a receive engine holds at once, connecting or started. Adverts are
// unauthenticated, and a peer may advertise as many senders of its own as it likes, each starting its session and
// then delivering nothing; every session holds descriptors (its socket and a duplicate) and a read buffer. So the
// cap is the least of: the maxSessions setting; what the process's descriptor limit leaves after the descriptors
// open when the engine was built and a reserve (kept for what the process opens besides, and for a new sender);
// and, for a while after opening a session failed for want of descriptors (EMFILE, ENFILE), the count held then.
// engine::ActivityMark tells which sessions deliver, so that at the cap the quiet ones give way
// (SessionAdmission::makeRoom). Built on the thread that builds the engine; then the engine's thread only.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/resource.h>

#include "korvu/Exception.hpp"
#include "korvu/app/Config.hpp"
#include "korvu/app/utils/TerminalText.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::engine {

/// Since when a session has delivered nothing, or when it was last seen to have delivered. `progress` is any count
/// of the session's that moves as it delivers, sampled when the answer is wanted (at the cap, per advert): the
/// baseline is where it stood before it could deliver (a start is no delivery).
class ActivityMark {
public:
    /// A session that delivered within this long counts as delivering: longer than any pause of a sender that
    /// sends at all (a SeqAlert or a heartbeat does not count, data does).
    static constexpr time::Duration kQuietAfter = time::Duration::fromSeconds(10);

    /// Opened at `now`; its baseline is the first sample, or `progress` when given.
    void opened(time::SysTime now) noexcept {
        since_ = now;
        sampled_ = false;
        delivered_ = false;
    }
    void opened(time::SysTime now, std::uint64_t progress) noexcept {
        opened(now);
        baseline(progress);
    }
    /// Where its count stands before it delivers (a reliable session's first number, once known).
    void baseline(std::uint64_t progress) noexcept {
        if (!sampled_) {
            sampled_ = true;
            progress_ = progress;
        }
    }
    /// Its count as it stands at `now`: moved since the last sample, the session delivered.
    void sample(std::uint64_t progress, time::SysTime now) noexcept {
        if (!sampled_) {
            baseline(progress);
        } else if (progress != progress_) {
            progress_ = progress;
            since_ = now;
            delivered_ = true;
        }
    }
    bool delivering(time::SysTime now) const noexcept { return delivered_ && now - since_ < kQuietAfter; }
    /// When it opened, or last delivered.
    time::SysTime quietSince() const noexcept { return since_; }

private:
    time::SysTime since_{};
    std::uint64_t progress_ = 0;
    bool sampled_ = false;
    bool delivered_ = false;
};

class SessionCap {
public:
    static constexpr char const* kKey = "maxSessions";
    static constexpr std::uint64_t kMostSetting = std::numeric_limits<std::uint32_t>::max();
    /// Descriptors never spent on sessions: the process's own besides those open at the engine's build (another
    /// engine's sockets, a file, a session's interface lookup), and a new sender's.
    static constexpr std::uint64_t kDescriptorReserve = 32;
    /// What a session holds: its socket and the duplicate it is read through.
    static constexpr std::uint64_t kDescriptorsPerSession = 2;
    /// How long a count learned from EMFILE or ENFILE stands: descriptors freed elsewhere are taken up again.
    static constexpr time::Duration kShortageMemory = time::Duration::fromSeconds(30);

    /// The process's descriptor limit (RLIMIT_NOFILE, soft) and how many it has open.
    struct Descriptors {
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t open = 0;

        static Descriptors ofProcess() {
            Descriptors d;
            d.limit = processLimit();
            if (DIR* dir = ::opendir("/proc/self/fd")) {
                while (dirent const* e = ::readdir(dir)) {
                    d.open += e->d_name[0] != '.';
                }
                ::closedir(dir);
                d.open -= d.open != 0; // the directory's own
            }
            return d;
        }
    };

    /// The soft RLIMIT_NOFILE; none is the most a count holds.
    static std::uint64_t processLimit() noexcept {
        rlimit r{};
        return ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY
                   ? static_cast<std::uint64_t>(r.rlim_cur)
                   : std::numeric_limits<std::uint64_t>::max();
    }

    /// No bound: for tests of what the cap does not concern.
    SessionCap() noexcept = default;
    /// `fds` as given; with `watched`, the process's limit is looked at again once a second (refresh).
    SessionCap(std::uint64_t most, Descriptors fds, bool watched = false) noexcept
        : most_(most), fds_(fds), budget_(budget(fds)), watched_(watched) {}

    /// maxSessions of `cfg`, with the process's descriptors as they are now and its limit as it will be (ulimit,
    /// prlimit). Throws std::out_of_range naming the key for a value that is no count of 1 or more.
    static SessionCap fromConfig(config_detail::Config const& cfg) {
        return SessionCap(setting(cfg), Descriptors::ofProcess(), true);
    }

    /// Where watched, the process's limit as it stands, read at most once a second.
    void refresh(time::SysTime now) noexcept {
        if (watched_ && (!readAt_ || now - *readAt_ >= time::Duration::fromSeconds(1) || now < *readAt_)) {
            readAt_ = now;
            fds_.limit = processLimit();
            budget_ = budget(fds_);
        }
    }

    static std::uint64_t setting(config_detail::Config const& cfg) {
        std::string const text = cfg.getExt<std::string>(kKey);
        std::uint64_t most = 0;
        if (!config_detail::ConfigValue<std::uint64_t>::convert(text, most) || most == 0 || most > kMostSetting) {
            KORVU_THROW(std::out_of_range,
                        kKey << "=\"" << utils::logText(text) << "\" is no session count, 1.." << kMostSetting);
        }
        return most;
    }

    /// Sessions the descriptors allow: what the limit leaves past those open and the reserve, at least one.
    static std::uint64_t budget(Descriptors fds) noexcept {
        std::uint64_t const kept = fds.open + kDescriptorReserve;
        return fds.limit <= kept ? 1 : std::max<std::uint64_t>(1, (fds.limit - kept) / kDescriptorsPerSession);
    }

    /// The cap at `now`.
    std::uint64_t limit(time::SysTime now) const noexcept {
        std::uint64_t const cap = std::min(most_, budget_);
        return shortAt_ && now - *shortAt_ < kShortageMemory ? std::min(cap, shortCap_) : cap;
    }
    std::uint64_t most() const noexcept { return most_; }
    std::uint64_t descriptorBudget() const noexcept { return budget_; }

    /// Opening a session failed for want of descriptors while `held` sessions were held: that many is the cap for
    /// kShortageMemory, so that a session giving way makes room for the next one.
    void shortOfDescriptors(std::uint64_t held, time::SysTime now) noexcept {
        shortCap_ = std::max<std::uint64_t>(1, held);
        shortAt_ = now;
    }

    /// The errno a thrown text carries ("errno=" and the number, as every failed system call's does), or 0.
    static int thrownErrno(char const* what) noexcept {
        char const* last = nullptr;
        for (char const* p = std::strstr(what, "errno="); p; p = std::strstr(p + 1, "errno=")) {
            last = p;
        }
        return last ? static_cast<int>(std::strtol(last + 6, nullptr, 10)) : 0;
    }
    /// Whether `e` says the process or the system is out of descriptors.
    static bool outOfDescriptors(std::exception const& e) noexcept {
        int const err = thrownErrno(e.what());
        return err == EMFILE || err == ENFILE;
    }

private:
    std::uint64_t most_ = std::numeric_limits<std::uint64_t>::max();
    Descriptors fds_;
    std::uint64_t budget_ = std::numeric_limits<std::uint64_t>::max();
    bool watched_ = false;
    std::optional<time::SysTime> readAt_;
    std::uint64_t shortCap_ = 0;
    std::optional<time::SysTime> shortAt_;
};

} // namespace korvu::app::engine
