// Person tracking: a virtual camera that pans and zooms inside the frame to
// keep the main face in a head-and-shoulders framing. The face is detected
// every few frames; between detections the last target holds. The crop is a
// float rectangle rendered with bilinear interpolation, so slow pans glide
// instead of stepping a pixel at a time.
//
// Times are counted in frames: the plug-in delivers about 30 a second.
#include "EffectExports.h"
#include "EffectInstance.h"
#include "FaceDetector.h"
#include "Inference.h"
#include "ResampleRow.h"
#include "WideLanes.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int DETECT_EVERY_FRAMES = 3;  // a face moves little in 100 ms
// Real faces score 0.8 and more; textured walls can reach 0.6.
constexpr float MIN_FACE_SCORE = 0.65f;
// A face is framed only once it was found by this many detections in a row,
// so a lone false detection does not swing the view.
constexpr int CONFIRM_DETECTIONS = 2;

// Framing: the face box takes this share of the output height (head and
// shoulders), its centre sits this far down from the top of the output.
constexpr double FACE_HEIGHT_SHARE = 0.24;
constexpr double FACE_ROW = 0.42;
constexpr double MIN_ZOOM = 1.0;
constexpr double MAX_ZOOM = 2.5;  // beyond this the upscaled picture turns soft

// Dead zone: while the view rests, a new target closer than this to the
// current goal is ignored, so breathing and small head moves do not pan it.
// Centre: share of the crop's side; zoom: relative change. Once moving, the
// goal follows every detection until the subject has come to rest (moved
// less than the inner zone since the last detection).
constexpr double DEAD_ZONE_CENTRE = 0.04;
constexpr double DEAD_ZONE_ZOOM = 0.08;
constexpr double REST_ZONE_CENTRE = 0.01;
constexpr double REST_ZONE_ZOOM = 0.02;

// The goal, which moves in steps at each detection, is eased first (share of
// the remaining way a frame) and then followed critically damped, so the pan
// speeds up and slows down without lurching.
constexpr double EASE_SHARE = 0.35;
constexpr double FOLLOW_FRAMES = 6.0;
// After the face was lost: an eased zoom-out to the full frame over this
// long, which ends exactly on it.
constexpr int RETURN_FRAMES = 45;
// Below these the view has arrived and is pinned to its goal exactly, so a
// still subject gives a still picture.
constexpr double SNAP_PX = 0.02;
constexpr double SNAP_ZOOM = 0.0002;

// Main face hysteresis: another face takes over only when clearly more
// prominent for about a second, or when the current one has been missed by
// several detections in a row.
constexpr double SWITCH_RATIO = 1.5;
constexpr int SWITCH_DETECTIONS = 10;
constexpr int MISSES_BEFORE_SWITCH = 4;
// The framed face gone and no other seen: hold the framing this long before
// zooming out.
constexpr int HOLD_FRAMES = 45;

// One smoothed value following a goal like a critically damped spring, one
// frame per step; the decay is a rational approximation of the exponential
// that stays stable whatever the smoothing time.
struct Smoothed {
    double value = 0;
    double velocity = 0;

    void Step(double goal, double smoothFrames, double snap) {
        const double omega = 2.0 / smoothFrames;
        const double x = omega;  // one frame
        const double decay = 1.0 / (1.0 + x + 0.48 * x * x + 0.235 * x * x * x);
        const double change = value - goal;
        const double temp = (velocity + omega * change);
        velocity = (velocity - omega * temp) * decay;
        value = goal + (change + temp) * decay;
        if (std::abs(value - goal) < snap && std::abs(velocity) < snap) {
            value = goal;
            velocity = 0;
        }
    }
};

// What the virtual camera looks at: its centre in frame pixels and its zoom.
struct View {
    double cx = 0;
    double cy = 0;
    double zoom = 1;
};

// Two resampled rows blended into one output row, w0 + w1 = 65536 as 16-bit
// fractions (both in 256..65280): two high halves of 16-bit products, the
// vectoriser's own form.
WIDE_LANES void BlendRows(const std::uint16_t* __restrict a, const std::uint16_t* __restrict b, std::uint16_t w0,
                          std::uint16_t w1, std::size_t n, std::uint8_t* __restrict o) {
    for (std::size_t k = 0; k < n; ++k) {
        const auto hi0 = static_cast<std::uint16_t>((static_cast<std::uint32_t>(a[k]) * w0) >> 16);
        const auto hi1 = static_cast<std::uint16_t>((static_cast<std::uint32_t>(b[k]) * w1) >> 16);
        o[k] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(hi0 + hi1 + 128u) >> 8);
    }
}

