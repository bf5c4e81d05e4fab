#include "GazeFilter.h"

#include <algorithm>
#include <cmath>

namespace gaze {

namespace {

// Frames a fade in or out takes.
constexpr float FADE_FRAMES = 6.f;
// Landmark smoothing: the weight of the new frame grows with how far the eye
// moved (as a fraction of its width), so a still face does not shimmer and a
// moving one is not trailed by its warp.
constexpr float MIN_POINT_WEIGHT = 0.35f;
constexpr float MOTION_GAIN = 6.f;
// Weight of the new frame in the shift's running average.
constexpr float SHIFT_WEIGHT = 0.3f;

float Length(cv::Point2f p) { return std::sqrt(p.x * p.x + p.y * p.y); }

cv::Point2f Limit(cv::Point2f v, float limit) {
    const float length = Length(v);
    return (length > limit && length > 0) ? v * (limit / length) : v;
}

}  // namespace

Gate Decide(const FaceMeasure& face, const GateParams& params) {
    if (!(face.faceScore >= params.minFaceScore)) return Gate::LowScore;
    if (!(std::fabs(face.yawDeg) <= params.maxYawDeg) || !(std::fabs(face.pitchDeg) <= params.maxPitchDeg) ||
        !(std::fabs(face.rollDeg) <= params.maxRollDeg)) {
        return Gate::HeadTurned;
    }
    for (const EyeShape& eye : face.eyes) {
        EyeFrame frame;
        if (!MeasureEye(eye, frame)) return Gate::Degenerate;
        if (!(AspectRatio(frame) >= params.minAspectRatio)) return Gate::EyeClosed;
        if (!IrisPlausible(eye, frame)) return Gate::IrisUnsure;
    }
    return Gate::Correct;
}

void GazeSmoother::Reset() {
    have_ = false;
    strength_ = 0;
    lastGate_ = Gate::NoFace;
}

void GazeSmoother::SmoothShape(const EyeShape& raw, EyeShape& kept) const {
    if (kept.opening.size() != raw.opening.size()) {
        kept = raw;
        return;
    }
    EyeFrame rawFrame, keptFrame;
    if (!MeasureEye(raw, rawFrame) || !MeasureEye(kept, keptFrame)) {
        kept = raw;
        return;
    }
    const float motion = Length(rawFrame.centre - keptFrame.centre) / rawFrame.width;
    const float a = std::clamp(MIN_POINT_WEIGHT + MOTION_GAIN * motion, MIN_POINT_WEIGHT, 1.f);
    auto mix = [a](cv::Point2f& k, cv::Point2f r) { k = k + (r - k) * a; };
    for (std::size_t i = 0; i < raw.opening.size(); ++i) mix(kept.opening[i], raw.opening[i]);
    mix(kept.cornerA, raw.cornerA);
    mix(kept.cornerB, raw.cornerB);
    mix(kept.iris, raw.iris);
    kept.irisRadius += (raw.irisRadius - kept.irisRadius) * a;
}

float GazeSmoother::Update(const FaceMeasure* face, std::array<EyeWarp, 2>& eyes) {
    if (face == nullptr) {
        // Without landmarks there is nothing safe to warp: the last shapes
        // would sit where the face used to be.
        Reset();
        return 0;
    }
    lastGate_ = Decide(*face, gate_);
    if (lastGate_ == Gate::Degenerate) {
        Reset();
        lastGate_ = Gate::Degenerate;
        return 0;
    }
    const bool wanted = lastGate_ == Gate::Correct;
    for (std::size_t i = 0; i < eyes_.size(); ++i) {
        EyeWarp& kept = eyes_[i];
        if (!have_) {
            kept.shape = face->eyes[i];
        } else {
            SmoothShape(face->eyes[i], kept.shape);
        }
        EyeFrame frame;
        if (!MeasureEye(kept.shape, frame)) {
            Reset();
            return 0;
        }
        // While fading out the shift holds still; its limit follows the eye,
        // so a closing lid shrinks it with the opening.
        cv::Point2f shift = kept.shift;
        if (wanted) {
            const cv::Point2f target = TargetShift(kept.shape, frame, warp_);
            shift = (!have_ || strength_ <= 0) ? target : shift + (target - shift) * SHIFT_WEIGHT;
        }
        kept.shift = Limit(shift, ShiftLimit(frame, warp_));
    }
    have_ = true;
    const float step = 1.f / FADE_FRAMES;
    strength_ = std::clamp(strength_ + (wanted ? step : -step), 0.f, 1.f);
    eyes = eyes_;
    return strength_;
}

}  // namespace gaze
