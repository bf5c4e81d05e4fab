#include "BackgroundState.h"

#include "AreaReduce.h"
#include "WideLanes.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

namespace backreplace {

namespace {

// How often each model runs, from its cost on one core. On XNNPACK both run
// on every frame (the square one about 2.5 ms, the landscape one 1.4 ms), so
// no frame carries a model the others do not. On OpenCV's DNN module the
// square one (about 13 ms) runs on every second frame, so a 4:3 frame stays
// well inside a 30 fps budget shared with other effects; on the frames
// between, the last probability is refined against the current frame, so
// edges keep following the picture; the smoothing below then sees twice
// the change per run and still follows a real move at once.
constexpr int SQUARE_MODEL_INTERVAL_SLOW = 2;
constexpr int MODEL_INTERVAL = 1;

// Which way up the people stand: the four turns of the frame are checked
// for faces on the first four frames, then one turn on one frame in
// TURN_CHECK_INTERVAL (5 s at 30 fps; a camera is seldom turned). A check
// costs about 5 ms on one core (the detector at 256 x 160), so it stays on
// fewer than one frame in a hundred. Faces count from TURN_FACE_SCORE, and
// only upright in the view checked; a turn wins over upright when its best
// such face scores TURN_MARGIN more than the upright frame's. The frame is
// reduced to TURN_CHECK_LONG_SIDE before it is turned.
constexpr int TURN_CHECK_INTERVAL = 150;
constexpr float TURN_FACE_SCORE = 0.5f;
constexpr float TURN_MARGIN = 0.15f;
constexpr int TURN_CHECK_LONG_SIDE = 256;
// A face stands upright when from between its eyes to its mouth points down
// the view, within about 34 degrees.
constexpr float TURN_DOMINANCE = 1.5f;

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

cv::Size ScaledToLongSide(cv::Size frame, int longSide);

// What the face detector sees of a frame: the frame reduced.
cv::Size FaceView(cv::Size frame) { return ScaledToLongSide(frame, TURN_CHECK_LONG_SIDE); }

cv::Size ScaledToLongSide(cv::Size frame, int longSide) {
    const int longest = std::max(frame.width, frame.height);
    if (longest <= longSide) return frame;
    const double scale = static_cast<double>(longSide) / longest;
    return {std::max(1, static_cast<int>(std::lround(frame.width * scale))),
            std::max(1, static_cast<int>(std::lround(frame.height * scale)))};
}

// out[i] += w * in[i]: the blur's inner loop, on wide lanes.
WIDE_LANES void AddScaled(float* __restrict out, const float* __restrict in, float w, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] += w * in[i];
}

// A separable filter (the same taps along both axes, centred, the edge
// sample repeated beyond it) of a float picture of any channel count, into
// kept buffers: OpenCV's own filters make their row buffers on every call
// (as does its box filter, replaced below).
// Vertically first, each output row a weighted sum of whole input rows;
// then along the row, where one tap is one offset over the interleaved
// channels, so both passes are contiguous loops.
void SeparableFilter(const cv::Mat& in, cv::Mat& out, const std::vector<float>& taps, std::vector<float>& store) {
    const int radius = static_cast<int>(taps.size() / 2);
    const int rows = in.rows, cols = in.cols, cn = in.channels();
    if (store.size() < in.total() * static_cast<std::size_t>(cn)) store.resize(in.total() * static_cast<std::size_t>(cn));
    cv::Mat tmp(in.size(), in.type(), store.data());
    out.create(in.size(), in.type());
    const auto rowValues = static_cast<std::size_t>(cols) * static_cast<std::size_t>(cn);
    // Each pass in bands of rows over the effect threads.
    effectlib::ParallelFor(rows, [&](int rowBegin, int rowEnd) {
        for (int y = rowBegin; y < rowEnd; ++y) {
            float* t = tmp.ptr<float>(y);
            std::fill(t, t + rowValues, 0.0f);
            for (int k = 0; k <= 2 * radius; ++k)
                AddScaled(t, in.ptr<float>(std::clamp(y - radius + k, 0, rows - 1)),
                          taps[static_cast<std::size_t>(k)], rowValues);
        }
    });
    // Along the row, each row first copied with its edge values repeated
    // radius times on either side, so every column takes the same
    // contiguous loop over the taps: with the edge columns clamped one by
    // one, those (a quarter of the row at the blur's size) cost most of the
    // filter. The sums run in the same order, so the values are the same.
    const auto pad = static_cast<std::size_t>(radius) * static_cast<std::size_t>(cn);
    effectlib::ParallelFor(rows, [&](int rowBegin, int rowEnd) {
        cv::AutoBuffer<float, 1024> padStore(rowValues + 2 * pad);
        float* padded = padStore.data();
        const float* __restrict w = taps.data();
        const int channels = cn;
        const std::size_t values = rowValues, edge = pad;
        for (int y = rowBegin; y < rowEnd; ++y) {
            const float* __restrict t = tmp.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (std::size_t i = 0; i < edge; ++i) {
                padded[i] = t[i % static_cast<std::size_t>(channels)];
                padded[edge + values + i] = t[values - static_cast<std::size_t>(channels) + i % static_cast<std::size_t>(channels)];
            }
            std::copy(t, t + values, padded + edge);
            std::fill(o, o + values, 0.0f);
            for (int k = 0; k <= 2 * radius; ++k)
                AddScaled(o, padded + static_cast<std::size_t>(k) * static_cast<std::size_t>(channels), w[k], values);
        }
    });
}

// The normalised box filter of the guided filter (radius GUIDE_RADIUS, the
// edge sample repeated), by running sums: two operations a value whatever
// the radius. Vertically first, the window's sum of whole rows carried
// from one output row to the next, in bands of columns for the effect
// threads; then along each row, the channels interleaved, in bands of rows.
void BoxFilter(const cv::Mat& in, cv::Mat& out, std::vector<float>& store) {
    constexpr int r = GUIDE_RADIUS;
    constexpr float norm = 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1));
    // Columns of a vertical band: whole cache lines, so no two threads
    // write the same one.
    constexpr std::size_t BAND_VALUES = 256;
    const int rows = in.rows, cols = in.cols, cn = in.channels();
    const auto n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(cn);
    if (store.size() < n * static_cast<std::size_t>(rows + 1)) store.resize(n * static_cast<std::size_t>(rows + 1));
    out.create(in.size(), in.type());
    float* const accAll = store.data();  // the window's column sums
    float* const vert = store.data() + n;  // rows x n: the vertical sums
    const int bands = static_cast<int>((n + BAND_VALUES - 1) / BAND_VALUES);
    effectlib::ParallelFor(bands, [&](int bandBegin, int bandEnd) {
        const std::size_t begin = static_cast<std::size_t>(bandBegin) * BAND_VALUES;
        const std::size_t end = std::min(n, static_cast<std::size_t>(bandEnd) * BAND_VALUES);
        float* __restrict acc = accAll;
        for (std::size_t i = begin; i < end; ++i) acc[i] = 0.0f;
        for (int k = -r; k <= r; ++k) {
            const float* __restrict src = in.ptr<float>(std::clamp(k, 0, rows - 1));
            for (std::size_t i = begin; i < end; ++i) acc[i] += src[i];
        }
        for (int y = 0; y < rows; ++y) {
            float* __restrict v = vert + static_cast<std::size_t>(y) * n;
            for (std::size_t i = begin; i < end; ++i) v[i] = acc[i];
            const float* __restrict enter = in.ptr<float>(std::min(y + r + 1, rows - 1));
            const float* __restrict leave = in.ptr<float>(std::max(y - r, 0));
            for (std::size_t i = begin; i < end; ++i) acc[i] += enter[i] - leave[i];
        }
    });
    // Along the row the window's taps are summed afresh for each value: a
    // running sum would chain every value on the one before, which keeps
    // the loop scalar; nine adds on wide lanes cost less. (The radius is
    // fixed here, so the taps unroll; the blur's row pass above, whose
    // radius follows the frame, would cost this pass about five times as
    // much, measured.) The columns whose
    // window stays inside the row first, then the edges, clamped.
    const int lo = std::min(r, cols), hi = std::max(lo, cols - r);
    const auto inBegin = static_cast<std::size_t>(lo) * static_cast<std::size_t>(cn);
    const auto inEnd = static_cast<std::size_t>(hi) * static_cast<std::size_t>(cn);
    const auto step = static_cast<std::ptrdiff_t>(cn);
    effectlib::ParallelFor(rows, [&](int rowBegin, int rowEnd) {
        for (int y = rowBegin; y < rowEnd; ++y) {
            const float* __restrict v = vert + static_cast<std::size_t>(y) * n;
            float* __restrict o = out.ptr<float>(y);
            for (std::size_t i = inBegin; i < inEnd; ++i) {
                const float* centre = v + i;
                float sum = 0.0f;
                for (int k = -r; k <= r; ++k) sum += centre[k * step];
                o[i] = sum * norm;
            }
            for (int x = 0; x < cols; ++x) {
                if (x >= lo && x < hi) continue;
                for (int c = 0; c < cn; ++c) {
                    float sum = 0.0f;
                    for (int k = -r; k <= r; ++k) sum += v[std::clamp(x + k, 0, cols - 1) * cn + c];
                    o[x * cn + c] = sum * norm;
                }
            }
        }
    });
}

