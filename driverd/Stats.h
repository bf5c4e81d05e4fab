// Frame counters and the once-a-second stats line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "FrameSource.h"

namespace driverd {

class Stats {
public:
    void FrameSent() { in_.fetch_add(1, std::memory_order_relaxed); }
    void ProcessedFrameReceived() { out_.fetch_add(1, std::memory_order_relaxed); }
    // Frames of the paced grid that went by while no request was waiting.
    void FramesSkipped(std::uint64_t n) { skipped_.fetch_add(n, std::memory_order_relaxed); }
    // Time between two frame requests of one connection.
    void RequestInterval(Clock::duration interval);

    std::uint64_t In() const { return in_.load(std::memory_order_relaxed); }
    std::uint64_t Out() const { return out_.load(std::memory_order_relaxed); }
    std::uint64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }

    // The figures of the last TakeLine, for readers on other threads.
    struct Second {
        std::uint64_t in = 0;
        std::uint64_t out = 0;
        std::uint64_t skipped = 0;
        double inFps = 0.0;
        double outFps = 0.0;
        double rttMs = 0.0;
    };
    Second LastSecond() const;

    // "stats in=.. out=.. fps=.. rtt_ms=..": totals, and the rate and median
    // interval since the previous line. Called by one thread, once a second.
    std::string TakeLine(Clock::time_point now);

private:
    // Enough for several thousand requests a second; any beyond are left
    // out of that second's median rather than allocated for.
    static constexpr std::size_t kMaxSamples = 8192;

    std::atomic<std::uint64_t> in_{0};
    std::atomic<std::uint64_t> out_{0};
    std::atomic<std::uint64_t> skipped_{0};

    std::mutex mutex_;  // guards samples_ and sampleCount_
    std::array<float, kMaxSamples> samples_{};
    std::size_t sampleCount_ = 0;

    // Stats thread only.
    std::array<float, kMaxSamples> sorted_{};
    std::uint64_t lastIn_ = 0;
    std::uint64_t lastOut_ = 0;
    Clock::time_point lastTick_{};

    mutable std::mutex lastMutex_;  // guards last_
    Second last_;
};

}  // namespace driverd
