// When correction is on, how it fades, and how the landmarks are steadied.
#include "GazeFilter.h"
#include "GazeFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using gaze::FaceMeasure;
using gaze::Gate;
using gazetest::EllipseEye;

FaceMeasure GoodFace(cv::Point2f offset = {0, 0}, cv::Point2f irisOffset = {0, 5}) {
    FaceMeasure face;
    face.faceScore = 0.95f;
    face.eyes[0] = EllipseEye(cv::Point2f(60, 50) + offset, 20, 8, irisOffset, 5);
    face.eyes[1] = EllipseEye(cv::Point2f(140, 50) + offset, 20, 8, irisOffset, 5);
    return face;
}

TEST(GazeGate, DecidesFromScorePoseEyesAndIris) {
    const gaze::GateParams params;
    struct Case {
        const char* what;
        Gate expected;
        void (*change)(FaceMeasure&);
    } cases[] = {
        {"a face looking down", Gate::Correct, [](FaceMeasure&) {}},
        {"low score", Gate::LowScore, [](FaceMeasure& f) { f.faceScore = 0.3f; }},
        {"no score", Gate::LowScore, [](FaceMeasure& f) { f.faceScore = NAN; }},
        {"turned sideways", Gate::HeadTurned, [](FaceMeasure& f) { f.yawDeg = -40; }},
        {"tilted back", Gate::HeadTurned, [](FaceMeasure& f) { f.pitchDeg = 30; }},
        {"lying on its side", Gate::HeadTurned, [](FaceMeasure& f) { f.rollDeg = 80; }},
        {"slightly turned", Gate::Correct, [](FaceMeasure& f) { f.yawDeg = 12; f.pitchDeg = -8; f.rollDeg = 10; }},
        {"one eye shut", Gate::EyeClosed,
         [](FaceMeasure& f) { f.eyes[1] = EllipseEye({140, 50}, 20, 1.5f, {0, 0}, 5); }},
        {"iris below the lid", Gate::IrisUnsure,
         [](FaceMeasure& f) { f.eyes[0].iris.y += 12; }},
        {"iris far too big", Gate::IrisUnsure, [](FaceMeasure& f) { f.eyes[0].irisRadius = 30; }},
        {"degenerate eye", Gate::Degenerate, [](FaceMeasure& f) { f.eyes[1].opening.clear(); }},
    };
    for (const Case& c : cases) {
        FaceMeasure face = GoodFace();
        c.change(face);
        EXPECT_EQ(gaze::Decide(face, params), c.expected) << c.what;
    }
}

TEST(GazeSmoother, FadesInAndOutInSmallSteps) {
    gaze::GazeSmoother smoother{gaze::WarpParams(), gaze::GateParams()};
    std::array<gaze::EyeWarp, 2> eyes;
    const FaceMeasure open = GoodFace();
    FaceMeasure shut = GoodFace();
    shut.eyes[0] = EllipseEye({60, 50}, 20, 1.f, {0, 0}, 5);
    shut.eyes[1] = EllipseEye({140, 50}, 20, 1.f, {0, 0}, 5);

    std::vector<float> strengths;
    for (int i = 0; i < 8; ++i) strengths.push_back(smoother.Update(&open, eyes));
    EXPECT_GT(strengths.front(), 0.f);
    EXPECT_LT(strengths.front(), 0.5f);
    EXPECT_EQ(strengths.back(), 1.f);
    EXPECT_LT(eyes[0].shift.y, -0.5f);  // looking down: moved up

    for (int i = 0; i < 8; ++i) strengths.push_back(smoother.Update(&shut, eyes));
    EXPECT_EQ(smoother.LastGate(), Gate::EyeClosed);
    EXPECT_EQ(strengths.back(), 0.f);
    for (std::size_t i = 1; i < strengths.size(); ++i) {
        EXPECT_LE(std::fabs(strengths[i] - strengths[i - 1]), 0.2f) << "frame " << i;
    }
    // Fading out over a closing eye: the shift never exceeds what that eye
    // can take without folding.
    gaze::EyeFrame frame;
    ASSERT_TRUE(gaze::MeasureEye(eyes[0].shape, frame));
    EXPECT_LE(std::hypot(eyes[0].shift.x, eyes[0].shift.y), gaze::ShiftLimit(frame, gaze::WarpParams()) + 1e-4f);

    // Losing the face stops at once: its old place is no place to warp.
    for (int i = 0; i < 8; ++i) smoother.Update(&open, eyes);
    EXPECT_EQ(smoother.Update(nullptr, eyes), 0.f);
    EXPECT_LT(smoother.Update(&open, eyes), 0.5f);
}

// Spread of a series of points about their mean.
double Rms(const std::vector<cv::Point2f>& points) {
    cv::Point2f mean(0, 0);
    for (const cv::Point2f& p : points) mean += p;
    mean *= 1.f / static_cast<float>(points.size());
    double sum = 0;
    for (const cv::Point2f& p : points) sum += (p - mean).dot(p - mean);
    return std::sqrt(sum / static_cast<double>(points.size()));
}

TEST(GazeSmoother, SteadiesJitterButFollowsMotion) {
    gaze::GazeSmoother smoother{gaze::WarpParams(), gaze::GateParams()};
    std::array<gaze::EyeWarp, 2> eyes;
    cv::RNG rng(3);
    std::vector<cv::Point2f> rawIris, keptIris, rawShift, keptShift;
    for (int i = 0; i < 60; ++i) {
        // Landmark noise of about half a pixel, as the mesh gives on a still face.
        const cv::Point2f jitter(static_cast<float>(rng.gaussian(0.5)), static_cast<float>(rng.gaussian(0.5)));
        const cv::Point2f irisJitter(static_cast<float>(rng.gaussian(0.5)), static_cast<float>(rng.gaussian(0.5)));
        const FaceMeasure face = GoodFace(jitter, cv::Point2f(0, 5) + irisJitter);
        smoother.Update(&face, eyes);
        if (i < 10) continue;  // settled after the fade-in
        gaze::EyeFrame frame;
        ASSERT_TRUE(gaze::MeasureEye(face.eyes[0], frame));
        rawIris.push_back(face.eyes[0].iris);
        keptIris.push_back(eyes[0].shape.iris);
        rawShift.push_back(gaze::TargetShift(face.eyes[0], frame, gaze::WarpParams()));
        keptShift.push_back(eyes[0].shift);
    }
    std::printf("jitter: iris rms %.3f -> %.3f px, shift rms %.3f -> %.3f px\n", Rms(rawIris), Rms(keptIris),
                Rms(rawShift), Rms(keptShift));
    EXPECT_LT(Rms(keptIris), 0.75 * Rms(rawIris));
    EXPECT_LT(Rms(keptShift), 0.6 * Rms(rawShift));

    // A head that moves by a quarter of the eye's width in one frame is
    // followed at once: a lagging warp would smear the lids.
    const FaceMeasure moved = GoodFace({10, 4});
    smoother.Update(&moved, eyes);
    EXPECT_LT(cv::norm(eyes[1].shape.iris - moved.eyes[1].iris), 0.5);
    EXPECT_LT(cv::norm(eyes[1].shape.opening[4] - moved.eyes[1].opening[4]), 0.5);
}

}  // namespace
