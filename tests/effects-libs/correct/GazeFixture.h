// Synthetic eyes for the warp and filter tests: an elliptic opening with a
// dark iris on a noisy skin, so that any moved pixel shows.
#pragma once

#include "GazeWarp.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace gazetest {

inline gaze::EyeShape EllipseEye(cv::Point2f centre, float halfWidth, float halfHeight, cv::Point2f irisOffset,
                                 float irisRadius, int points = 16) {
    gaze::EyeShape eye;
    for (int i = 0; i < points; ++i) {
        const double a = 2.0 * CV_PI * i / points;
        eye.opening.emplace_back(centre.x + halfWidth * static_cast<float>(std::cos(a)),
                                 centre.y + halfHeight * static_cast<float>(std::sin(a)));
    }
    eye.cornerA = {centre.x - halfWidth, centre.y};
    eye.cornerB = {centre.x + halfWidth, centre.y};
    eye.iris = centre + irisOffset;
    eye.irisRadius = irisRadius;
    return eye;
}

// Noisy skin, a white opening and a dark iris disc, clipped to the opening.
inline cv::Mat EyePicture(cv::Size size, const gaze::EyeShape& eye, unsigned seed = 7) {
    cv::Mat picture(size, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(picture, cv::RNG::UNIFORM, cv::Scalar(90, 120, 160), cv::Scalar(130, 160, 200));
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& p : eye.opening) polygon.emplace_back(cvRound(p.x), cvRound(p.y));
    cv::Mat opening(size, CV_8UC1, cv::Scalar(0));
    cv::fillPoly(opening, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
    cv::Mat inner(size, CV_8UC3, cv::Scalar(235, 235, 235));
    cv::circle(inner, cv::Point(cvRound(eye.iris.x), cvRound(eye.iris.y)), cvRound(eye.irisRadius),
               cv::Scalar(40, 50, 60), cv::FILLED, cv::LINE_AA);
    inner.copyTo(picture, opening);
    return picture;
}

// Centroid of darkness (255 - grey above a floor) inside box.
inline cv::Point2f DarkCentroid(const cv::Mat& bgr, cv::Rect box, int floor = 120) {
    cv::Mat grey;
    cv::cvtColor(bgr(box), grey, cv::COLOR_BGR2GRAY);
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            const int w = std::max(0, floor - grey.at<unsigned char>(y, x));
            sum += w;
            sx += w * x;
            sy += w * y;
        }
    }
    if (sum <= 0) return {-1, -1};
    return {static_cast<float>(box.x + sx / sum), static_cast<float>(box.y + sy / sum)};
}

}  // namespace gazetest