// Source indices and the weight of the second for a bilinear upsampling
// from `from` to `to` samples, pixel centres aligned (as cv::resize).
void LinearTaps(int from, int to, std::vector<int>& i0, std::vector<int>& i1, std::vector<float>& f) {
    i0.resize(static_cast<std::size_t>(to));
    i1.resize(static_cast<std::size_t>(to));
    f.resize(static_cast<std::size_t>(to));
    const double scale = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double s = (i + 0.5) * scale - 0.5;
        int lo = static_cast<int>(std::floor(s));
        float w = static_cast<float>(s - lo);
        if (lo < 0) {
            lo = 0;
            w = 0.0f;
        }
        if (lo >= from - 1) {
            lo = from - 1;
            w = 0.0f;
        }
        const auto k = static_cast<std::size_t>(i);
        i0[k] = lo;
        i1[k] = std::min(lo + 1, from - 1);
        f[k] = w;
    }
}

// One row of the blend weight: the coefficients interpolated between the
// two guide rows around it (weight wy on the second), applied to the
// luminance, then the smooth ramp, as 0..255.
WIDE_LANES void WeightRow(const float* __restrict a0, const float* __restrict a1, const float* __restrict b0,
                          const float* __restrict b1, float wy, const std::uint8_t* __restrict gray,
                          std::uint8_t* __restrict rowW, std::size_t width) {
    constexpr float INV_255 = 1.0f / 255.0f;
    constexpr float INV_RAMP = 1.0f / (RAMP_HIGH - RAMP_LOW);
    for (std::size_t x = 0; x < width; ++x) {
        const float a = a0[x] + wy * (a1[x] - a0[x]);
        const float b = b0[x] + wy * (b1[x] - b0[x]);
        float t = (a * (static_cast<float>(gray[x]) * INV_255) + b - RAMP_LOW) * INV_RAMP;
        t = t > 0.0f ? t : 0.0f;  // also NaN
        t = t < 1.0f ? t : 1.0f;
        rowW[x] = static_cast<std::uint8_t>(static_cast<int>(t * t * (3.0f - 2.0f * t) * 255.0f + 0.5f));
    }
}

