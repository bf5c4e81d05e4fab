// Colour fidelity of the frame path with no effect: a camera frame decoded
// and encoded back, as the process thread does, on test patterns. YUY2
// stays within 2 levels on average and 4 at most per byte; MJPEG stays above
// a PSNR bound at the plug-in's quality; pure white and black come back
// exact in both formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "FrameMaker.h"
#include "pipeline/JpegCodec.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/TempEnv.h"

namespace {

using frames::Bytes;

// PSNR the plug-in's re-encoding must keep on a camera's MJPEG frame.
constexpr double MJPEG_PSNR_BOUND_DB = 38.0;
constexpr int WIDTH = 640, HEIGHT = 480;

struct Bgr {
    std::uint8_t b, g, r;
};
using Pattern = std::function<Bgr(int x, int y)>;

struct Named {
    const char* name;
    Pattern at;
};

// Colour changes fall on even columns, where a YUY2 pair begins, so each
// pattern can be carried by the camera's 4:2:2 frame without loss.
std::vector<Named> Patterns() {
    return {
        {"gray-ramp", [](int x, int) { const auto v = static_cast<std::uint8_t>(x * 255 / (WIDTH - 1)); return Bgr{v, v, v}; }},
        {"colour-ramps",
         [](int x, int y) {
             const auto a = static_cast<std::uint8_t>(x * 255 / (WIDTH - 1));
             const auto b = static_cast<std::uint8_t>(y * 255 / (HEIGHT - 1));
             return Bgr{a, b, static_cast<std::uint8_t>(255 - a)};
         }},
        {"colour-bars",
         [](int x, int) {
             // 75% bars: white, yellow, cyan, green, magenta, red, blue, black.
             static const Bgr bars[8] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                         {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {0, 0, 0}};
             return bars[x * 8 / WIDTH];
         }},
        {"skin-tones",
         [](int x, int y) {
             // Patches of light to dark skin with a gentle shading.
             static const Bgr tones[6] = {{189, 208, 255}, {147, 183, 234}, {112, 152, 212},
                                          {79, 118, 172},  {51, 82, 128},   {34, 51, 85}};
             const Bgr t = tones[(x / 108) % 6];
             const int shade = (y * 16) / HEIGHT - 8;
             auto s = [&](int v) { return static_cast<std::uint8_t>(std::clamp(v + shade, 0, 255)); };
             return Bgr{s(t.b), s(t.g), s(t.r)};
         }},
    };
}

Bytes Picture(const Pattern& at) {
    Bytes bgr(static_cast<std::size_t>(WIDTH) * HEIGHT * 3);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const Bgr p = at(x, y);
            std::uint8_t* px = &bgr[(static_cast<std::size_t>(y) * WIDTH + x) * 3];
            px[0] = p.b;
            px[1] = p.g;
            px[2] = p.r;
        }
    return bgr;
}

// What the camera sends: studio-range BT.601, chroma averaged over the pair.
Bytes CameraYuy2(const Bytes& bgr) {
    Bytes out(static_cast<std::size_t>(WIDTH) * HEIGHT * 2);
    auto luma = [](const std::uint8_t* p) { return 16.0 + (65.481 * p[2] + 128.553 * p[1] + 24.966 * p[0]) / 255.0; };
    auto cb = [](const std::uint8_t* p) { return 128.0 + (-37.797 * p[2] - 74.203 * p[1] + 112.0 * p[0]) / 255.0; };
    auto cr = [](const std::uint8_t* p) { return 128.0 + (112.0 * p[2] - 93.786 * p[1] - 18.214 * p[0]) / 255.0; };
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (std::size_t i = 0; i < static_cast<std::size_t>(WIDTH) * HEIGHT; i += 2) {
        const std::uint8_t* p0 = &bgr[i * 3];
        const std::uint8_t* p1 = &bgr[(i + 1) * 3];
        out[i * 2 + 0] = byte(luma(p0));
        out[i * 2 + 1] = byte((cb(p0) + cb(p1)) / 2);
        out[i * 2 + 2] = byte(luma(p1));
        out[i * 2 + 3] = byte((cr(p0) + cr(p1)) / 2);
    }
    return out;
}

Bytes CameraJpeg(const Bytes& bgr) {
    std::uint8_t* jpeg = nullptr;
    std::uint32_t size = 0;
    // A camera's own encoder, at a high quality.
    EXPECT_TRUE(EncodeJpeg(bgr.data(), WIDTH, HEIGHT, 3, JPEG_COLOR_SPACE_BGR, 95, 0, &jpeg, &size));
    Bytes out(jpeg, jpeg + size);
    FreeBytes(&jpeg);
    return out;
}

struct Owned {
    std::uint8_t* ptr = nullptr;
    std::uint32_t size = 0;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { FreeBytes(&ptr); }
    Bytes Copy(std::size_t n) const { return ptr != nullptr ? Bytes(ptr, ptr + n) : Bytes(); }
};

