#include "FaceDetector.h"

#include "AreaReduce.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace effectlib {

namespace {

constexpr int INPUT_SIZE = 256;  // the model's own input, a square
constexpr std::size_t ANCHOR_COUNT = 896;  // at that input
// The coarsest stride: an input of another size is a multiple of it.
constexpr int GRID = 32;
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

// Anchor centres in input pixels, in the model's output order (layer, row,
// column, anchor), for an input of the given size.
std::vector<cv::Point2f> MakeAnchors(cv::Size input) {
    std::vector<cv::Point2f> anchors;
    for (const AnchorLayer& layer : ANCHOR_LAYERS) {
        const int cols = input.width / layer.stride, rows = input.height / layer.stride;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const cv::Point2f centre((static_cast<float>(x) + 0.5f) * static_cast<float>(layer.stride),
                                         (static_cast<float>(y) + 0.5f) * static_cast<float>(layer.stride));
                for (int k = 0; k < layer.perCell; ++k) anchors.push_back(centre);
            }
        }
    }
    return anchors;
}

// The frame scaled so its longer side fills the model's side.
cv::Size Scaled(cv::Size frame) {
    const float scale = static_cast<float>(INPUT_SIZE) / static_cast<float>(std::max(frame.width, frame.height));
    return {std::clamp(static_cast<int>(std::lround(static_cast<float>(frame.width) * scale)), 1, INPUT_SIZE),
            std::clamp(static_cast<int>(std::lround(static_cast<float>(frame.height) * scale)), 1, INPUT_SIZE)};
}

int ToGrid(int side) { return std::min(INPUT_SIZE, (side + GRID - 1) / GRID * GRID); }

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

const std::vector<std::string> OUTPUTS = {"regressors", "classificators"};

bool FaceDetector::Load(const std::string& pluginsDir) noexcept {
    try {
        anchors_.clear();
        preparedFor_ = cv::Size();
        resizedReady_ = false;
        path_ = ModelPath(pluginsDir, "face_detection.onnx");
        if (!model_.Load(path_, OUTPUTS)) return false;
        anchors_ = MakeAnchors(cv::Size(INPUT_SIZE, INPUT_SIZE));
        return anchors_.size() == ANCHOR_COUNT;
    } catch (...) {
        return false;
    }
}

void FaceDetector::Prepare(cv::Size frame) noexcept {
    try {
        if (frame == preparedFor_ || frame.width <= 0 || frame.height <= 0 || !model_.Loaded()) return;
        preparedFor_ = frame;
        resizedReady_ = false;
        const cv::Size scaled = Scaled(frame);
        const cv::Size input(ToGrid(scaled.width), ToGrid(scaled.height));
        if (input == cv::Size(INPUT_SIZE, INPUT_SIZE) || std::string(model_.Backend()) != "xnnpack") return;
        if (!resized_.LoadResized(path_, OUTPUTS, input.height, input.width)) return;
        resizedAnchors_ = MakeAnchors(input);
        resizedInput_ = input;
        resizedReady_ = true;
    } catch (...) {
        resizedReady_ = false;
    }
}

std::vector<Face> FaceDetector::Detect(const cv::Mat& bgr, float minScore) noexcept {
    try {
        if (!model_.Loaded() || anchors_.size() != ANCHOR_COUNT || bgr.empty() || bgr.type() != CV_8UC3) return {};
        Prepare(bgr.size());
        // The input of the frame's aspect where there is one, else the square.
        Model& model = resizedReady_ ? resized_ : model_;
        const std::vector<cv::Point2f>& anchors = resizedReady_ ? resizedAnchors_ : anchors_;
        const cv::Size input = resizedReady_ ? resizedInput_ : cv::Size(INPUT_SIZE, INPUT_SIZE);
        const std::size_t anchorCount = anchors.size();

        // Letterbox: scale the longer side to the model's side, centre, pad black.
        const cv::Size scaled = Scaled(bgr.size());
        const int scaledW = scaled.width, scaledH = scaled.height;
        const int padX = (input.width - scaledW) / 2;
        const int padY = (input.height - scaledH) / 2;
        square_.create(input, CV_8UC3);
        square_.setTo(cv::Scalar::all(0));
        cv::Mat inside = square_(cv::Rect(padX, padY, scaledW, scaledH));
        // A whole-number reduction (720p) in bands over the effect threads.
        const int factor = AreaFactor(bgr.size(), inside.size());
        if (factor > 0) {
            ParallelFor(inside.rows, [&](int rowBegin, int rowEnd) { AreaReduce(bgr, inside, factor, rowBegin, rowEnd); });
        } else {
            cv::resize(bgr, inside, cv::Size(scaledW, scaledH), 0, 0, cv::INTER_AREA);
        }
        // The exact scale per axis, so rounding the scaled size adds no offset.
        const float scaleX = static_cast<float>(scaledW) / static_cast<float>(bgr.cols);
        const float scaleY = static_cast<float>(scaledH) / static_cast<float>(bgr.rows);

        FillBlob(square_, 2.0f / 255.0f, -1.0f, blob_);
        std::vector<cv::Mat>& outputs = outputs_;
        if (!model.Run(blob_, outputs) || outputs.size() != 2) return {};
        // Named at Load, so they come in this order; their sizes are checked.
        const float* regressors = FlatOutput(outputs[0], anchorCount * REGRESSOR_VALUES);
        const float* scores = FlatOutput(outputs[1], anchorCount);
        if (regressors == nullptr || scores == nullptr) return {};

        // Input pixels back to frame pixels.
        const auto toFrameX = [&](float inputPx) { return (inputPx - static_cast<float>(padX)) / scaleX; };
        const auto toFrameY = [&](float inputPx) { return (inputPx - static_cast<float>(padY)) / scaleY; };

        std::vector<Face>& candidates = candidates_;
        candidates.clear();
        for (std::size_t a = 0; a < anchorCount; ++a) {
            const float score = Sigmoid(scores[a]);
            if (!(score >= minScore)) continue;
            const float* r = regressors + a * REGRESSOR_VALUES;
            if (!std::all_of(r, r + REGRESSOR_VALUES, [](float v) { return std::isfinite(v); })) continue;
            // Offsets are in input pixels relative to the anchor centre.
            const float cx = anchors[a].x + r[0];
            const float cy = anchors[a].y + r[1];
            const float w = std::max(r[2], 0.0f) / scaleX;
            const float h = std::max(r[3], 0.0f) / scaleY;
            Face face;
            face.score = score;
            face.box = cv::Rect2f(toFrameX(cx) - w / 2, toFrameY(cy) - h / 2, w, h);
            for (std::size_t k = 0; k < KEYPOINTS; ++k) {
                face.keypoints[k] = cv::Point2f(toFrameX(anchors[a].x + r[4 + 2 * k]),
                                                toFrameY(anchors[a].y + r[5 + 2 * k]));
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
