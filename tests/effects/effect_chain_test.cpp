// The effect chain through real effect libraries loaded by the loader: stage
// order, each stage on the previous output, a failing library, the
// background picture each frame is handed (still, none, or the looping
// video's frames) and the stage's own load of a missing picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"

namespace {

const std::string TRACE_LIBRARY = std::string(SMARTCAM_FIXTURES_DIR) + "/trace-effects/trace_effects.so";
constexpr std::int32_t W = 16;
constexpr std::int32_t H = 8;
constexpr int VIDEO_LEVEL_STEP = 20;  // frame i of a test video is grey 20 * i

const std::string LINE_PICTURE = "ERROR Failed to load back image(SmartCameraPlugin::LoadBackImage)";

// One record of the trace the test library leaves in the frame.
struct Call {
    char stage;
    bool noPicture;
    bool nullBackImg;
    int level;
};

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

void WriteVideo(const std::string& path, int frames, cv::Size size = cv::Size(64, 48)) {
    const std::string avi = path + ".avi";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        cv::VideoWriter writer(avi, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, size);
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < frames; ++i) writer.write(cv::Mat(size, CV_8UC3, cv::Scalar::all(VIDEO_LEVEL_STEP * i)));
    }
    std::filesystem::rename(avi, path);
}

class EffectChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(std::filesystem::exists(TRACE_LIBRARY));
        std::filesystem::create_directories(PluginsDir());
        for (const char* name : {"background_replace.so", "shadow_move.so", "eye_correction.so"})
            std::filesystem::copy_file(TRACE_LIBRARY, PluginsDir() + name);
        TempEnv::WriteFile(PluginsDir() + "config_backgroud_replace.xml", "<config/>");
        picture = Wide(env.Path("pictures/back.png"));
        std::filesystem::create_directories(env.Path("pictures"));
        ASSERT_TRUE(cv::imwrite(env.Path("pictures/back.png"), cv::Mat(30, 40, CV_8UC3, cv::Scalar(99, 50, 10))));
    }
    void TearDown() override {
        plugin.algoLibs.DeactivateAllAlgos(plugin.algoActive);
        FreeBytes(&plugin.ptrFrameImg);
    }

    std::string PluginsDir() const { return env.Home() + "/plugins/"; }
    void Activate(AlgoType type) {
        plugin.algoActive[type] = plugin.algoLibs.ActivateAlgo(type, W, H) != 0;
        ASSERT_TRUE(plugin.algoActive[type]);
    }
    void ActivateAll() {
        for (AlgoType type : {ALGO_BACK, ALGO_CORRECT, ALGO_SHADOW}) Activate(type);
        plugin.settings.eyeCorrection = true;
        plugin.settings.personTrack = true;
    }
    void FailStage(char letter) { TempEnv::WriteFile(PluginsDir() + "fail-" + letter, ""); }
    void Request(std::int32_t mode, const std::wstring& path) {
        plugin.settings.backgroundMode = mode;
        if (plugin.backImgPath.SetIfDifferent(path)) plugin.backgroundChanged = 1;
    }

    // One pass of the process thread with the switch on: resources, then the
    // chain on a fresh, empty frame. The calls the libraries made come back.
    std::vector<Call> Pass() {
        plugin.frameTypeChanged = 0;
        EXPECT_TRUE(plugin.UpdateRes(W, H, FRAME_TYPE_MJPG, true));
        FreeBytes(&plugin.ptrFrameImg);
        EXPECT_TRUE(AllocBytes(&plugin.ptrFrameImg, W * H * 3));
        std::memset(plugin.ptrFrameImg, 0, W * H * 3);
        plugin.ProcessEffects(&plugin.ptrFrameImg, W, H);
        std::vector<Call> calls;
        if (plugin.ptrFrameImg == nullptr) return calls;
        const std::uint8_t* f = plugin.ptrFrameImg;
        for (int k = 0; k < f[0]; ++k) {
            const std::uint8_t* r = f + 1 + 3 * k;
            calls.push_back({static_cast<char>(r[0]), (r[1] & 1) != 0, (r[1] & 2) != 0, r[2]});
        }
        return calls;
    }
    static std::string Stages(const std::vector<Call>& calls) {
        std::string s;
        for (const auto& c : calls) s += c.stage;
        return s;
    }
    // The video frame the background stage was handed; -1 when it did not run.
    int VideoFrameOf(const std::vector<Call>& calls) {
        for (const auto& c : calls)
            if (c.stage == 'B' && !c.nullBackImg)
                return static_cast<int>(std::lround(static_cast<double>(c.level) / VIDEO_LEVEL_STEP));
        return -1;
    }
    std::vector<std::int32_t> NoticeIds() {
        std::vector<std::int32_t> ids;
        for (const auto& m : host.Notices()) ids.push_back(m.msgId);
        return ids;
    }

    TempEnv env;
    HostRouter host;
    SmartCameraPlugin plugin;
    std::wstring picture;
};

