// One person's gaze correction from frame to frame: the face found by the
// detector, then tracked by its own mesh (the next crop comes from the last
// points, the detector runs again only when the mesh loses the face); the
// iris fitted in each eye; the smoothed shift warped into the eye openings.
//
// The models cost more than a frame's budget, so a steady face is measured
// in turns: the mesh on two frames in three, off those on which the person
// tracking runs its detector (the frames between use points extrapolated
// from the last two meshes) and the iris model on one eye per
// frame, the other eye's last fit carried along with the face. A face that
// moves fast, or an eye that is not where it was expected, gets the whole
// set that frame. The warp runs on every frame.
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
    // Readies the models for frames of this size (at the stream's start).
    void Prepare(cv::Size frame) noexcept { detector_.Prepare(frame); }

    // dst (same size as src, 8UC3, not src) receives src with the eyes
    // corrected, or a plain copy when correction is off. False only when the
    // pictures are unusable. May throw what OpenCV throws.
    bool Process(const cv::Mat& src, cv::Mat& dst);

    // What the last frame found, for tools and tests.
    Gate LastGate() const { return smoother_.LastGate(); }
    bool LastFound() const { return found_; }
    const FaceMeasure& LastMeasure() const { return measure_; }
    float LastStrength() const { return strength_; }
    // Models run on the last frame: mesh 0 or 1, iris 0 to 2, detector 0 or 1.
    struct Runs {
        int detector = 0;
        int mesh = 0;
        int surprise = 0;  // of the meshes: run because an eye was not where it was expected
        int iris = 0;
    };
    const Runs& LastRuns() const { return runs_; }

private:
    // One eye's last iris fit, and where the mesh had that eye then; on a
    // frame the eye is not measured the fit moves on with the mesh.
    struct EyeTrack {
        bool have = false;
        int age = 0;  // frames since the fit
        EyeShape shape;
        cv::Point2f anchor;
    };

    bool Track(const cv::Mat& src, float& score);
    bool RunMesh(const cv::Mat& src, const Crop& crop, bool fresh, float& score);
    void Predict();
    cv::Point2f EyeVelocity(int e) const;
    float MotionOfWidth() const;
    bool FitEye(const cv::Mat& src, int e);
    EyeShape Carried(int e) const;
    void MeasurePose(float score, FaceMeasure& face) const;
    bool Measure(const cv::Mat& src, float& score, FaceMeasure& face);

    effectlib::FaceDetector detector_;
    FaceMesh mesh_;
    IrisModel iris_;
    WarpParams warpParams_;
    GateParams gateParams_;
    GazeSmoother smoother_{warpParams_, gateParams_};
    std::array<WarpScratch, 2> scratch_;

    bool tracking_ = false;   // lastMesh_ follows the face
    int framesToDetect_ = 0;  // while nothing is found, the detector rests between tries
    int framesWithoutFace_ = 0;
    unsigned frame_ = 0;      // counts frames, for taking turns; wraps harmlessly
    // The last two meshes, for predicting the next: prevMesh_ meshGap_
    // frames before lastMesh_, which is sinceMesh_ frames old.
    std::vector<cv::Point3f> lastMesh_, prevMesh_, meshFit_;
    bool havePrev_ = false;
    int meshGap_ = 1;
    int sinceMesh_ = 0;
    float meshScore_ = 0;
    bool meshRan_ = false;              // this frame
    std::vector<cv::Point3f> points_;   // this frame's mesh, measured or predicted
    std::array<EyeTrack, 2> eyes_;
    IrisResult irisResult_;
    Runs runs_;
    bool found_ = false;
    FaceMeasure measure_;
    float strength_ = 0;
};

}  // namespace gaze
