#include "PersonSegmenter.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace backreplace {

namespace {

constexpr const char* SQUARE_MODEL = "selfie_segmentation.onnx";
constexpr const char* LANDSCAPE_MODEL = "selfie_segmentation_landscape.onnx";
constexpr int MODEL_WIDTH = 256;
constexpr int SQUARE_HEIGHT = 256;
constexpr int LANDSCAPE_HEIGHT = 144;

// The landscape model takes 16:9; from 3:2 on a frame is closer to that
// than to the square one.
constexpr std::int64_t WIDE_NUM = 3;
constexpr std::int64_t WIDE_DEN = 2;

// Two tiles side by side, each the full height and overlapping by a tenth
// of their width: measured on the dev set against grids of 2 x 2, 3 x 1 and
// 3 x 2 and overlaps of a quarter and more, this one found as many of the
// small people and cost close-ups least (a tile that sees only part of a
// large person calls some of the background beside it person).
constexpr double TILE_OVERLAP = 0.1;

// People smaller than this share of the frame's height get a second pass,
// the largest CROPS of them (parts of at least CROP_MIN_AREA pixels at the
// output size whose probability reaches CROP_MIN_PEAK somewhere: a crop
// makes the model surer of whatever it looks at, and a flag beside a
// portrait, which it half calls person, grew; 0.97 kept the dev set's
// figures), each in a square of CROP_GROW times their box's longer side. Measured on the dev set (Python model of the same steps): replacing
// the answer there beat averaging with it or taking the larger (mean IoU
// 0.805, 0.804 and 0.766 with every small person cropped), a square of 2
// beat 1.5 and 3 (0.799, 0.770), and two crops gave nearly all of it (one
// 0.781, two 0.798, three 0.799; 0.756 with none); each crop costs a run of
// the square model (about 1.7 ms on one core).
constexpr double CROP_MAX_HEIGHT = 0.5;
constexpr int CROPS = 2;
constexpr int CROP_MIN_AREA = 20;
constexpr double CROP_GROW = 2.0;
constexpr float CROP_MIN_PEAK = 0.97f;

// A crop's answer is used again on the next frames while its window stays
// exactly where it was, up to CROP_KEEP_FRAMES frames after the model ran
// on it; of the crops due again, only one runs on a frame unless a crop is
// new (so two crops run together only when people move), the other waits
// a frame, up to CROP_KEEP_LIMIT. A window moves with any move of its
// person by a pixel at the output size (4 at 720p), so a moving person is
// cropped on every frame as before.
constexpr int CROP_KEEP_FRAMES = 4;
constexpr int CROP_KEEP_LIMIT = 2 * CROP_KEEP_FRAMES;

// A turned frame is first reduced to this long side: twice the tiles'
// input, so they lose nothing, and a tenth of a 720p frame's pixels.
constexpr int TURNED_LONG_SIDE = 512;

cv::Size Reduced(cv::Size frame, int longSide) {
    const int longest = std::max(frame.width, frame.height);
    if (longest <= longSide) return frame;
    const double scale = static_cast<double>(longSide) / longest;
    return {std::max(1, static_cast<int>(std::lround(frame.width * scale))),
            std::max(1, static_cast<int>(std::lround(frame.height * scale)))};
}

cv::Size Swapped(cv::Size s) { return {s.height, s.width}; }

}  // namespace

void PersonSegmenter::Input::Prepare(cv::Size size) {
    resized.create(size, CV_8UC3);
    const int dims[] = {1, 3, size.height, size.width};
    blob.create(4, dims, CV_32F);
}

