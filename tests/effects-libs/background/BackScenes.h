// Test scenes for the background library built from the two portraits and
// their reviewed person masks, and the person mask the library used,
// recovered from its output.
#pragma once

#include "effects-libs/EffectLib.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace backtest {

using effecttest::EffectLib;
using effecttest::Kind;

struct Portrait {
    const char* picture;  // in PEOPLE_DIR
    const char* mask;     // in FIXTURES_DIR, white = person
};
inline constexpr Portrait ASTRONAUT{"astronaut.png", "astronaut_mask.png"};
inline constexpr Portrait HOPPER{"grace_hopper.jpg", "grace_hopper_mask.png"};

// A frame and the reference person mask (CV_8U, 0 or 255) in its geometry;
// the frame is empty without the portrait, the mask without its reference.
struct Scene {
    cv::Mat frame;
    cv::Mat mask;
};

// The portrait scaled to `height` rows, its left edge at column x (it may
// stick out), vertically centred over backdrop; the mask follows.
inline Scene Place(const Portrait& portrait, const cv::Mat& backdrop, int height, int x) {
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + portrait.picture, cv::IMREAD_COLOR);
    const cv::Mat mask = cv::imread(effecttest::FIXTURES_DIR + portrait.mask, cv::IMREAD_GRAYSCALE);
    if (picture.empty()) return {};
    Scene scene{backdrop.clone(), cv::Mat::zeros(backdrop.size(), CV_8U)};
    const int width = cvRound(picture.cols * static_cast<double>(height) / picture.rows);
    const cv::Rect target(x, (backdrop.rows - height) / 2, width, height);
    const cv::Rect visible = target & cv::Rect(0, 0, backdrop.cols, backdrop.rows);
    const cv::Rect from = visible - target.tl();
    cv::Mat scaled;
    cv::resize(picture, scaled, {width, height}, 0, 0, cv::INTER_AREA);
    scaled(from).copyTo(scene.frame(visible));
    if (mask.empty() || mask.size() != picture.size()) {
        scene.mask.release();
        return scene;
    }
    cv::Mat scaledMask;
    cv::resize(mask, scaledMask, {width, height}, 0, 0, cv::INTER_LINEAR);
    cv::threshold(scaledMask, scaledMask, 127, 255, cv::THRESH_BINARY);
    scaledMask(from).copyTo(scene.mask(visible));
    return scene;
}

// The whole portrait, as tall as the frame and centred, black bars beside.
inline Scene Letterboxed(const Portrait& portrait, cv::Size size) {
    const cv::Mat black = cv::Mat::zeros(size, CV_8UC3);
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + portrait.picture, cv::IMREAD_COLOR);
    if (picture.empty()) return {};
    const int width = cvRound(picture.cols * static_cast<double>(size.height) / picture.rows);
    return Place(portrait, black, size.height, (size.width - width) / 2);
}

// Only the person, cut out by the reference mask and laid over backdrop.
inline Scene CutOut(const Portrait& portrait, const cv::Mat& backdrop, int height, int x) {
    Scene scene = Place(portrait, backdrop, height, x);
    if (scene.mask.empty()) return {};
    backdrop.copyTo(scene.frame, ~scene.mask);
    return scene;
}

// A horizontal colour ramp: a Gaussian blur leaves it unchanged away from
// the frame's sides, so it is its own blurred background.
inline cv::Mat Ramp(cv::Size size, cv::Vec3b left, cv::Vec3b right) {
    cv::Mat ramp(size, CV_8UC3);
    for (int x = 0; x < size.width; ++x) {
        const double t = size.width > 1 ? static_cast<double>(x) / (size.width - 1) : 0.0;
        cv::Vec3b c;
        for (int k = 0; k < 3; ++k) c[k] = cv::saturate_cast<uchar>(left[k] + t * (right[k] - left[k]));
        ramp.col(x).setTo(cv::Scalar(c[0], c[1], c[2]));
    }
    return ramp;
}

// Two instances fed the same frames, one over a black and one over a white
// background: dst = m * src + (1 - m) * back gives the weight m the library
// used, to within rounding, as 255 - (white - black).
class MaskProbe {
public:
    bool Start(cv::Size size) {
        size_ = size;
        black_ = cv::Mat::zeros(size, CV_8UC3);
        white_ = cv::Mat(size, CV_8UC3, cv::Scalar::all(255));
        return onBlack_.Start(size.width, size.height) && onWhite_.Start(size.width, size.height);
    }
    // The weight (CV_8U, 255 = person) for the next frame; empty on failure.
    cv::Mat Next(const cv::Mat& frame) {
        cv::Mat dstBlack, dstWhite;
        if (onBlack_.Process(frame, dstBlack, black_) != 1 || onWhite_.Process(frame, dstWhite, white_) != 1)
            return {};
        cv::Mat diff, channels[3];
        cv::subtract(dstWhite, dstBlack, diff, cv::noArray(), CV_16S);
        cv::split(diff, channels);
        cv::Mat sum = channels[0] + channels[1] + channels[2];
        cv::Mat weight;
        sum.convertTo(weight, CV_8U, -1.0 / 3.0, 255.0);
        return weight;
    }

private:
    cv::Size size_;
    cv::Mat black_, white_;
    EffectLib onBlack_{Kind::Back};
    EffectLib onWhite_{Kind::Back};
};

// Intersection over union of two masks thresholded at half range.
inline double IoU(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat ma = a > 127, mb = b > 127;
    const double inter = cv::countNonZero(ma & mb);
    const double uni = cv::countNonZero(ma | mb);
    return uni > 0 ? inter / uni : 1.0;
}

}  // namespace backtest
