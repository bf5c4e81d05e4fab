#include "FrameSource.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/FrameFormats.h"
#include "FrameEncoder.h"
#include "linux_paths.h"
#include "win32compat.h"

namespace driverd {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The synthetic scene is rendered once as this many frames, played forwards
// then backwards (about six seconds a round at 30 frames a second), so
// serving a frame costs nothing but a write.
constexpr int kPatternFrames = 90;
// The person of the scene and its cut-out mask, installed beside the driver.
// Without the mask an ellipse over head and body stands in; without the
// picture a drawn figure does.
constexpr const char* kScenePerson = "/res/driverd/astronaut.png";
constexpr const char* kScenePersonMask = "/res/driverd/astronaut_mask.png";
// A live source whose newest frame is older than this has stopped
// delivering; requests then run into their waiting time.
constexpr auto kStaleFrameLimit = std::chrono::seconds(1);
// Frame rate assumed for a video file that does not state a sensible one.
constexpr double kDefaultFileFps = 30.0;
constexpr double kMaxFileFps = 240.0;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// The centre of a picture cut to the frame's shape, as a camera frames a
// scene: scaled to the frame afterwards it covers it without being
// stretched. A view into picture, no copy; the whole picture when the shape
// already matches.
cv::Mat CoverCrop(const cv::Mat& picture, int width, int height) {
    if (picture.empty() || width <= 0 || height <= 0) return picture;
    const std::int64_t cols = picture.cols, rows = picture.rows;
    // cols / rows against width / height, without division.
    const std::int64_t across = cols * height, down = rows * width;
    cv::Rect keep(0, 0, picture.cols, picture.rows);
    if (across > down) {
        keep.width = static_cast<int>(std::max<std::int64_t>(1, (rows * width + height / 2) / height));
        keep.x = (picture.cols - keep.width) / 2;
    } else if (across < down) {
        keep.height = static_cast<int>(std::max<std::int64_t>(1, (cols * height + width / 2) / width));
        keep.y = (picture.rows - keep.height) / 2;
    }
    return picture(keep);
}

// Frames prepared up front and handed out in turn; immutable after
// construction, so connections read it without a lock.
class LoopSource final : public FrameSource {
public:
    // pingPong: 0, 1, ..., n-1, n-2, ..., 1, 0, 1, ... instead of 0..n-1 again.
    explicit LoopSource(std::vector<Bytes> frames, bool pingPong = false)
        : frames_(std::move(frames)), period_(pingPong && frames_.size() > 2 ? 2 * frames_.size() - 2 : frames_.size()) {}

    bool Fetch(std::uint8_t*, Clock::time_point, FrameView& frame) override {
        std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed) % period_;
        if (i >= frames_.size()) i = period_ - i;
        frame.data = frames_[i].data();
        frame.size = static_cast<std::uint32_t>(frames_[i].size());
        return true;
    }

private:
    const std::vector<Bytes> frames_;
    const std::uint64_t period_;
    std::atomic<std::uint64_t> next_{0};
};

// A video file (looped) or a V4L2 camera, read by one capture thread that
// keeps the newest encoded frame for whichever connection asks.
class CaptureSource final : public FrameSource {
public:
    CaptureSource(cv::VideoCapture capture, bool isFile, std::string path, FrameEncoder encoder)
        : capture_(std::move(capture)), isFile_(isFile), path_(std::move(path)), encoder_(std::move(encoder)) {
        latest_.reserve(FRAME_DATA_CAPACITY);
        encoded_.reserve(FRAME_DATA_CAPACITY);
        double fps = isFile_ ? capture_.get(cv::CAP_PROP_FPS) : 0.0;
        if (!(fps > 0.0 && fps <= kMaxFileFps)) fps = kDefaultFileFps;
        filePeriod_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
        thread_ = std::thread([this] { Run(); });
    }
    ~CaptureSource() override { Stop(); }
    CaptureSource(const CaptureSource&) = delete;
    CaptureSource& operator=(const CaptureSource&) = delete;