TEST_F(EffectChainTest, StagesRunInOrderEachOnThePreviousOutput) {
    ActivateAll();
    Request(BACKGROUND_USER_FILE, picture);
    const auto calls = Pass();
    ASSERT_EQ(Stages(calls), "CBS");
    EXPECT_FALSE(calls[1].noPicture);
    EXPECT_FALSE(calls[1].nullBackImg);
    EXPECT_EQ(calls[1].level, 99);  // first byte of the picture: its blue
    EXPECT_EQ(plugin.algoResult, 1);
}

TEST_F(EffectChainTest, AFailingLibraryHandsTheFrameOnUnchanged) {
    ActivateAll();
    Request(BACKGROUND_USER_FILE, picture);
    const struct {
        char failing;
        const char* left;
    } cases[] = {{'C', "BS"}, {'B', "CS"}, {'S', "CB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FailStage(c.failing);
        // The scribbled output of the failing library must not survive.
        EXPECT_EQ(Stages(Pass()), c.left);
        std::filesystem::remove(PluginsDir() + "fail-" + c.failing);
    }
    FailStage('S');
    Pass();
    EXPECT_EQ(plugin.algoResult, 0);
}

TEST_F(EffectChainTest, AStageRunsOnlyWithItsSettingAndItsLibraryActive) {
    Activate(ALGO_CORRECT);
    Activate(ALGO_BACK);
    Request(BACKGROUND_USER_FILE, picture);
    // Person tracking on but not active; eye correction active but off.
    plugin.settings.personTrack = true;
    plugin.settings.eyeCorrection = false;
    EXPECT_EQ(Stages(Pass()), "B");
    // Background active but its setting just went off.
    plugin.settings.backgroundMode = BACKGROUND_OFF;
    plugin.settings.eyeCorrection = true;
    EXPECT_EQ(Stages(Pass()), "C");
}

TEST_F(EffectChainTest, NoPictureModeHandsNoPictureAndLeavesTheVideo) {
    ActivateAll();
    WriteVideo(env.Path("videos/ten.mp4"), 10);
    Request(BACKGROUND_USER_FILE, Wide(env.Path("videos/ten.mp4")));
    ASSERT_EQ(VideoFrameOf(Pass()), 0);
    ASSERT_EQ(plugin.backVideoFrameIndex, 1);

    // The settings change between the resource update and the chain, so the
    // video is still open and the type still says video.
    plugin.settings.backgroundMode = BACKGROUND_NO_PICTURE;
    FreeBytes(&plugin.ptrFrameImg);
    ASSERT_TRUE(AllocBytes(&plugin.ptrFrameImg, W * H * 3));
    std::memset(plugin.ptrFrameImg, 0, W * H * 3);
    plugin.ProcessEffects(&plugin.ptrFrameImg, W, H);
    ASSERT_EQ(plugin.ptrFrameImg[0], 3);
    EXPECT_EQ(plugin.ptrFrameImg[1 + 3], 'B');
    EXPECT_EQ(plugin.ptrFrameImg[1 + 3 + 1], 1 | 2);  // noPicture, null backImg
    EXPECT_EQ(plugin.backVideoFrameIndex, 1);
    EXPECT_EQ(plugin.backVideo.get(cv::CAP_PROP_POS_FRAMES), 1.0);

    // And from the next pass on, as the resource update leaves it.
    const auto calls = Pass();
    ASSERT_EQ(Stages(calls), "CBS");
    EXPECT_TRUE(calls[1].noPicture);
    EXPECT_TRUE(calls[1].nullBackImg);
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
}

TEST_F(EffectChainTest, VideoLoopsOverAllFramesFirstThenAllButTheLast) {
    Activate(ALGO_BACK);
    WriteVideo(env.Path("videos/ten.mov"), 10);
    Request(BACKGROUND_USER_FILE, Wide(env.Path("videos/ten.mov")));
    std::vector<int> handed;
    for (int pass = 0; pass < 10 + 9 + 9; ++pass) handed.push_back(VideoFrameOf(Pass()));
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(i);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 9; ++i) expected.push_back(i);
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(plugin.backImgType, BACK_IMG_VIDEO);
    EXPECT_EQ(plugin.backVideoFrameIndex, 1);  // just rewound again
    EXPECT_TRUE(LogEntries(env.LogFile()).empty());
}

