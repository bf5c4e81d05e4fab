#include "GazeWarp.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace gaze {

namespace {

// Iris radius as a fraction of the eye's width, outside which the iris
// estimate is not believed (a mis-fitted crop gives tiny or huge irises).
constexpr float MIN_IRIS_OF_WIDTH = 0.08f;
constexpr float MAX_IRIS_OF_WIDTH = 0.45f;
// How far outside the opening the iris centre may lie (looking far up or
// down hides part of the iris under a lid), as a fraction of the width.
constexpr float IRIS_OUTSIDE_OF_WIDTH = 0.05f;
// The shift stays below this fraction of the soft edge: the smoothstep's
// slope is at most 1.5 / feather, so the mapping stays one-to-one.
constexpr float SHIFT_OF_FEATHER = 0.5f;
constexpr float MIN_FEATHER_PX = 1.5f;
// Sub-pixel bits for the polygon fill: landmarks are fractional.
constexpr int FILL_SHIFT = 4;

bool Finite(cv::Point2f p) { return std::isfinite(p.x) && std::isfinite(p.y); }

float Length(cv::Point2f p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// A size x type view of store, growing store only when it is too small.
cv::Mat Area(cv::Mat& store, cv::Size size, int type) {
    if (store.type() != type || store.rows < size.height || store.cols < size.width) {
        store.create(std::max(size.height, store.rows), std::max(size.width, store.cols), type);
    }
    return store(cv::Rect(0, 0, size.width, size.height));
}

}  // namespace

bool MeasureEye(const EyeShape& eye, EyeFrame& frame) {
    if (eye.opening.size() < 3 || !Finite(eye.cornerA) || !Finite(eye.cornerB)) return false;
    const cv::Point2f along = eye.cornerB - eye.cornerA;
    const float width = Length(along);
    if (!(width > 1e-3f)) return false;
    const cv::Point2f axis = along * (1.f / width);
    const cv::Point2f across(-axis.y, axis.x);
    float vMin = 0, vMax = 0;
    for (const cv::Point2f& p : eye.opening) {
        if (!Finite(p)) return false;
        const float v = (p - eye.cornerA).dot(across);
        vMin = std::min(vMin, v);
        vMax = std::max(vMax, v);
    }
    frame.width = width;
    frame.height = vMax - vMin;
    frame.axis = axis;
    frame.centre = eye.cornerA + axis * (width * 0.5f) + across * ((vMin + vMax) * 0.5f);
    return true;
}

bool IrisPlausible(const EyeShape& eye, const EyeFrame& frame) {
    if (!Finite(eye.iris) || !std::isfinite(eye.irisRadius) || eye.opening.size() < 3) return false;
    if (eye.irisRadius < MIN_IRIS_OF_WIDTH * frame.width || eye.irisRadius > MAX_IRIS_OF_WIDTH * frame.width) {
        return false;
    }
    const double inside = cv::pointPolygonTest(eye.opening, eye.iris, true);
    return inside >= -IRIS_OUTSIDE_OF_WIDTH * frame.width;
}

float FeatherPx(const EyeFrame& frame, const WarpParams& params) {
    return std::max(MIN_FEATHER_PX, params.featherOfHeight * params.shrink * frame.height);
}

float ShiftLimit(const EyeFrame& frame, const WarpParams& params) {
    return std::min({params.maxShiftPx, params.maxShiftOfWidth * frame.width,
                     SHIFT_OF_FEATHER * FeatherPx(frame, params)});
}

cv::Point2f TargetShift(const EyeShape& eye, const EyeFrame& frame, const WarpParams& params) {
    if (!Finite(eye.iris)) return {0, 0};
    cv::Point2f shift = (frame.centre - eye.iris) * params.gain;
    const float limit = ShiftLimit(frame, params);
    const float length = Length(shift);
    if (!(length <= limit)) shift *= (limit > 0 && length > 0 && std::isfinite(length)) ? limit / length : 0.f;
    return shift;
}

int WarpEye(const cv::Mat& src, cv::Mat& dst, const EyeShape& eye, cv::Point2f shift, float strength,
            const WarpParams& params, WarpScratch& scratch) {
    if (src.empty() || src.type() != CV_8UC3 || dst.size() != src.size() || dst.type() != src.type()) return 0;
    EyeFrame frame;
    if (!MeasureEye(eye, frame) || !Finite(shift) || !std::isfinite(strength)) return 0;
    strength = std::clamp(strength, 0.f, 1.f);
    if (strength <= 0 || Length(shift) * strength < 1e-3f) return 0;

    std::vector<cv::Point2f> region(eye.opening.size());
    for (std::size_t i = 0; i < region.size(); ++i) {
        region[i] = frame.centre + (eye.opening[i] - frame.centre) * params.shrink;
    }
    // One pixel of margin keeps a zero ring around the region, so the
    // distance to its edge is measured from the polygon, not from the ROI.
    const cv::Rect bounds = cv::boundingRect(region) + cv::Size(2, 2) - cv::Point(1, 1);
    const cv::Rect roi = bounds & cv::Rect(0, 0, src.cols, src.rows);
    if (roi.width <= 0 || roi.height <= 0) return 0;

    cv::Mat mask = Area(scratch.mask, roi.size(), CV_8UC1);
    mask.setTo(0);
    std::vector<cv::Point> fixedPoints(region.size());
    const float scale = static_cast<float>(1 << FILL_SHIFT);
    for (std::size_t i = 0; i < region.size(); ++i) {
        fixedPoints[i] = cv::Point(cvRound((region[i].x - roi.x) * scale), cvRound((region[i].y - roi.y) * scale));
    }
    const cv::Point* polygon = fixedPoints.data();
    const int count = static_cast<int>(fixedPoints.size());
    cv::fillPoly(mask, &polygon, &count, 1, cv::Scalar(255), cv::LINE_8, FILL_SHIFT);

    cv::Mat dist = Area(scratch.dist, roi.size(), CV_32FC1);
    cv::distanceTransform(mask, dist, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);

    const float feather = FeatherPx(frame, params);
    cv::Mat mapX = Area(scratch.mapX, roi.size(), CV_32FC1);
    cv::Mat mapY = Area(scratch.mapY, roi.size(), CV_32FC1);
    for (int y = 0; y < roi.height; ++y) {
        const float* d = dist.ptr<float>(y);
        float* mx = mapX.ptr<float>(y);
        float* my = mapY.ptr<float>(y);
        for (int x = 0; x < roi.width; ++x) {
            const float t = std::min(d[x] / feather, 1.f);
            const float w = t * t * (3.f - 2.f * t) * strength;
            // Backward mapping: the pixel here shows what lay at here - shift.
            mx[x] = static_cast<float>(roi.x + x) - w * shift.x;
            my[x] = static_cast<float>(roi.y + y) - w * shift.y;
        }
    }
    cv::Mat warped = Area(scratch.warped, roi.size(), CV_8UC3);
    cv::remap(src, warped, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat target = dst(roi);
    warped.copyTo(target, mask);
    return cv::countNonZero(mask);
}

}  // namespace gaze
