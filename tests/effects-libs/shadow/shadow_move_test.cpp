// The staged person-tracking library, called as the plug-in calls it, on
// synthetic scenes: a still subject, a subject walking across, a second face
// joining, no subject.
// The crop is recovered from each output by aligning it with the scene.
#include "FaceDetector.h"
#include "Scene.h"
#include "linux_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

using effecttest::EffectLib;
using effecttest::Kind;
using shadowtest::Crop;

// Where the library puts the face centre in its output, as shares of the
// output's width and height.
constexpr double TARGET_X = 0.5;
constexpr double TARGET_Y = 0.42;
constexpr double MAX_ZOOM = 2.5;

// The library's instance table lives in objects it never frees (they must
// outlive its static destructors), so every unload orphans one set of them.
// Keeping the library loaded for the whole run means one set, still reachable
// at exit, however many EffectLib objects come and go.
class KeepLibraryLoaded : public ::testing::Environment {
public:
    void SetUp() override {
        const std::wstring path = compat::ToWide(effecttest::PLUGINS_DIR + "shadow_move.so");
        module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module_, nullptr);
    }

private:
    HMODULE module_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const KEEP_LOADED = ::testing::AddGlobalTestEnvironment(new KeepLibraryLoaded);

// The face centre in a person picture, found by the shared detector.
cv::Point2d FaceCentre(const cv::Mat& person) {
    effectlib::FaceDetector detector;
    if (!detector.Load(effecttest::PLUGINS_DIR)) return {-1, -1};
    const auto faces = detector.Detect(person);
    if (faces.size() != 1) return {-1, -1};
    const cv::Rect2f& b = faces[0].box;
    return {b.x + b.width / 2.0, b.y + b.height / 2.0};
}

TEST(ShadowMove, InitFailsWithoutAUsableModel) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("shadow_move_init_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "models");
    EffectLib lib(Kind::Shadow);
    ASSERT_TRUE(lib.Bound());
    EXPECT_FALSE(lib.Start(320, 240, dir.string() + "/"));
    EXPECT_EQ(lib.Handle(), nullptr);
    std::ofstream(dir / "models" / "face_detection.onnx") << "not a model";
    EXPECT_FALSE(lib.Start(320, 240, dir.string() + "/"));
    EXPECT_EQ(lib.Handle(), nullptr);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(lib.Start(320, 240));  // the staged model works
}

// A still person with sensor noise: once the view has settled it must not
// move at all from frame to frame, and it frames the face as intended.
TEST(ShadowMove, StillSubjectGivesAStillFraming) {
    const cv::Size size(640, 480);
    const cv::Mat person = shadowtest::Person("astronaut.png", 280);
    const cv::Point at(200, 110);
    const cv::Mat scene = shadowtest::Compose(shadowtest::Texture(size, 11), person, at);
    const cv::Point2d face = FaceCentre(person) + cv::Point2d(at);
    ASSERT_GT(face.x, 0);

    EffectLib lib(Kind::Shadow);
    ASSERT_TRUE(lib.Start(size.width, size.height));
    cv::RNG rng(5);
    cv::Mat out;
    Crop crop, previous;
    constexpr int FRAMES = 60;
    constexpr int SETTLED = 40;
    double maxShift = 0, maxZoomStep = 0;
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(lib.Process(shadowtest::Noisy(scene, rng, 3.0), out), 1);
        const Crop next = shadowtest::RecoverCrop(scene, out, shadowtest::Predict(crop, previous));
        ASSERT_TRUE(next.found) << "frame " << i;
        if (i > SETTLED) {
            const cv::Point2d centre(size.width / 2.0, size.height / 2.0);
            maxShift = std::max(maxShift, cv::norm(next.ToScene(centre) - crop.ToScene(centre)));
            maxZoomStep = std::max(maxZoomStep, std::abs(next.Zoom() - crop.Zoom()));
        }
        previous = crop;
        crop = next;
    }
    const cv::Point2d faceOut = crop.ToOutput(face);
    std::printf("still subject: zoom %.3f, face at %.3f %.3f of the output; after frame %d the crop centre moved "
                "at most %.4f px and the zoom %.5f a frame\n",
                crop.Zoom(), faceOut.x / size.width, faceOut.y / size.height, SETTLED, maxShift, maxZoomStep);
    ::testing::Test::RecordProperty("still_max_shift_px", std::to_string(maxShift));
    ::testing::Test::RecordProperty("still_max_zoom_step", std::to_string(maxZoomStep));
    EXPECT_LT(maxShift, 0.1);
    EXPECT_LT(maxZoomStep, 0.001);
    EXPECT_GT(crop.Zoom(), 1.3);  // a far subject is brought closer
    EXPECT_LE(crop.Zoom(), MAX_ZOOM + 1e-3);
    EXPECT_NEAR(faceOut.x / size.width, TARGET_X, 0.05);
    EXPECT_NEAR(faceOut.y / size.height, TARGET_Y, 0.05);
}

