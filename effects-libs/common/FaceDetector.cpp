#include "FaceDetector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace effectlib {

namespace {

constexpr int INPUT_SIZE = 256;
constexpr std::size_t ANCHOR_COUNT = 896;
// Per anchor: box centre x, y, width, height, then six keypoints as x, y.
constexpr std::size_t REGRESSOR_VALUES = 16;
constexpr std::size_t KEYPOINTS = 6;
// Raw scores are clipped before the sigmoid, as the model was trained with.
constexpr float SCORE_CLIP = 100.0f;
// Overlap above which two detections are the same face and get merged.
constexpr float MERGE_IOU = 0.3f;

// Anchor layers: stride and anchors per cell. Consecutive layers of one
// stride share a grid, so the three stride-32 layers give 6 anchors a cell.
struct AnchorLayer {
    int stride;
    int perCell;
};
constexpr AnchorLayer ANCHOR_LAYERS[] = {{16, 2}, {32, 6}};

std::vector<cv::Point2f> MakeAnchors() {
    std::vector<cv::Point2f> anchors;
    anchors.reserve(ANCHOR_COUNT);
    for (const AnchorLayer& layer : ANCHOR_LAYERS) {
        const int cells = INPUT_SIZE / layer.stride;
        for (int y = 0; y < cells; ++y) {
            for (int x = 0; x < cells; ++x) {
                const cv::Point2f centre((static_cast<float>(x) + 0.5f) / static_cast<float>(cells),
                                         (static_cast<float>(y) + 0.5f) / static_cast<float>(cells));
                for (int k = 0; k < layer.perCell; ++k) anchors.push_back(centre);
            }
        }
    }
    return anchors;
}

float Sigmoid(float raw) {
    const float clipped = std::clamp(raw, -SCORE_CLIP, SCORE_CLIP);
    return 1.0f / (1.0f + std::exp(-clipped));
}

float IoU(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float uni = a.area() + b.area() - inter;
    return uni > 0.0f ? inter / uni : 0.0f;
}

// One output as a flat float array of the expected length, or null.
const float* FlatOutput(const cv::Mat& out, std::size_t expected) {
    if (out.type() != CV_32F || !out.isContinuous() || out.total() != expected) return nullptr;
    return out.ptr<float>();
}

// Merges overlapping detections into their score-weighted mean (boxes and
// keypoints alike), which steadies the box between frames better than
// keeping only the best one. Each merged face keeps its best member's score.
std::vector<Face> WeightedNms(std::vector<Face>& candidates) {
    std::sort(candidates.begin(), candidates.end(),
              [](const Face& a, const Face& b) { return a.score > b.score; });
    std::vector<Face> merged;
    std::vector<bool> used(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (used[i]) continue;
        const Face& best = candidates[i];
        float weight = 0;
        float x = 0, y = 0, w = 0, h = 0;
        std::array<cv::Point2f, KEYPOINTS> keypoints{};
        for (std::size_t j = i; j < candidates.size(); ++j) {
            if (used[j] || IoU(best.box, candidates[j].box) <= MERGE_IOU) continue;
            used[j] = true;
            const Face& c = candidates[j];
            weight += c.score;
            x += c.box.x * c.score;
            y += c.box.y * c.score;
            w += c.box.width * c.score;
            h += c.box.height * c.score;
            for (std::size_t k = 0; k < KEYPOINTS; ++k) keypoints[k] += c.keypoints[k] * c.score;
        }
        Face face = best;
        if (weight > 0) {
            face.box = cv::Rect2f(x / weight, y / weight, w / weight, h / weight);
            for (std::size_t k = 0; k < KEYPOINTS; ++k) face.keypoints[k] = keypoints[k] * (1.0f / weight);
        }
        used[i] = true;  // a degenerate box (zero area) overlaps nothing, not even itself
        merged.push_back(face);
    }
    return merged;
}

}  // namespace

bool FaceDetector::Load(const std::string& pluginsDir) noexcept {
    try {
        anchors_.clear();
        if (!model_.Load(ModelPath(pluginsDir, "face_detection.onnx"), {"regressors", "classificators"})) return false;
        anchors_ = MakeAnchors();
        return anchors_.size() == ANCHOR_COUNT;
    } catch (...) {
        return false;
    }
}

