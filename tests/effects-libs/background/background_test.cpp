// The staged background library, loaded as the plug-in loads it: how well
// its person mask agrees with the reviewed masks, how still it stays on a
// still scene, how quickly it follows a move, that the background blur does
// not take the person's colour, and the interface cases a real library must
// get right.
#include "BackScenes.h"
#include "linux_text.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace backtest;

// The shared instance table of an effect library is made on the heap at
// first use and never freed, so every unload of the library drops it (about
// 200 bytes) and LeakSanitizer reports it once per EffectLib below. One
// reference held for the whole run keeps the library loaded, so that table
// stays reachable and what remains reported is this library's own.
class KeepLibraryLoaded : public ::testing::Environment {
public:
    void SetUp() override {
        module_ = LoadLibraryExW(compat::ToWide(effecttest::PLUGINS_DIR + "background_replace.so").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module_, nullptr);
    }

private:
    HMODULE module_ = nullptr;
};
const auto* const keepLoaded = ::testing::AddGlobalTestEnvironment(new KeepLibraryLoaded);

void Report(const char* key, double value) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    std::printf("[ figure ] %s = %.4f\n", key, value);
}

// ---------------------------------------------------------------------------
// Segmentation agreement with the reference masks.

struct AgreementCase {
    const char* name;
    Portrait portrait;
    cv::Size size;
};

