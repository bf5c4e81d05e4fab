// The shared face detector on the two people pictures: one face each, the box
// on the face, the keypoints in a face's order, and boxes that follow the
// picture when it is letterboxed inside a frame of another shape.
#include "FaceDetector.h"
#include "Scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

using effectlib::Face;
using effectlib::FaceDetector;

struct Picture {
    const char* file;
    cv::Rect2f face;  // where the face is, by eye: eyebrows to chin, cheek to cheek
};

const Picture PICTURES[] = {
    {"astronaut.png", {180, 80, 95, 100}},
    {"grace_hopper.jpg", {180, 160, 170, 170}},
};

cv::Point2f Centre(const cv::Rect2f& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

class FaceDetectorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(detector_.Load(effecttest::PLUGINS_DIR)); }
    FaceDetector detector_;
};

TEST_F(FaceDetectorTest, FindsTheOneFaceOfEachPicture) {
    for (const Picture& p : PICTURES) {
        SCOPED_TRACE(p.file);
        const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + p.file, cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        const std::vector<Face> faces = detector_.Detect(picture);
        ASSERT_EQ(faces.size(), 1u);
        const Face& f = faces[0];
        std::printf("%s: score %.3f box %.1f %.1f %.1f %.1f\n", p.file, f.score, f.box.x, f.box.y, f.box.width,
                    f.box.height);
        EXPECT_GT(f.score, 0.8f);

        // Centre within a fifth of the face's size, size within 30 %.
        const cv::Point2f offset = Centre(f.box) - Centre(p.face);
        EXPECT_LT(std::abs(offset.x), 0.2f * p.face.width);
        EXPECT_LT(std::abs(offset.y), 0.2f * p.face.height);
        EXPECT_NEAR(f.box.width / p.face.width, 1.0, 0.3);
        EXPECT_NEAR(f.box.height / p.face.height, 1.0, 0.3);

        const auto& k = f.keypoints;  // eyes (image left, image right), nose, mouth, ears
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.box.contains(k[i])) << "keypoint " << i;
        EXPECT_LT(k[0].x, k[1].x);
        EXPECT_LT(std::max(k[0].y, k[1].y), k[2].y);  // eyes above the nose
        EXPECT_LT(k[2].y, k[3].y);                    // nose above the mouth
        EXPECT_LT(k[4].x, k[0].x);                    // ears outside the eyes
        EXPECT_GT(k[5].x, k[1].x);
        EXPECT_GT(k[2].x, k[0].x);  // nose between the eyes
        EXPECT_LT(k[2].x, k[1].x);
    }
}

// The same picture, half size, placed off-centre in a wide and in a tall
// frame: the letterbox pads a different axis each time, and undoing it must
// put the box back on the face in frame pixels.
TEST_F(FaceDetectorTest, BoxesAreInFramePixelsWhateverTheFrameShape) {
    struct Case {
        cv::Size frame;
        cv::Point at;
    };
    const Case cases[] = {{{640, 360}, {380, 40}}, {{300, 560}, {20, 250}}, {{400, 400}, {130, 90}}};
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + "astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    const std::vector<Face> reference = detector_.Detect(picture);
    ASSERT_EQ(reference.size(), 1u);
    cv::Mat half;
    cv::resize(picture, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.width << "x" << c.frame.height);
        const cv::Mat frame = shadowtest::Compose(shadowtest::Texture(c.frame, 7), half, c.at);
        const std::vector<Face> faces = detector_.Detect(frame);
        ASSERT_EQ(faces.size(), 1u);
        const cv::Rect2f& ref = reference[0].box;
        const cv::Rect2f expected(ref.x / 2 + c.at.x, ref.y / 2 + c.at.y, ref.width / 2, ref.height / 2);
        const cv::Rect2f& got = faces[0].box;
        // Within a tenth of the face: a letterbox offset or scale left in
        // would move it by far more.
        const float tolerance = 0.1f * expected.width;
        EXPECT_NEAR(got.x, expected.x, tolerance);
        EXPECT_NEAR(got.y, expected.y, tolerance);
        EXPECT_NEAR(got.width, expected.width, tolerance);
        EXPECT_NEAR(got.height, expected.height, tolerance);
        for (int i = 0; i < 6; ++i) {
            const cv::Point2f ek = reference[0].keypoints[i] * 0.5f + cv::Point2f(c.at);
            EXPECT_LT(cv::norm(faces[0].keypoints[i] - ek), tolerance) << "keypoint " << i;
        }
    }
}

TEST_F(FaceDetectorTest, NoFaceInATextureAndNothingFromBadFrames) {
    EXPECT_TRUE(detector_.Detect(shadowtest::Texture({640, 480}, 3)).empty());
    EXPECT_TRUE(detector_.Detect(cv::Mat()).empty());
    EXPECT_TRUE(detector_.Detect(cv::Mat(480, 640, CV_8UC1, cv::Scalar(128))).empty());
    EXPECT_TRUE(detector_.Detect(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(90))).empty());
    EXPECT_TRUE(detector_.Detect(cv::Mat(2000, 3, CV_8UC3, cv::Scalar::all(90))).empty());
}

TEST(FaceDetectorLoad, FailsCleanlyWithoutAUsableModel) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("shadow_detector_load_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "models");
    const std::string plugins = dir.string() + "/";

    FaceDetector missing;
    EXPECT_FALSE(missing.Load(plugins));
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + "astronaut.png", cv::IMREAD_COLOR);
    EXPECT_TRUE(missing.Detect(picture).empty());

    std::ofstream(dir / "models" / "face_detection.onnx") << "not a model";
    FaceDetector garbage;
    EXPECT_FALSE(garbage.Load(plugins));
    EXPECT_TRUE(garbage.Detect(picture).empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
