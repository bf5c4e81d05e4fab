/*
 * Cuts a rotated square out of a frame, runs a landmark model on it and maps the model's points
 * back to frame pixels. CropAffine holds the one transform for both directions: ExtractCrop
 * samples the frame through it and CropToFrame sends points back through it, so crop, size and
 * mirrored must match between the two. Both Run methods reuse crop_ and blob_ as scratch, so one
 * object cannot serve two calls at once.
 */
#include "FaceLandmarks.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace gaze {

namespace {

// Three floats a point: 1404 for the mesh, and 213 + 15 = 228 for the iris model's single output.
// Outputs are recognised by these lengths.
constexpr std::size_t MESH_VALUES = FaceMesh::POINTS * 3;
constexpr std::size_t CONTOUR_VALUES = IrisModel::CONTOUR_POINTS * 3;
constexpr std::size_t IRIS_VALUES = 5 * 3;

// Crop pixels to frame pixels: p_frame = A * p_crop + b, both in continuous
// coordinates (pixel centres at .5).
cv::Matx23f CropAffine(const Crop& crop, int size, bool mirrored) {
    const float k = crop.side / static_cast<float>(size);
    const float c = std::cos(crop.angle) * k;
    const float s = std::sin(crop.angle) * k;
    const float mx = mirrored ? -1.f : 1.f;
    const float half = static_cast<float>(size) * 0.5f;
    // A = R(angle) * diag(mx, 1) * k
    const cv::Matx22f a(c * mx, -s, s * mx, c);
    // Pins the crop's middle to crop.centre, whatever the angle or mirroring. With side 384, size
    // 192, angle 0 and centre x 500, k is 2 and b is 500 - 2 * 96 = 308; mirrored, b is 692 and x
    // runs down from there.
    const cv::Vec2f b = cv::Vec2f(crop.centre.x, crop.centre.y) - a * cv::Vec2f(half, half);
    return {a(0, 0), a(0, 1), b[0], a(1, 0), a(1, 1), b[1]};
}

// One output as a flat float array of the expected length, or null.
const float* Flat(const cv::Mat& out, std::size_t expected) {
    // total() counts elements over all dimensions, so leading dimensions of 1 do not matter;
    // continuity lets callers walk the pointer.
    if (out.type() != CV_32F || !out.isContinuous() || out.total() != expected) return nullptr;
    return out.ptr<float>();
}

// The output of that length among outputs, whatever order the runtime lists them in.
const float* FindOutput(const std::vector<cv::Mat>& outputs, std::size_t expected) {
    for (const cv::Mat& out : outputs) {
        if (const float* values = Flat(out, expected)) return values;
    }
    return nullptr;
}

bool AllFinite(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    return true;
}

// NaN and infinity fail here, before they can reach the warp matrix.
bool CropUsable(const Crop& crop) {
    return std::isfinite(crop.centre.x) && std::isfinite(crop.centre.y) && std::isfinite(crop.angle) &&
           std::isfinite(crop.side) && crop.side >= 2.f;
}

}  // namespace

bool ExtractCrop(const cv::Mat& frame, const Crop& crop, int size, bool mirrored, cv::Mat& out) {
    if (frame.empty() || frame.type() != CV_8UC3 || size <= 0 || !CropUsable(crop)) return false;
    // Pixel indices: index = continuous - 0.5 on both sides.
    const cv::Matx23f m = CropAffine(crop, size, mirrored);
    // Putting i + 0.5 through the transform and taking 0.5 off again leaves this constant. At k =
    // 2 and angle 0 it is 0.5: crop pixel 0 samples midway between the two frame pixels it covers.
    const cv::Vec2f shift = cv::Vec2f(m(0, 0) + m(0, 1), m(1, 0) + m(1, 1)) * 0.5f - cv::Vec2f(0.5f, 0.5f);
    const cv::Matx23f index(m(0, 0), m(0, 1), m(0, 2) + shift[0], m(1, 0), m(1, 1), m(1, 2) + shift[1]);
    out.create(size, size, CV_8UC3);
    // The matrix already maps crop to frame; without WARP_INVERSE_MAP OpenCV would invert it
    // first.
    cv::warpAffine(frame, out, index, out.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    return true;
}

cv::Point2f CropToFrame(const Crop& crop, int size, bool mirrored, cv::Point2f p) {
    const cv::Matx23f m = CropAffine(crop, size, mirrored);
    // Continuous coordinates back to pixel indices of the frame.
    return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2) - 0.5f, m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2) - 0.5f};
}