// dst = (fg * m + bg * (255 - m)) / 255, rounded, over n bytes with a
// per-byte weight; 16-bit lanes so the compiler vectorises it.
WIDE_LANES void Blend(const std::uint8_t* __restrict fg, const std::uint8_t* __restrict bg, const std::uint8_t* __restrict m,
           std::uint8_t* __restrict dst, std::size_t n) {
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
    if (!state->segmenter_.Load(pluginsDir)) return nullptr;
    state->haveFaces_ = state->faces_.Load(pluginsDir) && state->facesQuarter_.Load(pluginsDir);
    return state;
}

bool BackgroundState::Prepare(std::int32_t width, std::int32_t height) {
    frameSize_ = cv::Size(width, height);
    guideSize_ = ScaledToLongSide(frameSize_, GUIDE_LONG_SIDE);
    blurSize_ = ScaledToLongSide(frameSize_, BLUR_LONG_SIDE);
    segmenter_.Prepare(frameSize_, guideSize_);
    prepared_ = true;
    if (haveFaces_) {
        // Both see the frame reduced (below), upright or turned.
        const cv::Size reduced = FaceView(frameSize_);
        faces_.Prepare(reduced);
        facesQuarter_.Prepare({reduced.height, reduced.width});
    }
    turn_ = Turn::None;
    framesSeen_ = 0;
    turnsChecked_ = 0;
    for (float& score : turnScore_) score = 0.0f;
    modelInterval_ = segmenter_.Slow() ? SQUARE_MODEL_INTERVAL_SLOW : MODEL_INTERVAL;
    sinceModel_ = 0;

    prob_.create(guideSize_, CV_32F);
    history_.create(guideSize_, CV_32F);
    haveHistory_ = false;

    for (cv::Mat* m : {&guide_, &guideWeight_}) m->create(guideSize_, CV_32F);
    for (cv::Mat* m : {&stack_, &means_}) m->create(guideSize_, CV_32FC4);
    for (cv::Mat* m : {&ab_, &meanAB_}) m->create(guideSize_, CV_32FC2);
    guideBgr_.create(guideSize_, CV_8UC3);
    guide8_.create(guideSize_, CV_8U);
    for (cv::Mat* m : {&weight_, &den_}) m->create(blurSize_, CV_32F);
    for (cv::Mat* m : {&smallF_, &weighted_, &weight3_, &num_}) m->create(blurSize_, CV_32FC3);
    small8_.create(blurSize_, CV_8UC3);
    blurred8_.create(blurSize_, CV_8UC3);
    blurredFull_.create(frameSize_, CV_8UC3);

    // The blur's taps: OpenCV's Gaussian of the size it picks for that
    // sigma on float pictures.
    const double sigma = std::max(1.0, BLUR_SIGMA_FRACTION * std::max(blurSize_.width, blurSize_.height));
    const int gaussSize = cvRound(sigma * 4 * 2 + 1) | 1;
    const cv::Mat gauss = cv::getGaussianKernel(gaussSize, sigma, CV_32F);
    gaussTaps_.assign(gauss.ptr<float>(), gauss.ptr<float>() + gaussSize);
    filterTmp_.assign(static_cast<std::size_t>(guideSize_.width) * 4 * static_cast<std::size_t>(guideSize_.height + 1),
                      0.0f);

    LinearTaps(guideSize_.width, frameSize_.width, x0_, x1_, fx_);
    LinearTaps(guideSize_.height, frameSize_.height, y0_, y1_, fy_);
    wideA_.create(guideSize_.height, frameSize_.width, CV_32F);
    wideB_.create(guideSize_.height, frameSize_.width, CV_32F);

    return true;
}

