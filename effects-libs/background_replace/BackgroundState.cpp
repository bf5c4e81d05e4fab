#include "BackgroundState.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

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

// Temporal smoothing: an exponential moving average whose step grows with
// the change, so sensor noise is averaged away while a real movement (a
// change of half the range or more) is followed at once.
constexpr float SMOOTH_MIN_STEP = 0.35f;
constexpr float SMOOTH_GAIN = 1.5f;

// Edge refinement: guided filter at a reduced resolution (long side), its
// window radius there and its regularisation (luminance in 0..1). A smaller
// eps follows the luminance edges more closely, a larger one keeps the
// model's own edge.
constexpr int GUIDE_LONG_SIDE = 320;
constexpr int GUIDE_RADIUS = 4;
constexpr float GUIDE_EPS = 2e-3f;

// The smooth ramp that turns the filtered probability into the blend
// weight: below RAMP_LOW pure background, above RAMP_HIGH pure person.
constexpr float RAMP_LOW = 0.3f;
constexpr float RAMP_HIGH = 0.7f;

// Background blur, done at a small size (long side) since the result has no
// detail to lose: Gaussian sigma as a fraction of the long side (the same
// look at every frame size), and the weight below which a neighbourhood
// counts as all person and falls back to the plain blur there.
constexpr int BLUR_LONG_SIDE = 160;
constexpr double BLUR_SIGMA_FRACTION = 0.03;
constexpr float BLUR_WEIGHT_FLOOR = 1e-3f;

float Ramp(float v) {
    const float t = (v - RAMP_LOW) / (RAMP_HIGH - RAMP_LOW);
    if (!(t > 0.0f)) return 0.0f;  // also NaN
    if (t >= 1.0f) return 1.0f;
    return t * t * (3.0f - 2.0f * t);
}

cv::Size ScaledToLongSide(cv::Size frame, int longSide) {
    const int longest = std::max(frame.width, frame.height);
    if (longest <= longSide) return frame;
    const double scale = static_cast<double>(longSide) / longest;
    return {std::max(1, static_cast<int>(std::lround(frame.width * scale))),
            std::max(1, static_cast<int>(std::lround(frame.height * scale)))};
}

void Box(const cv::Mat& in, cv::Mat& out) {
    cv::boxFilter(in, out, CV_32F, cv::Size(2 * GUIDE_RADIUS + 1, 2 * GUIDE_RADIUS + 1), cv::Point(-1, -1), true,
                  cv::BORDER_REPLICATE);
}

// dst = (fg * m + bg * (255 - m)) / 255, rounded, over n bytes with a
// per-byte weight; 16-bit lanes so the compiler vectorises it.
void Blend(const std::uint8_t* fg, const std::uint8_t* bg, const std::uint8_t* m, std::uint8_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t w = m[i];
        const std::uint16_t v = static_cast<std::uint16_t>(fg[i] * w) +
                                static_cast<std::uint16_t>(bg[i] * static_cast<std::uint16_t>(255 - w)) + 128;
        dst[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v + (v >> 8)) >> 8);
    }
}

}  // namespace

std::unique_ptr<effectlib::EffectState> BackgroundState::Make(const std::string& pluginsDir) {
    auto state = std::unique_ptr<BackgroundState>(new (std::nothrow) BackgroundState);
    if (!state) return nullptr;
    if (!state->square_.Load(effectlib::ModelPath(pluginsDir, SQUARE_MODEL))) return nullptr;
    if (!state->landscape_.Load(effectlib::ModelPath(pluginsDir, LANDSCAPE_MODEL))) return nullptr;
    return state;
}

