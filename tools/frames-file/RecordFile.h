// The driver stand-in's record of the frames it got back: a ring of fixed
// slots (DriverControl.h), read back in the order the frames arrived, and
// the figures of the run they show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DriverControl.h"

namespace framesfile {

struct ReturnedFrame {
    CameraFilterRecord header{};
    std::vector<std::uint8_t> input;  // the request's input: FrameProps, then the frame
};

// Every whole slot of a regular file of at most the ring's largest size,
// oldest first. False with a reason when the file cannot be read.
bool ReadRecordFile(const std::string& path, std::vector<ReturnedFrame>& frames, std::string& reason);

struct RunFigures {
    std::uint64_t frames = 0;  // returned frames the record holds
    std::uint64_t sent = 0;    // frames the driver had answered at the last one
    double fps = 0;            // returned frames a second over the record
    double rttMs = 0;          // median time from one returned frame to the next
};

RunFigures Figures(const std::vector<ReturnedFrame>& frames);

}  // namespace framesfile
