// The two buffers of the frame exchange with the driver and what the process
// thread knows about their content. Each frame request hands the request
// buffer (header plus the processed frame of the previous pass) to the driver
// and receives the next raw frame in the reply buffer. Both are static,
// reused for every request, and touched by the process thread alone.
#pragma once

#include <cstdint>

#include "Win32.h"
#include "base/OperationLog.h"
#include "driver/DriverProtocol.h"

// What one frame request came to.
enum class FrameRequestStatus {
    Frame,          // the reply buffer holds the driver's answer
    TimedOut,       // ERROR_SEM_TIMEOUT: the driver had no frame in its waiting time
    DeviceRemoved,  // ERROR_DEVICE_REMOVED: the handle is of no further use
    Failed,         // any other code; the reply buffer holds whatever the driver last wrote
};

struct FrameRequestResult {
    FrameRequestStatus status;
    DWORD error;  // the request's last-error code; 0 for a frame
};

// Issues the frame requests of one run of the process thread and writes their
// failures to the log: one line when requests start failing with a code, one
// when that ends, with the count in between (a driver that fails every
// request would otherwise write a line for each).
class FrameRequester {
public:
    // log: the operation whose loop issues the requests.
    explicit FrameRequester(OperationLog log) noexcept : log_(log) {}
    // One frame request on device: the first inputLength bytes of the request
    // buffer out, the next raw frame into the reply buffer.
    FrameRequestResult Exchange(HANDLE device, std::uint32_t inputLength);
    // The thread ends: a run of failures, if any, is over.
    void End();

private:
    void Failed(DWORD error);

    OperationLog log_;
    DWORD error_ = 0;
    std::uint64_t count_ = 0;
};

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