// A video frame is scaled into the matrix the plug-in keeps for it, made
// once for the frame size: the picture handed on is that frame, pass after
// pass, and the kept matrix is never made again while the size holds.
TEST_F(EffectChainTest, VideoFramesAreScaledIntoTheKeptMatrix) {
    Activate(ALGO_BACK);
    WriteVideo(env.Path("videos/ten.mp4"), 10);
    Request(BACKGROUND_USER_FILE, Wide(env.Path("videos/ten.mp4")));
    ASSERT_EQ(VideoFrameOf(Pass()), 0);
    const std::uint8_t* const scaled = plugin.backVideoScaled.data;
    ASSERT_NE(scaled, nullptr);
    for (int pass = 1; pass < 15; ++pass) {
        EXPECT_EQ(VideoFrameOf(Pass()), pass % 10) << "pass " << pass;
        EXPECT_EQ(plugin.backVideoScaled.data, scaled) << "pass " << pass;
        ASSERT_EQ(plugin.backVideoScaled.cols, W);
        ASSERT_EQ(plugin.backVideoScaled.rows, H);
        ASSERT_NE(plugin.ptrBackReplaceImg, nullptr);
        EXPECT_EQ(std::memcmp(plugin.ptrBackReplaceImg, plugin.backVideoScaled.data, W * H * 3), 0) << "pass " << pass;
    }
    // Off: the kept matrices go with the video.
    Request(BACKGROUND_OFF, std::wstring());
    Pass();
    EXPECT_TRUE(plugin.backVideoScaled.empty());
    EXPECT_TRUE(plugin.backVideoFrame.empty());
}

// A video of more pixels than a 1080p frame is decoded ahead of the loop, off
// the frame thread: the loop never decodes or scales one itself, and a pass
// the reader has no new frame for keeps the last one. The order is the
// loop's own: every frame, then all but the last, round after round.
TEST_F(EffectChainTest, LargeVideoIsReadAheadInTheLoopsOrder) {
    Activate(ALGO_BACK);
    const cv::Size large(2560, 1440);
    ASSERT_GT(std::uint64_t(large.area()), READ_AHEAD_PIXELS);
    WriteVideo(env.Path("videos/large.mov"), 10, large);
    if (HasFatalFailure()) return;
    Request(BACKGROUND_USER_FILE, Wide(env.Path("videos/large.mov")));

    std::vector<int> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(i);
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 9; ++i) expected.push_back(i);
    // Passes faster than the reader decodes: many find no new frame and hand
    // the last one again, which the order below leaves out. Only a pass
    // before the first frame may go without one (the first waits a while).
    std::vector<int> shown;
    for (int pass = 0; pass < 20000 && shown.size() < expected.size(); ++pass) {
        if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int frame = VideoFrameOf(Pass());
        if (frame < 0 && shown.empty()) continue;
        ASSERT_GE(frame, 0) << "pass " << pass << " went without a background";
        if (shown.empty() || shown.back() != frame) shown.push_back(frame);
        EXPECT_TRUE(plugin.backVideoFrame.empty()) << "the loop decoded a frame itself";
        EXPECT_TRUE(plugin.backVideoScaled.empty()) << "the loop scaled a frame itself";
    }
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(plugin.backVideoAhead.Running());
    EXPECT_TRUE(LogEntries(env.LogFile()).empty());

    // Off: the reader ends and the video closes.
    Request(BACKGROUND_OFF, std::wstring());
    Pass();
    EXPECT_FALSE(plugin.backVideoAhead.Running());
    EXPECT_FALSE(plugin.backVideo.isOpened());
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);

    // A new request starts from the first frame again.
    Request(BACKGROUND_USER_FILE, Wide(env.Path("videos/large.mov")));
    EXPECT_EQ(VideoFrameOf(Pass()), 0);
    EXPECT_TRUE(plugin.backVideoAhead.Running());
}