void PersonSegmenter::Layout::Prepare(cv::Size frameSize, cv::Size outSize) {
    frame = frameSize;
    out = outSize;
    wide = static_cast<std::int64_t>(frame.width) * WIDE_DEN > static_cast<std::int64_t>(frame.height) * WIDE_NUM;
    const int tileWidth = std::max(1, static_cast<int>(frame.width / (TILES - (TILES - 1) * TILE_OVERLAP)));
    const double sx = static_cast<double>(out.width) / frame.width;
    for (int t = 0; t < TILES; ++t) {
        const int x = t == 0 ? 0 : std::max(0, frame.width - tileWidth);
        tileFrame[t] = cv::Rect(x, 0, std::min(tileWidth, frame.width - x), frame.height);
        const int x0 = std::clamp(static_cast<int>(std::lround(x * sx)), 0, out.width - 1);
        const int x1 = std::clamp(static_cast<int>(std::lround((x + tileFrame[t].width) * sx)), x0 + 1, out.width);
        tileOut[t] = cv::Rect(x0, 0, x1 - x0, out.height);
        tileProb[t].create(tileOut[t].size(), CV_32F);
    }
}

bool PersonSegmenter::Load(const std::string& pluginsDir) {
    return square_.Load(effectlib::ModelPath(pluginsDir, SQUARE_MODEL)) &&
           landscape_.Load(effectlib::ModelPath(pluginsDir, LANDSCAPE_MODEL));
}

bool PersonSegmenter::Slow() const {
    return !upright_.wide && std::string_view(square_.Backend()) != "xnnpack";
}

void PersonSegmenter::Prepare(cv::Size frame, cv::Size outSize) {
    squareIn_.Prepare({MODEL_WIDTH, SQUARE_HEIGHT});
    landscapeIn_.Prepare({MODEL_WIDTH, LANDSCAPE_HEIGHT});
    tileIn_.Prepare({MODEL_WIDTH, SQUARE_HEIGHT});
    // On OpenCV's DNN module (the Windows build's, and where XNNPACK does not
    // take the model) the square model costs about 13 ms: four more runs a
    // frame would be more than the whole chain's budget there, so the whole
    // frame's answer stands alone, as before the tiles.
    secondPasses_ = std::string_view(square_.Backend()) == "xnnpack";
    upright_.Prepare(frame, outSize);
    const cv::Size reduced = Reduced(frame, TURNED_LONG_SIDE);
    quarter_.Prepare(Swapped(reduced), Swapped(outSize));
    half_.Prepare(reduced, outSize);
    const int longest = std::max(outSize.width, outSize.height);
    kept_.assign(CROPS, KeptCrop{});
    for (KeptCrop& crop : kept_) crop.answer.create(longest, longest, CV_32F);
    partsUpright_.Prepare(outSize);
    partsQuarter_.Prepare(Swapped(outSize));
    enteringUpright_.Prepare(outSize);
    enteringQuarter_.Prepare(Swapped(outSize));
    tileSum_.create(std::max(outSize.height, outSize.width), std::max(outSize.height, outSize.width), CV_32F);
    tileCount_.create(tileSum_.size(), CV_32F);
    prepared_ = true;
}

bool PersonSegmenter::Segment(effectlib::Model& model, Input& in, const cv::Mat& region, cv::Mat& out) {
    // Stretched to the model's input, bilinear. Measured on the test
    // portraits (IoU with the reviewed masks), stretching a 4:3 frame to the
    // square input beats letterboxing it (0.97 against 0.92 on the
    // astronaut: more pixels on the person), and bilinear beats area
    // averaging (0.94 against 0.83 on the astronaut at 16:9).
    cv::resize(region, in.resized, in.resized.size(), 0, 0, cv::INTER_LINEAR);
    effectlib::FillBlob(in.resized, 1.0f / 255.0f, 0.0f, in.blob);
    if (!model.Run(in.blob, outputs_) || outputs_.empty()) return false;
    const cv::Mat& result = outputs_[0];
    if (result.type() != CV_32F || !result.isContinuous() || result.total() != in.resized.total()) return false;
    const cv::Mat prob(in.resized.size(), CV_32F, const_cast<float*>(result.ptr<float>()));
    cv::resize(prob, out, out.size(), 0, 0, cv::INTER_LINEAR);
    return true;
}