class ColourFidelityTest : public ::testing::Test {
protected:
    // Decode, then encode back, as one pass of the loop with no effect.
    Bytes RoundTrip(const Bytes& frame, std::int32_t type, Bytes* picture = nullptr) {
        Owned decoded, encoded;
        std::uint32_t restart = plugin.jpegRestartInterval;
        if (!plugin.DecodeFrame(frame.data(), &decoded.ptr, type, WIDTH, HEIGHT,
                                static_cast<std::uint32_t>(frame.size()), &restart)) {
            ADD_FAILURE() << "frame does not decode";
            return {};
        }
        if (picture != nullptr) *picture = decoded.Copy(static_cast<std::size_t>(WIDTH) * HEIGHT * 3);
        if (!plugin.EncodeFrame(decoded.ptr, &encoded.ptr, type, WIDTH, HEIGHT, restart, &encoded.size)) {
            ADD_FAILURE() << "picture does not encode";
            return {};
        }
        return encoded.Copy(encoded.size);
    }
    Bytes Decoded(const Bytes& jpeg) {
        Owned decoded;
        std::uint32_t restart = 0;
        EXPECT_TRUE(plugin.DecodeFrame(jpeg.data(), &decoded.ptr, FRAME_TYPE_MJPG, WIDTH, HEIGHT,
                                       static_cast<std::uint32_t>(jpeg.size()), &restart));
        return decoded.Copy(static_cast<std::size_t>(WIDTH) * HEIGHT * 3);
    }

    TempEnv env;
    SmartCameraPlugin plugin;
};

double Psnr(const Bytes& a, const Bytes& b) {
    double squared = 0;
    for (std::size_t i = 0; i < a.size(); ++i) squared += double(a[i] - b[i]) * double(a[i] - b[i]);
    const double mse = squared / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(ColourFidelityTest, RoundTripsWithinBounds) {
    double worstMean = 0, worstPsnr = 99;
    int worstMax = 0;
    std::string line;
    for (const Named& pattern : Patterns()) {
        const Bytes bgr = Picture(pattern.at);

        const Bytes yuy2 = CameraYuy2(bgr);
        const Bytes back = RoundTrip(yuy2, FRAME_TYPE_YUY2);
        ASSERT_EQ(back.size(), yuy2.size()) << pattern.name;
        double sum = 0;
        int max = 0;
        for (std::size_t i = 0; i < yuy2.size(); ++i) {
            const int d = std::abs(int(yuy2[i]) - int(back[i]));
            sum += d;
            max = std::max(max, d);
        }
        const double mean = sum / static_cast<double>(yuy2.size());
        EXPECT_LE(mean, 2.0) << pattern.name;
        EXPECT_LE(max, 4) << pattern.name;

        const Bytes jpeg = CameraJpeg(bgr);
        Bytes first;
        const Bytes again = RoundTrip(jpeg, FRAME_TYPE_MJPG, &first);
        ASSERT_FALSE(again.empty()) << pattern.name;
        const double psnr = Psnr(first, Decoded(again));
        EXPECT_GE(psnr, MJPEG_PSNR_BOUND_DB) << pattern.name;

        worstMean = std::max(worstMean, mean);
        worstMax = std::max(worstMax, max);
        worstPsnr = std::min(worstPsnr, psnr);
        char part[160];
        std::snprintf(part, sizeof part, " %s=yuy2-mean:%.3f,yuy2-max:%d,mjpeg-psnr:%.1fdB", pattern.name, mean, max, psnr);
        line += part;
    }

    // Pure white and black, from the camera's studio-range levels and from
    // full-range pictures, come back exact.
    int inexact = 0;
    for (const std::uint8_t level : {std::uint8_t{0}, std::uint8_t{255}}) {
        const Bytes flat(static_cast<std::size_t>(WIDTH) * HEIGHT * 3, level);
        const Bytes yuy2 = CameraYuy2(flat);
        EXPECT_EQ(yuy2[0], level == 0 ? 16 : 235);
        Bytes picture;
        const Bytes back = RoundTrip(yuy2, FRAME_TYPE_YUY2, &picture);
        inexact += picture != flat;
        inexact += back != yuy2;
        Bytes first;
        const Bytes again = RoundTrip(CameraJpeg(flat), FRAME_TYPE_MJPG, &first);
        inexact += first != flat;
        inexact += Decoded(again) != flat;
    }
    EXPECT_EQ(inexact, 0) << "white or black changed";

    std::printf("reliability colour-fidelity: yuy2-mean-max=%.3f yuy2-max=%d mjpeg-psnr-min=%.1fdB "
                "mjpeg-psnr-bound=%.0fdB quality=90 white-black-inexact=%d%s\n",
                worstMean, worstMax, worstPsnr, MJPEG_PSNR_BOUND_DB, inexact, line.c_str());
}

}  // namespace
