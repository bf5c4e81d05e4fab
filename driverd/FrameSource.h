// Where the driver's raw frames come from. A source is shared by every
// connection; Fetch is called from connection threads at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Options.h"

namespace driverd {

using Clock = std::chrono::steady_clock;

struct FrameView {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Gives the next frame. scratch is the caller's own buffer of
    // FRAME_DATA_CAPACITY bytes that a source may copy into; the view stays
    // valid until the caller's next Fetch. False when no frame came before
    // deadline or the source stopped.
    virtual bool Fetch(std::uint8_t* scratch, Clock::time_point deadline, FrameView& frame) = 0;
    // Ends every wait inside Fetch and any capture thread; safe twice.
    virtual void Stop() {}
};

// Builds the source the options ask for. On failure returns null with a
// one-line reason and the exit code to use (1: device unavailable, 2: bad
// argument).
std::unique_ptr<FrameSource> MakeFrameSource(const Options& options, std::string& reason, int& exitCode);

}  // namespace driverd
