// Writes the pictures of the background library's documentation: the test
// scene (the astronaut portrait letterboxed to 640x480), the scene over a
// drawn background picture, and the scene with its own background blurred.
//   background_docs_pictures <output folder>   (docs/effects/ by default)
#include "BackScenes.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>

namespace {

// A studio-like backdrop: a warm-to-cool gradient with soft light discs.
cv::Mat Backdrop(cv::Size size) {
    cv::Mat back = backtest::Ramp(size, {90, 60, 30}, {160, 110, 60});
    cv::RNG rng(3);
    cv::Mat lights = cv::Mat::zeros(size, CV_8UC3);
    for (int i = 0; i < 18; ++i) {
        const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const int radius = rng.uniform(size.width / 30, size.width / 10);
        cv::circle(lights, centre, radius, cv::Scalar(rng.uniform(60, 140), rng.uniform(90, 170), 200), cv::FILLED,
                   cv::LINE_AA);
    }
    cv::GaussianBlur(lights, lights, {0, 0}, size.width / 80.0);
    cv::addWeighted(back, 1.0, lights, 0.6, 0.0, back);
    return back;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string out = argc > 1 ? std::string(argv[1]) + "/" : std::string(SMARTCAM_SOURCE_DIR) + "/docs/effects/";
    const cv::Size size(640, 480);
    const backtest::Scene scene = backtest::Letterboxed(backtest::ASTRONAUT, size);
    if (scene.frame.empty()) {
        std::fprintf(stderr, "test portrait or its mask missing\n");
        return 1;
    }
    backtest::EffectLib lib(backtest::Kind::Back);
    if (!lib.Start(size.width, size.height)) {
        std::fprintf(stderr, "background library did not start\n");
        return 1;
    }
    const cv::Mat back = Backdrop(size);
    cv::Mat replaced, blurred;
    for (int i = 0; i < 3; ++i) {
        if (lib.Process(scene.frame, replaced, back) != 1 || lib.Process(scene.frame, blurred, cv::Mat(), true) != 1) {
            std::fprintf(stderr, "frame call failed\n");
            return 1;
        }
    }
    const bool ok = cv::imwrite(out + "background-before.png", scene.frame) &&
                    cv::imwrite(out + "background-after.png", replaced) &&
                    cv::imwrite(out + "background-blur.png", blurred);
    if (!ok) std::fprintf(stderr, "could not write to %s\n", out.c_str());
    return ok ? 0 : 1;
}