std::vector<Face> FaceDetector::Detect(const cv::Mat& bgr, float minScore) noexcept {
    try {
        if (!model_.Loaded() || anchors_.size() != ANCHOR_COUNT || bgr.empty() || bgr.type() != CV_8UC3) return {};

        // Letterbox: scale the longer side to the input, centre, pad black.
        const float scale = static_cast<float>(INPUT_SIZE) / static_cast<float>(std::max(bgr.cols, bgr.rows));
        const int scaledW = std::clamp(static_cast<int>(std::lround(bgr.cols * scale)), 1, INPUT_SIZE);
        const int scaledH = std::clamp(static_cast<int>(std::lround(bgr.rows * scale)), 1, INPUT_SIZE);
        const int padX = (INPUT_SIZE - scaledW) / 2;
        const int padY = (INPUT_SIZE - scaledH) / 2;
        square_.create(INPUT_SIZE, INPUT_SIZE, CV_8UC3);
        square_.setTo(cv::Scalar::all(0));
        cv::Mat inside = square_(cv::Rect(padX, padY, scaledW, scaledH));
        cv::resize(bgr, inside, cv::Size(scaledW, scaledH), 0, 0, cv::INTER_AREA);
        // The exact scale per axis, so rounding the scaled size adds no offset.
        const float scaleX = static_cast<float>(scaledW) / static_cast<float>(bgr.cols);
        const float scaleY = static_cast<float>(scaledH) / static_cast<float>(bgr.rows);

        FillBlob(square_, 2.0f / 255.0f, -1.0f, blob_);
        std::vector<cv::Mat>& outputs = outputs_;
        if (!model_.Run(blob_, outputs) || outputs.size() != 2) return {};
        // Named at Load, so they come in this order; their sizes are checked.
        const float* regressors = FlatOutput(outputs[0], ANCHOR_COUNT * REGRESSOR_VALUES);
        const float* scores = FlatOutput(outputs[1], ANCHOR_COUNT);
        if (regressors == nullptr || scores == nullptr) return {};

        // Input pixels back to frame pixels.
        const auto toFrameX = [&](float inputPx) { return (inputPx - static_cast<float>(padX)) / scaleX; };
        const auto toFrameY = [&](float inputPx) { return (inputPx - static_cast<float>(padY)) / scaleY; };
        const float input = static_cast<float>(INPUT_SIZE);

        std::vector<Face>& candidates = candidates_;
        candidates.clear();
        for (std::size_t a = 0; a < ANCHOR_COUNT; ++a) {
            const float score = Sigmoid(scores[a]);
            if (!(score >= minScore)) continue;
            const float* r = regressors + a * REGRESSOR_VALUES;
            if (!std::all_of(r, r + REGRESSOR_VALUES, [](float v) { return std::isfinite(v); })) continue;
            // Offsets are in input pixels relative to the anchor centre.
            const float cx = anchors_[a].x * input + r[0];
            const float cy = anchors_[a].y * input + r[1];
            const float w = std::max(r[2], 0.0f) / scaleX;
            const float h = std::max(r[3], 0.0f) / scaleY;
            Face face;
            face.score = score;
            face.box = cv::Rect2f(toFrameX(cx) - w / 2, toFrameY(cy) - h / 2, w, h);
            for (std::size_t k = 0; k < KEYPOINTS; ++k) {
                face.keypoints[k] = cv::Point2f(toFrameX(anchors_[a].x * input + r[4 + 2 * k]),
                                                toFrameY(anchors_[a].y * input + r[5 + 2 * k]));
            }
            // Huge raw values can still overflow once scaled back to the frame.
            bool finite = std::isfinite(face.box.x) && std::isfinite(face.box.y) && std::isfinite(face.box.width) &&
                          std::isfinite(face.box.height);
            for (const cv::Point2f& k : face.keypoints) finite = finite && std::isfinite(k.x) && std::isfinite(k.y);
            if (finite) candidates.push_back(face);
        }
        return WeightedNms(candidates);
    } catch (...) {
        return {};
    }
}

}  // namespace effectlib
