// What crosses the boundary to the camera filter driver: the device, its
// control codes, the frame header and the buffer sizes. Plain fixed-width
// integers only, so the kernel-mode driver includes it as it is; what the
// frame type codes mean is the frame formats' table (pipeline/FrameFormats.h).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const wchar_t* FILTER_DEVICE_NAME = L"\\\\.\\AICamerFilter";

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

inline constexpr std::uint32_t FRAME_PROPS_SIZE = 16;
inline constexpr std::uint32_t FRAME_BUFFER_SIZE = 614450;
inline constexpr std::uint32_t FRAME_DATA_CAPACITY = FRAME_BUFFER_SIZE - FRAME_PROPS_SIZE;  // 614434

// The Windows control-code layout (CTL_CODE), written out so that neither the
// user-mode nor the kernel-mode headers are needed for it. Names of their own:
// the system headers define the usual ones as macros.
inline constexpr std::uint32_t DRIVER_DEVICE_UNKNOWN = 0x22;  // FILE_DEVICE_UNKNOWN
inline constexpr std::uint32_t DRIVER_METHOD_BUFFERED = 0;
inline constexpr std::uint32_t DRIVER_METHOD_OUT_DIRECT = 2;
inline constexpr std::uint32_t DRIVER_ANY_ACCESS = 0;
constexpr std::uint32_t DriverControlCode(std::uint32_t deviceType, std::uint32_t function, std::uint32_t method,
                                          std::uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr std::uint32_t IoctlSmartCameraOpen =
    DriverControlCode(DRIVER_DEVICE_UNKNOWN, 0x810, DRIVER_METHOD_BUFFERED, DRIVER_ANY_ACCESS);
inline constexpr std::uint32_t IoctlSmartCameraFrame =
    DriverControlCode(DRIVER_DEVICE_UNKNOWN, 0x812, DRIVER_METHOD_OUT_DIRECT, DRIVER_ANY_ACCESS);
inline constexpr std::uint32_t IoctlSmartCameraClose =
    DriverControlCode(DRIVER_DEVICE_UNKNOWN, 0x814, DRIVER_METHOD_BUFFERED, DRIVER_ANY_ACCESS);
static_assert(IoctlSmartCameraOpen == 0x00222040u);
static_assert(IoctlSmartCameraFrame == 0x0022204Au);
static_assert(IoctlSmartCameraClose == 0x00222050u);