// A person walking steadily across: the face stays near its place in the
// output, the zoom in range and the crop inside the frame.
TEST(ShadowMove, FollowsAMovingSubject) {
    const cv::Size size(640, 480);
    const cv::Mat person = shadowtest::Person("grace_hopper.jpg", 220);
    const cv::Mat background = shadowtest::Texture(size, 12);
    const cv::Point2d faceInPerson = FaceCentre(person);
    ASSERT_GT(faceInPerson.x, 0);

    EffectLib lib(Kind::Shadow);
    ASSERT_TRUE(lib.Start(size.width, size.height));
    cv::RNG rng(6);
    cv::Mat out;
    Crop crop, previous;
    constexpr int FRAMES = 60;
    constexpr int SETTLED = 25;  // the view has swung over to the face and picked up its pace
    constexpr int STEP_PX = 4;  // 120 px a second at 30 frames a second
    double maxError = 0, minZoom = 10, maxZoom = 0, maxOutside = 0, maxJerk = 0;
    for (int i = 0; i < FRAMES; ++i) {
        const cv::Point at(90 + STEP_PX * i, 120);
        const cv::Mat scene = shadowtest::Compose(background, person, at);
        ASSERT_EQ(lib.Process(shadowtest::Noisy(scene, rng, 2.0), out), 1);
        const Crop guess = shadowtest::Predict(crop, previous);
        previous = crop;
        crop = shadowtest::RecoverCrop(scene, out, guess);
        ASSERT_TRUE(crop.found) << "frame " << i;
        if (i >= SETTLED) {
            // The pan's change of speed from frame to frame, in output pixels:
            // a crop snapped to whole pixels lurches by up to a pixel more.
            const cv::Point2d centre(size.width / 2.0, size.height / 2.0);
            const cv::Point2d predicted = guess.ToScene(centre);
            maxJerk = std::max(maxJerk, cv::norm(crop.ToScene(centre) - predicted) * crop.Zoom());
        }
        minZoom = std::min(minZoom, crop.Zoom());
        maxZoom = std::max(maxZoom, crop.Zoom());
        // The crop's corners in the scene: never outside the frame.
        const cv::Point2d tl = crop.ToScene({-0.5, -0.5});
        const cv::Point2d br = crop.ToScene({size.width - 0.5, size.height - 0.5});
        maxOutside = std::max({maxOutside, -0.5 - tl.x, -0.5 - tl.y, br.x - (size.width - 0.5),
                               br.y - (size.height - 0.5)});
        if (i >= SETTLED) {
            const cv::Point2d faceOut = crop.ToOutput(faceInPerson + cv::Point2d(at));
            const double error = std::hypot(faceOut.x / size.width - TARGET_X, faceOut.y / size.height - TARGET_Y);
            maxError = std::max(maxError, error);
        }
    }
    std::printf("moving subject (%d px a frame): after frame %d the face is at most %.3f (in shares of the "
                "output's sides) from its place; zoom %.3f..%.3f; crop beyond the frame by at most %.3f px; pan "
                "speed changed by at most %.3f output px a frame\n",
                STEP_PX, SETTLED, maxError, minZoom, maxZoom, maxOutside, maxJerk);
    ::testing::Test::RecordProperty("moving_max_face_error", std::to_string(maxError));
    ::testing::Test::RecordProperty("moving_max_speed_change_px", std::to_string(maxJerk));
    EXPECT_LT(maxError, 0.13);
    EXPECT_GE(minZoom, 1.0 - 1e-3);
    EXPECT_LE(maxZoom, MAX_ZOOM + 1e-3);
    EXPECT_GT(maxZoom, 1.3);
    EXPECT_LT(maxOutside, 0.05);
    EXPECT_LT(maxJerk, 1.0);
}

