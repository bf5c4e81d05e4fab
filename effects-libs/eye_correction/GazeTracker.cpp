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
// view it runs on one frame in this many, and more rarely once none has been
// seen for a while (about a second at 30 frames a second).
constexpr int DETECT_INTERVAL_EMPTY = 3;
constexpr int DETECT_INTERVAL_LONG_EMPTY = 6;
constexpr int LONG_EMPTY_FRAMES = 30;
constexpr int FRAMES_COUNT_LIMIT = 1 << 20;  // counters stop here instead of overflowing
// A tracked face gets a new mesh at least on one frame in this many (two
// in three, with the phase below); between, its points are extrapolated
// from the last two.
constexpr int MESH_INTERVAL = 2;
// The person-tracking effect runs its face detector on the first of every
// three frames from its start, and the plug-in starts its effects together:
// the periodic models here keep off those frames, so that the chain's
// slowest frames do not stack them. frame_ is 1 on the first frame.
constexpr unsigned SHARED_PERIOD = 3;
constexpr unsigned OTHERS_DETECT_PHASE = 1;
constexpr unsigned OWN_DETECT_PHASE = 2;
// An eye's fit is carried for at most this many frames.
constexpr int MAX_CARRY_AGE = 1;
// Eye motion per frame (of the eye's width) above which both eyes are
// measured: a fast face is not followed well enough by a carried fit.
constexpr float FAST_MOTION_OF_WIDTH = 0.25f;
// How far (of the eye's width) the measured eye may land from where its
// last fit, carried with the face, said it would be. Beyond, the face moved
// unlike the prediction (or the eyes moved): that frame measures everything.
constexpr float SURPRISE_OF_WIDTH = 0.07f;
constexpr float SURPRISE_MIN_PX = 1.5f;  // on small eyes: below this is the iris model's own jitter
// A frontal face's forehead lies nearer the camera than its chin in the
// mesh's depth: this is the forehead-to-chin angle of a level head.
constexpr float LEVEL_PITCH_DEG = 12.f;

constexpr float DEG_PER_RAD = 57.2957795f;

cv::Point2f Flat(const cv::Point3f& p) { return {p.x, p.y}; }

bool OthersDetectFrame(unsigned frame) { return frame % SHARED_PERIOD == OTHERS_DETECT_PHASE; }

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

cv::Point2f EyeCentre(const std::vector<cv::Point3f>& points, int e) {
    return (Flat(points[MESH_CORNERS[e][0]]) + Flat(points[MESH_CORNERS[e][1]])) * 0.5f;
}

float EyeWidth(const std::vector<cv::Point3f>& points, int e) {
    const cv::Point2f d = Flat(points[MESH_CORNERS[e][1]]) - Flat(points[MESH_CORNERS[e][0]]);
    return std::sqrt(d.dot(d));
}

float Length(cv::Point2f p) { return std::sqrt(p.dot(p)); }

}  // namespace

bool GazeTracker::Load(const std::string& pluginsDir) noexcept {
    return detector_.Load(pluginsDir) && mesh_.Load(pluginsDir) && iris_.Load(pluginsDir);
}

bool GazeTracker::RunMesh(const cv::Mat& src, const Crop& crop, bool fresh, float& score) {
    ++runs_.mesh;
    meshRan_ = true;
    if (!mesh_.Run(src, crop, meshFit_, score) || score < TRACK_MIN_SCORE) return false;
    // A face just found has no motion yet.
    havePrev_ = !fresh && lastMesh_.size() == meshFit_.size();
    if (havePrev_) {
        std::swap(prevMesh_, lastMesh_);
        meshGap_ = std::max(1, sinceMesh_);
    }
    std::swap(lastMesh_, meshFit_);
    sinceMesh_ = 0;
    meshScore_ = score;
    points_ = lastMesh_;
    tracking_ = true;
    return true;
}

void GazeTracker::Predict() {
    points_ = lastMesh_;
    if (!havePrev_ || prevMesh_.size() != lastMesh_.size()) return;
    const float k = static_cast<float>(sinceMesh_) / static_cast<float>(meshGap_);
    for (std::size_t i = 0; i < points_.size(); ++i) points_[i] += (lastMesh_[i] - prevMesh_[i]) * k;
}

cv::Point2f GazeTracker::EyeVelocity(int e) const {
    if (!havePrev_ || prevMesh_.size() != lastMesh_.size()) return {0, 0};
    return (EyeCentre(lastMesh_, e) - EyeCentre(prevMesh_, e)) * (1.f / static_cast<float>(meshGap_));
}

float GazeTracker::MotionOfWidth() const {
    float motion = 0;
    for (int e = 0; e < 2; ++e) {
        const float width = EyeWidth(lastMesh_, e);
        if (!(width > 0)) return 1e30f;  // no usable eye: treat as moving
        motion = std::max(motion, Length(EyeVelocity(e)) / width);
    }
    return motion;
}

