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

}  // namespace compat::wire
