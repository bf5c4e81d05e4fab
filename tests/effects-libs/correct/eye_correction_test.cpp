// The installed gaze-correction library on the people pictures, called
// through the layer's loader as the plug-in calls it.
#include "FaceDetector.h"
#include "GazeFixture.h"
#include "effects-libs/EffectLib.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using effecttest::EffectLib;
using effecttest::Kind;

const cv::Size FRAME(640, 480);
constexpr int FACE_SIDE = 400;  // the face crop is scaled to this, so eyes are 30 to 40 pixels wide

struct Person {
    const char* file;
    cv::Rect face;  // square around the face in the original picture
};
const Person PEOPLE[] = {{"astronaut.png", {125, 26, 200, 200}}, {"grace_hopper.jpg", {120, 88, 300, 300}}};

cv::Mat Textured(cv::Size size, unsigned seed) {
    cv::Mat noise(size / 8, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(220));
    cv::Mat texture;
    cv::resize(noise, texture, size, 0, 0, cv::INTER_LINEAR);
    return texture;
}

// The face of a person, scaled up, on a textured background, its top left
// corner at offset (plus the frame's centre).
cv::Mat Scene(const Person& person, cv::Point offset = {0, 0}, double rotateDeg = 0) {
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + person.file);
    CV_Assert(!picture.empty());
    cv::Mat face;
    cv::resize(picture(person.face), face, cv::Size(FACE_SIDE, FACE_SIDE), 0, 0, cv::INTER_LINEAR);
    if (rotateDeg != 0) {
        const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(FACE_SIDE / 2.f, FACE_SIDE / 2.f), rotateDeg, 1.0);
        cv::warpAffine(face, face, turn, face.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    cv::Mat frame = Textured(FRAME, 11);
    const cv::Point at((FRAME.width - FACE_SIDE) / 2 + offset.x, (FRAME.height - FACE_SIDE) / 2 + offset.y);
    face.copyTo(frame(cv::Rect(at, face.size())));
    return frame;
}

// The eyes as the shared detector sees them, and boxes around them generous
// enough to hold the whole eye opening.
struct Eyes {
    std::array<cv::Point2f, 2> centre;
    std::array<cv::Rect, 2> box;
    float faceWidth = 0;
};

bool FindEyes(const cv::Mat& frame, Eyes& eyes) {
    static effectlib::FaceDetector detector;
    static const bool loaded = detector.Load(effecttest::PLUGINS_DIR);
    if (!loaded) return false;
    const std::vector<effectlib::Face> faces = detector.Detect(frame);
    if (faces.empty()) return false;
    eyes.faceWidth = faces[0].box.width;
    for (int e = 0; e < 2; ++e) {
        eyes.centre[e] = faces[0].keypoints[e];
        const float halfW = 0.2f * eyes.faceWidth, halfH = 0.12f * eyes.faceWidth;
        eyes.box[e] = cv::Rect(cvRound(eyes.centre[e].x - halfW), cvRound(eyes.centre[e].y - halfH),
                               cvRound(2 * halfW), cvRound(2 * halfH)) &
                      cv::Rect(cv::Point(0, 0), frame.size());
    }
    return true;
}

// Where the iris of each eye is: the darkest part around the detector's eye point.
std::array<cv::Point2f, 2> Irises(const cv::Mat& frame, const Eyes& eyes) {
    std::array<cv::Point2f, 2> irises;
    for (int e = 0; e < 2; ++e) {
        const cv::Rect box(cvRound(eyes.centre[e].x - 0.08f * eyes.faceWidth),
                           cvRound(eyes.centre[e].y - 0.06f * eyes.faceWidth), cvRound(0.16f * eyes.faceWidth),
                           cvRound(0.1f * eyes.faceWidth));
        irises[e] = gazetest::DarkCentroid(frame, box & cv::Rect(cv::Point(0, 0), frame.size()), 90);
    }
    return irises;
}

