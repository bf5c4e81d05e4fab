// The dev set of real pictures of people (tests/effects-libs/fixtures/devset,
// made by tools/dev-set) and the person mask the staged background library
// gives each, recovered from its output over two plain backgrounds.
#pragma once

#include "BackScenes.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace backtest {

inline const std::string DEVSET_DIR = effecttest::FIXTURES_DIR + "devset/";

struct DevPicture {
    std::string name;
    std::string subset;  // "close" (head and shoulders) or "far" (full figures, far or small people)
    int people = 0;
    cv::Mat frame;       // BGR
    cv::Mat mask;        // reference, 0 or 255
};

// Every picture of the manifest with its reference; empty when the manifest
// is missing, and a picture whose files are missing or of unequal sizes
// comes back with an empty frame.
inline std::vector<DevPicture> LoadDevSet() {
    std::vector<DevPicture> set;
    std::ifstream manifest(DEVSET_DIR + "devset.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        DevPicture p;
        std::string people;
        std::getline(fields, p.name, '\t');
        std::getline(fields, p.subset, '\t');
        std::getline(fields, people, '\t');
        p.people = std::atoi(people.c_str());
        p.frame = cv::imread(DEVSET_DIR + p.name + ".jpg", cv::IMREAD_COLOR);
        p.mask = cv::imread(DEVSET_DIR + p.name + "_mask.png", cv::IMREAD_GRAYSCALE);
        if (p.mask.empty() || p.frame.size() != p.mask.size()) p.frame.release();
        set.push_back(std::move(p));
    }
    return set;
}

// The library's person alpha for a still picture: two instances fed the same
// frames, one over pure green and one over pure magenta, which differ by
// the full range in every channel; from dst = a * src + (1 - a) * back,
// a = 1 - |dst1 - dst2| / |back1 - back2|. Returned as 0..255 (CV_8U) after
// `frames` frames (the history settled), empty on failure.
inline cv::Mat AlphaOverTwoBackgrounds(const cv::Mat& frame, int frames = 6) {
    const cv::Mat green(frame.size(), CV_8UC3, cv::Scalar(0, 255, 0));
    const cv::Mat magenta(frame.size(), CV_8UC3, cv::Scalar(255, 0, 255));
    EffectLib onGreen(Kind::Back), onMagenta(Kind::Back);
    if (!onGreen.Start(frame.cols, frame.rows) || !onMagenta.Start(frame.cols, frame.rows)) return {};
    cv::Mat outGreen, outMagenta;
    for (int i = 0; i < frames; ++i) {
        if (onGreen.Process(frame, outGreen, green) != 1 || onMagenta.Process(frame, outMagenta, magenta) != 1)
            return {};
    }
    cv::Mat diff, channels[3];
    cv::absdiff(outGreen, outMagenta, diff);
    cv::split(diff, channels);
    cv::Mat sum;
    cv::add(channels[0], channels[1], sum, cv::noArray(), CV_16U);
    cv::add(sum, channels[2], sum, cv::noArray(), CV_16U);
    cv::Mat alpha;
    sum.convertTo(alpha, CV_8U, -1.0 / 3.0, 255.0);
    return alpha;
}

// The outline of a mask: its pixels with a neighbour outside it, and the
// frame's border pixels are not outline.
inline cv::Mat Outline(const cv::Mat& mask) {
    cv::Mat inside = mask > 127, eroded;
    cv::erode(inside, eroded, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    return inside & ~eroded;
}

// Boundary F measure: the share of each outline within `tolerance` pixels
// of the other (precision of a's, recall of the reference b's), combined.
inline double BoundaryF(const cv::Mat& a, const cv::Mat& b, double tolerance) {
    const cv::Mat oa = Outline(a), ob = Outline(b);
    const int na = cv::countNonZero(oa), nb = cv::countNonZero(ob);
    if (na == 0 && nb == 0) return 1.0;
    if (na == 0 || nb == 0) return 0.0;
    cv::Mat distA, distB;
    cv::distanceTransform(~oa, distA, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    cv::distanceTransform(~ob, distB, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    const double precision = cv::countNonZero((distB <= tolerance) & oa) / static_cast<double>(na);
    const double recall = cv::countNonZero((distA <= tolerance) & ob) / static_cast<double>(nb);
    return precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
}

// Tolerance of the boundary F measure: 1 % of the picture's diagonal.
inline double BoundaryTolerance(cv::Size size) { return 0.01 * std::hypot(size.width, size.height); }

}  // namespace backtest
