// The geometric half of gaze correction: what one eye looks like in frame
// pixels, how far its iris should move, and the local warp that moves it
// while leaving the lids where they are. No model is involved here, so the
// warp can be checked on synthetic pictures.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace gaze {

// One eye in frame pixels.
struct EyeShape {
    std::vector<cv::Point2f> opening;  // lid contour around the eye opening, in order
    cv::Point2f cornerA;               // the two eye corners (either order)
    cv::Point2f cornerB;
    cv::Point2f iris;                  // iris centre
    float irisRadius = 0;
};

// The opening in the eye's own axes (u along the corners, v across).
struct EyeFrame {
    cv::Point2f centre;   // middle of the opening: between the corners, halfway between the lids
    float width = 0;      // corner to corner
    float height = 0;     // lid to lid, across the corner axis
    cv::Point2f axis;     // unit vector from cornerA to cornerB
};

// False when the shape is degenerate (fewer than three opening points,
// corners on top of each other, a non-finite coordinate).
bool MeasureEye(const EyeShape& eye, EyeFrame& frame);

// Opening height over width; small when the eye is closed.
inline float AspectRatio(const EyeFrame& frame) { return frame.width > 0 ? frame.height / frame.width : 0.f; }

// Whether the iris is plausible for that opening: centre inside the opening
// polygon, radius a sensible fraction of the eye's width.
bool IrisPlausible(const EyeShape& eye, const EyeFrame& frame);

// Tuning of the warp.
struct WarpParams {
    float gain = 0.6f;            // fraction of the iris-to-centre offset taken away
    float maxShiftPx = 5.f;       // absolute limit of the shift, frame pixels
    float maxShiftOfWidth = 0.1f; // limit as a fraction of the eye's width
    float shrink = 0.9f;          // the warped region is the opening scaled by this about its centre
    float featherOfHeight = 0.4f; // soft edge width as a fraction of the opening's height
};

// Width of the soft edge for that eye, frame pixels.
float FeatherPx(const EyeFrame& frame, const WarpParams& params);

// Longest shift the warp takes for that eye without folding over.
float ShiftLimit(const EyeFrame& frame, const WarpParams& params);

// The shift of the iris that turns it towards the opening's centre: a
// fraction of the offset, limited in length so the warp cannot fold over.
cv::Point2f TargetShift(const EyeShape& eye, const EyeFrame& frame, const WarpParams& params);

// Reused buffers of one eye's warp, so that a frame allocates nothing once
// they have grown to the largest ROI seen.
struct WarpScratch {
    cv::Mat mask;     // 8U, region inside the shrunk opening
    cv::Mat dist;     // 32F, distance to the region's edge
    cv::Mat mapX;     // 32F
    cv::Mat mapY;     // 32F
    cv::Mat warped;   // 8UC3
};

// Moves the content of the eye opening by shift * strength (strength 0..1,
// the fade) in dst, reading src. Outside the shrunk opening dst is left
// as it is; inside, the displacement falls smoothly to zero at the edge.
// src and dst are frames of the same size and type (8UC3), dst holding a
// copy of src on entry. Returns the number of pixels written.
int WarpEye(const cv::Mat& src, cv::Mat& dst, const EyeShape& eye, cv::Point2f shift, float strength,
            const WarpParams& params, WarpScratch& scratch);

}  // namespace gaze
