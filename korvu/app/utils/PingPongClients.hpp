// The round-trip tool's clients and statistics: Pinger sends time-stamped Balls at a set rate and collects
// the round-trip times of their echoes, Ponger echoes every Ball back, RoundTripStats sums the samples and
// writeReport prints them. Each client runs on its own direct thread of the tool's Context; its fields belong
// to that thread, and the driver reads them only after the thread has been joined.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <ostream>

#include "korvu/app/Client.hpp"
#include "korvu/time/Rater.hpp"
#include "korvu/time/Time.hpp"

namespace korvu::app::pingpong_detail {

/// The message that travels: a sender puts the first msgSize bytes of it on the wire.
struct Ball {
    static constexpr std::uint16_t typeTag = 1001;
    /// The smallest Ball holds its two fields; the largest the tool sends.
    static constexpr std::uint64_t kMinSize = 16;
    static constexpr std::uint64_t kMaxSize = 512;

    std::uint64_t msgSize = 0; // the payload length its sender used
    std::int64_t sendTime = 0; // wall-clock ns since the epoch
    char zeros[1000] = {};
};
static_assert(sizeof(Ball) == 1016 && offsetof(Ball, sendTime) == 8, "the Ball layout on the wire");

/// Sums of round-trip samples; mean and spread come out in the report's units. The sum is 128 bits wide, so
/// that no run of samples can wrap it.
struct RoundTripStats {
    std::int64_t min = std::numeric_limits<std::int64_t>::max(); // ns
    std::int64_t max = std::numeric_limits<std::int64_t>::min(); // ns
    __int128 sum = 0;                                            // ns
    double sumSq = 0;                                            // s^2
    std::uint64_t count = 0;

    void add(time::Duration rtt) noexcept {
        std::int64_t const ns = rtt.nanoseconds();
        ++count;
        sum += ns;
        double const s = static_cast<double>(ns) / 1e9;
        sumSq += s * s;
        min = ns < min ? ns : min;
        max = ns > max ? ns : max;
    }

    /// sum / count in whole ns; count > 0.
    time::Duration mean() const noexcept {
        return time::Duration::fromNanoseconds(static_cast<std::int64_t>(sum / static_cast<__int128>(count)));
    }

    /// The population standard deviation in seconds; count > 0. Rounding may make the variance negative
    /// for near-equal samples, which gives a NaN.
    double stdDev() const noexcept {
        double const s = static_cast<double>(sum) / 1e9;
        double const n = static_cast<double>(count);
        return std::sqrt((sumSq - s * s / n) / n);
    }
};

/// The report the pinger's driver prints after the join: samples measured against Balls sent meanwhile.
inline void writeReport(std::ostream& out, RoundTripStats const& stats, std::uint64_t sent) {
    out << "\nround trip time (sec):(" << stats.count << "/" << sent << "):";
    if (stats.count == 0) {
        out << "NA sampleSize=" << stats.count;
    } else {
        out << "mean=" << stats.mean() << " std_dev=" << stats.stdDev()
            << " min=" << time::Duration::fromNanoseconds(stats.min)
            << " max=" << time::Duration::fromNanoseconds(stats.max) << " sampleSize=" << stats.count;
    }
    out << "\n\n" << std::flush;
}

/// Sends a Ball on its Sender's topic at msgPerSec (every pass when 0) and samples every Ball that
/// comes back, the first skipFirst excepted. A round trip below 0 or above kMaxRoundTripNs (a send time
/// that is forged, or another clock's) is no sample: it is dropped and counted. Sender is the transport's
/// handle (sendBytes).
template <typename Sender>
class Pinger : public Client<Pinger<Sender>, Ball> {
public:
    static constexpr char const* korvuName = "pinger";
    static constexpr std::int64_t kMaxRoundTripNs = 60000000000; // a minute: no echo takes that long

    Pinger(Sender* sender, std::uint16_t msgPerSec, std::uint64_t skipFirst, std::uint16_t msgSize,
           std::ostream& progress = std::cout)
        : rater_(msgPerSec, 1, msgPerSec != 0), sender_(sender), skip_(skipFirst), msgPerSec_(msgPerSec),
          msgSize_(msgSize), progress_(progress) {
        ball_.msgSize = msgSize;
    }

    void dispatchStartedCb(std::uint16_t) override {
        progress_ << "Started with the first " << skip_ << " values ignored(x), press ctrl-c to get results"
                  << std::endl;
    }
    void stoppedCb(std::exception const& e) override { std::cerr << e.what() << std::endl; }
    bool droppedCb() override { return true; }
    void invokedCb(std::uint16_t) override { sendIfDue(time::SysTime::now()); }
    void handleMessageCb(Ball& ball) { collect(ball, time::SysTime::now()); }

    /// Sends the next Ball when the pacing allows it at `now`; returns whether it did.
    bool sendIfDue(time::SysTime now) {
        if (!rater_.check(1, now)) {
            return false;
        }
        if (++progressCount_ == msgPerSec_) {
            progress_ << (skip_ > 0 ? 'x' : '.') << std::flush;
            progressCount_ = 0;
        }
        ball_.sendTime = time::SysTime::now().nanosecondsSinceEpoch();
        sender_->sendBytes(Ball::typeTag, &ball_, msgSize_);
        rater_.commit();
        if (skip_ == 0) {
            ++sent_;
        }
        return true;
    }

    /// One echo received at `now`: skipped while warming up, else sampled.
    void collect(Ball const& ball, time::SysTime now) noexcept {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        std::int64_t rtt = 0;
        if (__builtin_sub_overflow(now.nanosecondsSinceEpoch(), ball.sendTime, &rtt) || rtt < 0 ||
            rtt > kMaxRoundTripNs) {
            ++dropped_;
            return;
        }
        stats_.add(time::Duration::fromNanoseconds(rtt));
    }

    RoundTripStats const& stats() const noexcept { return stats_; }
    std::uint64_t sent() const noexcept { return sent_; }
    /// Echoes whose round trip was out of bounds.
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::uint64_t skipRemaining() const noexcept { return skip_; }

private:
    time::Rater rater_;
    Sender* sender_;
    RoundTripStats stats_;
    std::uint64_t progressCount_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t skip_;
    std::uint16_t msgPerSec_;
    std::uint16_t msgSize_;
    std::ostream& progress_;
    Ball ball_; // zero past the two fields, written once per send
};

/// Echoes every Ball back on its Sender's topic, as long as the Ball's own size field says; a Ball whose
/// size is below a Ball's fields or beyond this ponger's msgSize (its ring slot holds no more) is dropped
/// and counted.
template <typename Sender>
class Ponger : public Client<Ponger<Sender>, Ball> {
public:
    static constexpr char const* korvuName = "ponger";

    Ponger(Sender* sender, std::uint16_t msgSize) : sender_(sender), msgSize_(msgSize) {}

    void dispatchStartedCb(std::uint16_t) override { std::cout << "Started, press ctrl-c to stop" << std::endl; }
    void stoppedCb(std::exception const& e) override { std::cerr << e.what() << std::endl; }
    bool droppedCb() override { return true; }

    void handleMessageCb(Ball& ball) {
        if (ball.msgSize < Ball::kMinSize || ball.msgSize > msgSize_) {
            ++dropped_;
            return;
        }
        sender_->sendBytes(Ball::typeTag, &ball, ball.msgSize);
    }

    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    Sender* sender_;
    std::uint64_t msgSize_;
    std::uint64_t dropped_ = 0;
};

} // namespace korvu::app::pingpong_detail
