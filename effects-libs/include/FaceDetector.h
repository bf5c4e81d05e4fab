// Face detection shared by person tracking and eye-gaze correction: the
// short-range face detector ("models/face_detection.onnx", 256 x 256 input,
// 896 anchors) run on a whole frame, boxes decoded against the anchors and
// merged by weighted non-maximum suppression. Where XNNPACK runs it, the
// input takes the frame's aspect (sides rounded up to a multiple of 32:
// 256 x 160 for 16:9), so little of the model's work goes to the padding.
#pragma once

#include "Inference.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace effectlib {

struct Face {
    cv::Rect2f box;    // frame pixels
    float score = 0;   // 0..1
    // Frame pixels, in the model's order: right eye, left eye (as seen by the
    // subject), nose tip, mouth centre, right ear, left ear.
    std::array<cv::Point2f, 6> keypoints{};
};

class FaceDetector {
public:
    // Loads "<pluginsDir>models/face_detection.onnx"; false when it cannot.
    bool Load(const std::string& pluginsDir) noexcept;

    // Makes the input of this frame size's aspect ready (a model build, so
    // at the stream's start rather than on its first detection); Detect
    // does it for a size it was not prepared for. The square input stays
    // where that cannot be made.
    void Prepare(cv::Size frame) noexcept;

    // Faces in a BGR frame scoring at least minScore, largest score first;
    // empty when none or on failure. The frame is letterboxed to the model's
    // input, so boxes keep the frame's aspect.
    std::vector<Face> Detect(const cv::Mat& bgr, float minScore = 0.5f) noexcept;

private:
    Model model_;                       // at the model's own square input
    std::vector<cv::Point2f> anchors_;  // its anchor centres, input pixels
    std::string path_;
    cv::Size preparedFor_;              // the frame size Prepare last saw
    bool resizedReady_ = false;         // resized_ runs frames of that size
    Model resized_;
    std::vector<cv::Point2f> resizedAnchors_;
    cv::Size resizedInput_;
    // Kept from one call to the next: the letterboxed input, its blob and
    // the model's outputs.
    cv::Mat square_, blob_;
    std::vector<cv::Mat> outputs_;
    std::vector<Face> candidates_;
};

}  // namespace effectlib
