// The temporal half of gaze correction: landmarks and shift smoothed over
// frames, and the decision whether to correct at all, faded in and out so
// the eyes never jump.
#pragma once

#include "GazeWarp.h"

#include <array>

namespace gaze {

// What the landmark models said about one frame's face.
struct FaceMeasure {
    float faceScore = 0;  // 0..1, the mesh's own confidence
    float yawDeg = 0;     // head pose from the mesh, 0 facing the camera
    float pitchDeg = 0;
    float rollDeg = 0;
    std::array<EyeShape, 2> eyes;  // image left, image right
};

struct GateParams {
    float minFaceScore = 0.6f;
    float minAspectRatio = 0.16f;  // below: eye closed or nearly so
    float maxYawDeg = 25.f;
    float maxPitchDeg = 20.f;
    // The camera-above-screen offset this corrects is measured in the eye's
    // own axes, but a strongly rolled head is rarely looking at a screen.
    float maxRollDeg = 35.f;
};

// Why a frame is not corrected; Correct when it is.
enum class Gate { Correct, NoFace, LowScore, EyeClosed, HeadTurned, IrisUnsure, Degenerate };

Gate Decide(const FaceMeasure& face, const GateParams& params);

// Per eye, what the warp of this frame uses.
struct EyeWarp {
    EyeShape shape;
    cv::Point2f shift;
};

class GazeSmoother {
public:
    GazeSmoother(const WarpParams& warp, const GateParams& gate) : warp_(warp), gate_(gate) {}

    // One frame: face is null when there is no face. Returns the strength
    // to warp with (0 = leave the frame alone) and fills eyes.
    float Update(const FaceMeasure* face, std::array<EyeWarp, 2>& eyes);

    Gate LastGate() const { return lastGate_; }
    void Reset();

private:
    void SmoothShape(const EyeShape& raw, EyeShape& kept) const;

    WarpParams warp_;
    GateParams gate_;
    Gate lastGate_ = Gate::NoFace;
    bool have_ = false;  // eyes_ holds a smoothed face
    float strength_ = 0;
    std::array<EyeWarp, 2> eyes_;
};

}  // namespace gaze