bool PersonSegmenter::SegmentLayout(Layout& layout, const cv::Mat& frame, cv::Mat& prob) {
    prob.create(layout.out, CV_32F);
    if (layout.wide ? !Segment(landscape_, landscapeIn_, frame, prob) : !Segment(square_, squareIn_, frame, prob))
        return false;
    if (!secondPasses_) {
        (layout.out == upright_.out ? enteringUpright_ : enteringQuarter_).Apply(prob);
        return true;
    }
    for (int t = 0; t < TILES; ++t)
        if (!Segment(square_, tileIn_, frame(layout.tileFrame[t]), layout.tileProb[t])) return false;
    // The tiles' mean where they overlap, then the larger of that and the
    // whole frame's answer.
    cv::Mat sum = tileSum_(cv::Rect({0, 0}, layout.out)), count = tileCount_(cv::Rect({0, 0}, layout.out));
    sum.setTo(0.0f);
    count.setTo(0.0f);
    for (int t = 0; t < TILES; ++t) {
        cv::Mat part = sum(layout.tileOut[t]);
        part += layout.tileProb[t];
        count(layout.tileOut[t]) += 1.0f;
    }
    for (int y = 0; y < layout.out.height; ++y) {
        const float* s = sum.ptr<float>(y);
        const float* c = count.ptr<float>(y);
        float* p = prob.ptr<float>(y);
        for (int x = 0; x < layout.out.width; ++x) {
            const float tiles = c[x] > 0.0f ? s[x] / c[x] : 0.0f;
            p[x] = std::max(p[x], tiles);
        }
    }
    (layout.out == upright_.out ? enteringUpright_ : enteringQuarter_).Apply(prob);
    return SegmentSmallPeople(layout, frame, prob);
}

