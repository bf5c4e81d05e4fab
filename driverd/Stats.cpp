/*
 * Collects round-trip times between two ticks and turns them, with the running frame counters,
 * into one text line and a stored summary for other readers. Samples and summary have separate
 * mutexes, so reading the summary never holds up the recording of samples. TakeLine uses its
 * scratch array and the previous tick's values without a lock, so it must not run on two threads
 * at once.
 */
#include "Stats.h"

#include <algorithm>
#include <cstdio>

namespace driverd {

void Stats::RequestInterval(Clock::duration interval) {
    const float ms = std::chrono::duration<float, std::milli>(interval).count();
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the array is full, further samples are dropped until TakeLine resets the count, so the
    // median then covers the earliest ones of the period.
    if (sampleCount_ < kMaxSamples) samples_[sampleCount_++] = ms;
}

std::string Stats::TakeLine(Clock::time_point now) {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = sampleCount_;
        // Copied out so that the median is worked out without holding up RequestInterval.
        std::copy_n(samples_.begin(), count, sorted_.begin());
        sampleCount_ = 0;
    }
    double median = 0.0;
    if (count > 0) {
        // nth_element puts the upper middle value at mid with nothing larger before it. For an
        // even count the lower middle is the largest value before mid: 9, 4, 7, 2 gives 7 and 4,
        // so 5.5.
        auto mid = sorted_.begin() + static_cast<std::ptrdiff_t>(count / 2);
        std::nth_element(sorted_.begin(), mid, sorted_.begin() + static_cast<std::ptrdiff_t>(count));
        median = *mid;
        if (count % 2 == 0) {
            const float below = *std::max_element(sorted_.begin(), mid);
            median = (median + below) / 2.0;
        }
    }
    const std::uint64_t in = In();
    const std::uint64_t out = Out();
    // The first call has no earlier tick and counts as one second. Later, out going from 300 to
    // 360 over 2 s gives 30.0; a zero or negative span also becomes one second, which avoids
    // dividing by zero.
    double seconds = lastTick_ == Clock::time_point{} ? 1.0 : std::chrono::duration<double>(now - lastTick_).count();
    if (seconds <= 0.0) seconds = 1.0;
    const double fps = static_cast<double>(out - lastOut_) / seconds;
    const double inFps = static_cast<double>(in - lastIn_) / seconds;
    lastIn_ = in;
    lastOut_ = out;
    lastTick_ = now;
    {
        std::lock_guard<std::mutex> lock(lastMutex_);
        last_ = Second{in, out, Skipped(), inFps, fps, median};
    }
    char line[160];
    std::snprintf(line, sizeof line, "stats in=%llu out=%llu fps=%.1f rtt_ms=%.1f", static_cast<unsigned long long>(in),
                  static_cast<unsigned long long>(out), fps, median);
    return line;
}

Stats::Second Stats::LastSecond() const {
    std::lock_guard<std::mutex> lock(lastMutex_);
    return last_;
}

}  // namespace driverd