class ShadowState final : public effectlib::EffectState {
public:
    bool Load(const std::string& pluginsDir) { return detector_.Load(pluginsDir); }

    bool Prepare(std::int32_t width, std::int32_t height) override {
        width_ = width;
        height_ = height;
        detector_.Prepare(cv::Size(width, height));
        const View full = FullFrame();
        goal_ = full;
        aim_ = full;
        cx_.value = full.cx;
        cy_.value = full.cy;
        zoom_.value = full.zoom;
        return true;
    }

    std::int32_t Process(const std::uint8_t* src, std::uint8_t* dst) {
        if (src == nullptr || dst == nullptr || src == dst) return 0;
        const cv::Mat in(height_, width_, CV_8UC3, const_cast<std::uint8_t*>(src));
        cv::Mat out(height_, width_, CV_8UC3, dst);

        if (frame_++ % DETECT_EVERY_FRAMES == 0) Detect(in);
        Follow();
        return Render(in, out) ? 1 : 0;
    }

private:
    View FullFrame() const { return {width_ / 2.0, height_ / 2.0, 1.0}; }

    // The view with its zoom in range and its centre moved as little as
    // needed to keep its crop inside the frame.
    View Clamped(View v) const {
        v.zoom = std::clamp(v.zoom, MIN_ZOOM, MAX_ZOOM);
        const double halfW = width_ / v.zoom / 2.0;
        const double halfH = height_ / v.zoom / 2.0;
        v.cx = std::clamp(v.cx, halfW, width_ - halfW);
        v.cy = std::clamp(v.cy, halfH, height_ - halfH);
        return v;
    }

    double Prominence(const cv::Rect2f& box) const {
        const double dx = (box.x + box.width / 2.0) / width_ - 0.5;
        const double dy = (box.y + box.height / 2.0) / height_ - 0.5;
        const double offCentre = std::min(1.0, std::sqrt(dx * dx + dy * dy) / std::sqrt(0.5));
        return static_cast<double>(box.area()) * (1.0 - 0.5 * offCentre);
    }

    static bool SameFace(const cv::Rect2f& a, const cv::Rect2f& b) {
        const cv::Point2f ca(a.x + a.width / 2, a.y + a.height / 2);
        const cv::Point2f cb(b.x + b.width / 2, b.y + b.height / 2);
        const float reach = 0.6f * std::max(a.width, a.height);
        return std::hypot(ca.x - cb.x, ca.y - cb.y) < reach;
    }

    void Detect(const cv::Mat& in) {
        const std::vector<effectlib::Face> faces = detector_.Detect(in, MIN_FACE_SCORE);
        if (faces.empty()) {
            main_.reset();
            newcomer_.reset();
            challenger_ = 0;
            return;
        }

        const effectlib::Face* current = nullptr;
        const effectlib::Face* best = nullptr;
        for (const effectlib::Face& f : faces) {
            if (main_ && current == nullptr && SameFace(*main_, f.box)) current = &f;
            if (best == nullptr || Prominence(f.box) > Prominence(best->box)) best = &f;
        }
        if (!main_) {
            // No face framed yet: the most prominent one, once confirmed.
            newcomerHits_ = newcomer_ && SameFace(*newcomer_, best->box) ? newcomerHits_ + 1 : 1;
            newcomer_ = best->box;
            if (newcomerHits_ >= CONFIRM_DETECTIONS) Adopt(best->box);
            return;
        }
        if (current == nullptr) {
            // The main face missed by a few detections in a row while others
            // are seen: the most prominent one takes over.
            if (++misses_ >= MISSES_BEFORE_SWITCH) Adopt(best->box);
            return;
        }
        misses_ = 0;
        if (best != current && Prominence(best->box) > SWITCH_RATIO * Prominence(current->box)) {
            if (++challenger_ >= SWITCH_DETECTIONS) {
                Adopt(best->box);
                return;
            }
        } else {
            challenger_ = 0;
        }
        main_ = current->box;
        lostFrames_ = 0;
        Retarget(current->box);
    }

    void Adopt(const cv::Rect2f& box) {
        main_ = box;
        lostFrames_ = 0;
        newcomer_.reset();
        misses_ = 0;
        challenger_ = 0;
        Retarget(box);
    }

