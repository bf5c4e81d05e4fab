// The test-only request of the camera filter driver stand-in: it resets the
// driver and sets what it serves, which faults it plays and where it writes
// what it received. The plug-in never sends it.
#pragma once

#include <cstdint>

#include "driver/DriverProtocol.h"

// Function 0x900: outside the range the protocol uses.
inline constexpr std::uint32_t IoctlCameraFilterConfigure =
    DriverControlCode(DRIVER_DEVICE_UNKNOWN, 0x900, DRIVER_METHOD_BUFFERED, DRIVER_ANY_ACCESS);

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
    // Every returned frame is written to recordPath, in a ring of
    // recordFrames slots (at most CAMERA_FILTER_RECORD_MAX_FRAMES), so the
    // file holds the last ones however long the run lasts.
    std::uint32_t recordFrames;
    wchar_t recordPath[CAMERA_FILTER_PATH_CHARS];
    // After failAfter frame requests, every frame request fails at once with
    // failStatus (0: STATUS_UNSUCCESSFUL, which callers see as
    // ERROR_GEN_FAILURE) for failForMs from the first failed one, once per
    // configuration; 0 ms: never. The output buffer is left untouched.
    std::uint32_t failAfter;
    std::uint32_t failForMs;
    std::int32_t failStatus;
};

// The record file: slot i (0-based) starts at i * CAMERA_FILTER_RECORD_SLOT
// with this header, followed by `length` bytes: the frame request's input
// (its FrameProps, then the frame). A slot never written reads as zeros.
inline constexpr std::uint32_t CAMERA_FILTER_RECORD_MAGIC = 0x46524353u;  // "SCRF"
inline constexpr std::uint32_t CAMERA_FILTER_RECORD_MAX_FRAMES = 1800;
inline constexpr std::uint32_t CAMERA_FILTER_RECORD_DEFAULT_FRAMES = 300;
struct CameraFilterRecord {
    std::uint32_t magic;
    std::uint32_t length;       // at most FRAME_BUFFER_SIZE
    std::uint64_t sequence;     // 1 for the first frame returned since the configuration
    std::uint64_t time100ns;    // when the request arrived, in 100 ns units
    std::uint32_t sourceIndex;  // which served frame it came back for: its place in the frames file, or the drawn count
    std::uint32_t sent;         // frames answered so far (low 32 bits)
};
static_assert(sizeof(CameraFilterRecord) == 32, "the record header is 32 bytes");
// Whole pages, so a slot's header and frame stay together on disk.
inline constexpr std::uint32_t CAMERA_FILTER_RECORD_SLOT =
    (sizeof(CameraFilterRecord) + FRAME_BUFFER_SIZE + 4095u) / 4096u * 4096u;

// The service key's Parameters values the driver reads when it starts
// (HKLM\System\CurrentControlSet\Services\<service>\Parameters). Any
// value left out keeps its default: the drawn scene (640 x 480 YUY2, the
// most the frame buffer carries) at about 30 frames a second, no fault, no
// files. REG_DWORD unless said otherwise; the paths are REG_SZ DOS paths.
inline constexpr const wchar_t* CAMERA_FILTER_PARAMETERS_KEY = L"Parameters";
inline constexpr std::uint32_t CAMERA_FILTER_DEFAULT_HOLD_MS = 33;
inline constexpr std::int32_t CAMERA_FILTER_DEFAULT_DRAW_WIDTH = 640;
inline constexpr std::int32_t CAMERA_FILTER_DEFAULT_DRAW_HEIGHT = 480;
#define CAMERA_FILTER_DWORD_PARAMETERS(X)                                                                       \
    X(L"OpenAnswer", openAnswer) X(L"OpenSignalMs", openSignalMs) X(L"TimeoutEvery", timeoutEvery)             \
    X(L"TimeoutRun", timeoutRun) X(L"TimeoutHoldMs", timeoutHoldMs) X(L"RemoveAfter", removeAfter)             \
    X(L"RemovedForMs", removedForMs) X(L"NoFrameEvery", noFrameEvery) X(L"FrameHoldMs", frameHoldMs)           \
    X(L"DumpFrames", dumpFrames) X(L"DrawWidth", drawWidth) X(L"DrawHeight", drawHeight)                     \
    X(L"RecordFrames", recordFrames) X(L"FailAfter", failAfter) X(L"FailForMs", failForMs)                  \
    X(L"FailStatus", failStatus)
#define CAMERA_FILTER_PATH_PARAMETERS(X) \
    X(L"FramesPath", framesPath) X(L"TracePath", tracePath) X(L"DumpPath", dumpPath) X(L"RecordPath", recordPath)
