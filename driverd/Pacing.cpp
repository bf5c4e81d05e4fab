/*
 * Places each frame request on a fixed time grid by moving the next due time in whole periods,
 * never to the request's own time.
 */
#include "Pacing.h"

namespace driverd {

FramePacer::FramePacer(unsigned fps) {
    if (fps > 0) period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
}

FramePacer::Step FramePacer::Next(Clock::time_point requested, Clock::time_point giveUp) {
    Step step;
    if (period_.count() <= 0) return step;
    if (requested < nextDue_) {
        if (nextDue_ > giveUp) {
            step.kind = Step::Kind::TooLate;
            step.until = giveUp;
            return step;
        }
        step.kind = Step::Kind::Wait;
        step.until = nextDue_;
        nextDue_ += period_;
        return step;
    }
    // Period 100 ms, due at 0, asked at 250: behind is 2, two frames are skipped, next due is 300.
    const auto behind = (requested - nextDue_) / period_;
    step.skipped = static_cast<std::uint64_t>(behind);
    nextDue_ += behind * period_ + period_;
    return step;
}

}  // namespace driverd
