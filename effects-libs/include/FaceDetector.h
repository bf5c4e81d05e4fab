// Face detection shared by person tracking and eye-gaze correction: the
// short-range face detector ("models/face_detection.onnx", 256 x 256 input,
// 896 anchors) run on a whole frame, boxes decoded against the anchors and
// merged by weighted non-maximum suppression.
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

    // Faces in a BGR frame scoring at least minScore, largest score first;
    // empty when none or on failure. The frame is letterboxed to the model's
    // square input, so boxes keep the frame's aspect.
    std::vector<Face> Detect(const cv::Mat& bgr, float minScore = 0.5f) noexcept;

private:
    Model model_;
    std::vector<cv::Point2f> anchors_;  // centres, normalised 0..1
    // Kept from one call to the next: the letterboxed input, its blob and
    // the model's outputs.
    cv::Mat square_, blob_;
    std::vector<cv::Mat> outputs_;
    std::vector<Face> candidates_;
};

}  // namespace effectlib
