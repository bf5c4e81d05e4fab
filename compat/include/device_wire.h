// The device wire protocol between the Win32 layer's device client and a
// driver: message kinds and fixed sizes, little-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace compat::wire {

inline constexpr std::uint32_t KIND_IOCTL = 1;     // client -> driver
inline constexpr std::uint32_t KIND_COMPLETE = 2;  // driver -> client
inline constexpr std::uint32_t KIND_SIGNAL = 3;    // driver -> client, at any time

inline constexpr std::size_t IOCTL_HEADER_BYTES = 16;     // kind, code, input length, output capacity
inline constexpr std::size_t COMPLETE_HEADER_BYTES = 20;  // kind, success, error, output length, bytes returned
inline constexpr std::size_t SIGNAL_BYTES = 16;           // kind, zero word, u64 handle value

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void PutU64(std::uint8_t* p, std::uint64_t v) {
    PutU32(p, static_cast<std::uint32_t>(v));
    PutU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint64_t GetU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(GetU32(p)) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
}

}  // namespace compat::wire
