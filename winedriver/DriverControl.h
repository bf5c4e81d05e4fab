// The test-only request of the camera filter driver stand-in: it resets the
// driver and sets what it serves, which faults it plays and where it writes
// what it received. The plug-in never sends it.
#pragma once

#include <cstdint>

#include "driver/DriverProtocol.h"

// Function 0x900: outside the range the protocol uses.
inline constexpr DWORD IoctlCameraFilterConfigure =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

inline constexpr std::uint32_t CAMERA_FILTER_PATH_CHARS = 260;

// A request the test has the driver hold; never waits for a stop.
inline constexpr std::int32_t OPEN_SIGNAL_NEVER = -1;

struct CameraFilterConfig {
    std::uint32_t size;  // sizeof(CameraFilterConfig)
    // Open: the answer word, and with answer 0 when the event is signalled
    // (milliseconds after the open, or OPEN_SIGNAL_NEVER).
    std::uint32_t openAnswer;
    std::int32_t openSignalMs;
    // The last timeoutRun of every timeoutEvery frame requests fail with the
    // time-out (121), each after being held timeoutHoldMs.
    std::uint32_t timeoutEvery;
    std::uint32_t timeoutRun;
    std::uint32_t timeoutHoldMs;
    // After removeAfter frame requests the device goes away, once: that request and
    // every later one on a handle opened before fail with 1617, and the
    // device's name is gone for removedForMs (opening it: file not found).
    std::uint32_t removeAfter;
    std::uint32_t removedForMs;
    // Every noFrameEvery-th answer carries no frame (dataUsed 0).
    std::uint32_t noFrameEvery;
    // Every answered frame request is held this long (the camera's pace).
    std::uint32_t frameHoldMs;
    // The first dumpFrames frame requests that return a frame are written whole
    // (input length, then the input) to dumpPath.
    std::uint32_t dumpFrames;
    // With framesPath empty: drawn YUY2 frames of this size.
    std::int32_t drawWidth;
    std::int32_t drawHeight;
    // Files, as DOS paths. framesPath: frames to serve in turn, each a
    // FrameProps header followed by its dataUsed bytes. tracePath: one line
    // per request received. dumpPath: see dumpFrames.
    wchar_t framesPath[CAMERA_FILTER_PATH_CHARS];
    wchar_t tracePath[CAMERA_FILTER_PATH_CHARS];
    wchar_t dumpPath[CAMERA_FILTER_PATH_CHARS];
};