    // Moves the goal to frame the face, unless the new framing is within the
    // dead zone of the current goal.
    void Retarget(const cv::Rect2f& face) {
        const double faceH = std::max(1.0f, face.height);
        View target;
        target.zoom = FACE_HEIGHT_SHARE * height_ / faceH;
        target.cx = face.x + face.width / 2.0;
        // The face centre sits FACE_ROW down the crop, so the crop's centre is
        // that much lower than the face.
        const double zoom = std::clamp(target.zoom, MIN_ZOOM, MAX_ZOOM);
        target.cy = face.y + face.height / 2.0 + (0.5 - FACE_ROW) * height_ / zoom;
        target = Clamped(target);

        const double cropW = width_ / goal_.zoom;
        const double cropH = height_ / goal_.zoom;
        const double dx = std::abs(target.cx - goal_.cx) / cropW;
        const double dy = std::abs(target.cy - goal_.cy) / cropH;
        const double dz = std::abs(target.zoom / goal_.zoom - 1.0);
        if (returning_) {
            panning_ = zooming_ = true;
        } else {
            panning_ = panning_ ? std::max(dx, dy) >= REST_ZONE_CENTRE : std::max(dx, dy) > DEAD_ZONE_CENTRE;
            zooming_ = zooming_ ? dz >= REST_ZONE_ZOOM : dz > DEAD_ZONE_ZOOM;
        }
        if (panning_) {
            goal_.cx = target.cx;
            goal_.cy = target.cy;
        }
        if (zooming_) goal_.zoom = target.zoom;
        returning_ = false;
    }

    void Follow() {
        if (!main_ && !returning_ && ++lostFrames_ > HOLD_FRAMES) {
            returning_ = true;
            returnFrom_ = Clamped({cx_.value, cy_.value, zoom_.value});
            returnStep_ = 0;
            goal_ = FullFrame();
        }
        if (!returning_) {
            aim_.cx = Ease(aim_.cx, goal_.cx, SNAP_PX);
            aim_.cy = Ease(aim_.cy, goal_.cy, SNAP_PX);
            aim_.zoom = Ease(aim_.zoom, goal_.zoom, SNAP_ZOOM);
            cx_.Step(aim_.cx, FOLLOW_FRAMES, SNAP_PX);
            cy_.Step(aim_.cy, FOLLOW_FRAMES, SNAP_PX);
            zoom_.Step(aim_.zoom, FOLLOW_FRAMES, SNAP_ZOOM);
            return;
        }
        // Smoothstep from where the view was held to the full frame. The
        // centre and the crop size move linearly together, so every crop on
        // the way lies between two crops inside the frame.
        returnStep_ = std::min(returnStep_ + 1, RETURN_FRAMES);
        const double p = static_cast<double>(returnStep_) / RETURN_FRAMES;
        const double e = p * p * (3.0 - 2.0 * p);
        const View full = FullFrame();
        if (returnStep_ == RETURN_FRAMES) {
            cx_ = {full.cx, 0};
            cy_ = {full.cy, 0};
            zoom_ = {full.zoom, 0};
            aim_ = full;
            return;
        }
        const double crop = 1.0 / returnFrom_.zoom + (1.0 / full.zoom - 1.0 / returnFrom_.zoom) * e;
        cx_ = {returnFrom_.cx + (full.cx - returnFrom_.cx) * e, 0};
        cy_ = {returnFrom_.cy + (full.cy - returnFrom_.cy) * e, 0};
        zoom_ = {1.0 / crop, 0};
        aim_ = {cx_.value, cy_.value, zoom_.value};
    }

    static double Ease(double value, double goal, double snap) {
        const double next = value + (goal - value) * EASE_SHARE;
        return std::abs(goal - next) < snap ? goal : next;
    }