// The same frame with both irises pushed sideways by shiftPx, falling off
// smoothly before the eye corners: a gaze that is off to one side.
cv::Mat LookAway(const cv::Mat& frame, const Eyes& eyes, float shiftPx) {
    const std::array<cv::Point2f, 2> irises = Irises(frame, eyes);
    cv::Mat mapX(frame.size(), CV_32F), mapY(frame.size(), CV_32F);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            float w = 0;
            for (const cv::Point2f& c : irises) {
                const float u = (x - c.x) / (0.07f * eyes.faceWidth), v = (y - c.y) / (0.03f * eyes.faceWidth);
                const float r2 = u * u + v * v;
                if (r2 < 1) w = std::max(w, (1 - r2) * (1 - r2));
            }
            mapX.at<float>(y, x) = static_cast<float>(x) - w * shiftPx;
            mapY.at<float>(y, x) = static_cast<float>(y);
        }
    }
    cv::Mat moved;
    cv::remap(frame, moved, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return moved;
}

// One load of the library for the whole run, never unloaded: each load
// makes a fresh copy of the library's process-lifetime tables, which an
// unload would strand.
EffectLib& Library() {
    static auto* lib = new EffectLib(Kind::Correct);
    return *lib;
}

int Changed(const cv::Mat& a, const cv::Mat& b, cv::Mat* mask = nullptr) {
    cv::Mat diff, any;
    cv::absdiff(a, b, diff);
    cv::transform(diff, any, cv::Matx13f(1, 1, 1));
    any = any > 0;
    if (mask != nullptr) *mask = any;
    return cv::countNonZero(any);
}

// Changed pixels of dst against src inside the eye boxes and outside them.
struct Split {
    int inside = 0;
    int outside = 0;
};
Split ChangedByRegion(const cv::Mat& src, const cv::Mat& dst, const Eyes& eyes) {
    cv::Mat changed;
    Changed(src, dst, &changed);
    cv::Mat inEyes(changed.size(), CV_8UC1, cv::Scalar(0));
    for (const cv::Rect& box : eyes.box) inEyes(box).setTo(255);
    return {cv::countNonZero(changed & inEyes), cv::countNonZero(changed & ~inEyes)};
}

