#include "PersonSegmenter.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace backreplace {

namespace {

constexpr const char* SQUARE_MODEL = "selfie_segmentation.onnx";
constexpr const char* LANDSCAPE_MODEL = "selfie_segmentation_landscape.onnx";
constexpr int MODEL_WIDTH = 256;
constexpr int SQUARE_HEIGHT = 256;
constexpr int LANDSCAPE_HEIGHT = 144;

// The landscape model takes 16:9; from 3:2 on a frame is closer to that
// than to the square one.
constexpr std::int64_t WIDE_NUM = 3;
constexpr std::int64_t WIDE_DEN = 2;

// Two tiles side by side, each the full height and overlapping by a tenth
// of their width: measured on the dev set against grids of 2 x 2, 3 x 1 and
// 3 x 2 and overlaps of a quarter and more, this one found as many of the
// small people and cost close-ups least (a tile that sees only part of a
// large person calls some of the background beside it person).
constexpr double TILE_OVERLAP = 0.1;

// A turned frame is first reduced to this long side: twice the tiles'
// input, so they lose nothing, and a tenth of a 720p frame's pixels.
constexpr int TURNED_LONG_SIDE = 512;

cv::Size Reduced(cv::Size frame, int longSide) {
    const int longest = std::max(frame.width, frame.height);
    if (longest <= longSide) return frame;
    const double scale = static_cast<double>(longSide) / longest;
    return {std::max(1, static_cast<int>(std::lround(frame.width * scale))),
            std::max(1, static_cast<int>(std::lround(frame.height * scale)))};
}

cv::Size Swapped(cv::Size s) { return {s.height, s.width}; }

}  // namespace

void PersonSegmenter::Input::Prepare(cv::Size size) {
    resized.create(size, CV_8UC3);
    floats.create(size, CV_32FC3);
    const int dims[] = {1, 3, size.height, size.width};
    blob.create(4, dims, CV_32F);
    for (int c = 0; c < 3; ++c) planes[c] = cv::Mat(size, CV_32F, blob.ptr<float>(0, c));
}

void PersonSegmenter::Layout::Prepare(cv::Size frameSize, cv::Size outSize) {
    frame = frameSize;
    out = outSize;
    wide = static_cast<std::int64_t>(frame.width) * WIDE_DEN > static_cast<std::int64_t>(frame.height) * WIDE_NUM;
    haveTiles = false;
    nextTile = 0;
    const int tileWidth = std::max(1, static_cast<int>(frame.width / (TILES - (TILES - 1) * TILE_OVERLAP)));
    const double sx = static_cast<double>(out.width) / frame.width;
    for (int t = 0; t < TILES; ++t) {
        const int x = t == 0 ? 0 : std::max(0, frame.width - tileWidth);
        tileFrame[t] = cv::Rect(x, 0, std::min(tileWidth, frame.width - x), frame.height);
        const int x0 = std::clamp(static_cast<int>(std::lround(x * sx)), 0, out.width - 1);
        const int x1 = std::clamp(static_cast<int>(std::lround((x + tileFrame[t].width) * sx)), x0 + 1, out.width);
        tileOut[t] = cv::Rect(x0, 0, x1 - x0, out.height);
        tileProb[t].create(tileOut[t].size(), CV_32F);
    }
}

bool PersonSegmenter::Load(const std::string& pluginsDir) {
    return square_.Load(effectlib::ModelPath(pluginsDir, SQUARE_MODEL)) &&
           landscape_.Load(effectlib::ModelPath(pluginsDir, LANDSCAPE_MODEL));
}

bool PersonSegmenter::Slow() const {
    return !upright_.wide && std::string_view(square_.Backend()) != "xnnpack";
}

void PersonSegmenter::Prepare(cv::Size frame, cv::Size outSize) {
    squareIn_.Prepare({MODEL_WIDTH, SQUARE_HEIGHT});
    landscapeIn_.Prepare({MODEL_WIDTH, LANDSCAPE_HEIGHT});
    tileIn_.Prepare({MODEL_WIDTH, SQUARE_HEIGHT});
    // On OpenCV's DNN module the square model costs about 13 ms: one tile a
    // run there, in turn, each keeping its last answer.
    tilesEveryRun_ = std::string_view(square_.Backend()) == "xnnpack";
    upright_.Prepare(frame, outSize);
    const cv::Size reduced = Reduced(frame, TURNED_LONG_SIDE);
    quarter_.Prepare(Swapped(reduced), Swapped(outSize));
    half_.Prepare(reduced, outSize);
    tileSum_.create(std::max(outSize.height, outSize.width), std::max(outSize.height, outSize.width), CV_32F);
    tileCount_.create(tileSum_.size(), CV_32F);
    prepared_ = true;
}

