// Frame pacing of one stream: frame k is due at the stream's start plus k
// periods. A client that falls behind gets the latest due frame at once and
// rejoins the grid; missed frames are skipped, not caught up.
#pragma once

#include <cstdint>

#include "FrameSource.h"

namespace driverd {

class FramePacer {
public:
    // fps 0: every request is answered at once.
    explicit FramePacer(unsigned fps);

    // What a frame request has to do before its frame is fetched.
    struct Step {
        enum class Kind {
            Now,      // fetch at once
            Wait,     // sleep until `until`, then fetch
            TooLate,  // the next frame falls due after the request gives up: time out at `until`
        };
        Kind kind = Kind::Now;
        Clock::time_point until{};
        std::uint64_t skipped = 0;  // frames the client fell behind by (Now only)
    };

    // The stream starts (or restarts) now: its first frame is due at once.
    void Start(Clock::time_point now) { nextDue_ = now; }
    // A frame request made at `requested` that gives up at `giveUp`. Takes
    // its place on the grid unless it is TooLate.
    Step Next(Clock::time_point requested, Clock::time_point giveUp);

private:
    Clock::duration period_{};
    Clock::time_point nextDue_{};
};

}  // namespace driverd
