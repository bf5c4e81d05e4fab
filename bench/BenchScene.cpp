/*
 * Renders a synthetic landscape from seeded noise and turns pictures into two camera formats.
 * RenderScene takes its noise fields from Fractal, which sums layers from Octave, and paints sky
 * or ground, house and tree over one another pixel by pixel. NaturalJpeg renders and encodes that
 * scene repeatedly through BareJpeg, searching for the detail value whose stream comes closest to
 * the wanted size. Yuy2Of is a separate, single conversion.
 */
#include "BenchScene.h"

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "BareLoops.h"

namespace bench {

namespace {

// Smooth value noise: a coarse random grid blown up with cubic interpolation.
cv::Mat Octave(cv::RNG& rng, int width, int height, int cell) {
    // Two spare cells make the enlarged grid cover the picture: a width of 1280 with 256-pixel
    // cells gives 7 columns, 1792 pixels, from which the picture is cut.
    const int gw = std::max(2, width / cell + 2);
    const int gh = std::max(2, height / cell + 2);
    cv::Mat grid(gh, gw, CV_32F);
    rng.fill(grid, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::Mat big;
    cv::resize(grid, big, cv::Size(gw * cell, gh * cell), 0, 0, cv::INTER_CUBIC);
    return big(cv::Rect(0, 0, width, height)).clone();
}

// Fractal noise of roughly unit amplitude, from cells of `coarsest` pixels
// down to `finest`.
cv::Mat Fractal(cv::RNG& rng, int width, int height, int coarsest, int finest, double persistence) {
    cv::Mat sum = cv::Mat::zeros(height, width, CV_32F);
    double amplitude = 1.0;
    double total = 0.0;
    // finest must be at least 1 and coarsest no smaller than finest. From 256 down to 8 this adds
    // six layers; dividing by the summed amplitudes keeps the range alike however many there are.
    for (int cell = coarsest; cell >= finest; cell /= 2) {
        sum += Octave(rng, width, height, cell) * amplitude;
        total += amplitude;
        amplitude *= persistence;
    }
    return sum / total;
}

cv::Vec3f Mix(const cv::Vec3f& a, const cv::Vec3f& b, float t) { return a * (1.0f - t) + b * t; }

}  // namespace

cv::Mat RenderScene(int width, int height, double detail) {
    // The fixed seed and the fixed order of the draws below give the same layout at each call of
    // the same size. detail takes no part in them, so NaturalJpeg changes texture without moving
    // hills or clouds.
    cv::RNG rng(20261223);
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    cv::Mat clouds = Fractal(rng, width, height, 256, 8, 0.55);
    cv::Mat hills = Fractal(rng, width, 1, 512, 16, 0.5);
    cv::Mat ground = Fractal(rng, width, height, 64, 2, 0.7);
    cv::Mat foliage = Fractal(rng, width, height, 16, 1, 0.8);
    cv::Mat grain(height, width, CV_32F);
    rng.fill(grain, cv::RNG::NORMAL, 0.0, 1.0);

    const cv::Vec3f skyTop(190, 120, 60), skyLow(235, 205, 170);  // BGR
    const cv::Vec3f grassNear(40, 110, 70), grassFar(90, 140, 120), earth(60, 90, 120);
    const cv::Vec3f wall(150, 165, 180), roof(50, 60, 120), window(70, 60, 50);
    const cv::Vec3f leaf(30, 90, 40), leafLit(60, 160, 110);

    // A house on the right third, a tree to its left.
    const cv::Rect house(static_cast<int>(w * 0.62f), static_cast<int>(h * 0.38f), static_cast<int>(w * 0.22f),
                         static_cast<int>(h * 0.30f));
    const cv::Point2f treeCentre(w * 0.35f, h * 0.40f);
    const float treeRadius = h * 0.22f;

    cv::Mat scene(height, width, CV_32FC3);
    for (int y = 0; y < height; ++y) {
        auto* out = scene.ptr<cv::Vec3f>(y);
        const float* cl = clouds.ptr<float>(y);
        const float* gr = ground.ptr<float>(y);
        const float* fo = foliage.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
            // At height 720 the horizon lies around row 396, and noise of -1 to 1 moves it by up
            // to 86 rows either way.
            const float horizon = h * 0.55f + hills.at<float>(0, x) * h * 0.12f;
            cv::Vec3f c;
            if (static_cast<float>(y) < horizon) {
                const float t = static_cast<float>(y) / horizon;
                c = Mix(skyTop, skyLow, t);
                // Noise below -0.05 leaves clear sky, and from about 0.28 up the cloud is at full
                // strength.
                const float cloud = std::clamp((cl[x] + 0.05f) * 3.0f, 0.0f, 1.0f);
                c = Mix(c, cv::Vec3f(245, 245, 245), cloud * 0.8f);
            } else {
                // Nearer ground is larger-grained and darker.
                const float depth = (static_cast<float>(y) - horizon) / (h - horizon + 1.0f);
                // depth runs from 0 at the horizon to just under 1 at the bottom row; the added 1
                // keeps its divisor above zero.
                c = Mix(grassFar, grassNear, depth);
                c = Mix(c, earth, std::clamp(gr[x] * 1.5f + 0.3f, 0.0f, 1.0f) * 0.6f);
                c *= 1.0f + static_cast<float>(detail) * 0.35f * fo[x] * (0.5f + depth);
                // A path winding towards the house.
                const float pathX = w * 0.55f + std::sin(depth * 3.0f) * w * 0.12f;
                const float halfWidth = 8.0f + depth * w * 0.08f;
                if (std::abs(static_cast<float>(x) - pathX) < halfWidth)
                    c = Mix(c, cv::Vec3f(120, 150, 170), 0.8f) * (1.0f + 0.2f * gr[x]);
            }
            if (house.contains(cv::Point(x, y))) {
                const int lx = x - house.x;
                const int ly = y - house.y;
                c = wall * (1.0f + 0.08f * static_cast<float>(detail) * fo[x]);
                if (ly < house.height / 4) c = roof * (1.0f + 0.25f * static_cast<float>(detail) * fo[x]);
                // In a house 216 pixels high, rows 0 to 72 stay free of windows; the first ones
                // fill rows 90 to 119 and columns 24 to 47.
                if (ly > house.height / 3 && (lx / 24) % 2 == 1 && (ly / 30) % 2 == 1) c = window;
                if (lx < 3) c *= 0.6f;  // shadowed edge
            }
            const float dx = static_cast<float>(x) - treeCentre.x;
            const float dy = static_cast<float>(y) - treeCentre.y;
            // The cloud noise shifts the edge by about a quarter of the radius at most, which
            // makes the crown ragged.
            const float r = std::sqrt(dx * dx + dy * dy) / treeRadius + 0.25f * cl[x];
            if (r < 1.0f) {
                const float lit = std::clamp(0.5f - dx / treeRadius * 0.4f - dy / treeRadius * 0.4f, 0.0f, 1.0f);
                c = Mix(leaf, leafLit, lit) * (1.0f + static_cast<float>(detail) * 0.6f * fo[x]);
            } else if (std::abs(dx) < treeRadius * 0.08f && dy > 0 && static_cast<float>(y) < h * 0.80f) {
                c = cv::Vec3f(40, 55, 75) * (1.0f + 0.3f * static_cast<float>(detail) * fo[x]);  // trunk
            }
            // Lens vignette.
            const float vx = (static_cast<float>(x) / w - 0.5f) * 2.0f;
            const float vy = (static_cast<float>(y) / h - 0.5f) * 2.0f;
            // The factor is 1.0 in the centre and 1 - 0.18 = 0.82 in the corners, where both
            // squares are 1.
            c *= 1.0f - 0.18f * (vx * vx + vy * vy) * 0.5f;
            out[x] = c;
        }
    }
    // Optics soften edges a little; the sensor adds grain afterwards.
    cv::GaussianBlur(scene, scene, cv::Size(3, 3), 0.7);
    for (int y = 0; y < height; ++y) {
        auto* out = scene.ptr<cv::Vec3f>(y);
        const float* g = grain.ptr<float>(y);
        for (int x = 0; x < width; ++x) out[x] += cv::Vec3f(1, 1, 1) * (g[x] * 2.0f * static_cast<float>(detail));
    }
    cv::Mat bgr;
    // Rounds and saturates to 0..255; until here the float values may leave that range.
    scene.convertTo(bgr, CV_8UC3);
    return bgr;
}

std::vector<std::uint8_t> NaturalJpeg(int width, int height, int quality, std::size_t targetBytes, cv::Mat* bgrOut) {
    BareJpeg codec;
    double low = 0.0;
    double high = 4.0;
    std::vector<std::uint8_t> best;
    cv::Mat bestPicture;
    std::size_t bestMiss = SIZE_MAX;
    // The stream grows with the fine texture; a few halvings land within a
    // few per cent of the target.
    for (int step = 0; step < 9; ++step) {
        // The first try is 2.0, and nine halvings narrow the range from 4 to under 0.01. A target
        // out of reach ends near 0 or 4 with the closest stream found.
        const double detail = (low + high) / 2.0;
        cv::Mat picture = RenderScene(width, height, detail);
        const std::size_t size = codec.Encode(picture.data, width, height, quality, 0);
        const std::size_t miss = size > targetBytes ? size - targetBytes : targetBytes - size;
        if (miss < bestMiss) {
            bestMiss = miss;
            // The last try need not be the closest, so the best one is kept. The bytes are copied
            // because the next Encode reuses the buffer; the picture is made afresh on each step,
            // so sharing its pixels is enough.
            best.assign(codec.Encoded(), codec.Encoded() + size);
            bestPicture = picture;
        }
        (size > targetBytes ? high : low) = detail;
    }
    if (bgrOut != nullptr) *bgrOut = bestPicture;
    return best;
}

std::vector<std::uint8_t> Yuy2Of(const cv::Mat& bgr) {
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    // Two pixels share one U and one V, which makes four bytes a pair: 1280x720 takes 1843200
    // bytes.
    std::vector<std::uint8_t> yuy2(static_cast<std::size_t>(bgr.cols) * static_cast<std::size_t>(bgr.rows) * 2);
    libyuv::ARGBToYUY2(bgra.data, bgr.cols * 4, yuy2.data(), bgr.cols * 2, bgr.cols, bgr.rows);
    return yuy2;
}

}  // namespace bench
