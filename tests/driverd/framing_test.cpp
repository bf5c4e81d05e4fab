// A picture or video of another shape than the served frame is framed as a
// camera would frame it: scaled to cover the frame and cut at the centre,
// never stretched. Real files through the driver's real sources and codecs.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "DriverProtocol.h"
#include "pipeline/FrameFormats.h"
#include "FrameSource.h"
#include "support/TempEnv.h"

namespace {

const cv::Scalar kRed(40, 40, 220), kGreen(60, 170, 60), kWhite(255, 255, 255);

// A source picture whose centre, cut to the frame's shape, is green with a
// white square in its middle; what lies outside that cut is red. A source
// that is framed right shows no red and an undistorted square.
struct Scene {
    cv::Mat picture;
    cv::Rect kept;  // the part of picture the frame must show
    int side = 0;   // the square's side in picture
};

Scene MakeScene(cv::Size source, cv::Size frame) {
    Scene s;
    s.picture = cv::Mat(source, CV_8UC3, kRed);
    // The shape's centre, worked out independently of the driver's rounding.
    const double scale = std::max(static_cast<double>(frame.width) / source.width,
                                  static_cast<double>(frame.height) / source.height);
    const int keptWidth = static_cast<int>(frame.width / scale + 0.5);
    const int keptHeight = static_cast<int>(frame.height / scale + 0.5);
    s.kept = cv::Rect((source.width - keptWidth) / 2, (source.height - keptHeight) / 2, keptWidth, keptHeight);
    s.picture(s.kept).setTo(kGreen);
    s.side = std::min(keptWidth, keptHeight) / 2;
    const cv::Point centre(s.kept.x + keptWidth / 2, s.kept.y + keptHeight / 2);
    cv::rectangle(s.picture, cv::Rect(centre.x - s.side / 2, centre.y - s.side / 2, s.side, s.side), kWhite,
                  cv::FILLED);
    return s;
}

struct Case {
    const char* name;
    cv::Size source;
    cv::Size frame;
    bool video;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // A 4:3 clip into 16:9: the top and bottom are cut.
    {"TallVideoIntoWideFrame", {768, 576}, {1280, 720}, true},
    {"TallPictureIntoWideFrame", {768, 576}, {1280, 720}, false},
    // A panorama into 4:3: the sides are cut.
    {"WidePictureIntoTallFrame", {1280, 480}, {640, 480}, false},
    {"WideVideoIntoTallFrame", {960, 360}, {320, 240}, true},
    // Portrait into landscape, scaled up on the way.
    {"PortraitPictureIntoWideFrame", {360, 640}, {640, 360}, false},
    // The same shape, another size: only scaled, nothing cut.
    {"SameShapePictureScaled", {320, 180}, {1280, 720}, false},
};

class FramingTest : public ::testing::TestWithParam<Case> {
protected:
    std::string Write(const Case& c, const Scene& scene) {
        if (!c.video) {
            const std::string path = env_.Path("source.png");
            EXPECT_TRUE(cv::imwrite(path, scene.picture));
            return path;
        }
        // A container OpenCV writes without external encoders.
        const std::string path = env_.Path("source.avi");
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, c.source);
        EXPECT_TRUE(writer.isOpened());
        for (int i = 0; i < 10; ++i) writer.write(scene.picture);
        return path;
    }

    TempEnv env_;
};

TEST_P(FramingTest, SourceCoversTheFrameCutAtTheCentre) {
    const Case& c = GetParam();
    const Scene scene = MakeScene(c.source, c.frame);
    driverd::Options options;
    options.sourceKind = driverd::SourceKind::File;
    options.source = Write(c, scene);
    options.frameType = FRAME_TYPE_MJPG;
    options.width = c.frame.width;
    options.height = c.frame.height;
    std::string reason;
    int exitCode = 0;
    auto source = driverd::MakeFrameSource(options, reason, exitCode);
    ASSERT_NE(source, nullptr) << reason;

    std::vector<std::uint8_t> scratch(FRAME_DATA_CAPACITY);
    driverd::FrameView view;
    ASSERT_TRUE(source->Fetch(scratch.data(), std::chrono::steady_clock::now() + std::chrono::seconds(10), view));
    const cv::Mat frame =
        cv::imdecode(std::vector<std::uint8_t>(view.data, view.data + view.size), cv::IMREAD_COLOR);
    source->Stop();
    ASSERT_EQ(frame.size(), c.frame);

    // Nothing from outside the centre cut: a stretched source shows its red
    // margins, an off-centre cut the red of one side.
    cv::Mat red;
    cv::inRange(frame, cv::Scalar(0, 0, 150), cv::Scalar(110, 110, 255), red);
    EXPECT_LT(cv::countNonZero(red), frame.total() / 500) << "red pixels: " << cv::countNonZero(red);
    // The frame reaches the cut's edges: green right to every border.
    for (const cv::Point at : {cv::Point(2, c.frame.height / 2), cv::Point(c.frame.width - 3, c.frame.height / 2),
                               cv::Point(c.frame.width / 2, 2), cv::Point(c.frame.width / 2, c.frame.height - 3)}) {
        const cv::Vec3b p = frame.at<cv::Vec3b>(at);
        EXPECT_NEAR(p[1], kGreen[1], 30) << at;
        EXPECT_NEAR(p[2], kGreen[2], 30) << at;
    }
    // The square stays square, in the middle, scaled as the cut is.
    cv::Mat white;
    cv::inRange(frame, cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255), white);
    const cv::Rect square = cv::boundingRect(white);
    const double expected = scene.side * static_cast<double>(c.frame.width) / scene.kept.width;
    EXPECT_NEAR(square.width, expected, expected * 0.03 + 2);
    EXPECT_NEAR(square.height, expected, expected * 0.03 + 2);
    EXPECT_NEAR(square.x + square.width / 2.0, c.frame.width / 2.0, 3);
    EXPECT_NEAR(square.y + square.height / 2.0, c.frame.height / 2.0, 3);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FramingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
