// What one background-replacement instance keeps: the two segmentation
// models, the working buffers for its frame size and the mask history.
//
// Per frame: the person probability comes from the model at its own
// resolution, is smoothed over time there, then brought to frame size by a
// guided filter whose coefficients are computed at a reduced resolution
// against the frame's luminance (so the edge follows hair and shoulders, not
// the model's coarse grid), and finally sharpened by a smooth ramp.
#pragma once

#include "EffectInstance.h"
#include "Inference.h"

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
    void Refine(const cv::Mat& frame);
    void BlurBackground();

    effectlib::Model square_;     // 256 x 256 input, any frame shape
    effectlib::Model landscape_;  // 256 x 144 input, wide frames
    effectlib::Model* model_ = nullptr;

    cv::Size frameSize_;
    cv::Size modelSize_;
    cv::Size guideSize_;

    // Model input: the frame resized to the model's input (BGR), as floats,
    // and the NCHW blob with a plane header per colour.
    cv::Mat modelIn_, modelInF_, blob_;
    cv::Mat blobPlanes_[3];

    std::vector<cv::Mat> outputs_;

    cv::Mat history_;  // smoothed probability at model size, CV_32F
    bool haveHistory_ = false;

    // Guided filter at guideSize_.
    cv::Mat guideBgr_, guide8_, guide_, maskIn_;
    cv::Mat meanI_, meanP_, corrIp_, corrII_, tmp_, a_, b_, meanA_, meanB_;
    // Frame size: luminance, upsampled coefficients, the mask (one and
    // three channels).
    cv::Mat gray8_, aFull_, bFull_, mask8_, mask3_;
    cv::Mat ramp_;  // 256-entry lookup table, the smooth ramp

    // Background blur: the background weight at guideSize_, then at
    // blurSize_ the frame, weights, sums and result; the result at frame size.
    cv::Size blurSize_;
    cv::Mat guideWeight_;
    cv::Mat small8_, weight_, smallF_, weighted_, weight3_, plainBlur_, num_, den_, blurred8_;
    cv::Mat blurredFull_;
};

}  // namespace backreplace
