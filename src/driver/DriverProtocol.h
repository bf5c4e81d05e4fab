// What crosses the boundary to the camera filter driver: the device, its
// control codes, the frame header and the buffer sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Win32.h"

inline constexpr const wchar_t* FILTER_DEVICE_NAME = L"\\\\.\\AICamerFilter";

inline constexpr std::int32_t FRAME_TYPE_YUY2 = 1;
inline constexpr std::int32_t FRAME_TYPE_MJPG = 3;

// Header of every frame buffer exchanged with the driver; little-endian, no padding.
struct FrameProps {
    std::int32_t type;
    std::uint32_t dataUsed;
    std::int32_t width;
    std::int32_t height;
};
static_assert(sizeof(FrameProps) == 16, "FrameProps is 16 bytes on the wire");
static_assert(offsetof(FrameProps, type) == 0 && offsetof(FrameProps, dataUsed) == 4 &&
                  offsetof(FrameProps, width) == 8 && offsetof(FrameProps, height) == 12,
              "FrameProps field offsets are fixed by the driver");

inline constexpr FrameProps DEFAULT_FRAME_PROPS = {FRAME_TYPE_MJPG, 0, 1280, 720};

inline constexpr std::uint32_t FRAME_PROPS_SIZE = 16;
inline constexpr std::uint32_t FRAME_BUFFER_SIZE = 614450;
inline constexpr std::uint32_t FRAME_DATA_CAPACITY = FRAME_BUFFER_SIZE - FRAME_PROPS_SIZE;  // 614434

inline constexpr DWORD IoctlSmartCameraOpen = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IoctlSmartCameraFrame =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x812, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr DWORD IoctlSmartCameraClose =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IoctlSmartCameraOpen == 0x00222040u);
static_assert(IoctlSmartCameraFrame == 0x0022204Au);
static_assert(IoctlSmartCameraClose == 0x00222050u);
