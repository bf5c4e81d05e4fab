// Where processed frames go once the plug-in hands them back: a preview or a
// recorder attaches here. Without any, returned frames are counted and
// dropped, never decoded.
#pragma once

#include <cstdint>
#include <span>

#include "DriverProtocol.h"

namespace driverd {

class FrameOutput {
public:
    virtual ~FrameOutput() = default;
    // Called on connection threads, possibly at once from several; the views
    // are valid only during the call, so an output copies what it keeps and
    // does its slow work elsewhere.
    virtual void OnRawFrame(const FrameProps& props, std::span<const std::uint8_t> data) = 0;
    // header is the FrameProps the plug-in sent back (the raw frame's own),
    // data the processed frame in the same type and size.
    virtual void OnProcessedFrame(const FrameProps& header, std::span<const std::uint8_t> data) = 0;
};

}  // namespace driverd
