#include "pipeline/PictureFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>

#include "pipeline/JpegCodec.h"
#include "base/RegularFile.h"

namespace {

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int32_t LittleEndian32(const std::uint8_t* p) {
    const std::uint32_t v = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                            (std::uint32_t{p[3]} << 24);
    return static_cast<std::int32_t>(v);
}

}  // namespace

bool DeclaredPictureSize(const std::vector<std::uint8_t>& file, std::uint32_t& width, std::uint32_t& height) {
    const std::uint8_t* d = file.data();
    const std::size_t n = file.size();
    // A JPEG starts as OpenCV's JPEG decoder requires: other bytes behind the
    // start marker are not given to it, but to whichever decoder of OpenCV's
    // claims them (its medical-image reader answers a few hundred such bytes
    // with a 185 MB allocation).
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
        // Read by the library the picture decoder uses, so that whatever it
        // skips on the way to the frame header is skipped here too and the
        // size checked is the size it would decode.
        std::int32_t w = 0, h = 0;
        if (n > UINT32_MAX || !ReadJpegHeaderSize(d, static_cast<std::uint32_t>(n), &w, &h) || w <= 0 || h <= 0)
            return false;
        width = static_cast<std::uint32_t>(w);
        height = static_cast<std::uint32_t>(h);
        return true;
    }
    static const std::uint8_t PNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 24 && std::equal(PNG, PNG + 8, d) && d[12] == 'I' && d[13] == 'H' && d[14] == 'D' && d[15] == 'R') {
        width = BigEndian32(d + 16);
        height = BigEndian32(d + 20);
        return true;
    }
    // BMP: the info header's width, and its height (negative: rows top down).
    if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
        const std::int32_t w = LittleEndian32(d + 18);
        const std::int32_t h = LittleEndian32(d + 22);
        if (w <= 0 || h == 0 || h == INT32_MIN) return false;
        width = static_cast<std::uint32_t>(w);
        height = static_cast<std::uint32_t>(std::abs(h));
        return true;
    }
    return false;
}

bool ReadPictureFile(const std::wstring& path, std::vector<std::uint8_t>& file) {
    file.clear();
    // A regular file only, read without waiting: a FIFO or a device under a
    // picture's name would hold the process thread.
    if (!ReadRegularFile(path, MAX_BACKGROUND_FILE_BYTES, file) || file.empty()) return false;
    std::uint32_t width = 0, height = 0;
    if (!DeclaredPictureSize(file, width, height)) return false;
    return width > 0 && height > 0 && std::uint64_t{width} * height <= MAX_BACKGROUND_PIXELS;
}

namespace {

// Found by fuzzing against OpenCV's reading of the same file: one marker is
// too few for a stream cut inside a scan header, a thousand too many for one
// cut inside its scan.
constexpr int JPEG_END_MARKERS_APPENDED = 8;

}  // namespace

cv::Mat DecodePictureFile(std::vector<std::uint8_t>& file) {
    const std::size_t n = file.size();
    const bool jpeg = n >= 2 && file[0] == 0xFF && file[1] == 0xD8;
    // End markers behind the stream, even behind one that ends in one. Where
    // a damaged stream is read past its end, OpenCV's file reader supplies an
    // end marker each time the decoder asks, its reader from memory stops
    // short: a few markers make the two read the same. Not many: a long run
    // of them makes some damaged streams differ again. The copy is made once
    // per loaded background.
    if (jpeg)
        for (int i = 0; i < JPEG_END_MARKERS_APPENDED; ++i) file.insert(file.end(), {0xFF, 0xD9});
    return cv::imdecode(file, cv::IMREAD_COLOR);
}

cv::Mat ReadPicture(const std::wstring& path) {
    std::vector<std::uint8_t> file;
    if (!ReadPictureFile(path, file)) return cv::Mat();
    return DecodePictureFile(file);
}
