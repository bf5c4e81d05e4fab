// The faults the options ask for, counted driver-wide: the camera is one
// device whoever asks, so every connection draws from the same counters.
// Thread-safe; each call counts one event and says whether it is a fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "FrameSource.h"
#include "Options.h"

namespace driverd {

class FaultPlan {
public:
    explicit FaultPlan(const Options& options)
        : timeoutEvery_(options.timeoutEvery),
          timeoutRun_(options.timeoutRun),
          noFrameEvery_(options.noFrameEvery),
          corruptEvery_(options.corruptEvery),
          removeAfter_(options.removeAfter),
          failFor_(std::chrono::milliseconds(options.failForMs)),
          failWith_(options.failWith),
          failAfter_(options.failAfter) {}

    // A frame request arrives: true when it is to time out (--timeout-every
    // N with --timeout-run R: requests N-R+1 .. N of every N).
    bool RequestTimesOut();
    // A frame request arrives at now: true, with the code in error, when it
    // is to fail at once (--fail-for MS after --fail-after N requests; the
    // time runs from the first failed request).
    bool RequestFails(Clock::time_point now, std::uint32_t& error);
    // A frame is about to be replied: true when the reply is to carry none
    // (--no-frame-every).
    bool ReplyCarriesNoFrame();
    // A frame is about to be sent: its number from 1, and whether it is to
    // be damaged (--corrupt-every); the number seeds the damage.
    bool FrameIsDamaged(std::uint64_t& frameNumber);
    // A frame request was answered: true when the device is to go away
    // after it (--remove-after, counted since the socket was last made).
    bool RemovalDue();
    // The socket was made again: --remove-after counts afresh.
    void Relisted() { sinceListen_.store(0, std::memory_order_relaxed); }

private:
    const std::uint64_t timeoutEvery_;
    const std::uint64_t timeoutRun_;
    const std::uint64_t noFrameEvery_;
    const std::uint64_t corruptEvery_;
    const std::uint64_t removeAfter_;
    const Clock::duration failFor_;
    const std::uint32_t failWith_;
    const std::uint64_t failAfter_;

    std::atomic<std::uint64_t> frameRequests_{0};
    std::atomic<std::uint64_t> replies_{0};
    std::atomic<std::uint64_t> framesSent_{0};
    std::atomic<std::uint64_t> sinceListen_{0};

    std::mutex failMutex_;  // guards the two below
    std::uint64_t failRequests_ = 0;
    Clock::time_point failUntil_{};  // set by the first failed request
};

// A damaged copy of frame for --corrupt-every, written into scratch
// (FRAME_DATA_CAPACITY bytes); seed varies the damage between frames. A
// frame that lies in scratch itself is first copied to spare.
FrameView DamagedFrame(std::int32_t frameType, FrameView frame, std::uint8_t* scratch, std::vector<std::uint8_t>& spare,
                       std::uint64_t seed);

}  // namespace driverd
