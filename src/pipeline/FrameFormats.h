// The frame formats the driver may deliver, in one table: each format's type
// code, its size rules and (in FrameFormats.cpp) its decoder and encoder.
// Everything that asks which formats exist, how many bytes a frame of a size
// takes, or whether a header's size can be served asks here.
//
// This part is constexpr and needs nothing but the wire header, so the
// freestanding kernel-mode driver stand-in uses it as it is.
#pragma once

#include <cstdint>

#include "driver/DriverProtocol.h"

inline constexpr std::int32_t FRAME_TYPE_YUY2 = 1;
inline constexpr std::int32_t FRAME_TYPE_MJPG = 3;

// The header the plug-in assumes before any frame has arrived.
inline constexpr FrameProps DEFAULT_FRAME_PROPS = {FRAME_TYPE_MJPG, 0, 1280, 720};

struct FrameFormat {
    std::int32_t type;
    // Bytes per pixel of a format whose frame size follows from the picture
    // size (packed YUY2: 2); 0 for a compressed one, whose frames are as long
    // as its encoder makes them.
    std::uint32_t bytesPerPixel;
    // The width must be a multiple of this (YUY2 carries pixels in pairs).
    std::int32_t widthMultiple;
    // Compressed formats: the most pixels the encoder can describe in one
    // byte. A header declaring more pixels than this many per byte of the
    // request buffer names a frame that could never go back, however plain
    // (JPEG with the standard tables spends at least 4 bytes on every 16 x 16
    // block: 64).
    std::uint64_t maxPixelsPerByte;
};

inline constexpr FrameFormat FRAME_FORMATS[] = {
    {FRAME_TYPE_YUY2, 2, 2, 0},
    {FRAME_TYPE_MJPG, 0, 1, 64},
};

// The format of a type code; null for a code no format has.
constexpr const FrameFormat* FindFrameFormat(std::int32_t type) {
    for (const FrameFormat& format : FRAME_FORMATS)
        if (format.type == type) return &format;
    return nullptr;
}

// The most pixels a frame of the format can have and still fit the request
// buffer when it goes back.
constexpr std::uint64_t MaxFramePixels(const FrameFormat& format) {
    return format.bytesPerPixel != 0 ? FRAME_DATA_CAPACITY / format.bytesPerPixel
                                     : format.maxPixelsPerByte * FRAME_DATA_CAPACITY;
}

// Bytes of a frame of width x height: true only for positive sides and a
// format with a fixed size (bytes is left alone otherwise).
constexpr bool FixedFrameBytes(const FrameFormat& format, std::int32_t width, std::int32_t height,
                               std::uint64_t& bytes) {
    if (format.bytesPerPixel == 0 || width <= 0 || height <= 0) return false;
    bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * format.bytesPerPixel;
    return true;
}

// A size a driver can serve frames of in this format: positive sides, a
// width the format can lay out, and frames that fit the buffers.
constexpr bool IsServableFrameSize(const FrameFormat& format, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0 || width % format.widthMultiple != 0) return false;
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= MaxFramePixels(format);
}

constexpr bool IsFrameType(std::int32_t type) {
    for (const FrameFormat& format : FRAME_FORMATS)
        if (format.type == type) return true;
    return false;
}

static_assert(IsFrameType(DEFAULT_FRAME_PROPS.type), "the default header names a known format");
static_assert(IsServableFrameSize(*FindFrameFormat(FRAME_TYPE_YUY2), 640, 480) &&
                  !IsServableFrameSize(*FindFrameFormat(FRAME_TYPE_YUY2), 1280, 720),
              "a 640 x 480 YUY2 frame fits the buffer, a 1280 x 720 one does not");

// A header the frame can be processed under: data that fits the buffer, a
// picture size whose BGR form is addressable in 32 bits, and for a known
// format a frame that could go back in the request buffer. An unknown type
// passes: the decoder refuses it. The loop refuses any other header with
// data before anything reads the data.
bool IsUsableHeader(const FrameProps& header);