std::int32_t BackgroundState::Process(const std::uint8_t* src, std::uint8_t* dst, bool noPicture,
                                      const std::uint8_t* back) {
    if (!prepared_ || src == nullptr || dst == nullptr || (!noPicture && back == nullptr)) return 0;
    const cv::Mat frame(frameSize_, CV_8UC3, const_cast<std::uint8_t*>(src));
    if (!haveHistory_ || sinceModel_ + 1 >= modelInterval_) {
        // A failed run leaves the count, so the next frame tries again.
        if (!Segment(frame)) return 0;
        sinceModel_ = 0;
    } else {
        ++sinceModel_;
    }
    Coefficients(frame);
    if (noPicture) {
        BlurBackground();
        back = blurredFull_.ptr<std::uint8_t>();
    }
    Compose(frame, back, dst);
    return 1;
}

void BackgroundState::CheckTurn(const cv::Mat& frame) {
    const int seen = framesSeen_++;
    if (!haveFaces_) return;
    // The four turns on the first four frames, then one every few frames.
    if (seen >= 4 && seen % TURN_CHECK_INTERVAL != 0) return;
    const int candidate = seen < 4 ? seen : (seen / TURN_CHECK_INTERVAL) % 4;
    const auto turn = static_cast<Turn>(candidate);
    // Reduced first: the detector sees 256 pixels across at most.
    cv::resize(frame, faceReduced_, FaceView(frameSize_), 0, 0, cv::INTER_AREA);
    const cv::Mat* view = &faceReduced_;
    const bool quarter = turn == Turn::Clockwise || turn == Turn::Counterclockwise;
    if (turn != Turn::None) {
        // One buffer per shape, so the turns in turn make none again.
        cv::Mat& turned = quarter ? faceQuarter_ : faceHalf_;
        cv::rotate(faceReduced_, turned,
                   turn == Turn::Clockwise ? cv::ROTATE_90_CLOCKWISE
                   : turn == Turn::Half    ? cv::ROTATE_180
                                           : cv::ROTATE_90_COUNTERCLOCKWISE);
        view = &turned;
    }
    const std::vector<effectlib::Face> found = (quarter ? facesQuarter_ : faces_).Detect(*view, TURN_FACE_SCORE);
    // The best face counts for this turn only if it stands upright in the
    // turned view: the detector also finds faces lying on their side, at
    // scores as high as upright ones.
    turnScore_[candidate] = 0.0f;
    for (const effectlib::Face& face : found) {
        const auto& k = face.keypoints;
        const cv::Point2f down = k[3] - (k[0] + k[1]) * 0.5f;
        if (down.y > 0 && down.y >= TURN_DOMINANCE * std::fabs(down.x)) {
            turnScore_[candidate] = face.score;
            break;
        }
    }
    turnsChecked_ = std::min(4, turnsChecked_ + 1);
    if (turnsChecked_ < 4) return;
    // Upright unless another turn shows an upright face clearly more certain
    // than the upright frame's best upright one.
    int best = 0;
    for (int c = 1; c < 4; ++c)
        if (turnScore_[c] > turnScore_[best]) best = c;
    turn_ = best != 0 && turnScore_[best] >= turnScore_[0] + TURN_MARGIN ? static_cast<Turn>(best) : Turn::None;
}