bool PersonSegmenter::Segment(effectlib::Model& model, Input& in, const cv::Mat& region, cv::Mat& out) {
    // Stretched to the model's input, bilinear. Measured on the test
    // portraits (IoU with the reviewed masks), stretching a 4:3 frame to the
    // square input beats letterboxing it (0.97 against 0.92 on the
    // astronaut: more pixels on the person), and bilinear beats area
    // averaging (0.94 against 0.83 on the astronaut at 16:9).
    cv::resize(region, in.resized, in.resized.size(), 0, 0, cv::INTER_LINEAR);
    in.resized.convertTo(in.floats, CV_32F, 1.0 / 255.0);
    // BGR frame, RGB planes.
    const int fromTo[] = {0, 2, 1, 1, 2, 0};
    cv::mixChannels(&in.floats, 1, in.planes, 3, fromTo, 3);
    if (!model.Run(in.blob, outputs_) || outputs_.empty()) return false;
    const cv::Mat& result = outputs_[0];
    if (result.type() != CV_32F || !result.isContinuous() || result.total() != in.resized.total()) return false;
    const cv::Mat prob(in.resized.size(), CV_32F, const_cast<float*>(result.ptr<float>()));
    cv::resize(prob, out, out.size(), 0, 0, cv::INTER_LINEAR);
    return true;
}

bool PersonSegmenter::SegmentLayout(Layout& layout, const cv::Mat& frame, cv::Mat& prob) {
    prob.create(layout.out, CV_32F);
    if (layout.wide ? !Segment(landscape_, landscapeIn_, frame, prob) : !Segment(square_, squareIn_, frame, prob))
        return false;
    for (int t = 0; t < TILES; ++t) {
        if (!tilesEveryRun_ && layout.haveTiles && t != layout.nextTile) continue;
        if (!Segment(square_, tileIn_, frame(layout.tileFrame[t]), layout.tileProb[t])) return false;
    }
    layout.haveTiles = true;
    layout.nextTile = (layout.nextTile + 1) % TILES;
    // The tiles' mean where they overlap, then the larger of that and the
    // whole frame's answer.
    cv::Mat sum = tileSum_(cv::Rect({0, 0}, layout.out)), count = tileCount_(cv::Rect({0, 0}, layout.out));
    sum.setTo(0.0f);
    count.setTo(0.0f);
    for (int t = 0; t < TILES; ++t) {
        cv::Mat part = sum(layout.tileOut[t]);
        part += layout.tileProb[t];
        count(layout.tileOut[t]) += 1.0f;
    }
    for (int y = 0; y < layout.out.height; ++y) {
        const float* s = sum.ptr<float>(y);
        const float* c = count.ptr<float>(y);
        float* p = prob.ptr<float>(y);
        for (int x = 0; x < layout.out.width; ++x) {
            const float tiles = c[x] > 0.0f ? s[x] / c[x] : 0.0f;
            p[x] = std::max(p[x], tiles);
        }
    }
    return true;
}

bool PersonSegmenter::Run(const cv::Mat& frame, Turn turn, cv::Mat& prob) {
    if (!prepared_) return false;
    if (turn == Turn::None) return SegmentLayout(upright_, frame, prob);
    // Reduced, turned upright, segmented, and the answer turned back.
    Layout& layout = turn == Turn::Half ? half_ : quarter_;
    const cv::Size reduced = turn == Turn::Half ? layout.frame : Swapped(layout.frame);
    cv::resize(frame, reduced_, reduced, 0, 0, cv::INTER_LINEAR);
    const int upright = turn == Turn::Clockwise ? cv::ROTATE_90_CLOCKWISE
                        : turn == Turn::Half    ? cv::ROTATE_180
                                                : cv::ROTATE_90_COUNTERCLOCKWISE;
    const int back = turn == Turn::Clockwise ? cv::ROTATE_90_COUNTERCLOCKWISE
                     : turn == Turn::Half    ? cv::ROTATE_180
                                             : cv::ROTATE_90_CLOCKWISE;
    cv::rotate(reduced_, turned_, upright);
    if (!SegmentLayout(layout, turned_, turnedProb_)) return false;
    cv::rotate(turnedProb_, prob, back);
    return prob.size() == upright_.out;
}

}  // namespace backreplace