bool GazeTracker::Track(const cv::Mat& src, float& score) {
    score = 0;
    if (tracking_) {
        sinceMesh_ = std::min(sinceMesh_ + 1, FRAMES_COUNT_LIMIT);
        Predict();
        // A mesh due on the other detector's frame runs one frame early;
        // the interval stands between the rest.
        const bool due = OthersDetectFrame(frame_)
                             ? sinceMesh_ > MESH_INTERVAL
                             : sinceMesh_ >= MESH_INTERVAL || OthersDetectFrame(frame_ + 1);
        if (!due) {
            score = meshScore_;
            return true;
        }
        // The crop from the points predicted for this frame, not the last
        // ones: a moving face stays centred in it.
        if (RunMesh(src, CropFromMesh(points_), false, score)) return true;
        tracking_ = false;
    }
    if (framesToDetect_ > 0) {
        --framesToDetect_;
        return false;
    }
    ++runs_.detector;
    const std::vector<effectlib::Face> faces = detector_.Detect(src, DETECT_MIN_SCORE);
    // One person is corrected: the most certain face.
    if (!faces.empty() && RunMesh(src, CropFromDetection(faces.front()), true, score)) return true;
    tracking_ = false;
    // The next try on this detector's own phase, as late as the interval
    // allows: never later than without the phase.
    const int interval = framesWithoutFace_ >= LONG_EMPTY_FRAMES ? DETECT_INTERVAL_LONG_EMPTY : DETECT_INTERVAL_EMPTY;
    int wait = interval - 1;
    while (wait > 0 && (frame_ + static_cast<unsigned>(wait) + 1) % SHARED_PERIOD != OWN_DETECT_PHASE) --wait;
    framesToDetect_ = wait;
    return false;
}

bool GazeTracker::FitEye(const cv::Mat& src, int e) {
    const cv::Point2f a = Flat(points_[MESH_CORNERS[e][0]]);
    const cv::Point2f b = Flat(points_[MESH_CORNERS[e][1]]);
    const cv::Point2f along = b - a;
    Crop eyeCrop;
    eyeCrop.centre = (a + b) * 0.5f;
    eyeCrop.side = Length(along) * IRIS_CROP_SCALE;
    eyeCrop.angle = std::atan2(along.y, along.x);
    ++runs_.iris;
    if (!iris_.Run(src, eyeCrop, EYE_MIRRORED[e], irisResult_)) return false;
    EyeShape& eye = eyes_[e].shape;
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
    for (int i = 1; i < 5; ++i) radius += Length(irisResult_.iris[i] - irisResult_.iris[0]);
    eye.irisRadius = radius / 4.f;
    eyes_[e].have = true;
    eyes_[e].age = 0;
    eyes_[e].anchor = EyeCentre(points_, e);
    return true;
}

EyeShape GazeTracker::Carried(int e) const {
    // Moved as the mesh moved that eye since the fit (measured or predicted
    // mesh, whichever this frame has), so a face that jumped between two
    // meshes takes its carried eye along in full.
    EyeShape eye = eyes_[e].shape;
    const cv::Point2f move = EyeCentre(points_, e) - eyes_[e].anchor;
    for (cv::Point2f& p : eye.opening) p += move;
    eye.cornerA += move;
    eye.cornerB += move;
    eye.iris += move;
    return eye;
}

void GazeTracker::MeasurePose(float score, FaceMeasure& face) const {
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
}

bool GazeTracker::Measure(const cv::Mat& src, float& score, FaceMeasure& face) {
    // The eyes take turns; the other one is measured too when its last fit
    // is missing or old, or the face moves fast.
    const int first = static_cast<int>(frame_ & 1u);
    const int other = 1 - first;
    bool both = !eyes_[other].have || eyes_[other].age > MAX_CARRY_AGE || MotionOfWidth() > FAST_MOTION_OF_WIDTH;
    const bool expect = !both && eyes_[first].have && eyes_[first].age <= MAX_CARRY_AGE + 1;
    const EyeShape expected = expect ? Carried(first) : EyeShape();
    if (!FitEye(src, first)) return false;
    if (expect) {
        EyeFrame was, is;
        const bool measured = MeasureEye(expected, was) && MeasureEye(eyes_[first].shape, is);
        const float miss =
            measured ? std::max(Length(is.centre - was.centre), Length(eyes_[first].shape.iris - expected.iris))
                     : 1e30f;
        if (!(miss <= std::max(SURPRISE_OF_WIDTH * is.width, SURPRISE_MIN_PX))) {
            // Whatever moved, the other eye's fit no longer holds; and on a
            // frame between meshes the face itself is checked, so that a face
            // that left is let go at once.
            both = true;
            if (!meshRan_) {
                ++runs_.surprise;
                if (!RunMesh(src, CropFromMesh(points_), false, score)) {
                    tracking_ = false;
                    return false;
                }
                eyes_[first].anchor = EyeCentre(points_, first);
            }
        }
    }
    if (both && !FitEye(src, other)) return false;
    MeasurePose(score, face);
    face.eyes[first] = eyes_[first].shape;
    face.eyes[other] = both ? eyes_[other].shape : Carried(other);
    return true;
}

bool GazeTracker::Process(const cv::Mat& src, cv::Mat& dst) {
    if (src.empty() || src.type() != CV_8UC3 || dst.size() != src.size() || dst.type() != src.type() ||
        dst.data == src.data) {
        return false;
    }
    src.copyTo(dst);
    ++frame_;
    runs_ = Runs();
    meshRan_ = false;
    for (EyeTrack& eye : eyes_) eye.age = std::min(eye.age + 1, FRAMES_COUNT_LIMIT);
    float score = 0;
    found_ = Track(src, score) && Measure(src, score, measure_);
    if (found_) {
        framesWithoutFace_ = 0;
    } else {
        tracking_ = false;
        for (EyeTrack& eye : eyes_) eye.have = false;
        framesWithoutFace_ = std::min(framesWithoutFace_ + 1, FRAMES_COUNT_LIMIT);
    }
    std::array<EyeWarp, 2> eyes;
    strength_ = smoother_.Update(found_ ? &measure_ : nullptr, eyes);
    if (strength_ <= 0) return true;
    for (std::size_t e = 0; e < eyes.size(); ++e) {
        WarpEye(src, dst, eyes[e].shape, eyes[e].shift, strength_, warpParams_, scratch_[e]);
    }
    return true;
}

}  // namespace gaze