    // The crop scaled to the output: separable bilinear in 8-bit fixed point
    // (1/256 pixel, finer than the warp's 1/32 table, so a slow glide moves
    // evenly). Horizontally first, once per source row the band needs (a
    // zoomed view reads each source row for several output rows), then
    // each output row is one contiguous blend of two of those. Bands of
    // rows run on the effect threads. The row resample runs on tables made
    // here from the column taps, on SIMD shuffles where the processor has
    // them.
    bool Render(const cv::Mat& in, cv::Mat& out) {
        const View v = Clamped({cx_.value, cy_.value, zoom_.value});
        const View full = FullFrame();
        if (v.zoom == full.zoom && v.cx == full.cx && v.cy == full.cy) {
            in.copyTo(out);
            return true;
        }
        // Output pixel centre (u + 0.5) maps to crop position x0 + (u + 0.5) / zoom.
        const double s = 1.0 / v.zoom;
        shadow::Taps(v.cx - width_ * s / 2.0, s, width_, width_, colLo_, colW_);
        shadow::Taps(v.cy - height_ * s / 2.0, s, height_, height_, rowLo_, rowW_);
        const auto columns = static_cast<std::size_t>(width_);
        resampler_.Make(colLo_.data(), colW_.data(), columns, columns);
        effectlib::ParallelFor(height_, [&](int rowBegin, int rowEnd) {
            const std::size_t n = columns * 3;
            const int lastRow = height_ - 1;
            // Two horizontally resampled source rows and which rows they hold.
            cv::AutoBuffer<std::uint16_t, 2 * 3 * 1920> buffer(2 * n);
            std::uint16_t* line[2] = {buffer.data(), buffer.data() + n};
            int held[2] = {-1, -1};
            const auto resample = [&](int row, std::uint16_t* dstRow) {
                resampler_.Run(in.ptr<std::uint8_t>(row), dstRow);
            };
            const auto source = [&](int row) -> const std::uint16_t* {
                for (int k = 0; k < 2; ++k)
                    if (held[k] == row) return line[k];
                // Replace the row the next output rows no longer need.
                const int k = held[0] < held[1] ? 0 : 1;
                resample(row, line[k]);
                held[k] = row;
                return line[k];
            };
            for (int y = rowBegin; y < rowEnd; ++y) {
                const auto yk = static_cast<std::size_t>(y);
                const int r0 = rowLo_[yk];
                const int r1 = std::min(r0 + 1, lastRow);
                const std::uint32_t wy = rowW_[yk];
                std::uint8_t* __restrict o = out.data + yk * n;
                if (wy == 0 || wy == 256) {
                    const std::uint16_t* __restrict a = source(wy == 0 ? r0 : r1);
                    for (std::size_t k = 0; k < n; ++k) o[k] = static_cast<std::uint8_t>((a[k] + 128u) >> 8);
                    continue;
                }
                const std::uint16_t* a = source(r0);
                const std::uint16_t* b = source(r1);
                BlendRows(a, b, static_cast<std::uint16_t>(65536u - (wy << 8)), static_cast<std::uint16_t>(wy << 8), n, o);
            }
        });
        return true;
    }

    effectlib::FaceDetector detector_;
    // Render's taps and the row resample's tables, made again each frame
    // the view moves.
    std::vector<int> colLo_, rowLo_;
    std::vector<std::uint16_t> colW_, rowW_;
    shadow::RowResampler resampler_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    unsigned frame_ = 0;

    std::optional<cv::Rect2f> main_;  // the face being framed, as last detected
    std::optional<cv::Rect2f> newcomer_;  // a face waiting to be confirmed while none is framed
    int newcomerHits_ = 0;
    int misses_ = 0;                  // detections in a row that missed it
    int challenger_ = 0;              // detections in a row with a clearly more prominent face
    int lostFrames_ = 0;              // frames since a framed face was last seen
    bool returning_ = false;          // zooming out to the full frame
    View returnFrom_;                 // where the zoom-out started
    int returnStep_ = 0;              // frames into the zoom-out

    bool panning_ = false;            // the goal's centre follows every detection
    bool zooming_ = false;            // the goal's zoom follows every detection
    View goal_;                       // the framing of the main face's last detection
    View aim_;                        // the goal eased, which the view follows
    Smoothed cx_, cy_, zoom_;
};

std::unique_ptr<effectlib::EffectState> MakeState(const std::string& pluginsDir) {
    auto state = std::make_unique<ShadowState>();
    if (!state->Load(pluginsDir)) return nullptr;
    return state;
}

}  // namespace

EFFECT_EXPORT void* InitShadow(std::string pluginsDir) { return effectlib::NewInstance(pluginsDir, MakeState); }

EFFECT_EXPORT std::int32_t CreateShadow(void* handle, std::int32_t width, std::int32_t height,
                                        std::int32_t /*flag*/) {
    return effectlib::CreateInstance(handle, width, height);
}

EFFECT_EXPORT std::int32_t FrameProcessShadow(void* handle, std::uint8_t* src, std::uint8_t* dst) {
    return effectlib::WithSizedInstance(handle, [&](effectlib::Instance& instance) -> std::int32_t {
        auto* state = static_cast<ShadowState*>(instance.state.get());
        const effectlib::FrameWork work;
        return state == nullptr ? 0 : state->Process(src, dst);
    });
}

EFFECT_EXPORT std::int32_t DestroyShadow(void* handle) { return effectlib::DestroyInstance(handle); }
