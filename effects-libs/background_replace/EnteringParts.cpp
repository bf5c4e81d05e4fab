#include "EnteringParts.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace backreplace {

namespace {

// Measured on the dev set through the library (mean IoU with the
// references; share of the arm entering basketball2_arm kept, 0.30 without
// this step): LOW 0.3 with an opening of radius 2 at the guide's resolution
// 0.806 and 0.62, radius 3 0.806 and 0.60, LOW 0.25 0.804 and 0.68 (0.812
// without). In the Python model of it, pieces anywhere rather than only at
// the frame's edge cost twice as much elsewhere (every person's rim grew).
constexpr float LOW = 0.3f;
constexpr float HIGH = 0.6f;
constexpr float HALF = 0.5f;
constexpr int OPEN_RADIUS = 2;
constexpr float PART_PROBABILITY = 0.75f;

}  // namespace

void EnteringParts::Prepare(cv::Size size) {
    size_ = size;
    for (cv::Mat* m : {&reached_, &unsure_, &opened_, &scratch_, &entering_}) m->create(size, CV_8U);
    queue_.reserve(static_cast<std::size_t>(size.area()));
}

void EnteringParts::Grow(const cv::Mat& allowed, cv::Mat& out) {
    const int w = size_.width, h = size_.height;
    queue_.clear();
    std::uint8_t* o = out.ptr<std::uint8_t>();
    const std::uint8_t* a = allowed.ptr<std::uint8_t>();
    for (int i = 0; i < w * h; ++i)
        if (o[i] != 0) queue_.push_back(i);
    for (std::size_t head = 0; head < queue_.size(); ++head) {
        const int i = queue_[head], x = i % w, y = i / w;
        const int next[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
        for (const int j : next) {
            if (j < 0 || o[j] != 0 || a[j] == 0) continue;
            o[j] = 255;
            queue_.push_back(j);
        }
    }
}

void EnteringParts::Apply(cv::Mat& prob) {
    if (prob.size() != size_ || prob.type() != CV_32F || size_.area() == 0) return;
    const int n = size_.area();
    const float* p = prob.ptr<float>();
    std::uint8_t* reached = reached_.ptr<std::uint8_t>();
    std::uint8_t* allowed = scratch_.ptr<std::uint8_t>();
    for (int i = 0; i < n; ++i) {
        reached[i] = p[i] >= HIGH ? 255 : 0;
        allowed[i] = p[i] >= LOW ? 255 : 0;
    }
    Grow(scratch_, reached_);
    std::uint8_t* unsure = unsure_.ptr<std::uint8_t>();
    for (int i = 0; i < n; ++i) unsure[i] = reached[i] != 0 && p[i] < HALF ? 255 : 0;
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * OPEN_RADIUS + 1, 2 * OPEN_RADIUS + 1});
    cv::erode(unsure_, scratch_, disc);
    cv::dilate(scratch_, opened_, disc);
    // Seeds: the opened pieces' pixels on the frame's edge.
    entering_.setTo(0);
    const int w = size_.width, h = size_.height;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* o = opened_.ptr<std::uint8_t>(y);
        std::uint8_t* e = entering_.ptr<std::uint8_t>(y);
        for (int x = 0; x < w; ++x)
            if ((y == 0 || y == h - 1 || x == 0 || x == w - 1) && o[x] != 0) e[x] = 255;
    }
    Grow(opened_, entering_);
    float* q = prob.ptr<float>();
    const std::uint8_t* e = entering_.ptr<std::uint8_t>();
    for (int i = 0; i < n; ++i)
        if (e[i] != 0) q[i] = std::max(q[i], PART_PROBABILITY);
}

}  // namespace backreplace