class SegmentationAgreement : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(SegmentationAgreement, MaskMatchesReviewedReference) {
    const AgreementCase& c = GetParam();
    const Scene scene = Letterboxed(c.portrait, c.size);
    ASSERT_FALSE(scene.mask.empty()) << "portrait or reference mask missing: " << c.portrait.mask;
    MaskProbe probe;
    ASSERT_TRUE(probe.Start(c.size));
    cv::Mat mask;
    for (int i = 0; i < 3; ++i) mask = probe.Next(scene.frame);  // still scene: history settled
    ASSERT_FALSE(mask.empty());
    const double iou = IoU(mask, scene.mask);
    Report((std::string("iou_") + c.name).c_str(), iou);
    EXPECT_GE(iou, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Portraits, SegmentationAgreement,
                         ::testing::Values(AgreementCase{"astronaut_640x480", ASTRONAUT, {640, 480}},
                                           AgreementCase{"astronaut_1280x720", ASTRONAUT, {1280, 720}},
                                           AgreementCase{"hopper_640x480", HOPPER, {640, 480}},
                                           AgreementCase{"hopper_1280x720", HOPPER, {1280, 720}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Temporal behaviour.

// The same frame with a little sensor noise each time: after warm-up the
// mask hardly moves.
TEST(BackgroundTemporal, StillSceneDoesNotFlicker) {
    const cv::Size size(640, 480);
    const Scene scene = Letterboxed(ASTRONAUT, size);
    ASSERT_FALSE(scene.frame.empty());
    MaskProbe probe;
    ASSERT_TRUE(probe.Start(size));
    cv::RNG rng(7);
    constexpr int FRAMES = 20;
    constexpr int WARM_UP = 5;
    cv::Mat previous;
    double changeSum = 0, flipSum = 0;
    int pairs = 0;
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat noise(size, CV_16SC3), noisy;
        rng.fill(noise, cv::RNG::NORMAL, 0, 2.0);
        cv::add(scene.frame, noise, noisy, cv::noArray(), CV_8U);
        cv::Mat mask = probe.Next(noisy);
        ASSERT_FALSE(mask.empty());
        if (i > WARM_UP) {
            cv::Mat diff;
            cv::absdiff(mask, previous, diff);
            changeSum += cv::mean(diff)[0];
            flipSum += cv::countNonZero((mask > 127) != (previous > 127)) / static_cast<double>(size.area());
            ++pairs;
        }
        previous = mask;
    }
    const double change = changeSum / pairs;
    const double flips = flipSum / pairs;
    Report("flicker_mean_abs_change_levels", change);
    Report("flicker_flipped_pixel_fraction", flips);
    // The model alone, unsmoothed, measures about 0.2 levels here.
    EXPECT_LT(change, 0.15);
    EXPECT_LT(flips, 0.001);
}

// A person (cut out, over plain grey) who jumps across the frame: two frames
// later the mask is the one a fresh instance settles on at the new place,
// and it has left the old place (no ghost).
TEST(BackgroundTemporal, FollowsAMoveWithoutGhosting) {
    const cv::Size size(640, 480);
    const cv::Mat grey(size, CV_8UC3, cv::Scalar(128, 128, 128));
    const Scene left = CutOut(ASTRONAUT, grey, 400, 20);
    const Scene right = CutOut(ASTRONAUT, grey, 400, 220);
    ASSERT_FALSE(left.frame.empty());
    MaskProbe fresh;
    ASSERT_TRUE(fresh.Start(size));
    cv::Mat settled;
    for (int i = 0; i < 3; ++i) settled = fresh.Next(right.frame);
    ASSERT_FALSE(settled.empty());

    MaskProbe probe;
    ASSERT_TRUE(probe.Start(size));
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(probe.Next(left.frame).empty());
    cv::Mat moved;
    for (int i = 0; i < 2; ++i) moved = probe.Next(right.frame);
    ASSERT_FALSE(moved.empty());
    const double agreement = IoU(moved, settled);
    const cv::Mat vacated = left.mask & ~right.mask;
    // Mean weight left where the person was: a half-faded ghost counts too.
    const double ghost = cv::mean(moved, vacated)[0] / 255.0;
    Report("move_iou_with_settled_after_2_frames", agreement);
    Report("move_iou_with_reference_after_2_frames", IoU(moved, right.mask));
    Report("move_ghost_mean_weight", ghost);
    EXPECT_GE(agreement, 0.97);
    EXPECT_LT(ghost, 0.02);
}

// A person walking steadily across the frame while the model runs on only
// some frames: the mask trails the person by less than one frame's
// movement on average and never by more than about one and a half, and
// what the person left more than a frame ago is gone (no ghost). The lag is
// the horizontal distance between the centroids of the reference mask and
// the weight the library used, in frames of movement.
TEST(BackgroundTemporal, MaskLagForAMovingPersonIsBounded) {
    const cv::Size size(640, 480);
    const cv::Mat grey(size, CV_8UC3, cv::Scalar(128, 128, 128));
    constexpr int SPEED = 12;  // pixels per frame, a brisk walk at 30 fps
    constexpr int STILL = 4;
    constexpr int MOVING = 18;
    MaskProbe probe;
    ASSERT_TRUE(probe.Start(size));
    const auto centroidX = [](const cv::Mat& m) {
        const cv::Moments mo = cv::moments(m);
        return mo.m00 > 0 ? mo.m10 / mo.m00 : -1.0;
    };
    double lagSum = 0, worstLag = 0, worstIoU = 1, worstGhost = 0;
    cv::Mat before, previous;  // reference masks two frames and one frame back
    for (int i = 0; i < STILL + MOVING; ++i) {
        const int x = 10 + SPEED * std::max(0, i - STILL + 1);
        const Scene scene = CutOut(ASTRONAUT, grey, 400, x);
        ASSERT_FALSE(scene.frame.empty());
        const cv::Mat mask = probe.Next(scene.frame);
        ASSERT_FALSE(mask.empty());
        if (i >= STILL) {
            const double lag = (centroidX(scene.mask) - centroidX(mask)) / SPEED;
            lagSum += lag;
            worstLag = std::max(worstLag, lag);
            worstIoU = std::min(worstIoU, IoU(mask, scene.mask));
            const cv::Mat vacated = before & ~previous & ~scene.mask;
            if (cv::countNonZero(vacated) > 0)
                worstGhost = std::max(worstGhost, cv::mean(mask, vacated)[0] / 255.0);
        }
        before = previous.empty() ? scene.mask : previous;
        previous = scene.mask;
    }
    const double meanLag = lagSum / MOVING;
    Report("walk_mean_lag_frames", meanLag);
    Report("walk_worst_lag_frames", worstLag);
    Report("walk_worst_iou_with_reference", worstIoU);
    Report("walk_worst_ghost_mean_weight", worstGhost);
    // With the model on every frame: 0.08, 0.14, 0.98 and 0.002; on every
    // second: 0.57, 1.08, 0.89 and 0.09. Every third frame would lag by a
    // full frame on average and leave the old place behind.
    EXPECT_LT(meanLag, 0.8);
    EXPECT_LT(worstLag, 1.5);
    EXPECT_GE(worstIoU, 0.85);
    EXPECT_LT(worstGhost, 0.2);
}

// ---------------------------------------------------------------------------
// Background blur without a picture.

// The person over a colour ramp (its own blur): next to the person the
// output is the blurred background, not the person's colours smeared out.
TEST(BackgroundBlur, NoHaloAroundThePerson) {
    const cv::Size size(640, 480);
    const cv::Mat ramp = Ramp(size, {40, 150, 60}, {60, 90, 200});
    const Scene scene = CutOut(ASTRONAUT, ramp, 440, 100);
    ASSERT_FALSE(scene.frame.empty());
    EffectLib lib(Kind::Back);
    ASSERT_TRUE(lib.Start(size.width, size.height));
    cv::Mat dst;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(lib.Process(scene.frame, dst, cv::Mat(), true), 1);

    // A ring of background from 4 to 30 pixels off the person, away from
    // the frame's sides where the ramp's blur is not the ramp.
    const auto dilated = [&](int r) {
        cv::Mat out;
        cv::dilate(scene.mask, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * r + 1, 2 * r + 1}));
        return out;
    };
    cv::Mat ring = dilated(30) & ~dilated(4);
    ring(cv::Rect(0, 0, 40, size.height)).setTo(0);
    ring(cv::Rect(size.width - 40, 0, 40, size.height)).setTo(0);
    ASSERT_GT(cv::countNonZero(ring), 5000);

    const auto ringError = [&](const cv::Mat& picture) {
        cv::Mat diff;
        cv::absdiff(picture, ramp, diff);
        const cv::Scalar m = cv::mean(diff, ring);
        return (m[0] + m[1] + m[2]) / 3.0;
    };
    // What a plain blur of the whole frame, about as strong, would do
    // there, for scale.
    cv::Mat naive;
    cv::GaussianBlur(scene.frame, naive, {0, 0}, 19.0);
    const double error = ringError(dst);
    const double naiveError = ringError(naive);
    Report("blur_ring_error_levels", error);
    Report("plain_blur_ring_error_levels", naiveError);
    EXPECT_GT(naiveError, 6.0) << "the scene does not show a halo even for a plain blur";
    EXPECT_LT(error, 3.0);

    // The person stays sharp: inside it the frame is returned unchanged.
    cv::Mat core;
    cv::erode(scene.mask, core, cv::getStructuringElement(cv::MORPH_ELLIPSE, {17, 17}));
    cv::Mat diff;
    cv::absdiff(dst, scene.frame, diff);
    const cv::Scalar inside = cv::mean(diff, core);
    EXPECT_LT((inside[0] + inside[1] + inside[2]) / 3.0, 3.0);
}

// ---------------------------------------------------------------------------
// Interface cases.

class TempPlugins {
public:
    TempPlugins() {
        char pattern[] = "/tmp/back_plugins_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made != nullptr) dir_ = made;
        fs::create_directories(dir_ / "models");
    }
    ~TempPlugins() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Dir() const { return dir_.string() + "/"; }
    void CopyModel(const std::string& name) const {
        fs::copy_file(effecttest::PLUGINS_DIR + "models/" + name, dir_ / "models" / name);
    }
    void WriteModel(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / "models" / name, std::ios::binary) << bytes;
    }
    // The first n bytes of the staged model.
    void TruncatedModel(const std::string& name, std::size_t n) const {
        std::ifstream in(effecttest::PLUGINS_DIR + "models/" + name, std::ios::binary);
        std::string bytes(n, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(n));
        WriteModel(name, bytes.substr(0, static_cast<std::size_t>(in.gcount())));
    }

private:
    fs::path dir_;
};