TEST_F(EffectChainTest, EmptyVideoReadLeavesTheFrameAndTheIndex) {
    Activate(ALGO_BACK);
    WriteVideo(env.Path("videos/ten.mp4"), 10);
    Request(BACKGROUND_USER_FILE, Wide(env.Path("videos/ten.mp4")));
    ASSERT_EQ(VideoFrameOf(Pass()), 0);
    ASSERT_EQ(VideoFrameOf(Pass()), 1);
    // Past the end: the next read comes back empty.
    ASSERT_TRUE(plugin.backVideo.set(cv::CAP_PROP_POS_FRAMES, 10));
    const std::uint8_t* background = plugin.ptrBackReplaceImg;
    EXPECT_EQ(Stages(Pass()), "");
    EXPECT_EQ(plugin.backVideoFrameIndex, 2);
    EXPECT_EQ(plugin.ptrBackReplaceImg, background);
    EXPECT_TRUE(plugin.backVideo.isOpened());
}

TEST_F(EffectChainTest, VideoWithANegativeReportedCountStillLoops) {
    Activate(ALGO_BACK);
    WriteVideo(env.Path("videos/ten.mp4"), 10);
    Request(BACKGROUND_USER_FILE, Wide(env.Path("videos/ten.mp4")));
    ASSERT_EQ(VideoFrameOf(Pass()), 0);
    // What a reader reporting -1 leaves behind.
    plugin.backVideoFrameCount = static_cast<std::uint32_t>(-1);
    std::vector<int> handed;
    for (int pass = 0; pass < 24; ++pass) handed.push_back(VideoFrameOf(Pass()));
    // The end shows as an empty read; the same pass starts again at frame 0.
    std::vector<int> expected;
    for (int i = 1; i < 25; ++i) expected.push_back(i % 10);
    EXPECT_EQ(handed, expected);
    EXPECT_GE(plugin.backVideoFrameIndex, 1);
    EXPECT_LE(plugin.backVideoFrameIndex, 10);
}

TEST_F(EffectChainTest, MissingStillPictureIsLoadedByTheStage) {
    ActivateAll();
    plugin.settings.backgroundMode = BACKGROUND_USER_FILE;
    plugin.backImgPath.Set(picture);
    plugin.backImgType = BACK_IMG_NONE;
    ASSERT_EQ(plugin.ptrBackReplaceImg, nullptr);
    plugin.ProcessEffects(&plugin.ptrFrameImg, W, H);  // no frame: nothing to do
    ASSERT_TRUE(AllocBytes(&plugin.ptrFrameImg, W * H * 3));
    std::memset(plugin.ptrFrameImg, 0, W * H * 3);
    plugin.ProcessBackgroundReplacement(&plugin.ptrFrameImg, W, H);
    EXPECT_EQ(plugin.backImgType, BACK_IMG_PICTURE);
    ASSERT_NE(plugin.ptrBackReplaceImg, nullptr);
    EXPECT_EQ(plugin.ptrFrameImg[0], 1);
    EXPECT_EQ(plugin.ptrFrameImg[3], 99);

    // The load fails: the host is told, the frame stays, settings untouched.
    TempEnv::WriteFile(env.Path("pictures/broken.jpg"), "not a picture");
    plugin.backImgPath.Set(Wide(env.Path("pictures/broken.jpg")));
    FreeBytes(&plugin.ptrBackReplaceImg);
    std::memset(plugin.ptrFrameImg, 0, W * H * 3);
    plugin.ProcessEffects(&plugin.ptrFrameImg, W, H);
    EXPECT_EQ(plugin.ptrFrameImg[0], 2);  // eye correction and person tracking only
    EXPECT_EQ(plugin.backImgType, BACK_IMG_NONE);
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_USER_FILE);
    ASSERT_TRUE(host.Log().WaitFor(1));
    EXPECT_EQ(NoticeIds(), std::vector<std::int32_t>{MSG_BACKGROUND_LOAD_FAILED});
    EXPECT_EQ(LogEntries(env.LogFile()), std::vector<std::string>{LINE_PICTURE});
}

TEST_F(EffectChainTest, FrameSizesWithNoPictureRunNoStage) {
    ActivateAll();
    Request(BACKGROUND_USER_FILE, picture);
    ASSERT_TRUE(AllocBytes(&plugin.ptrFrameImg, W * H * 3));
    std::memset(plugin.ptrFrameImg, 0, W * H * 3);
    const std::uint8_t* before = plugin.ptrFrameImg;
    for (const auto& [width, height] : {std::pair{0, H}, std::pair{W, -1}, std::pair{65536, 65536}}) {
        plugin.ProcessEffects(&plugin.ptrFrameImg, width, height);
        EXPECT_EQ(plugin.ptrFrameImg, before);
        EXPECT_EQ(plugin.ptrFrameImg[0], 0);
    }
}

}  // namespace
