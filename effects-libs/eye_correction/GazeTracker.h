// One person's gaze correction from frame to frame: the face found by the
// detector, then tracked by its own mesh (the next crop comes from the last
// points, the detector runs again only when the mesh loses the face); the
// iris fitted in each eye; the smoothed shift warped into the eye openings.
#pragma once

#include "FaceDetector.h"
#include "FaceLandmarks.h"
#include "GazeFilter.h"
#include "GazeWarp.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace gaze {

class GazeTracker {
public:
    // Loads the detector, mesh and iris models; false when any is missing.
    bool Load(const std::string& pluginsDir) noexcept;

    // dst (same size as src, 8UC3, not src) receives src with the eyes
    // corrected, or a plain copy when correction is off. False only when the
    // pictures are unusable. May throw what OpenCV throws.
    bool Process(const cv::Mat& src, cv::Mat& dst);

    // What the last frame found, for tools and tests.
    Gate LastGate() const { return smoother_.LastGate(); }
    bool LastFound() const { return found_; }
    const FaceMeasure& LastMeasure() const { return measure_; }
    float LastStrength() const { return strength_; }

private:
    bool FitMesh(const cv::Mat& src, float& score);
    bool Measure(const cv::Mat& src, float score, FaceMeasure& face);

    effectlib::FaceDetector detector_;
    FaceMesh mesh_;
    IrisModel iris_;
    WarpParams warpParams_;
    GateParams gateParams_;
    GazeSmoother smoother_{warpParams_, gateParams_};
    std::array<WarpScratch, 2> scratch_;

    bool tracking_ = false;   // meshCrop_ follows the face
    int framesToDetect_ = 0;  // while nothing is found, the detector rests between tries
    Crop meshCrop_;
    std::vector<cv::Point3f> points_;
    IrisResult irisResult_;
    bool found_ = false;
    FaceMeasure measure_;
    float strength_ = 0;
};

}  // namespace gaze
