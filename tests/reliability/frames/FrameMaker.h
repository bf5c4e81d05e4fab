// Frames for the frame-path figures: JPEG streams in the variants a camera
// (or a broken one) delivers, the marker layout of a stream, and the
// driver's frame layout.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/DriverProtocol.h"
#include "support/JpegWriter.h"

namespace frames {

using Bytes = std::vector<std::uint8_t>;

// The writer is the tests' shared one.
using testjpeg::Jpeg;
using testjpeg::JpegSpec;

// Where the parts of a stream lie: the frame header's size fields, the end
// of the first scan header (from there on the library can make up a
// picture), the entropy-coded bytes and the restart markers.
struct Layout {
    std::size_t sofAt = 0;        // offset of the SOFn marker
    std::size_t firstScanData = 0;
    std::vector<std::size_t> entropy;   // offsets of entropy-coded bytes
    std::vector<std::size_t> restarts;  // offsets of the 0xFF of RSTn markers
    std::size_t eoiAt = 0;
};

inline Layout LayoutOf(const Bytes& jpeg) {
    Layout layout;
    std::size_t pos = 2;
    bool inScan = false;
    while (pos + 1 < jpeg.size()) {
        if (inScan) {
            if (jpeg[pos] != 0xFF || jpeg[pos + 1] == 0x00) {
                layout.entropy.push_back(pos);
                if (jpeg[pos] == 0xFF) layout.entropy.push_back(++pos);  // the stuffed zero
                ++pos;
                continue;
            }
            if (jpeg[pos + 1] >= 0xD0 && jpeg[pos + 1] <= 0xD7) {
                layout.restarts.push_back(pos);
                pos += 2;
                continue;
            }
            inScan = false;
        }
        const int marker = jpeg[pos + 1];
        if (marker == 0xD9) {
            layout.eoiAt = pos;
            break;
        }
        const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            layout.sofAt = pos;
        pos += 2 + length;
        if (marker == 0xDA) {
            if (layout.firstScanData == 0) layout.firstScanData = pos;
            inScan = true;
        }
    }
    return layout;
}

// The driver's layout: header, then dataUsed bytes of frame data.
inline Bytes Frame(std::int32_t type, std::uint32_t dataUsed, std::int32_t width, std::int32_t height,
                   const Bytes& data) {
    const FrameProps header{type, dataUsed, width, height};
    Bytes out(FRAME_PROPS_SIZE);
    std::memcpy(out.data(), &header, FRAME_PROPS_SIZE);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Packed Y0 U Y1 V of a smooth picture.
inline Bytes Yuy2(int width, int height) {
    Bytes frame(static_cast<std::size_t>(width) * height * 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x + 1 < width; x += 2) {
            std::uint8_t* pair = &frame[(static_cast<std::size_t>(y) * width + x) * 2];
            pair[0] = static_cast<std::uint8_t>(16 + (x * 219) / width);
            pair[1] = static_cast<std::uint8_t>(16 + (y * 224) / height);
            pair[2] = static_cast<std::uint8_t>(16 + ((x + 1) * 219) / width);
            pair[3] = static_cast<std::uint8_t>(240 - (y * 224) / height);
        }
    return frame;
}

// Whether the suite runs its long form.
inline bool LongForm() {
    const char* value = std::getenv("SMARTCAM_RELIABILITY_LONG");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace frames