bool BackgroundState::Segment(const cv::Mat& frame) {
    CheckTurn(frame);
    if (!segmenter_.Run(frame, turn_, prob_)) return false;
    Smooth(prob_);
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

void BackgroundState::Coefficients(const cv::Mat& frame) {
    // Guided filter coefficients at guideSize_ against the luminance. The
    // four box filters of the first stage run as one over four channels
    // (I, p, I * p, I * I), the two of the second over (a, b): one pass over
    // the data instead of six.
    // The frame's area reduction is most of this stage. Where the guide is
    // the frame divided by a whole number (720p, 1080p, VGA), each guide row
    // averages its own frame rows only, so it goes in bands of rows; other
    // sizes take OpenCV's reduction of the whole picture.
    const int factor = effectlib::AreaFactor(frameSize_, guideSize_);
    const auto guideWidth = static_cast<std::size_t>(guideSize_.width);
    // The products in bands of guide rows.
    const auto stackRows = [&](int rowBegin, int rowEnd) {
        constexpr float INV_255 = 1.0f / 255.0f;
        const std::size_t first = static_cast<std::size_t>(rowBegin) * guideWidth;
        const std::size_t last = static_cast<std::size_t>(rowEnd) * guideWidth;
        const std::uint8_t* __restrict g8 = guide8_.ptr<std::uint8_t>();
        const float* __restrict p = history_.ptr<float>();
        float* __restrict g = guide_.ptr<float>();
        float* __restrict st = stack_.ptr<float>();
        for (std::size_t i = first; i < last; ++i) {
            const float v = static_cast<float>(g8[i]) * INV_255;
            g[i] = v;
            st[4 * i] = v;
            st[4 * i + 1] = p[i];
            st[4 * i + 2] = v * p[i];
            st[4 * i + 3] = v * v;
        }
    };
    if (factor > 0) {
        effectlib::ParallelFor(guideSize_.height, [&](int rowBegin, int rowEnd) {
            const cv::Mat guideBgr = guideBgr_.rowRange(rowBegin, rowEnd);
            cv::Mat guide8 = guide8_.rowRange(rowBegin, rowEnd);
            effectlib::AreaReduce(frame, guideBgr_, factor, rowBegin, rowEnd);
            cv::cvtColor(guideBgr, guide8, cv::COLOR_BGR2GRAY);
            stackRows(rowBegin, rowEnd);
        });
    } else {
        cv::resize(frame, guideBgr_, guideSize_, 0, 0, cv::INTER_AREA);
        cv::cvtColor(guideBgr_, guide8_, cv::COLOR_BGR2GRAY);
        stackRows(0, guideSize_.height);
    }
    BoxFilter(stack_, means_, filterTmp_);
    effectlib::ParallelFor(guideSize_.height, [&](int rowBegin, int rowEnd) {
        const float* __restrict m = means_.ptr<float>();
        float* __restrict ab = ab_.ptr<float>();
        const std::size_t last = static_cast<std::size_t>(rowEnd) * guideWidth;
        for (std::size_t i = static_cast<std::size_t>(rowBegin) * guideWidth; i < last; ++i) {
            const float mi = m[4 * i], mp = m[4 * i + 1], cip = m[4 * i + 2], cii = m[4 * i + 3];
            const float var = std::max(0.0f, cii - mi * mi);
            const float a = (cip - mi * mp) / (var + GUIDE_EPS);
            ab[2 * i] = a;
            ab[2 * i + 1] = mp - a * mi;
        }
    });
    BoxFilter(ab_, meanAB_, filterTmp_);
}

void BackgroundState::Compose(const cv::Mat& frame, const std::uint8_t* back, std::uint8_t* dst) {
    // The coefficients upsampled (bilinear) and applied to the
    // full-resolution luminance, the ramp and the blend, row by row, so at
    // frame size nothing is written but dst. Horizontally first, at the
    // guide's rows: the gathers are then done guideSize_.height times
    // instead of once per frame row. Both passes split into bands of rows
    // for the effect threads (run inline with one).
    const auto frameWidth = static_cast<std::size_t>(frameSize_.width);
    const std::size_t frameRowBytes = frameWidth * 3;
    effectlib::ParallelFor(guideSize_.height, [&](int rowBegin, int rowEnd) {
        // Locals, not the captured references: a store could alias those,
        // which keeps the loops scalar.
        const std::size_t width = frameWidth;
        const int* __restrict x0 = x0_.data();
        const int* __restrict x1 = x1_.data();
        const float* __restrict fx = fx_.data();
        for (int gy = rowBegin; gy < rowEnd; ++gy) {
            const float* __restrict ab = meanAB_.ptr<float>(gy);
            float* __restrict ha = wideA_.ptr<float>(gy);
            float* __restrict hb = wideB_.ptr<float>(gy);
            for (std::size_t x = 0; x < width; ++x) {
                const auto i0 = 2 * static_cast<std::size_t>(x0[x]);
                const auto i1 = 2 * static_cast<std::size_t>(x1[x]);
                const float a = ab[i0], b = ab[i0 + 1];
                ha[x] = a + fx[x] * (ab[i1] - a);
                hb[x] = b + fx[x] * (ab[i1 + 1] - b);
            }
        }
    });

    const std::uint8_t* frameData = frame.ptr<std::uint8_t>();
    effectlib::ParallelFor(frameSize_.height, [&](int rowBegin, int rowEnd) {
        const std::size_t width = frameWidth;
        const std::size_t rowBytes = frameRowBytes;
        const int columns = frameSize_.width;
        // One row of luminance and of the weight (one and three channels)
        // per band: on the stack up to full HD, so the frame allocates
        // nothing.
        cv::AutoBuffer<std::uint8_t, 5 * 1920> rowBuffer(5 * width);
        std::uint8_t* __restrict gray = rowBuffer.data();
        std::uint8_t* __restrict rowW = gray + width;
        std::uint8_t* rowW3 = rowW + width;
        for (int y = rowBegin; y < rowEnd; ++y) {
            const auto yk = static_cast<std::size_t>(y);
            const std::uint8_t* px = frameData + yk * rowBytes;
            const cv::Mat pixels(1, columns, CV_8UC3, const_cast<std::uint8_t*>(px));
            cv::Mat grayRow(1, columns, CV_8U, gray);
            cv::cvtColor(pixels, grayRow, cv::COLOR_BGR2GRAY);
            WeightRow(wideA_.ptr<float>(y0_[yk]), wideA_.ptr<float>(y1_[yk]), wideB_.ptr<float>(y0_[yk]),
                      wideB_.ptr<float>(y1_[yk]), fy_[yk], gray, rowW, width);
            const cv::Mat weight(1, columns, CV_8U, rowW);
            cv::Mat weight3(1, columns, CV_8UC3, rowW3);
            cv::cvtColor(weight, weight3, cv::COLOR_GRAY2BGR);
            Blend(px, back + yk * rowBytes, rowW3, dst + yk * rowBytes, rowBytes);
        }
    });
}

void BackgroundState::BlurBackground() {
    // At the guide size first: the person's weight from the same
    // guided-filter coefficients; then everything at the smaller blur size.
    const std::size_t n = guide_.total();
    {
        const float* g = guide_.ptr<float>();
        const float* ab = meanAB_.ptr<float>();
        float* w = guideWeight_.ptr<float>();
        for (std::size_t i = 0; i < n; ++i) {
            // Squared so the person's soft edge, half person colour,
            // hardly counts as background.
            const float bg = 1.0f - Ramp(ab[2 * i] * g[i] + ab[2 * i + 1]);
            w[i] = bg * bg;
        }
    }
    cv::resize(guideWeight_, weight_, blurSize_, 0, 0, cv::INTER_AREA);
    cv::resize(guideBgr_, small8_, blurSize_, 0, 0, cv::INTER_AREA);
    small8_.convertTo(smallF_, CV_32F);
    cv::cvtColor(weight_, weight3_, cv::COLOR_GRAY2BGR);
    cv::multiply(smallF_, weight3_, weighted_);
    SeparableFilter(weighted_, num_, gaussTaps_, filterTmp_);
    SeparableFilter(weight_, den_, gaussTaps_, filterTmp_);
    // blur(src * w) / blur(w), with the unblurred frame only where no
    // background is near at all: there the person covers what is made
    // here (the weight is person), so a third blur, of the frame, would
    // cost a third of the blur for nothing seen.
    for (int y = 0; y < blurSize_.height; ++y) {
        const float* nu = num_.ptr<float>(y);
        const float* de = den_.ptr<float>(y);
        const float* pl = smallF_.ptr<float>(y);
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
