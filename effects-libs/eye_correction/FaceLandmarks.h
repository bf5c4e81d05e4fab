// The two landmark models of gaze correction, each run on a rotated square
// crop of the frame: the face mesh (192 x 192 face crop, 468 points and a
// face score) and the iris model (64 x 64 eye crop, eye contour and iris).
// Results come back in frame pixels.
#pragma once

#include "Inference.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace gaze {

// A square region of the frame turned by angle (radians; the crop's x axis
// points along (cos, sin) in the frame).
struct Crop {
    cv::Point2f centre;
    float side = 0;
    float angle = 0;
};

// Fills out (size x size, 8UC3) with the crop resampled; mirrored flips it
// left to right. Outside the frame is black. False for a degenerate crop.
bool ExtractCrop(const cv::Mat& frame, const Crop& crop, int size, bool mirrored, cv::Mat& out);
// Crop pixels (of a crop size pixels wide) back to frame pixels.
cv::Point2f CropToFrame(const Crop& crop, int size, bool mirrored, cv::Point2f p);

class FaceMesh {
public:
    static constexpr int SIZE = 192;
    static constexpr int POINTS = 468;

    bool Load(const std::string& pluginsDir) noexcept;

    // Points in frame pixels, with depth (z) in frame pixels too, and the
    // face score (0..1). False when the model fails.
    bool Run(const cv::Mat& frame, const Crop& crop, std::vector<cv::Point3f>& points, float& score) noexcept;

private:
    effectlib::Model model_;
    cv::Mat crop_;
    cv::Mat blob_;
};

struct IrisResult {
    std::vector<cv::Point2f> contour;  // the eye contour points the model gives, frame pixels
    std::array<cv::Point2f, 5> iris;   // centre, then four points on the iris edge
};

class IrisModel {
public:
    static constexpr int SIZE = 64;
    static constexpr int CONTOUR_POINTS = 71;

    bool Load(const std::string& pluginsDir) noexcept;

    // The model sees one kind of eye; the other is mirrored into it.
    bool Run(const cv::Mat& frame, const Crop& crop, bool mirrored, IrisResult& result) noexcept;

private:
    effectlib::Model model_;
    cv::Mat crop_;
    cv::Mat blob_;
};

}  // namespace gaze