bool BackgroundState::Prepare(std::int32_t width, std::int32_t height) {
    frameSize_ = cv::Size(width, height);
    const bool wide = static_cast<std::int64_t>(width) * WIDE_DEN > static_cast<std::int64_t>(height) * WIDE_NUM;
    model_ = wide ? &landscape_ : &square_;
    modelSize_ = cv::Size(MODEL_WIDTH, wide ? LANDSCAPE_HEIGHT : SQUARE_HEIGHT);
    guideSize_ = ScaledToLongSide(frameSize_, GUIDE_LONG_SIDE);
    blurSize_ = ScaledToLongSide(frameSize_, BLUR_LONG_SIDE);

    modelIn_.create(modelSize_, CV_8UC3);
    modelInF_.create(modelSize_, CV_32FC3);
    const int dims[] = {1, 3, modelSize_.height, modelSize_.width};
    blob_.create(4, dims, CV_32F);
    for (int c = 0; c < 3; ++c) blobPlanes_[c] = cv::Mat(modelSize_, CV_32F, blob_.ptr<float>(0, c));
    history_.create(modelSize_, CV_32F);
    haveHistory_ = false;

    for (cv::Mat* m : {&guide_, &maskIn_, &meanI_, &meanP_, &corrIp_, &corrII_, &tmp_, &a_, &b_, &meanA_, &meanB_,
                       &guideWeight_})
        m->create(guideSize_, CV_32F);
    guideBgr_.create(guideSize_, CV_8UC3);
    guide8_.create(guideSize_, CV_8U);
    for (cv::Mat* m : {&weight_, &den_}) m->create(blurSize_, CV_32F);
    for (cv::Mat* m : {&smallF_, &weighted_, &weight3_, &plainBlur_, &num_}) m->create(blurSize_, CV_32FC3);
    small8_.create(blurSize_, CV_8UC3);
    blurred8_.create(blurSize_, CV_8UC3);
    aFull_.create(frameSize_, CV_32F);
    bFull_.create(frameSize_, CV_32F);
    gray8_.create(frameSize_, CV_8U);
    mask8_.create(frameSize_, CV_8U);
    mask3_.create(frameSize_, CV_8UC3);
    blurredFull_.create(frameSize_, CV_8UC3);

    ramp_.create(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i)
        ramp_.at<std::uint8_t>(i) = cv::saturate_cast<std::uint8_t>(255.0f * Ramp(static_cast<float>(i) / 255.0f));
    return true;
}

std::int32_t BackgroundState::Process(const std::uint8_t* src, std::uint8_t* dst, bool noPicture,
                                      const std::uint8_t* back) {
    if (model_ == nullptr || src == nullptr || dst == nullptr || (!noPicture && back == nullptr)) return 0;
    const cv::Mat frame(frameSize_, CV_8UC3, const_cast<std::uint8_t*>(src));
    if (!Segment(frame)) return 0;
    Refine(frame);
    if (noPicture) {
        BlurBackground();
        back = blurredFull_.ptr<std::uint8_t>();
    }
    Blend(src, back, mask3_.ptr<std::uint8_t>(), dst, frame.total() * 3);
    return 1;
}

bool BackgroundState::Segment(const cv::Mat& frame) {
    // The whole frame stretched to the model's input, bilinear. Measured on
    // the test portraits (IoU with the reviewed masks), stretching a 4:3
    // frame to the square input beats letterboxing it (0.97 against 0.92 on
    // the astronaut: more pixels on the person), and bilinear beats area
    // averaging (0.94 against 0.83 on the astronaut at 16:9).
    cv::resize(frame, modelIn_, modelSize_, 0, 0, cv::INTER_LINEAR);
    modelIn_.convertTo(modelInF_, CV_32F, 1.0 / 255.0);
    // BGR frame, RGB planes.
    const int fromTo[] = {0, 2, 1, 1, 2, 0};
    cv::mixChannels(&modelInF_, 1, blobPlanes_, 3, fromTo, 3);
    if (!model_->Run(blob_, outputs_) || outputs_.empty()) return false;
    const cv::Mat& out = outputs_[0];
    if (out.type() != CV_32F || !out.isContinuous() ||
        out.total() != static_cast<std::size_t>(modelSize_.area()))
        return false;
    const cv::Mat prob(modelSize_, CV_32F, const_cast<float*>(out.ptr<float>()));
    Smooth(prob);
    return true;
}

void BackgroundState::Smooth(const cv::Mat& prob) {
    for (int y = 0; y < prob.rows; ++y) {
        const float* p = prob.ptr<float>(y);
        float* h = history_.ptr<float>(y);
        for (int x = 0; x < prob.cols; ++x) {
            const float v = p[x] > 0.0f ? (p[x] < 1.0f ? p[x] : 1.0f) : 0.0f;  // NaN -> 0
            if (!haveHistory_) {
                h[x] = v;
                continue;
            }
            const float d = v - h[x];
            const float step = std::min(1.0f, SMOOTH_MIN_STEP + SMOOTH_GAIN * std::fabs(d));
            h[x] += step * d;
        }
    }
    haveHistory_ = true;
}

