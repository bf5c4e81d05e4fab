// Byte counts of one frame size, checked once for every folder. OpenCV
// addresses matrices with int, so a picture whose bytes do not fit an int has
// no usable form; the same bound keeps every count within the 32-bit size
// words of the driver and the effect libraries.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t BGR_BYTES_PER_PIXEL = 3;
inline constexpr std::size_t BGRA_BYTES_PER_PIXEL = 4;
inline constexpr std::size_t YUY2_BYTES_PER_PIXEL = 2;

struct FrameByteCounts {
    std::size_t bgr = 0;
    std::size_t bgra = 0;
    std::size_t yuy2 = 0;
};

namespace frame_size_detail {
inline constexpr std::uint64_t INT_LIMIT = 0x7FFFFFFFu;

inline bool Pixels(std::int32_t width, std::int32_t height, std::uint64_t& pixels) {
    if (width <= 0 || height <= 0) return false;
    pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    return true;
}
}  // namespace frame_size_detail

// Bytes of a BGR picture of this size; false for non-positive sides or a
// picture beyond int addressing. bytes is left alone on false.
inline bool BgrFrameBytes(std::int32_t width, std::int32_t height, std::size_t& bytes) {
    std::uint64_t pixels = 0;
    if (!frame_size_detail::Pixels(width, height, pixels)) return false;
    if (pixels * BGR_BYTES_PER_PIXEL > frame_size_detail::INT_LIMIT) return false;
    bytes = static_cast<std::size_t>(pixels * BGR_BYTES_PER_PIXEL);
    return true;
}

// Every count the frame codec needs. Its largest buffer, the BGRA form the
// YUY2 packer reads, must fit an int too, so this bound is tighter than
// BgrFrameBytes'.
inline bool CodecFrameBytes(std::int32_t width, std::int32_t height, FrameByteCounts& bytes) {
    std::uint64_t pixels = 0;
    if (!frame_size_detail::Pixels(width, height, pixels)) return false;
    if (pixels * BGRA_BYTES_PER_PIXEL > frame_size_detail::INT_LIMIT) return false;
    bytes.bgr = static_cast<std::size_t>(pixels * BGR_BYTES_PER_PIXEL);
    bytes.bgra = static_cast<std::size_t>(pixels * BGRA_BYTES_PER_PIXEL);
    bytes.yuy2 = static_cast<std::size_t>(pixels * YUY2_BYTES_PER_PIXEL);
    return true;
}

// Packed YUY2 carries pixels in pairs; an odd width has no such layout.
inline bool IsYuy2Width(std::int32_t width) { return width % 2 == 0; }
