// In-memory JPEG decoding to BGR and encoding from BGR, on libjpeg-turbo's
// 6b-compatible interface. A fatal library error (corrupt or truncated data,
// data that is not JPEG, an unsupported colour space) never ends the
// process: the call releases the library object and anything it allocated,
// leaves the out-parameters as documented, and returns false.
#pragma once

#include <cstddef>
#include <cstdint>

// The library's JCS_EXT_BGR, for callers that must not include jpeglib.h:
// its boolean and INT32 clash with the Windows headers in the same unit.
inline constexpr std::int32_t JPEG_COLOR_SPACE_BGR = 8;

// The picture must be expectedWidth x expectedHeight (both positive): the
// size the stream's frame header declares, as the library reads it, is
// checked before anything of the picture is allocated or decoded, and the
// library's own working memory is bounded by what a picture of that size
// needs.
// On true: *outBuffer holds a new buffer of *outSize = width x height x 3 BGR
// bytes (release with FreeBytes), and the other out-parameters hold the
// picture's output width and height, its own component count and the
// library's code for its own colour space, and its restart interval (MCUs,
// 0 = none). On false: *outBuffer, *outSize and the picture's other
// properties are left as they were and nothing is allocated; *outWidth and
// *outHeight hold the size the frame header declares once it could be read
// (another size than the expected one is refused that early), 0 x 0 when it
// could not.
bool DecodeJpeg(const std::uint8_t* data, std::uint32_t size, std::int32_t expectedWidth,
                std::int32_t expectedHeight, std::uint8_t** outBuffer, std::uint32_t* outSize,
                std::int32_t* outWidth, std::int32_t* outHeight, std::int32_t* outComponents,
                std::int32_t* outColorSpace, std::uint32_t* outRestartInterval);

// colorSpace is the library's J_COLOR_SPACE code of the input (the system
// passes JPEG_COLOR_SPACE_BGR). *outBuffer must be null on entry. On true:
// *outBuffer holds the JPEG stream of *outSize bytes (release with
// FreeBytes). On false: *outBuffer stays null and *outSize is 0.
bool EncodeJpeg(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t components,
                std::int32_t colorSpace, std::int32_t quality, std::uint32_t restartInterval,
                std::uint8_t** outBuffer, std::uint32_t* outSize);

enum class JpegFit : std::uint8_t {
    Encoded,   // the whole stream is in the buffer
    TooLarge,  // the stream would run past the buffer; encoding stopped there
    Failed,    // bad arguments or a library error
};

// Like EncodeJpeg, but into the caller's buffer of capacity bytes and never
// beyond it, so one buffer serves attempt after attempt at other qualities.
// A stream that does not fit stops the encoder as soon as the buffer is full:
// a failed attempt costs at most the work of a stream of capacity bytes.
// The library asks for more room the moment the buffer is full, so the
// stream must be shorter than capacity: one byte is never used.
// *outSize is the stream's length on Encoded, 0 otherwise; the buffer's
// content is undefined unless Encoded.
JpegFit EncodeJpegWithin(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t components,
                         std::int32_t colorSpace, std::int32_t quality, std::uint32_t restartInterval,
                         std::uint8_t* buffer, std::size_t capacity, std::uint32_t* outSize);

// The width and height a JPEG stream declares in its frame header, as the
// library reads the header (skipping what it skips between segments), without
// decoding anything of the picture. False when the library cannot read the
// header up to the first scan.
bool ReadJpegHeaderSize(const std::uint8_t* data, std::uint32_t size, std::int32_t* outWidth,
                        std::int32_t* outHeight);