constexpr const char* SQUARE = "selfie_segmentation.onnx";
constexpr const char* LANDSCAPE = "selfie_segmentation_landscape.onnx";

// FrameProcessBack of the library an EffectLib has loaded, for calls with
// raw pointers.
using BackFn = std::int32_t (*)(void*, std::uint8_t*, std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t);
BackFn RawFrameProcess() {
    const HMODULE module = GetModuleHandleW(compat::ToWide(effecttest::PLUGINS_DIR + "background_replace.so").c_str());
    return module == nullptr ? nullptr : reinterpret_cast<BackFn>(GetProcAddress(module, "FrameProcessBack"));
}

TEST(BackgroundInit, RefusesAPluginsFolderWithoutUsableModels) {
    struct Case {
        const char* name;
        void (*arrange)(const TempPlugins&);
    };
    const Case cases[] = {
        {"no models", [](const TempPlugins&) {}},
        {"square only", [](const TempPlugins& t) { t.CopyModel(SQUARE); }},
        {"landscape only", [](const TempPlugins& t) { t.CopyModel(LANDSCAPE); }},
        {"square truncated",
         [](const TempPlugins& t) {
             t.CopyModel(LANDSCAPE);
             t.TruncatedModel(SQUARE, 4096);
         }},
        {"landscape not a model",
         [](const TempPlugins& t) {
             t.CopyModel(SQUARE);
             t.WriteModel(LANDSCAPE, std::string(1000, 'x'));
         }},
        {"both empty",
         [](const TempPlugins& t) {
             t.WriteModel(SQUARE, "");
             t.WriteModel(LANDSCAPE, "");
         }},
    };
    EffectLib lib(Kind::Back);
    ASSERT_TRUE(lib.Bound());
    for (const Case& c : cases) {
        TempPlugins plugins;
        c.arrange(plugins);
        EXPECT_FALSE(lib.Start(64, 48, plugins.Dir())) << c.name;
        EXPECT_EQ(lib.Handle(), nullptr) << c.name;
    }
    // And both models copied the same way do load: the cases above fail
    // for the reason they name.
    TempPlugins complete;
    complete.CopyModel(SQUARE);
    complete.CopyModel(LANDSCAPE);
    EXPECT_TRUE(lib.Start(64, 48, complete.Dir()));
}

