// The two buffers of the frame exchange with the driver and what the process
// thread knows about their content. Each frame request hands the request
// buffer (header plus the processed frame of the previous pass) to the driver
// and receives the next raw frame in the reply buffer. Both are static,
// reused for every request, and touched by the process thread alone.
#pragma once

#include <cstdint>

#include "driver/DriverProtocol.h"

// A header the frame can be processed under: data that fits the buffer, a
// picture size whose BGR form is addressable in 32 bits, and for YUY2 a
// frame that fits the request buffer when it goes back. The loop refuses any
// other header with data before anything reads the data.
bool IsUsableHeader(const FrameProps& header);

struct FrameExchange {
    static std::uint8_t* Request();  // FRAME_BUFFER_SIZE bytes
    static std::uint8_t* Reply();    // FRAME_BUFFER_SIZE bytes

    // The header of the reply, also copied to the front of the request buffer
    // (the frame goes back under the header it came with).
    static FrameProps TakeReplyHeader();
    // All zero: the first request after an open carries an all-zero header.
    static void Clear();
    // With the switch off no camera picture may go out: a buffer that may
    // still hold one (processed with the switch on, repeated after a removal,
    // left by an earlier run) is cleared.
    static void WithholdLivePicture(bool switchOn, std::uint32_t inputLength);

    // A processed camera frame behind the header; false (nothing copied) when
    // it does not fit.
    static bool PutCameraFrame(const std::uint8_t* frame, std::uint32_t size);
    // The switch-off frame behind the header. The copy is skipped when the
    // buffer already holds this very frame: the same generation (see
    // NewSwitchOffGeneration), buffer and size, and nothing written since.
    static bool PutSwitchOffFrame(const std::uint8_t* frame, std::uint32_t size, std::uint64_t generation);
    // A number no switch-off frame of this process had before: the owner of
    // the switch-off frame takes a new one whenever the frame changes.
    static std::uint64_t NewSwitchOffGeneration();
};
