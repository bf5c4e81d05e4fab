#include "GazeTracker.h"

#include <algorithm>
#include <cmath>

namespace gaze {

namespace {

// Iris-model contour points 0..15 in frame order: 0 outer corner, 1..7
// lower lid, 8 inner corner, 9..15 upper lid, both lids outer to inner.
constexpr int LID_POINTS = 16;
constexpr int INNER_CORNER = 8;
// Mesh corners per eye, image left then image right, ordered so that the
// eye crop's x axis runs from the first to the second; the image-right
// eye is mirrored so the model sees its outer corner on the left.
constexpr std::array<std::array<int, 2>, 2> MESH_CORNERS = {{{33, 133}, {362, 263}}};
constexpr std::array<bool, 2> EYE_MIRRORED = {false, true};
constexpr int MESH_OUTER_RIGHT = 33;  // outer corners: the face's horizontal axis
constexpr int MESH_OUTER_LEFT = 263;
constexpr int MESH_SIDE_LEFT = 234;   // face sides, for yaw
constexpr int MESH_SIDE_RIGHT = 454;
constexpr int MESH_FOREHEAD = 10;     // top and bottom of the face, for pitch
constexpr int MESH_CHIN = 152;

// The mesh crop is the face's square enlarged by this much, whether it comes
// from the detector's box or from the last frame's points.
constexpr float MESH_CROP_SCALE = 1.5f;
// The iris crop: a square this many corner distances across.
constexpr float IRIS_CROP_SCALE = 2.3f;
// Below this face score the tracked crop has lost the face: detect again.
constexpr float TRACK_MIN_SCORE = 0.5f;
constexpr float DETECT_MIN_SCORE = 0.5f;
// The detector costs more than mesh and iris together; while no face is in
// view it runs on one frame in this many.
constexpr int DETECT_INTERVAL_EMPTY = 3;
// A frontal face's forehead lies nearer the camera than its chin in the
// mesh's depth: this is the forehead-to-chin angle of a level head.
constexpr float LEVEL_PITCH_DEG = 12.f;

constexpr float DEG_PER_RAD = 57.2957795f;

cv::Point2f Flat(const cv::Point3f& p) { return {p.x, p.y}; }

// The square the mesh wants around a face the detector found, turned so the
// eye line is level.
Crop CropFromDetection(const effectlib::Face& face) {
    Crop crop;
    crop.centre = {face.box.x + face.box.width * 0.5f, face.box.y + face.box.height * 0.5f};
    crop.side = std::max(face.box.width, face.box.height) * MESH_CROP_SCALE;
    const cv::Point2f eyes = face.keypoints[1] - face.keypoints[0];
    crop.angle = std::atan2(eyes.y, eyes.x);
    return crop;
}

// The square around last frame's points, turned with their eye line.
Crop CropFromMesh(const std::vector<cv::Point3f>& points) {
    const cv::Point2f eyes = Flat(points[MESH_OUTER_LEFT]) - Flat(points[MESH_OUTER_RIGHT]);
    const float angle = std::atan2(eyes.y, eyes.x);
    const float c = std::cos(angle), s = std::sin(angle);
    float uMin = 1e30f, uMax = -1e30f, vMin = 1e30f, vMax = -1e30f;
    for (const cv::Point3f& p : points) {
        const float u = p.x * c + p.y * s;
        const float v = -p.x * s + p.y * c;
        uMin = std::min(uMin, u);
        uMax = std::max(uMax, u);
        vMin = std::min(vMin, v);
        vMax = std::max(vMax, v);
    }
    const float u = (uMin + uMax) * 0.5f, v = (vMin + vMax) * 0.5f;
    Crop crop;
    crop.centre = {u * c - v * s, u * s + v * c};
    crop.side = std::max(uMax - uMin, vMax - vMin) * MESH_CROP_SCALE;
    crop.angle = angle;
    return crop;
}

}  // namespace

bool GazeTracker::Load(const std::string& pluginsDir) noexcept {
    return detector_.Load(pluginsDir) && mesh_.Load(pluginsDir) && iris_.Load(pluginsDir);
}

bool GazeTracker::FitMesh(const cv::Mat& src, float& score) {
    score = 0;
    if (tracking_ && mesh_.Run(src, meshCrop_, points_, score) && score >= TRACK_MIN_SCORE) return true;
    tracking_ = false;
    if (framesToDetect_ > 0) {
        --framesToDetect_;
        return false;
    }
    const std::vector<effectlib::Face> faces = detector_.Detect(src, DETECT_MIN_SCORE);
    // One person is corrected: the most certain face.
    if (!faces.empty() && mesh_.Run(src, CropFromDetection(faces.front()), points_, score) &&
        score >= TRACK_MIN_SCORE) {
        return true;
    }
    framesToDetect_ = DETECT_INTERVAL_EMPTY - 1;
    return false;
}

bool GazeTracker::Measure(const cv::Mat& src, float score, FaceMeasure& face) {
    face.faceScore = score;
    const cv::Point2f eyeLine = Flat(points_[MESH_OUTER_LEFT]) - Flat(points_[MESH_OUTER_RIGHT]);
    const float roll = std::atan2(eyeLine.y, eyeLine.x);
    const cv::Point2f axis(std::cos(roll), std::sin(roll));
    const cv::Point2f across(-axis.y, axis.x);
    // Pose from the mesh's depth: how much nearer one side of the face is
    // than the other, against how far apart they are in the picture.
    const cv::Point3f& sideL = points_[MESH_SIDE_LEFT];
    const cv::Point3f& sideR = points_[MESH_SIDE_RIGHT];
    const cv::Point3f& top = points_[MESH_FOREHEAD];
    const cv::Point3f& chin = points_[MESH_CHIN];
    face.yawDeg = std::atan2(sideR.z - sideL.z, (Flat(sideR) - Flat(sideL)).dot(axis)) * DEG_PER_RAD;
    face.pitchDeg = std::atan2(chin.z - top.z, (Flat(chin) - Flat(top)).dot(across)) * DEG_PER_RAD - LEVEL_PITCH_DEG;
    face.rollDeg = roll * DEG_PER_RAD;

    for (int e = 0; e < 2; ++e) {
        const cv::Point2f a = Flat(points_[MESH_CORNERS[e][0]]);
        const cv::Point2f b = Flat(points_[MESH_CORNERS[e][1]]);
        const cv::Point2f along = b - a;
        Crop eyeCrop;
        eyeCrop.centre = (a + b) * 0.5f;
        eyeCrop.side = std::sqrt(along.dot(along)) * IRIS_CROP_SCALE;
        eyeCrop.angle = std::atan2(along.y, along.x);
        if (!iris_.Run(src, eyeCrop, EYE_MIRRORED[e], irisResult_)) return false;
        EyeShape& eye = face.eyes[e];
        // The lids from the iris model, not the mesh: fitted at a finer scale,
        // and the mesh's corners lie beyond the visible opening, which would
        // read as a gaze towards the nose on every face.
        const std::vector<cv::Point2f>& contour = irisResult_.contour;
        // Polygon: outer corner, lower lid, inner corner, upper lid back out.
        eye.opening.clear();
        for (int i = 0; i <= INNER_CORNER; ++i) eye.opening.push_back(contour[i]);
        for (int i = LID_POINTS - 1; i > INNER_CORNER; --i) eye.opening.push_back(contour[i]);
        eye.cornerA = contour[0];
        eye.cornerB = contour[INNER_CORNER];
        eye.iris = irisResult_.iris[0];
        float radius = 0;
        for (int i = 1; i < 5; ++i) {
            const cv::Point2f d = irisResult_.iris[i] - irisResult_.iris[0];
            radius += std::sqrt(d.dot(d));
        }
        eye.irisRadius = radius / 4.f;
    }
    return true;
}

bool GazeTracker::Process(const cv::Mat& src, cv::Mat& dst) {
    if (src.empty() || src.type() != CV_8UC3 || dst.size() != src.size() || dst.type() != src.type() ||
        dst.data == src.data) {
        return false;
    }
    src.copyTo(dst);
    float score = 0;
    found_ = FitMesh(src, score) && Measure(src, score, measure_);
    tracking_ = found_;
    if (found_) meshCrop_ = CropFromMesh(points_);
    std::array<EyeWarp, 2> eyes;
    strength_ = smoother_.Update(found_ ? &measure_ : nullptr, eyes);
    if (strength_ <= 0) return true;
    for (std::size_t e = 0; e < eyes.size(); ++e) {
        WarpEye(src, dst, eyes[e].shape, eyes[e].shift, strength_, warpParams_, scratch_[e]);
    }
    return true;
}

}  // namespace gaze