bool FaceMesh::Load(const std::string& pluginsDir) noexcept {
    return model_.Load(effectlib::ModelPath(pluginsDir, "face_mesh.onnx"));
}

bool FaceMesh::Run(const cv::Mat& frame, const Crop& crop, std::vector<cv::Point3f>& points, float& score) noexcept {
    try {
        if (!ExtractCrop(frame, crop, SIZE, false, crop_)) return false;
        effectlib::FillBlob(crop_, 1.0f / 255.0f, 0.0f, blob_);
        std::vector<cv::Mat> outputs;
        if (!model_.Run(blob_, outputs)) return false;
        const float* mesh = FindOutput(outputs, MESH_VALUES);
        const float* flag = FindOutput(outputs, 1);  // the third output, refined contours, is not used
        // Checked before anything is written, so a rejected result leaves points and score as they
        // were. The clamp below would let a NaN through.
        if (mesh == nullptr || flag == nullptr || !AllFinite(mesh, MESH_VALUES) || !std::isfinite(*flag)) return false;
        score = std::clamp(*flag, 0.f, 1.f);  // the model ends in its own sigmoid
        // Depth has no origin in the frame, so it takes the crop's scale but no offset or
        // rotation.
        const float depthScale = crop.side / static_cast<float>(SIZE);
        points.resize(POINTS);
        for (int i = 0; i < POINTS; ++i) {
            const float* v = mesh + 3 * i;
            const cv::Point2f p = CropToFrame(crop, SIZE, false, {v[0], v[1]});
            points[i] = cv::Point3f(p.x, p.y, v[2] * depthScale);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool IrisModel::Load(const std::string& pluginsDir) noexcept {
    return model_.Load(effectlib::ModelPath(pluginsDir, "iris.onnx"));
}

bool IrisModel::Run(const cv::Mat& frame, const Crop& crop, bool mirrored, IrisResult& result) noexcept {
    try {
        if (!ExtractCrop(frame, crop, SIZE, mirrored, crop_)) return false;
        effectlib::FillBlob(crop_, 1.0f / 255.0f, 0.0f, blob_);
        std::vector<cv::Mat> outputs;
        if (!model_.Run(blob_, outputs)) return false;
        // One output: the contour's points, then the iris's.
        const float* contour = FindOutput(outputs, CONTOUR_VALUES + IRIS_VALUES);
        if (contour == nullptr || !AllFinite(contour, CONTOUR_VALUES + IRIS_VALUES)) return false;
        const float* iris = contour + CONTOUR_VALUES;
        result.contour.resize(CONTOUR_POINTS);
        for (int i = 0; i < CONTOUR_POINTS; ++i) {
            // The same mirrored flag as in ExtractCrop undoes the flip. Point order stays the
            // model's, and the third value is dropped.
            result.contour[i] = CropToFrame(crop, SIZE, mirrored, {contour[3 * i], contour[3 * i + 1]});
        }
        for (int i = 0; i < 5; ++i) result.iris[i] = CropToFrame(crop, SIZE, mirrored, {iris[3 * i], iris[3 * i + 1]});
        return true;
    } catch (...) {
        // An exception leaving a noexcept method would end the process, so it becomes a failed
        // run.
        return false;
    }
}

}  // namespace gaze
