// The person probability of a frame, from the segmentation models: the whole
// frame through the model of its shape, and the frame again in overlapping
// tiles through the square model, so that people who are small in the frame
// (full figures, far people, groups) are seen at twice the resolution. The
// model alone misses many of them altogether; the tiles find them, and
// where they overlap their answers are averaged. Each pixel takes the larger
// of the whole frame's and the tiles' answer.
#pragma once

#include "Inference.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace backreplace {

class PersonSegmenter {
public:
    // Both models from "<pluginsDir>models/"; false when either is missing
    // or unusable.
    bool Load(const std::string& pluginsDir);

    // For frames of this size, the probability given at outSize.
    void Prepare(cv::Size frame, cv::Size outSize);

    // The probability (CV_32F, 0..1, outSize) of a BGR frame of the prepared
    // size; false when a model run fails (prob is then unspecified).
    bool Run(const cv::Mat& frame, cv::Mat& prob);

    // Where the whole frame's model is slow (OpenCV's DNN module with the
    // square model), the caller runs Run on every second frame only.
    bool Slow() const;

private:
    struct Input {
        cv::Mat resized, floats, blob;
        cv::Mat planes[3];
        void Prepare(cv::Size size);
    };
    bool Segment(effectlib::Model& model, Input& in, const cv::Mat& region, cv::Mat& out);

    effectlib::Model square_;     // 256 x 256 input, any frame shape
    effectlib::Model landscape_;  // 256 x 144 input, wide frames
    effectlib::Model* whole_ = nullptr;
    Input wholeIn_, tileIn_;
    cv::Size frame_, out_;
    std::vector<cv::Mat> outputs_;

    // The tiles: in frame pixels and at outSize; their last answer each (the
    // square model's, resized to the tile's place at outSize), and on a slow
    // backend the one whose turn it is.
    static constexpr int TILES = 2;
    std::array<cv::Rect, TILES> tileFrame_;
    std::array<cv::Rect, TILES> tileOut_;
    std::array<cv::Mat, TILES> tileProb_;
    bool tilesEveryRun_ = true;
    bool haveTiles_ = false;
    int nextTile_ = 0;
    cv::Mat tileSum_, tileCount_, scratch_;
};

}  // namespace backreplace