    bool Fetch(std::uint8_t* scratch, Clock::time_point deadline, FrameView& frame) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ready = changed_.wait_until(lock, deadline, [this] {
            return stopping_ || (haveFrame_ && Clock::now() - capturedAt_ < kStaleFrameLimit);
        });
        if (!ready || stopping_) return false;
        std::memcpy(scratch, latest_.data(), latest_.size());
        frame.data = scratch;
        frame.size = static_cast<std::uint32_t>(latest_.size());
        return true;
    }

    void Stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    bool Sleep(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, until, [this] { return stopping_; });
        return !stopping_;
    }

    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    bool ReadFrame() {
        try {
            if (capture_.read(picture_)) return true;
            if (!isFile_) return false;
            // End of the file: start again from the beginning, reopening it
            // when the container cannot seek.
            capture_.set(cv::CAP_PROP_POS_FRAMES, 0);
            if (capture_.read(picture_)) return true;
            capture_.release();
            return capture_.open(path_, cv::CAP_FFMPEG) && capture_.read(picture_);
        } catch (const cv::Exception&) {
            return false;
        }
    }

    void Run() noexcept {
        ::pthread_setname_np(::pthread_self(), "driverd-capture");
        Clock::time_point due = Clock::now();
        std::string reason;
        while (!Stopping()) {
            if (!ReadFrame()) {
                if (!Sleep(Clock::now() + kRetryPause)) break;
                continue;
            }
            if (picture_.channels() == 1) cv::cvtColor(picture_, picture_, cv::COLOR_GRAY2BGR);
            if (picture_.channels() == 4) cv::cvtColor(picture_, picture_, cv::COLOR_BGRA2BGR);
            if (!encoder_.Encode(CoverCrop(picture_, encoder_.Width(), encoder_.Height()), encoded_, reason))
                continue;  // a bad frame is dropped
            {
                std::lock_guard<std::mutex> lock(mutex_);
                latest_.swap(encoded_);
                haveFrame_ = true;
                capturedAt_ = Clock::now();
            }
            changed_.notify_all();
            if (isFile_) {
                // A file plays at its own rate, against absolute deadlines.
                due += filePeriod_;
                const auto now = Clock::now();
                if (due < now - filePeriod_) due = now;
                if (!Sleep(due)) break;
            }
        }
    }

    // Capture thread only.
    cv::VideoCapture capture_;
    const bool isFile_;
    const std::string path_;
    FrameEncoder encoder_;
    cv::Mat picture_;
    Bytes encoded_;
    Clock::duration filePeriod_{};

    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    bool haveFrame_ = false;
    Clock::time_point capturedAt_{};
    Bytes latest_;

    std::thread thread_;  // last: starts once everything it uses exists
};

bool ReadWholeFile(const std::string& path, Bytes& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A PNG without its embedded colour profile: the portrait's profile is one
// the PNG library warns about on standard error, where the driver's errors
// must stay one line each. Anything that is not a well-formed PNG is
// returned unchanged for the decoder to judge.
Bytes WithoutColourProfile(Bytes png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, sizeof kSignature) != 0) return png;
    Bytes out(png.begin(), png.begin() + sizeof kSignature);
    std::size_t at = sizeof kSignature;
    while (at + 12 <= png.size()) {
        const std::size_t length = static_cast<std::size_t>(png[at]) << 24 | static_cast<std::size_t>(png[at + 1]) << 16 |
                                   static_cast<std::size_t>(png[at + 2]) << 8 | png[at + 3];
        if (length > png.size() - at - 12) return png;
        const std::size_t whole = length + 12;
        if (std::memcmp(&png[at + 4], "iCCP", 4) != 0)
            out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at),
                       png.begin() + static_cast<std::ptrdiff_t>(at + whole));
        at += whole;
    }
    return at == png.size() ? out : png;
}

// The synthetic scene: a textured room with a wall clock and a person who
// drifts sideways and comes slowly closer, so background replacement,
// tracking and eye effects have something real to find. phase runs over
// [0, 1] and eases in and out at both ends, so playing the frames forwards
// and then backwards moves smoothly.
class PatternRenderer {
public:
    PatternRenderer(int width, int height) : width_(width), height_(height) {
        RenderBackground();
        LoadPerson();
    }

