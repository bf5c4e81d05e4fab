// The person probability of a frame, from the segmentation models: the whole
// frame through the model of its shape, and the frame again in overlapping
// tiles through the square model, so that people who are small in the frame
// (full figures, far people, groups) are seen at twice the resolution. The
// model alone misses many of them altogether; the tiles find them, and
// where they overlap their answers are averaged. Each pixel takes the larger
// of the whole frame's and the tiles' answer. Parts entering the frame are
// then kept with their person (EnteringParts.h). Last, the people found who
// are small in the frame (the two largest of them) are segmented once more,
// each in a square around them at the square model's full input, and that
// answer replaces the one around them (kept for a few frames while the
// square stays where it was). The tiles and crops run where XNNPACK
// runs the square model; on OpenCV's DNN module the whole frame's answer
// stands alone (and the parts entering the frame are kept).
//
// The models know upright people only: a camera on its side (or a picture
// turned a quarter) gives them nothing to find. The caller says which way
// the people stand; a turned frame is reduced, turned upright, segmented
// and its answer turned back.
#pragma once

#include "EnteringParts.h"
#include "Inference.h"
#include "MaskParts.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace backreplace {

// Which way up the people in a frame stand: the turn (clockwise) that makes
// them upright.
enum class Turn { None, Clockwise, Half, Counterclockwise };

class PersonSegmenter {
public:
    // Both models from "<pluginsDir>models/"; false when either is missing
    // or unusable.
    bool Load(const std::string& pluginsDir);

    // For frames of this size, the probability given at outSize.
    void Prepare(cv::Size frame, cv::Size outSize);

    // The probability (CV_32F, 0..1, outSize) of a BGR frame of the prepared
    // size whose people stand as `turn` says; false when a model run fails
    // (prob is then unspecified).
    bool Run(const cv::Mat& frame, Turn turn, cv::Mat& prob);

    // Where the whole frame's model is slow (OpenCV's DNN module with the
    // square model), the caller runs Run on every second frame only.
    bool Slow() const;

private:
    // A model's input: the region resized (BGR) and its blob (RGB planes).
    struct Input {
        cv::Mat resized, blob;
        void Prepare(cv::Size size);
    };
    static constexpr int TILES = 2;
    // One frame shape: the model for the whole of it, the tiles in its
    // pixels and at its output size, and their answers.
    struct Layout {
        cv::Size frame, out;
        bool wide = false;
        std::array<cv::Rect, TILES> tileFrame, tileOut;
        std::array<cv::Mat, TILES> tileProb;
        void Prepare(cv::Size frameSize, cv::Size outSize);
    };
    bool Segment(effectlib::Model& model, Input& in, const cv::Mat& region, cv::Mat& out);
    bool SegmentLayout(Layout& layout, const cv::Mat& frame, cv::Mat& prob);
    bool SegmentSmallPeople(const Layout& layout, const cv::Mat& frame, cv::Mat& prob);

    effectlib::Model square_;     // 256 x 256 input, any frame shape
    effectlib::Model landscape_;  // 256 x 144 input, wide frames
    Input squareIn_, landscapeIn_, tileIn_;
    std::vector<cv::Mat> outputs_;
    bool prepared_ = false;
    bool secondPasses_ = true;  // tiles and crops: on XNNPACK only

    // The frame as it comes, and turned a quarter (reduced first, so the
    // turn moves few pixels): its frame and output sizes swapped.
    Layout upright_, quarter_, half_;
    cv::Mat reduced_, turned_, turnedProb_;
    cv::Mat tileSum_, tileCount_;
    // The people found, at each layout's output size.
    MaskParts partsUpright_, partsQuarter_;
    EnteringParts enteringUpright_, enteringQuarter_;
    std::vector<MaskPart> chosen_;
    // The last crops' answers, each kept for a few frames while its window
    // stays where it was (a person standing still): the crops are most of
    // the cost on a street of far people.
    struct KeptCrop {
        const Layout* layout = nullptr;
        cv::Rect window;
        cv::Mat answer;  // a kept buffer, the window's size at its top left
        int age = 0;     // frames since the model ran on it
    };
    std::vector<KeptCrop> kept_;
};

}  // namespace backreplace
