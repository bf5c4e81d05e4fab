// Which models the gaze tracker runs on which frame: the person-tracking
// effect, started in the same chain, detects on the first of every three
// frames, and neither the mesh nor the detector may land there as well, nor
// may the mesh come more rarely than its interval.
#include "GazeTracker.h"
#include "effects-libs/EffectLib.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace {

const cv::Size FRAME(640, 480);
constexpr int FRAMES = 40;           // past the detector's longer rest
constexpr int OTHER_DETECT_EVERY = 3;  // the person tracker's detector, from its first frame

cv::Mat Background() {
    cv::Mat noise(FRAME / 8, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(220));
    cv::Mat frame;
    cv::resize(noise, frame, FRAME, 0, 0, cv::INTER_LINEAR);
    return frame;
}

// The astronaut's face, scaled up, drifting a pixel a frame.
cv::Mat FaceFrame(int i) {
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + "astronaut.png");
    CV_Assert(!picture.empty());
    cv::Mat face;
    cv::resize(picture(cv::Rect(125, 26, 200, 200)), face, cv::Size(400, 400), 0, 0, cv::INTER_LINEAR);
    cv::Mat frame = Background();
    face.copyTo(frame(cv::Rect(cv::Point(100 + i, 40), face.size())));
    return frame;
}

std::vector<gaze::GazeTracker::Runs> RunsOver(bool withFace) {
    gaze::GazeTracker tracker;
    EXPECT_TRUE(tracker.Load(effecttest::PLUGINS_DIR));
    std::vector<gaze::GazeTracker::Runs> runs;
    const cv::Mat empty = Background();
    cv::Mat dst(FRAME, CV_8UC3);
    for (int i = 0; i < FRAMES; ++i) {
        const cv::Mat src = withFace ? FaceFrame(i) : empty;
        EXPECT_TRUE(tracker.Process(src, dst));
        if (withFace) {
            EXPECT_TRUE(tracker.LastFound()) << "frame " << i;
        }
        runs.push_back(tracker.LastRuns());
    }
    return runs;
}

TEST(GazeSchedule, ModelsKeepOffThePersonTrackersDetectorFrames) {
    const struct {
        const char* name;
        bool face;
        int maxDetectGap;  // 0: the detector runs on the first frame only
        int maxMeshGap;
    } cases[] = {{"face in view", true, 0, 2}, {"empty room", false, 6, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<gaze::GazeTracker::Runs> runs = RunsOver(c.face);
        ASSERT_EQ(runs.size(), static_cast<std::size_t>(FRAMES));
        EXPECT_EQ(runs[0].detector, 1);
        int lastDetect = 0, lastMesh = c.face ? 0 : -1, surprises = 0;
        for (int i = 1; i < FRAMES; ++i) {
            // A mesh run because an eye was not where it was expected answers
            // the picture and may come on any frame; the schedule's may not.
            surprises += runs[i].surprise;
            if (i % OTHER_DETECT_EVERY == 0) {
                EXPECT_EQ(runs[i].detector, 0) << "frame " << i;
                EXPECT_EQ(runs[i].mesh - runs[i].surprise, 0) << "frame " << i;
            }
            if (runs[i].detector > 0) {
                EXPECT_LE(i - lastDetect, c.maxDetectGap) << "frame " << i;
                lastDetect = i;
            }
            if (runs[i].mesh > 0) {
                EXPECT_LE(i - lastMesh, c.maxMeshGap) << "frame " << i;
                lastMesh = i;
            }
        }
        // A face drifting a pixel a frame rarely surprises.
        EXPECT_LE(surprises, 2);
        if (c.face) {
            EXPECT_EQ(lastDetect, 0) << "the face was lost";
            EXPECT_GE(lastMesh, FRAMES - c.maxMeshGap);
        } else {
            EXPECT_EQ(lastMesh, -1);
            EXPECT_GE(lastDetect, FRAMES - c.maxDetectGap);
        }
    }
}

}  // namespace