// A second, much more prominent face joins the framed one: the view stays on
// the first for a while, then moves over; never back and forth in between.
TEST(ShadowMove, MainFaceChangesOnlyForAClearlyBetterOne) {
    const cv::Size size(640, 480);
    const cv::Mat first = shadowtest::Person("astronaut.png", 240);
    const cv::Mat second = shadowtest::Person("grace_hopper.jpg", 200);
    const cv::Point firstAt(40, 150), secondAt(300, 140);
    const cv::Mat background = shadowtest::Texture(size, 14);
    const cv::Mat alone = shadowtest::Compose(background, first, firstAt);
    const cv::Mat both = shadowtest::Compose(alone, second, secondAt);
    const cv::Point2d firstFace = FaceCentre(first) + cv::Point2d(firstAt);
    const cv::Point2d secondFace = FaceCentre(second) + cv::Point2d(secondAt);
    ASSERT_GT(firstFace.x, 0);
    ASSERT_GT(secondFace.x, 0);

    EffectLib lib(Kind::Shadow);
    ASSERT_TRUE(lib.Start(size.width, size.height));
    cv::RNG rng(8);
    cv::Mat out;
    Crop crop, previous;
    constexpr int JOINS = 30;   // the second face appears at this frame
    constexpr int FRAMES = 100;
    const auto errorOf = [&](const cv::Point2d& face) {
        const cv::Point2d o = crop.ToOutput(face);
        return std::hypot(o.x / size.width - TARGET_X, o.y / size.height - TARGET_Y);
    };
    int lastOnFirst = -1, firstOnSecond = -1;
    for (int i = 0; i < FRAMES; ++i) {
        const cv::Mat& scene = i < JOINS ? alone : both;
        ASSERT_EQ(lib.Process(shadowtest::Noisy(scene, rng, 2.0), out), 1);
        const Crop guess = shadowtest::Predict(crop, previous);
        previous = crop;
        crop = shadowtest::RecoverCrop(scene, out, guess);
        ASSERT_TRUE(crop.found) << "frame " << i;
        if (errorOf(firstFace) < 0.05) lastOnFirst = i;
        if (errorOf(secondFace) < 0.05 && firstOnSecond < 0) firstOnSecond = i;
        if (firstOnSecond >= 0) {
            EXPECT_LT(errorOf(secondFace), 0.05) << "frame " << i;
        }
    }
    std::printf("second face from frame %d: framed on the first until frame %d, on the second from frame %d\n",
                JOINS, lastOnFirst, firstOnSecond);
    // About a second of the more prominent face before the switch.
    EXPECT_GE(lastOnFirst, JOINS + 20);
    EXPECT_GT(firstOnSecond, lastOnFirst);
    EXPECT_GE(firstOnSecond, 0);
    EXPECT_LT(firstOnSecond, FRAMES - 5);
}

// Without a face the output is the input, unchanged: from the start, and
// after a framed face has left (the library holds, then zooms out).
TEST(ShadowMove, NoFaceGivesTheWholeFrame) {
    const cv::Size size(320, 240);
    const cv::Mat empty = shadowtest::Texture(size, 13);
    const cv::Mat withFace = shadowtest::Compose(empty, shadowtest::Person("astronaut.png", 150), {90, 50});
    struct Case {
        const char* name;
        int faceFrames;  // the scene shows a face for this many frames first
        int frames;
        int identityFrom;  // every output from here on equals its input
    };
    // Face gone: about 1.5 s of hold and 1.5 s of zoom-out.
    const Case cases[] = {{"never a face", 0, 20, 0}, {"face leaves", 24, 140, 125}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EffectLib lib(Kind::Shadow);
        ASSERT_TRUE(lib.Start(size.width, size.height));
        cv::RNG rng(7);
        cv::Mat out;
        int firstIdentity = -1;
        bool zoomedIn = false;
        for (int i = 0; i < c.frames; ++i) {
            const cv::Mat frame = shadowtest::Noisy(i < c.faceFrames ? withFace : empty, rng, 2.0);
            ASSERT_EQ(lib.Process(frame, out), 1);
            const bool identity = cv::norm(frame, out, cv::NORM_INF) == 0;
            if (i < c.faceFrames && !identity) zoomedIn = true;
            if (identity && firstIdentity < 0) firstIdentity = i;
            if (!identity) firstIdentity = -1;
        }
        std::printf("%s: output equals input from frame %d on\n", c.name, firstIdentity);
        if (c.faceFrames > 0) {
            EXPECT_TRUE(zoomedIn);
        }
        EXPECT_GE(firstIdentity, 0);
        EXPECT_LE(firstIdentity, c.identityFrom);
    }
}

}  // namespace
