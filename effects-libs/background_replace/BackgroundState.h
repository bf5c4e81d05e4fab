// What one background-replacement instance keeps: the two segmentation
// models, the working buffers for its frame size and the mask history.
//
// The person probability comes from the segmentation models (the whole
// frame and two tiles, PersonSegmenter.h) at the guide's resolution and is
// smoothed over time there; on OpenCV's DNN module the square model runs on
// every second frame only (it costs most of a frame). Every frame then
// brings that probability to frame size by a guided filter whose
// coefficients are computed at a reduced resolution against the current
// frame's luminance (so the edge follows hair and shoulders, not the model's
// coarse grid), sharpens it by a smooth ramp and blends, in one pass.
#pragma once

#include "EffectInstance.h"
#include "FaceDetector.h"
#include "PersonSegmenter.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace backreplace {

class BackgroundState final : public effectlib::EffectState {
public:
    // Null when either model cannot be loaded.
    static std::unique_ptr<effectlib::EffectState> Make(const std::string& pluginsDir);

    bool Prepare(std::int32_t width, std::int32_t height) override;

    // One frame; src, dst (and back, when not null) are frames of the
    // prepared size. noPicture blurs the frame's own background instead of
    // using back. 1 on success, 0 on failure (dst is then unspecified).
    std::int32_t Process(const std::uint8_t* src, std::uint8_t* dst, bool noPicture, const std::uint8_t* back);

private:
    bool Segment(const cv::Mat& frame);
    void Smooth(const cv::Mat& prob);
    void Coefficients(const cv::Mat& frame);
    void BlurBackground();
    void Compose(const cv::Mat& frame, const std::uint8_t* back, std::uint8_t* dst);

    PersonSegmenter segmenter_;
    bool prepared_ = false;

    // Which way up the people stand: the face detector run on one frame in
    // every few, turned each of the four ways in turn; the turn whose best
    // upright face is clearly the most certain wins (without the detector's
    // model: upright).
    // One detector for the frame's own shape and one for it turned a
    // quarter: each keeps the model input of its shape, which a change of
    // shape would rebuild.
    effectlib::FaceDetector faces_, facesQuarter_;
    bool haveFaces_ = false;
    Turn turn_ = Turn::None;
    int framesSeen_ = 0;
    float turnScore_[4] = {};
    int turnsChecked_ = 0;
    cv::Mat faceReduced_, faceQuarter_, faceHalf_;
    void CheckTurn(const cv::Mat& frame);

    cv::Size frameSize_;
    cv::Size guideSize_;

    cv::Mat prob_;     // the segmenter's answer at guideSize_, CV_32F
    cv::Mat history_;  // smoothed probability at guideSize_, CV_32F
    bool haveHistory_ = false;
    int modelInterval_ = 1;   // the model runs on one frame in this many
    int sinceModel_ = 0;      // frames since it last ran

    // Guided filter at guideSize_: the guide (8-bit and 0..1), the four
    // products and their means, the coefficients (a, b) and their means.
    cv::Mat guideBgr_, guide8_, guide_;
    cv::Mat stack_, means_, ab_, meanAB_;
    // The taps of the blur's Gaussian, and the filters' intermediates.
    std::vector<float> gaussTaps_, filterTmp_;
    // Bilinear upsampling of the coefficients to frame size: per output
    // column and row the two source indices and the weight of the second;
    // and the coefficients at frame width on the guide's rows.
    std::vector<int> x0_, x1_, y0_, y1_;
    std::vector<float> fx_, fy_;
    cv::Mat wideA_, wideB_;

    // Background blur: the background weight at guideSize_, then at
    // blurSize_ the frame, weights, sums and result; the result at frame size.
    cv::Size blurSize_;
    cv::Mat guideWeight_;
    cv::Mat small8_, weight_, smallF_, weighted_, weight3_, num_, den_, blurred8_;
    cv::Mat blurredFull_;
};

}  // namespace backreplace