void BackgroundState::Refine(const cv::Mat& frame) {
    // Guided filter coefficients at guideSize_ against the luminance.
    cv::resize(frame, guideBgr_, guideSize_, 0, 0, cv::INTER_AREA);
    cv::cvtColor(guideBgr_, guide8_, cv::COLOR_BGR2GRAY);
    guide8_.convertTo(guide_, CV_32F, 1.0 / 255.0);
    cv::resize(history_, maskIn_, guideSize_, 0, 0, cv::INTER_LINEAR);
    Box(guide_, meanI_);
    Box(maskIn_, meanP_);
    cv::multiply(guide_, maskIn_, tmp_);
    Box(tmp_, corrIp_);
    cv::multiply(guide_, guide_, tmp_);
    Box(tmp_, corrII_);
    const std::size_t n = guide_.total();
    {
        const float* mi = meanI_.ptr<float>();
        const float* mp = meanP_.ptr<float>();
        const float* cip = corrIp_.ptr<float>();
        const float* cii = corrII_.ptr<float>();
        float* a = a_.ptr<float>();
        float* b = b_.ptr<float>();
        for (std::size_t i = 0; i < n; ++i) {
            const float var = std::max(0.0f, cii[i] - mi[i] * mi[i]);
            a[i] = (cip[i] - mi[i] * mp[i]) / (var + GUIDE_EPS);
            b[i] = mp[i] - a[i] * mi[i];
        }
    }
    Box(a_, meanA_);
    Box(b_, meanB_);

    // Applied at frame size against the full-resolution luminance, then
    // through the ramp.
    cv::resize(meanA_, aFull_, frameSize_, 0, 0, cv::INTER_LINEAR);
    cv::resize(meanB_, bFull_, frameSize_, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(frame, gray8_, cv::COLOR_BGR2GRAY);
    {
        const std::size_t count = gray8_.total();
        const std::uint8_t* g = gray8_.ptr<std::uint8_t>();
        const float* a = aFull_.ptr<float>();
        const float* b = bFull_.ptr<float>();
        std::uint8_t* m = mask8_.ptr<std::uint8_t>();
        constexpr float INV_255 = 1.0f / 255.0f;
        for (std::size_t i = 0; i < count; ++i) {
            const float q = (a[i] * (static_cast<float>(g[i]) * INV_255) + b[i]) * 255.0f + 0.5f;
            // The clamp also sends NaN to 0.
            m[i] = static_cast<std::uint8_t>(q > 0.0f ? (q < 255.0f ? q : 255.0f) : 0.0f);
        }
    }
    cv::LUT(mask8_, ramp_, mask8_);
    cv::cvtColor(mask8_, mask3_, cv::COLOR_GRAY2BGR);
}

void BackgroundState::BlurBackground() {
    // At the guide size first: the person's weight from the same
    // guided-filter coefficients; then everything at the smaller blur size.
    const std::size_t n = guide_.total();
    {
        const float* g = guide_.ptr<float>();
        const float* a = meanA_.ptr<float>();
        const float* b = meanB_.ptr<float>();
        float* w = guideWeight_.ptr<float>();
        for (std::size_t i = 0; i < n; ++i) {
            // Squared so the person's soft edge, half person colour,
            // hardly counts as background.
            const float bg = 1.0f - Ramp(a[i] * g[i] + b[i]);
            w[i] = bg * bg;
        }
    }
    cv::resize(guideWeight_, weight_, blurSize_, 0, 0, cv::INTER_AREA);
    cv::resize(guideBgr_, small8_, blurSize_, 0, 0, cv::INTER_AREA);
    small8_.convertTo(smallF_, CV_32F);
    cv::cvtColor(weight_, weight3_, cv::COLOR_GRAY2BGR);
    cv::multiply(smallF_, weight3_, weighted_);
    const double sigma = std::max(1.0, BLUR_SIGMA_FRACTION * std::max(blurSize_.width, blurSize_.height));
    cv::GaussianBlur(weighted_, num_, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    cv::GaussianBlur(weight_, den_, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    cv::GaussianBlur(smallF_, plainBlur_, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    // blur(src * w) / blur(w), with the plain blur only where no
    // background is near at all.
    for (int y = 0; y < blurSize_.height; ++y) {
        const float* nu = num_.ptr<float>(y);
        const float* de = den_.ptr<float>(y);
        const float* pl = plainBlur_.ptr<float>(y);
        std::uint8_t* out = blurred8_.ptr<std::uint8_t>(y);
        for (int x = 0; x < blurSize_.width; ++x) {
            const float inv = 1.0f / (de[x] + BLUR_WEIGHT_FLOOR);
            for (int c = 0; c < 3; ++c) {
                const int k = 3 * x + c;
                out[k] = cv::saturate_cast<std::uint8_t>((nu[k] + BLUR_WEIGHT_FLOOR * pl[k]) * inv);
            }
        }
    }
    cv::resize(blurred8_, blurredFull_, frameSize_, 0, 0, cv::INTER_LINEAR);
}

}  // namespace backreplace
