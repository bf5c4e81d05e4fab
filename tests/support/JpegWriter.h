// JPEG streams written with libjpeg-turbo in the variants a camera (or a
// broken one) delivers: colour spaces, sampling, restart intervals,
// progressive and arithmetic coding, scan layouts. For test inputs and fuzz
// seeds; the pictures are gradients with a checkerboard, so every block has
// coefficients to code.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testjpeg {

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
    bool optimize = false;
    int lumaH = 2, lumaV = 2;       // sampling of the first component
    bool scanPerComponent = false;  // sequential, one scan for each component
};

inline int ComponentsOf(J_COLOR_SPACE space) { return space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3; }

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

// Valid parameters only: the library's default error exit (end the program)
// is the right answer to a mistake in a test.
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
    jpeg_set_quality(&cinfo, spec.quality, TRUE);
    cinfo.restart_interval = spec.restartInterval;
    cinfo.arith_code = spec.arithmetic ? TRUE : FALSE;
    cinfo.optimize_coding = spec.optimize ? TRUE : FALSE;
    if (components > 1) {
        cinfo.comp_info[0].h_samp_factor = spec.lumaH;
        cinfo.comp_info[0].v_samp_factor = spec.lumaV;
    }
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
    } else if (spec.scanPerComponent) {
        // Each later scan header is read only once the picture is being
        // delivered, so damage there fails after the output buffer exists.
        for (int c = 0; c < components; ++c) {
            jpeg_scan_info one{};
            one.comps_in_scan = 1;
            one.component_index[0] = c;
            one.Ss = 0;
            one.Se = 63;
            scans.push_back(one);
        }
    } else if (spec.progressive) {
        jpeg_simple_progression(&cinfo);
    }
    if (!scans.empty()) {
        cinfo.scan_info = scans.data();
        cinfo.num_scans = static_cast<int>(scans.size());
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

}  // namespace testjpeg