TEST(BackgroundFrames, NullPictureWithoutNoPicturePassesTheFrameThrough) {
    const cv::Size size(640, 480);
    const Scene scene = Letterboxed(ASTRONAUT, size);
    ASSERT_FALSE(scene.frame.empty());
    EffectLib lib(Kind::Back);
    ASSERT_TRUE(lib.Start(size.width, size.height));
    const cv::Mat green(size, CV_8UC3, cv::Scalar(0, 255, 0));
    cv::Mat dst;
    // Before and after frames with a picture: the history does not matter.
    for (const bool withPicture : {false, true, false}) {
        ASSERT_EQ(lib.Process(scene.frame, dst, withPicture ? green : cv::Mat()), 1);
        if (!withPicture) {
            EXPECT_EQ(cv::norm(dst, scene.frame, cv::NORM_INF), 0.0);
        }
    }
}

// Guard bytes around dst, and src and backImg compared after the call: the
// library writes dst and nothing else, for every mode and for frame sizes
// down to a single pixel and of both model shapes.
TEST(BackgroundFrames, WritesOnlyInsideDst) {
    const cv::Size sizes[] = {{1, 1}, {2, 3}, {7, 5}, {3, 200}, {1001, 3}, {64, 48}, {320, 180}};
    constexpr std::size_t GUARD = 4096;
    constexpr unsigned char PATTERN = 0xA5;
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
        EffectLib lib(Kind::Back);
        ASSERT_TRUE(lib.Start(size.width, size.height));
        cv::Mat src(size, CV_8UC3), back(size, CV_8UC3);
        cv::randu(src, 0, 256);
        cv::randu(back, 0, 256);
        const cv::Mat srcCopy = src.clone(), backCopy = back.clone();
        const std::size_t bytes = src.total() * 3;
        for (const bool noPicture : {false, true}) {
            std::vector<std::uint8_t> buffer(bytes + 2 * GUARD, PATTERN);
            cv::Mat dst(size, CV_8UC3, buffer.data() + GUARD);
            auto* in = src.ptr<std::uint8_t>();
            const BackFn process = RawFrameProcess();
            ASSERT_NE(process, nullptr);
            EXPECT_EQ(process(lib.Handle(), in, dst.ptr<std::uint8_t>(), noPicture ? 1 : 0,
                              noPicture ? nullptr : back.ptr<std::uint8_t>(), 1),
                      1);
            std::size_t spoiled = 0;
            for (std::size_t i = 0; i < GUARD; ++i)
                spoiled += (buffer[i] != PATTERN) + (buffer[GUARD + bytes + i] != PATTERN);
            EXPECT_EQ(spoiled, 0u) << (noPicture ? "noPicture" : "picture");
            EXPECT_EQ(cv::norm(src, srcCopy, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(back, backCopy, cv::NORM_INF), 0.0);
        }
    }
}

TEST(BackgroundFrames, RefusesBadPointers) {
    const cv::Size size(64, 48);
    EffectLib lib(Kind::Back);
    ASSERT_TRUE(lib.Start(size.width, size.height));
    const BackFn process = RawFrameProcess();
    ASSERT_NE(process, nullptr);
    std::vector<std::uint8_t> src(size.area() * 3, 10), dst(size.area() * 3, 0), back(size.area() * 3, 200);
    const std::vector<std::uint8_t> untouched = dst;
    void* h = lib.Handle();
    int unknown = 0;
    struct Case {
        const char* name;
        void* handle;
        std::uint8_t* src;
        std::uint8_t* dst;
        std::int32_t noPicture;
        std::uint8_t* back;
    };
    const Case cases[] = {
        {"null src", h, nullptr, dst.data(), 0, back.data()},
        {"null dst", h, src.data(), nullptr, 1, nullptr},
        {"src is dst", h, dst.data(), dst.data(), 0, back.data()},
        {"src is dst, noPicture", h, dst.data(), dst.data(), 1, nullptr},
        {"null handle", nullptr, src.data(), dst.data(), 0, back.data()},
        {"unknown handle", &unknown, src.data(), dst.data(), 1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(process(c.handle, c.src, c.dst, c.noPicture, c.back, 1), 0) << c.name;
        EXPECT_EQ(dst, untouched) << c.name;
    }
}

}  // namespace