    void Render(double phase, cv::Mat& out) const {
        background_.copyTo(out);
        const double eased = (1.0 - std::cos(M_PI * phase)) / 2.0;
        DrawClock(eased, out);
        if (person_.empty())
            DrawFigure(eased, out);
        else
            DrawPerson(eased, out);
    }

private:
    void LoadPerson() {
        const std::string home = compat::ExecutableDir();
        Bytes file;
        if (!ReadWholeFile(home + kScenePerson, file)) return;
        const cv::Mat picture = cv::imdecode(WithoutColourProfile(std::move(file)), cv::IMREAD_COLOR);
        if (picture.empty()) return;
        cv::Mat mask = cv::imread(home + kScenePersonMask, cv::IMREAD_GRAYSCALE);
        if (mask.size() != picture.size()) {
            // Head and body of the portrait, roughly.
            const double w = picture.cols, h = picture.rows;
            mask = cv::Mat::zeros(picture.size(), CV_8UC1);
            cv::ellipse(mask, cv::Point(int(w * 0.445), int(h * 0.20)), cv::Size(int(w * 0.15), int(h * 0.19)), 0, 0,
                        360, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
            cv::ellipse(mask, cv::Point(int(w * 0.40), int(h * 0.95)), cv::Size(int(w * 0.36), int(h * 0.45)), 0, 0,
                        360, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        }
        // A soft edge, as a real cut-out has.
        cv::GaussianBlur(mask, mask, cv::Size(5, 5), 0);
        person_ = picture;
        personMask_ = mask;
    }

    // The person, bottom at the frame's bottom edge, about nine tenths of
    // the frame high and up to an eighth larger as it comes closer.
    void DrawPerson(double eased, cv::Mat& out) const {
        const double zoom = 1.0 + 0.125 * eased;
        const int side = std::max(2, static_cast<int>(std::lround(height_ * 0.9 * zoom)));
        const int sideWidth = std::max(2, static_cast<int>(std::lround(static_cast<double>(side) * person_.cols / person_.rows)));
        cv::Mat picture, mask;
        cv::resize(person_, picture, cv::Size(sideWidth, side), 0, 0, cv::INTER_AREA);
        cv::resize(personMask_, mask, cv::Size(sideWidth, side), 0, 0, cv::INTER_AREA);
        const int left = static_cast<int>(std::lround(width_ * (0.40 + 0.14 * eased) - sideWidth / 2.0));
        const int top = height_ - side + static_cast<int>(std::lround(side * 0.04));
        const cv::Rect placed(left, top, sideWidth, side);
        const cv::Rect visible = placed & cv::Rect(0, 0, width_, height_);
        for (int y = visible.y; y < visible.y + visible.height; ++y) {
            auto* dst = out.ptr<cv::Vec3b>(y);
            const auto* src = picture.ptr<cv::Vec3b>(y - top);
            const auto* alpha = mask.ptr<std::uint8_t>(y - top);
            for (int x = visible.x; x < visible.x + visible.width; ++x) {
                const int a = alpha[x - left];
                if (a == 0) continue;
                const cv::Vec3b& p = src[x - left];
                cv::Vec3b& d = dst[x];
                for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((p[c] * a + d[c] * (255 - a) + 127) / 255);
            }
        }
    }

    void DrawClock(double eased, cv::Mat& out) const {
        const double s = std::min(width_, height_);
        const auto P = [&](double x, double y) {
            return cv::Point(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        };
        // A wall clock whose hand swings: motion in the background too.
        const double angle = 2.0 * M_PI * (eased - 0.5) * 0.6;
        const cv::Point clock = P(width_ * 0.85, height_ * 0.18);
        const int clockR = std::max(2, static_cast<int>(s * 0.07));
        cv::circle(out, clock, clockR, cv::Scalar(235, 235, 240), cv::FILLED, cv::LINE_AA);
        cv::circle(out, clock, clockR, cv::Scalar(60, 60, 60), std::max(1, clockR / 10), cv::LINE_AA);
        cv::line(out, clock, P(clock.x + 0.8 * clockR * std::sin(angle), clock.y - 0.8 * clockR * std::cos(angle)),
                 cv::Scalar(30, 30, 160), std::max(1, clockR / 12), cv::LINE_AA);
    }

    // The stand-in figure when the person's picture is not installed.
    void DrawFigure(double phase, cv::Mat& out) const {
        const double s = std::min(width_, height_);
        const double twoPi = 2.0 * M_PI;
        const auto P = [&](double x, double y) {
            return cv::Point(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        };
        const auto S = [&](double w, double h) {
            return cv::Size(std::max(1, static_cast<int>(std::lround(w))), std::max(1, static_cast<int>(std::lround(h))));
        };
        // The figure: centre sways sideways, the head nods a little.
        const double cx = width_ * (0.5 + 0.07 * std::sin(twoPi * phase));
        const double bob = s * 0.012 * std::sin(2.0 * twoPi * phase);
        const double headY = height_ * 0.36 + bob;
        const double headRx = s * 0.105, headRy = s * 0.135;
        const double tilt = 6.0 * std::sin(twoPi * phase + 1.0);
        const cv::Scalar skin(140, 172, 222), skinShade(118, 150, 200);
        const cv::Scalar shirt(120, 70, 40), shirtLight(150, 95, 60), hair(30, 38, 52);

        // Torso and shoulders, reaching below the bottom edge as in a call.
        const double shoulderY = headY + headRy + s * 0.11;
        cv::ellipse(out, P(cx, height_ + s * 0.05), S(s * 0.36, height_ - shoulderY + s * 0.1), 0, 180, 360, shirt,
                    cv::FILLED, cv::LINE_AA);
        cv::ellipse(out, P(cx, shoulderY + s * 0.06), S(s * 0.30, s * 0.09), 0, 180, 360, shirtLight, cv::FILLED,
                    cv::LINE_AA);
        cv::rectangle(out, P(cx - s * 0.30, shoulderY + s * 0.06), P(cx + s * 0.30, height_), shirtLight, cv::FILLED);
        cv::rectangle(out, P(cx - s * 0.27, shoulderY + s * 0.10), P(cx + s * 0.27, height_), shirt, cv::FILLED);
        // Neck and collar.
        cv::rectangle(out, P(cx - s * 0.045, headY + headRy * 0.7), P(cx + s * 0.045, shoulderY + s * 0.02), skinShade,
                      cv::FILLED);
        const std::vector<cv::Point> collar = {P(cx - s * 0.07, shoulderY - s * 0.005), P(cx, shoulderY + s * 0.07),
                                               P(cx + s * 0.07, shoulderY - s * 0.005)};
        cv::polylines(out, collar, false, cv::Scalar(230, 230, 230), std::max(1, static_cast<int>(s * 0.012)),
                      cv::LINE_AA);
        // Head, hair, eyes, nose, mouth.
        cv::ellipse(out, P(cx, headY), S(headRx, headRy), tilt, 0, 360, skin, cv::FILLED, cv::LINE_AA);
        cv::ellipse(out, P(cx, headY - headRy * 0.35), S(headRx * 1.05, headRy * 0.75), tilt, 180, 360, hair,
                    cv::FILLED, cv::LINE_AA);
        const double eyeY = headY - headRy * 0.05;
        const double look = headRx * 0.06 * std::sin(twoPi * phase * 2.0);
        for (const double side : {-1.0, 1.0}) {
            const cv::Point eye = P(cx + side * headRx * 0.38, eyeY);
            cv::ellipse(out, eye, S(headRx * 0.17, headRy * 0.08), tilt, 0, 360, cv::Scalar(245, 245, 245), cv::FILLED,
                        cv::LINE_AA);
            cv::circle(out, P(eye.x + look, eye.y), std::max(1, static_cast<int>(headRx * 0.08)),
                       cv::Scalar(50, 70, 90), cv::FILLED, cv::LINE_AA);
            cv::line(out, P(eye.x - headRx * 0.18, eyeY - headRy * 0.16), P(eye.x + headRx * 0.18, eyeY - headRy * 0.18),
                     hair, std::max(1, static_cast<int>(s * 0.008)), cv::LINE_AA);
        }
        cv::line(out, P(cx, eyeY + headRy * 0.08), P(cx - headRx * 0.06, eyeY + headRy * 0.32), skinShade,
                 std::max(1, static_cast<int>(s * 0.006)), cv::LINE_AA);
        cv::ellipse(out, P(cx, headY + headRy * 0.5), S(headRx * 0.3, headRy * 0.08), tilt, 10, 170,
                    cv::Scalar(80, 80, 170), std::max(1, static_cast<int>(s * 0.008)), cv::LINE_AA);
    }

private:
    void RenderBackground() {
        background_.create(height_, width_, CV_8UC3);
        for (int y = 0; y < height_; ++y) {
            auto* row = background_.ptr<cv::Vec3b>(y);
            const double v = static_cast<double>(y) / std::max(1, height_ - 1);
            for (int x = 0; x < width_; ++x) {
                const double u = static_cast<double>(x) / std::max(1, width_ - 1);
                row[x] = cv::Vec3b(static_cast<std::uint8_t>(150 + 60 * u), static_cast<std::uint8_t>(160 + 30 * v),
                                   static_cast<std::uint8_t>(175 - 50 * v));
            }
        }
        const double s = std::min(width_, height_);
        const auto P = [](double x, double y) {
            return cv::Point(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        };
        // A window, a shelf with books, a plant, floor boards.
        cv::rectangle(background_, P(width_ * 0.06, height_ * 0.08), P(width_ * 0.30, height_ * 0.55),
                      cv::Scalar(250, 240, 220), cv::FILLED);
        cv::line(background_, P(width_ * 0.18, height_ * 0.08), P(width_ * 0.18, height_ * 0.55),
                 cv::Scalar(90, 90, 90), std::max(1, static_cast<int>(s * 0.01)));
        cv::line(background_, P(width_ * 0.06, height_ * 0.31), P(width_ * 0.30, height_ * 0.31),
                 cv::Scalar(90, 90, 90), std::max(1, static_cast<int>(s * 0.01)));
        cv::rectangle(background_, P(width_ * 0.68, height_ * 0.45), P(width_ * 0.97, height_ * 0.48),
                      cv::Scalar(40, 70, 110), cv::FILLED);
        const cv::Scalar books[] = {{40, 40, 160}, {140, 90, 30}, {40, 130, 60}, {20, 150, 200}, {110, 40, 110}};
        double bx = width_ * 0.70;
        for (int i = 0; bx < width_ * 0.95; ++i) {
            const double w = width_ * (0.012 + 0.004 * (i % 3));
            const double h = height_ * (0.09 + 0.02 * ((i * 7) % 4));
            cv::rectangle(background_, P(bx, height_ * 0.45 - h), P(bx + w, height_ * 0.45), books[i % 5], cv::FILLED);
            bx += w + width_ * 0.003;
        }
        cv::ellipse(background_, P(width_ * 0.12, height_ * 0.80), cv::Size(std::max(1, int(s * 0.06)), std::max(1, int(s * 0.12))),
                    0, 0, 360, cv::Scalar(50, 120, 40), cv::FILLED, cv::LINE_AA);
        cv::rectangle(background_, P(width_ * 0.09, height_ * 0.86), P(width_ * 0.15, height_ * 0.97),
                      cv::Scalar(60, 80, 150), cv::FILLED);
        for (int i = 0; i < 12; ++i) {
            const double x0 = width_ * (i / 12.0);
            cv::line(background_, P(x0, height_ * 0.9), P(x0 - width_ * 0.05, height_), cv::Scalar(70, 90, 110), 1,
                     cv::LINE_AA);
        }
        // Fine grain, so the picture is not flat and encoders work as on a camera.
        cv::Mat noise(height_, width_, CV_16SC3);
        cv::RNG rng(0x5eed);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(4));
        cv::Mat wide;
        background_.convertTo(wide, CV_16SC3);
        wide += noise;
        wide.convertTo(background_, CV_8UC3);
    }

    int width_;
    int height_;
    cv::Mat background_;
    cv::Mat person_;      // BGR; empty: the drawn figure stands in
    cv::Mat personMask_;  // 8-bit, person_'s size
};

bool MakePatternFrames(const Options& options, std::vector<Bytes>& frames, std::string& reason) {
    PatternRenderer renderer(options.width, options.height);
    FrameEncoder encoder(options.frameType, options.width, options.height);
    cv::Mat picture;
    frames.resize(kPatternFrames);
    for (int i = 0; i < kPatternFrames; ++i) {
        renderer.Render(static_cast<double>(i) / (kPatternFrames - 1), picture);
        if (!encoder.Encode(picture, frames[i], reason)) return false;
    }
    // Frames encoded before the quality had to drop may be at a higher one;
    // that only matters for size, and every frame fits.
    return true;
}


bool IsJpegStream(const Bytes& bytes) {
    return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF &&
           bytes[bytes.size() - 1] == 0xD9;
}

}  // namespace

std::unique_ptr<FrameSource> MakeFrameSource(const Options& options, std::string& reason, int& exitCode) {
    try {
        exitCode = 2;
        if (options.sourceKind == SourceKind::Pattern) {
            std::vector<Bytes> frames;
            if (!MakePatternFrames(options, frames, reason)) return nullptr;
            return std::make_unique<LoopSource>(std::move(frames), true);
        }
        FrameEncoder encoder(options.frameType, options.width, options.height);
        if (options.sourceKind == SourceKind::Camera) {
            cv::VideoCapture capture(options.source, cv::CAP_V4L2);
            if (!capture.isOpened()) {
                exitCode = 1;
                reason = "cannot open camera " + options.source + " (missing or busy)";
                return nullptr;
            }
            capture.set(cv::CAP_PROP_FRAME_WIDTH, options.width);
            capture.set(cv::CAP_PROP_FRAME_HEIGHT, options.height);
            cv::Mat first;
            if (!capture.read(first) || first.empty()) {
                exitCode = 1;
                reason = "camera " + options.source + " delivers no frames (busy?)";
                return nullptr;
            }
            return std::make_unique<CaptureSource>(std::move(capture), false, options.source, std::move(encoder));
        }

        // A file: a picture when an image codec takes it, else a video.
        if (cv::haveImageReader(options.source)) {
            Bytes file;
            if (!ReadWholeFile(options.source, file)) {
                reason = "cannot read " + options.source;
                return nullptr;
            }
            cv::Mat picture = cv::imdecode(file, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
            if (picture.empty()) {
                reason = options.source + " is not a picture or video this driver can read";
                return nullptr;
            }
            std::vector<Bytes> frames(1);
            // A JPEG already of the served size goes out as it is.
            if (options.frameType == FRAME_TYPE_MJPG && IsJpegStream(file) && picture.cols == options.width &&
                picture.rows == options.height && file.size() <= FRAME_DATA_CAPACITY) {
                frames[0] = std::move(file);
            } else if (!encoder.Encode(CoverCrop(picture, options.width, options.height), frames[0], reason)) {
                reason = options.source + ": " + reason;
                return nullptr;
            }
            return std::make_unique<LoopSource>(std::move(frames));
        }
        // FFmpeg alone: the generic probe would also read the name as a
        // numbered picture sequence and start media frameworks that scan
        // every USB device for a file that is not a video at all.
        cv::VideoCapture capture(options.source, cv::CAP_FFMPEG);
        cv::Mat first;
        if (!capture.isOpened() || !capture.read(first) || first.empty()) {
            reason = options.source + " is not a picture or video this driver can read";
            return nullptr;
        }
        // A first frame that cannot be encoded would fail every later one.
        Bytes probe;
        if (first.channels() == 3 && !encoder.Encode(CoverCrop(first, options.width, options.height), probe, reason)) {
            reason = options.source + ": " + reason;
            return nullptr;
        }
        capture.set(cv::CAP_PROP_POS_FRAMES, 0);
        return std::make_unique<CaptureSource>(std::move(capture), true, options.source, std::move(encoder));
    } catch (const cv::Exception& e) {
        reason = std::string("OpenCV: ") + e.what();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    return nullptr;
}

}  // namespace driverd
