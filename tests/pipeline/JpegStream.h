// Test helpers for the codec tests: synthetic pictures, and a reader for the
// marker structure of a JPEG stream (what a picture was written with).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

// A BGR picture with smooth gradients and some edges, so that every part of
// the codec has real work to do.
inline cv::Mat TestPicture(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        auto* row = picture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            const bool square = ((x / 40) + (y / 40)) % 2 == 0;
            row[x] = cv::Vec3b(static_cast<std::uint8_t>(x * 255 / width), static_cast<std::uint8_t>(y * 255 / height),
                               static_cast<std::uint8_t>(square ? 200 : 40));
        }
    }
    return picture;
}

// restartInterval 0: no restart markers.
inline std::vector<std::uint8_t> OpenCvJpeg(const cv::Mat& picture, int restartInterval) {
    std::vector<std::uint8_t> jpeg;
    std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, 90};
    if (restartInterval > 0) params.insert(params.end(), {cv::IMWRITE_JPEG_RST_INTERVAL, restartInterval});
    cv::imencode(".jpg", picture, jpeg, params);
    return jpeg;
}

struct JpegStream {
    bool valid = false;            // SOI first, markers well formed, EOI found
    bool jfif = false;             // APP0 "JFIF"
    int frameMarker = -1;          // 0xC0 baseline, 0xC2 progressive, ...
    int width = 0, height = 0;
    std::vector<int> sampling;     // per component, 0xHV
    int quantTables = 0;
    bool quant16Bit = false;       // any table of 16-bit precision
    int huffmanTables = 0;
    int restartInterval = -1;      // -1: no DRI segment
    int restartMarkers = 0;        // RSTn markers in the entropy data
    std::size_t length = 0;        // bytes from SOI to the end of EOI
};

inline JpegStream ReadJpegStream(const std::uint8_t* data, std::size_t size) {
    JpegStream s;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return s;
    std::size_t pos = 2;
    const auto u16 = [&](std::size_t at) { return (data[at] << 8) | data[at + 1]; };
    while (pos + 1 < size) {
        if (data[pos] != 0xFF) return s;
        const int marker = data[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xD9) {
            s.length = pos + 2;
            s.valid = true;
            return s;
        }
        if (pos + 4 > size) return s;
        const std::size_t segLength = static_cast<std::size_t>(u16(pos + 2));
        const std::size_t body = pos + 4;
        if (segLength < 2 || pos + 2 + segLength > size) return s;
        const std::size_t bodyLength = segLength - 2;
        if (marker == 0xE0 && bodyLength >= 5 && std::equal(data + body, data + body + 5, "JFIF")) s.jfif = true;
        if (marker == 0xDD && bodyLength >= 2) s.restartInterval = u16(body);
        if (marker == 0xC4) ++s.huffmanTables;  // counts segments, each may hold several tables
        if (marker == 0xDB) {
            for (std::size_t at = body; at < body + bodyLength;) {
                const bool precise = (data[at] >> 4) != 0;
                s.quant16Bit = s.quant16Bit || precise;
                ++s.quantTables;
                at += 1 + (precise ? 128 : 64);
            }
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC &&
            bodyLength >= 6) {
            s.frameMarker = marker;
            s.height = u16(body + 1);
            s.width = u16(body + 3);
            const int components = data[body + 5];
            for (int c = 0; c < components && body + 6 + 3 * c + 2 < size; ++c) s.sampling.push_back(data[body + 7 + 3 * c]);
        }
        pos += 2 + segLength;
        if (marker == 0xDA) {
            // Entropy-coded data up to the next marker that is not a stuffed
            // zero or a restart marker.
            while (pos + 1 < size) {
                if (data[pos] != 0xFF) {
                    ++pos;
                } else if (data[pos + 1] == 0x00) {
                    pos += 2;
                } else if (data[pos + 1] >= 0xD0 && data[pos + 1] <= 0xD7) {
                    ++s.restartMarkers;
                    pos += 2;
                } else {
                    break;
                }
            }
        }
    }
    return s;
}

inline JpegStream ReadJpegStream(const std::vector<std::uint8_t>& jpeg) {
    return ReadJpegStream(jpeg.data(), jpeg.size());
}
