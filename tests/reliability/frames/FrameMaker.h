// Frames for the frame-path figures: JPEG streams written with libjpeg-turbo
// in the variants a camera (or a broken one) delivers, the marker layout of a
// stream, and the driver's frame layout.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/DriverProtocol.h"

namespace frames {

using Bytes = std::vector<std::uint8_t>;

struct JpegSpec {
    int width = 64;
    int height = 48;
    J_COLOR_SPACE space = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    int quality = 90;
    unsigned restartInterval = 0;   // MCUs
    bool progressive = false;
    bool manyScans = false;         // progressive, one scan per coefficient and component
    bool arithmetic = false;
};

inline int ComponentsOf(J_COLOR_SPACE space) { return space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3; }

// Gradients with a checkerboard, so every block has coefficients to code.
inline Bytes TestPixels(int width, int height, int components) {
    Bytes pixels(static_cast<std::size_t>(width) * height * components);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool square = ((x / 8) + (y / 8)) % 2 == 0;
            for (int c = 0; c < components; ++c) {
                const int value = c == 0 ? x * 255 / width : c == 1 ? y * 255 / height : square ? 220 : 30;
                pixels[(static_cast<std::size_t>(y) * width + x) * components + c] = static_cast<std::uint8_t>(value);
            }
        }
    return pixels;
}

// Valid parameters only: the library's default error exit is the right
// answer to a mistake in a test.
inline Bytes Jpeg(const JpegSpec& spec) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    const int components = ComponentsOf(spec.space);
    cinfo.image_width = static_cast<JDIMENSION>(spec.width);
    cinfo.image_height = static_cast<JDIMENSION>(spec.height);
    cinfo.input_components = components;
    cinfo.in_color_space = spec.space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, spec.space == JCS_RGB ? JCS_YCbCr : spec.space);
    jpeg_set_quality(&cinfo, spec.quality, TRUE);
    cinfo.restart_interval = spec.restartInterval;
    cinfo.arith_code = spec.arithmetic ? TRUE : FALSE;
    std::vector<jpeg_scan_info> scans;
    if (spec.manyScans) {
        // DC of all components, then every AC coefficient of every component
        // in a scan of its own.
        jpeg_scan_info dc{};
        dc.comps_in_scan = components;
        for (int c = 0; c < components; ++c) dc.component_index[c] = c;
        scans.push_back(dc);
        for (int k = 1; k < 64; ++k)
            for (int c = 0; c < components; ++c) {
                jpeg_scan_info ac{};
                ac.comps_in_scan = 1;
                ac.component_index[0] = c;
                ac.Ss = k;
                ac.Se = k;
                scans.push_back(ac);
            }
        cinfo.scan_info = scans.data();
        cinfo.num_scans = static_cast<int>(scans.size());
    } else if (spec.progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const Bytes pixels = TestPixels(spec.width, spec.height, components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) *
                                                                 spec.width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes jpeg(out, out + outSize);
    std::free(out);
    return jpeg;
}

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
