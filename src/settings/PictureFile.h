// Reading a background picture file without letting its header decide how
// much memory is spent: the declared size is checked before anything is
// decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest background picture accepted, in pixels (a 48-megapixel photo fits);
// a few bytes of header could otherwise make the decoder allocate gigabytes.
inline constexpr std::uint64_t MAX_BACKGROUND_PIXELS = 50'000'000;
// Largest background picture file read.
inline constexpr std::uint64_t MAX_BACKGROUND_FILE_BYTES = 256ull * 1024 * 1024;

// The width and height a JPEG, PNG or BMP file declares in its header,
// recognised by content, not by name. False for any other content or a
// header too short to hold them.
bool DeclaredPictureSize(const std::vector<std::uint8_t>& file, std::uint32_t& width, std::uint32_t& height);

// The whole file, when it is a regular file of at most
// MAX_BACKGROUND_FILE_BYTES that declares a picture of at most
// MAX_BACKGROUND_PIXELS; false otherwise.
bool ReadPictureFile(const std::string& path, std::vector<std::uint8_t>& file);
