// Reading a picture file (a background picture, the switch-off picture)
// without letting its header decide how much memory is spent: the declared
// size is checked before anything is decoded.
#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

// Largest background picture accepted, in pixels (a 48-megapixel photo fits);
// a few bytes of header could otherwise make the decoder allocate gigabytes.
inline constexpr std::uint64_t MAX_BACKGROUND_PIXELS = 50'000'000;
// Largest background picture file read.
inline constexpr std::uint64_t MAX_BACKGROUND_FILE_BYTES = 256ull * 1024 * 1024;

// The width and height a JPEG, PNG or BMP file declares in its header,
// recognised by content, not by name, by the signature OpenCV's decoder of
// that format requires; a JPEG's as the JPEG library reads its
// header, past whatever it skips on the way. False for any other content or
// a header too short to hold them.
bool DeclaredPictureSize(const std::vector<std::uint8_t>& file, std::uint32_t& width, std::uint32_t& height);

// The whole file, when it is a regular file of at most
// MAX_BACKGROUND_FILE_BYTES that declares a picture of at most
// MAX_BACKGROUND_PIXELS; false otherwise.
bool ReadPictureFile(const std::wstring& path, std::vector<std::uint8_t>& file);

// The picture of a file ReadPictureFile accepted, decoded to 8-bit BGR (an
// alpha channel dropped); empty when it does not decode. A JPEG stream gets
// a few end markers appended first (the file grows by 16 bytes): decoding
// from memory, the decoder stops for want of data where
// a stream is cut short, and the rows it has not decoded would be whatever
// its row buffer held, the row above or, before the first, memory it never
// wrote; at a marker it fills in the rest of the picture, as at the end of a
// file. OpenCV's exceptions (bad input, no memory) pass through.
cv::Mat DecodePictureFile(std::vector<std::uint8_t>& file);

// ReadPictureFile, then DecodePictureFile: the picture at path, or empty.
cv::Mat ReadPicture(const std::wstring& path);
