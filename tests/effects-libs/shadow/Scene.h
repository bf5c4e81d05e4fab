// Synthetic scenes for the person-tracking tests: a person picture over a
// textured background, sensor noise, and the crop a tracking library applied,
// recovered from its output.
#pragma once

#include "effects-libs/EffectLib.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <string>

namespace shadowtest {

// A smooth random texture with detail at two scales: no face, and enough
// gradient everywhere for the crop recovery to lock on.
inline cv::Mat Texture(cv::Size size, unsigned seed) {
    cv::RNG rng(seed);
    cv::Mat coarse(size.height / 24 + 2, size.width / 24 + 2, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 40, 220);
    cv::Mat fine(size.height / 4 + 2, size.width / 4 + 2, CV_8UC3);
    rng.fill(fine, cv::RNG::UNIFORM, -40, 40);
    cv::Mat a, b, out;
    cv::resize(coarse, a, size, 0, 0, cv::INTER_CUBIC);
    cv::resize(fine, b, size, 0, 0, cv::INTER_LINEAR);
    cv::add(a, b, out, cv::noArray(), CV_8UC3);
    return out;
}

// One of the people pictures, scaled to the given width.
inline cv::Mat Person(const std::string& file, int width) {
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + file, cv::IMREAD_COLOR);
    CV_Assert(!picture.empty());
    cv::Mat scaled;
    const double scale = static_cast<double>(width) / picture.cols;
    cv::resize(picture, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    return scaled;
}

inline cv::Mat Compose(const cv::Mat& background, const cv::Mat& person, cv::Point at) {
    cv::Mat scene = background.clone();
    person.copyTo(scene(cv::Rect(at, person.size())));
    return scene;
}

inline cv::Mat Noisy(const cv::Mat& frame, cv::RNG& rng, double sigma) {
    cv::Mat noise(frame.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    cv::Mat out;
    cv::add(frame, noise, out, cv::noArray(), CV_8UC3);
    return out;
}

// The crop an output shows of a scene: a scale-and-shift from output pixels
// to scene pixels, output(u, v) ~ scene(scale * u + tx, scale * v + ty).
struct Crop {
    double scale = 1;
    double tx = 0;
    double ty = 0;
    bool found = false;

    double Zoom() const { return 1.0 / scale; }
    cv::Point2d ToScene(cv::Point2d out) const { return {scale * out.x + tx, scale * out.y + ty}; }
    cv::Point2d ToOutput(cv::Point2d scene) const { return {(scene.x - tx) / scale, (scene.y - ty) / scale}; }
};

// Runs ECC on one pair of grey pictures from the given warp; false when it
// does not converge.
inline bool Align(const cv::Mat& outGray, const cv::Mat& sceneGray, cv::Mat& warp, int iterations) {
    try {
        cv::findTransformECC(outGray, sceneGray, warp, cv::MOTION_AFFINE,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, iterations, 1e-6),
                             cv::noArray(), 3);
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

// Refines the crop by intensity alignment (ECC) from the guess, at half size
// first and then at full size; a few hundredths of a pixel on these textures.
inline Crop RecoverCrop(const cv::Mat& scene, const cv::Mat& output, const Crop& guess) {
    cv::Mat sceneGray, outGray, sceneHalf, outHalf;
    cv::cvtColor(scene, sceneGray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(output, outGray, cv::COLOR_BGR2GRAY);
    cv::resize(sceneGray, sceneHalf, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::resize(outGray, outHalf, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    // Pixel u at half size is pixel 2u + 0.5 at full size, in both pictures.
    const double s = guess.scale;
    cv::Mat warp = (cv::Mat_<float>(2, 3) << static_cast<float>(s), 0.f,
                    static_cast<float>((guess.tx + 0.5 * s - 0.5) / 2), 0.f, static_cast<float>(s),
                    static_cast<float>((guess.ty + 0.5 * s - 0.5) / 2));
    Crop crop;
    if (!Align(outHalf, sceneHalf, warp, 60)) return crop;
    for (int r = 0; r < 2; ++r) {
        const double a = warp.at<float>(r, r);
        warp.at<float>(r, 2) = static_cast<float>(2 * warp.at<float>(r, 2) - 0.5 * a + 0.5);
    }
    if (!Align(outGray, sceneGray, warp, 30)) return crop;
    crop.scale = (warp.at<float>(0, 0) + warp.at<float>(1, 1)) / 2.0;
    crop.tx = warp.at<float>(0, 2);
    crop.ty = warp.at<float>(1, 2);
    crop.found = true;
    return crop;
}

// The next crop's guess: the last one moved on as it moved last.
inline Crop Predict(const Crop& last, const Crop& before) {
    Crop guess = last;
    guess.scale = 2 * last.scale - before.scale;
    guess.tx = 2 * last.tx - before.tx;
    guess.ty = 2 * last.ty - before.ty;
    return guess;
}

}  // namespace shadowtest