TEST(EyeCorrectionLib, InitNeedsAllThreeModelFiles) {
    EffectLib& lib = Library();
    ASSERT_TRUE(lib.Bound());
    EXPECT_FALSE(lib.Start(320, 240, "/nonexistent/plugins/"));

    // Two of the three present is not enough, whichever is missing.
    namespace fs = std::filesystem;
    const char* const models[] = {"face_detection.onnx", "face_mesh.onnx", "iris.onnx"};
    for (const char* missing : models) {
        const fs::path dir = fs::temp_directory_path() / ("gaze-models-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "models");
        for (const char* model : models) {
            if (model != missing) fs::copy_file(effecttest::PLUGINS_DIR + "models/" + model, dir / "models" / model);
        }
        EXPECT_FALSE(lib.Start(320, 240, dir.string() + "/")) << "without " << missing;
        fs::remove_all(dir);
    }
    EXPECT_TRUE(lib.Start(320, 240));
}

TEST(EyeCorrectionLib, ChangesOnlyTheEyes) {
    // A few frames of each face drifting slowly, gaze pushed down so that
    // the correction has work to do.
    for (const Person& person : PEOPLE) {
        EffectLib& lib = Library();
        ASSERT_TRUE(lib.Start(FRAME.width, FRAME.height));
        int inside = 0, outside = 0, maxDiff = 0;
        for (int i = 0; i < 10; ++i) {
            const cv::Mat still = Scene(person, {i, i / 2});
            Eyes eyes;
            ASSERT_TRUE(FindEyes(still, eyes)) << person.file;
            const cv::Mat src = LookAway(still, eyes, 4.f);
            cv::Mat dst;
            ASSERT_EQ(lib.Process(src, dst), 1);
            const Split split = ChangedByRegion(src, dst, eyes);
            inside += split.inside;
            outside += split.outside;
            maxDiff = std::max(maxDiff, static_cast<int>(cv::norm(src, dst, cv::NORM_INF)));
        }
        std::printf("%s: %d changed pixels in the eye boxes, %d outside, largest change %d levels (10 frames)\n",
                    person.file, inside, outside, maxDiff);
        ::testing::Test::RecordProperty(std::string(person.file) + "_changed_inside", inside);
        EXPECT_EQ(outside, 0) << person.file;
        EXPECT_GT(inside, 300) << person.file;
    }
}

TEST(EyeCorrectionLib, WarpFollowsAMovingFace) {
    // The eyes are measured in turns between frames; a face moving a few
    // pixels a frame, steadily, turning back or jumping, must never be
    // warped where its eyes used to be, and stays corrected while it moves.
    struct Path {
        const char* what;
        cv::Point (*at)(int frame);
    } paths[] = {
        {"3 px a frame sideways", [](int i) { return cv::Point(3 * i - 24, 0); }},
        {"4 px a frame diagonally", [](int i) { return cv::Point(4 * i - 32, 2 * i - 16); }},
        {"back and forth every 4 frames",
         [](int i) { const int t = i % 8; return cv::Point(4 * (t < 4 ? t : 8 - t) - 8, 0); }},
        {"still, then a jump of 12 px", [](int i) { return cv::Point(i < 8 ? -6 : 6, i < 8 ? 0 : 4); }},
    };
    constexpr int FRAMES = 16;
    for (const Person& person : PEOPLE) {
        for (const Path& path : paths) {
            EffectLib& lib = Library();
            ASSERT_TRUE(lib.Start(FRAME.width, FRAME.height));
            int inside = 0, outside = 0, corrected = 0;
            for (int i = 0; i < FRAMES; ++i) {
                const cv::Mat plain = Scene(person, path.at(i));
                Eyes eyes;
                ASSERT_TRUE(FindEyes(plain, eyes)) << person.file << ", " << path.what;
                const cv::Mat src = LookAway(plain, eyes, 4.f);
                cv::Mat dst;
                ASSERT_EQ(lib.Process(src, dst), 1);
                const Split split = ChangedByRegion(src, dst, eyes);
                inside += split.inside;
                outside += split.outside;
                corrected += split.inside > 0 ? 1 : 0;
            }
            std::printf("%s, %s: %d changed pixels in the eye boxes, %d outside, %d of %d frames corrected\n",
                        person.file, path.what, inside, outside, corrected, FRAMES);
            EXPECT_EQ(outside, 0) << person.file << ", " << path.what;
            EXPECT_GT(inside, 300) << person.file << ", " << path.what;
            // Only the fade-in may pass unchanged: motion does not switch it off.
            EXPECT_GE(corrected, FRAMES - 2) << person.file << ", " << path.what;
        }
    }
}

TEST(EyeCorrectionLib, LeavesFramesAloneWithoutAnUprightFace) {
    const cv::Mat noFace = Textured(FRAME, 5);
    cv::Mat suit = cv::imread(effecttest::PEOPLE_DIR + "astronaut.png");
    ASSERT_FALSE(suit.empty());
    cv::resize(suit(cv::Rect(0, 300, 512, 212)), suit, FRAME);  // the suit and the flag, no face
    struct Case {
        const char* what;
        cv::Mat frame;
    } cases[] = {
        {"textured scene", noFace},
        {"picture without a face", suit},
        {"face lying on its side", Scene(PEOPLE[1], {0, 0}, 90)},
        {"face tilted far", Scene(PEOPLE[0], {0, 0}, -55)},
    };
    for (const Case& c : cases) {
        EffectLib& lib = Library();
        ASSERT_TRUE(lib.Start(FRAME.width, FRAME.height));
        int changed = 0;
        for (int i = 0; i < 6; ++i) {
            cv::Mat dst;
            ASSERT_EQ(lib.Process(c.frame, dst), 1) << c.what;
            changed += Changed(c.frame, dst);
        }
        EXPECT_EQ(changed, 0) << c.what;
    }
}

}  // namespace
