// Background videos in the Windows build: H.264 .mp4 and .mov files, made on
// the build machine, played by the real SmartCamera.dll through OpenCV's
// FFmpeg back end. The installation's background library hands back the
// background it is given, so every returned frame shows which video frame
// the plug-in chose for it.
#include "DeviceFixture.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace devicetest {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr DWORD kFlowTimeoutMs = 120000;
const std::wstring kVideoHome = wintest::BuildPath(VIDEO_EFFECT_HOME);
const std::wstring kVideos = wintest::BuildPath(SMARTCAM_FIXTURES_DIR) + L"\\videos\\";

// A picture's colour when it is one flat colour (a video frame stretched to
// the camera's size), else nothing.
bool FlatColour(const cv::Mat& bgr, cv::Scalar& colour) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(bgr, mean, deviation);
    colour = mean;
    return deviation[0] < 6 && deviation[1] < 6 && deviation[2] < 6;
}

// The index of the video frame whose colour this is, -1 for none.
int FrameOf(const cv::Mat& bgr, const std::vector<cv::Scalar>& colours) {
    cv::Scalar colour;
    if (!FlatColour(bgr, colour)) return -1;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        double worst = 0;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(colour[c] - colours[i][c]));
        // The colours are 20 apart or more in some channel; the YUY2 round
        // trip moves one by a few.
        if (worst < 8) return static_cast<int>(i);
    }
    return -1;
}

// The frames' colours as this build's OpenCV decodes the file.
std::vector<cv::Scalar> DecodedColours(const std::wstring& file) {
    cv::VideoCapture reader(wintest::Narrow(file), cv::CAP_FFMPEG);
    EXPECT_TRUE(reader.isOpened()) << wintest::Narrow(file);
    std::vector<cv::Scalar> colours;
    for (cv::Mat frame; reader.read(frame);) {
        cv::Scalar colour;
        EXPECT_TRUE(FlatColour(frame, colour));
        colours.push_back(colour);
    }
    return colours;
}

struct VideoCase {
    const char* name;
    const wchar_t* file;
};

class VideoFixture : public DeviceTest {
protected:
    // The user's file as the background, every other effect off.
    void ChooseFile(const std::wstring& file) {
        StoreSettings({1, 5, 0, 0});
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, settingsKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const LSTATUS set =
            RegSetValueExW(key, L"smart_camera_background_image_path", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        ASSERT_EQ(set, ERROR_SUCCESS);
    }

    // The video frame each returned frame shows, for the first n returned.
    std::vector<int> Run(std::size_t n, const std::vector<cv::Scalar>& colours) {
        CameraFilterConfig config = BaseConfig();
        config.dumpFrames = static_cast<std::uint32_t>(n);
        EXPECT_TRUE(Configure(config));
        LoadPlugin(kVideoHome);
        EXPECT_TRUE(StartPlugin());
        EXPECT_TRUE(wintest::WaitFor([&] { return ReadDump(dumpPath).size() >= n; },
                                     std::chrono::milliseconds(kFlowTimeoutMs)))
            << wintest::ReadText(tracePath) << wintest::ReadText(dir / L"smartcam.log");
        StopPlugin();
        std::vector<int> seen;
        for (const auto& frame : ReadDump(dumpPath)) {
            const std::vector<std::uint8_t> data(frame.begin() + FRAME_PROPS_SIZE, frame.end());
            std::vector<std::uint8_t> bgr = Yuy2ToBgr(data, kWidth, kHeight);
            if (bgr.empty()) {
                seen.push_back(-2);  // not a frame of the camera's size
                continue;
            }
            seen.push_back(FrameOf(cv::Mat(kHeight, kWidth, CV_8UC3, bgr.data()), colours));
        }
        return seen;
    }
};

class VideoBackgroundTest : public VideoFixture, public ::testing::WithParamInterface<VideoCase> {};

TEST(VideoBackend, TheBuildReadsVideosThroughFfmpegAlone) {
    EXPECT_TRUE(cv::videoio_registry::hasBackend(cv::CAP_FFMPEG));
    EXPECT_FALSE(cv::videoio_registry::hasBackend(cv::CAP_DSHOW));
    EXPECT_FALSE(cv::videoio_registry::hasBackend(cv::CAP_MSMF));
}

// As on Linux: the first round shows frames 0 to 9, every later one 0 to 8.
TEST_P(VideoBackgroundTest, ATenFrameVideoLoopsZeroToNineThenZeroToEight) {
    constexpr int kFrames = 10;
    const std::wstring file = kVideos + GetParam().file;
    const std::vector<cv::Scalar> colours = DecodedColours(file);
    ASSERT_EQ(colours.size(), static_cast<std::size_t>(kFrames));
    for (int i = 1; i < kFrames; ++i) ASSERT_EQ(FrameOf(cv::Mat(4, 4, CV_8UC3, colours[i]), colours), i);

    constexpr std::size_t kCalls = kFrames + 3 * (kFrames - 1) + 2;
    ChooseFile(file);
    const std::vector<int> seen = Run(kCalls, colours);
    ASSERT_GE(seen.size(), kCalls);
    std::vector<int> expected;
    for (std::size_t i = 0; i < seen.size(); ++i)
        expected.push_back(i < kFrames ? static_cast<int>(i) : static_cast<int>((i - kFrames) % (kFrames - 1)));
    EXPECT_EQ(seen, expected) << wintest::ReadText(dir / L"smartcam.log");
    for (const std::string& line : LogLines()) EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Containers, VideoBackgroundTest,
                         ::testing::Values(VideoCase{"H264Mp4", L"ten.mp4"}, VideoCase{"H264Mov", L"ten.mov"}),
                         [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// Nine frames are too few: refused with its line, and no frame of it shows.
TEST_F(VideoFixture, ANineFrameVideoIsRefused) {
    const std::wstring file = kVideos + L"nine.mp4";
    const std::vector<cv::Scalar> colours = DecodedColours(file);
    ASSERT_EQ(colours.size(), 9u);
    ChooseFile(file);
    const std::vector<int> seen = Run(6, colours);
    ASSERT_GE(seen.size(), 6u);
    for (int frame : seen) EXPECT_EQ(frame, -1);
    bool refused = false;
    for (const std::string& line : LogLines())
        refused = refused || (line.find(" ERROR ") != std::string::npos &&
                              line.find("Background Video Read Failed!") != std::string::npos);
    EXPECT_TRUE(refused) << wintest::ReadText(dir / L"smartcam.log");
}

}  // namespace
}  // namespace devicetest