bool PersonSegmenter::SegmentSmallPeople(const Layout& layout, const cv::Mat& frame, cv::Mat& prob) {
    MaskParts& finder = layout.out == upright_.out ? partsUpright_ : partsQuarter_;
    const std::vector<MaskPart>& parts = finder.Find(prob, 0.5f);
    chosen_.clear();
    const int tallest = static_cast<int>(CROP_MAX_HEIGHT * layout.out.height);
    // A part cut by the frame's top or sides is someone partly out of the
    // frame (an arm reaching in): a crop sees no more of them.
    const auto ownCrop = [&](const MaskPart& part) {
        const bool cut = part.box.x == 0 || part.box.y == 0 || part.box.br().x == layout.out.width;
        return part.box.height <= tallest && !cut;
    };
    for (const MaskPart& part : parts)
        if (ownCrop(part) && part.area >= CROP_MIN_AREA && part.peak >= CROP_MIN_PEAK) chosen_.push_back(part);
    std::sort(chosen_.begin(), chosen_.end(), [](const MaskPart& a, const MaskPart& b) { return a.area > b.area; });
    if (chosen_.size() > static_cast<std::size_t>(CROPS)) chosen_.resize(CROPS);
    const double sx = static_cast<double>(layout.frame.width) / layout.out.width;
    const double sy = static_cast<double>(layout.frame.height) / layout.out.height;
    const cv::Rect whole({0, 0}, layout.out);
    // The windows first, so a kept answer whose window is still chosen is
    // not taken for a new one.
    std::array<cv::Rect, CROPS> windows, inFrames;
    std::array<KeptCrop*, CROPS> same{};
    std::array<bool, CROPS> claimed{};
    for (std::size_t n = 0; n < chosen_.size(); ++n) {
        const MaskPart& part = chosen_[n];
        // A square around the part (in frame pixels: the output's pixels
        // need not be square), cut to the frame.
        const double side = CROP_GROW * std::max(part.box.width * sx, part.box.height * sy);
        const double cx = (part.box.x + part.box.width * 0.5) * sx, cy = (part.box.y + part.box.height * 0.5) * sy;
        const int x0 = std::max(0, static_cast<int>(std::lround((cx - side / 2) / sx)));
        const int y0 = std::max(0, static_cast<int>(std::lround((cy - side / 2) / sy)));
        windows[n] = cv::Rect(x0, y0, std::max(1, static_cast<int>(std::lround(side / sx))),
                              std::max(1, static_cast<int>(std::lround(side / sy)))) & whole;
        inFrames[n] = cv::Rect(static_cast<int>(std::lround(windows[n].x * sx)),
                               static_cast<int>(std::lround(windows[n].y * sy)),
                               std::max(1, static_cast<int>(std::lround(windows[n].width * sx))),
                               std::max(1, static_cast<int>(std::lround(windows[n].height * sy)))) &
                      cv::Rect({0, 0}, layout.frame);
        for (std::size_t k = 0; k < kept_.size(); ++k) {
            if (claimed[k] || kept_[k].layout != &layout || kept_[k].window != windows[n]) continue;
            same[n] = &kept_[k];
            claimed[k] = true;
            break;
        }
    }
    bool ranThisFrame = false;
    for (std::size_t n = 0; n < chosen_.size(); ++n) {
        const cv::Rect window = windows[n], inFrame = inFrames[n];
        if (window.empty() || inFrame.empty()) continue;
        KeptCrop* slot = same[n];
        const bool due = slot == nullptr || slot->age + 1 >= CROP_KEEP_LIMIT ||
                         (slot->age + 1 >= CROP_KEEP_FRAMES && !ranThisFrame);
        if (slot == nullptr) {
            // A new window: a slot no chosen window keeps.
            for (std::size_t k = 0; k < kept_.size() && slot == nullptr; ++k) {
                if (claimed[k]) continue;
                claimed[k] = true;
                slot = &kept_[k];
            }
            if (slot == nullptr) continue;  // not reached: as many slots as crops
        }
        // A header on the slot's buffer: the window's size changes from
        // frame to frame, and a buffer of its own would be made again each
        // time.
        cv::Mat answer = slot->answer(cv::Rect({0, 0}, window.size()));
        if (due) {
            slot->layout = nullptr;
            if (!Segment(square_, tileIn_, frame(inFrame), answer)) return false;
            slot->layout = &layout;
            slot->window = window;
            slot->age = 0;
            ranThisFrame = true;
        } else {
            ++slot->age;
        }
        // The crop's answer replaces the one around the part, but for the
        // people that reach into it and get no crop of their own (too large,
        // or cut by the frame): the crop sees only a piece of them.
        for (int y = 0; y < window.height; ++y) {
            const float* c = answer.ptr<float>(y);
            float* p = prob.ptr<float>(window.y + y);
            for (int x = 0; x < window.width; ++x) {
                const std::int32_t label = finder.Label(window.x + x, window.y + y);
                if (label != 0 && !ownCrop(parts[static_cast<std::size_t>(label - 1)])) continue;
                p[window.x + x] = c[x];
            }
        }
    }
    // An answer not used on this frame is not used again: its person may
    // come back changed.
    for (std::size_t k = 0; k < kept_.size(); ++k)
        if (!claimed[k]) kept_[k].layout = nullptr;
    return true;
}

bool PersonSegmenter::Run(const cv::Mat& frame, Turn turn, cv::Mat& prob) {
    if (!prepared_) return false;
    if (turn == Turn::None) return SegmentLayout(upright_, frame, prob);
    // Reduced, turned upright, segmented, and the answer turned back.
    Layout& layout = turn == Turn::Half ? half_ : quarter_;
    const cv::Size reduced = turn == Turn::Half ? layout.frame : Swapped(layout.frame);
    cv::resize(frame, reduced_, reduced, 0, 0, cv::INTER_LINEAR);
    const int upright = turn == Turn::Clockwise ? cv::ROTATE_90_CLOCKWISE
                        : turn == Turn::Half    ? cv::ROTATE_180
                                                : cv::ROTATE_90_COUNTERCLOCKWISE;
    const int back = turn == Turn::Clockwise ? cv::ROTATE_90_COUNTERCLOCKWISE
                     : turn == Turn::Half    ? cv::ROTATE_180
                                             : cv::ROTATE_90_CLOCKWISE;
    cv::rotate(reduced_, turned_, upright);
    if (!SegmentLayout(layout, turned_, turnedProb_)) return false;
    cv::rotate(turnedProb_, prob, back);
    return prob.size() == upright_.out;
}

}  // namespace backreplace
