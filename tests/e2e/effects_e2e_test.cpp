// Background replacement through the real processes: the host loads the
// recording test effect libraries from a private installation, and what
// FrameProcessBack was handed is read back from their journal file, what the
// plug-in returned from the driver's kept pictures.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

#include "e2e/LoopHarness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The context of the lines the plug-in's process thread writes.
constexpr const char* PROCESS_THREAD_CONTEXT_TEXT = "SmartCameraPlugin::Start::<lambda_1>::operator ()";
constexpr int kWidth = 640;
constexpr int kHeight = 480;
const std::string kEffects = std::string(SMARTCAM_FIXTURES_DIR) + "/effects/plugins";

std::uint64_t Digest(const cv::Mat& picture) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const cv::Mat whole = picture.isContinuous() ? picture : picture.clone();
    const auto* p = whole.ptr<std::uint8_t>();
    for (std::size_t i = 0, n = whole.total() * whole.elemSize(); i < n; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

cv::Mat Resized(const cv::Mat& picture) {
    cv::Mat out;
    cv::resize(picture, out, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
    return out;
}

// One FrameProcessBack line of the journal.
struct BackCall {
    std::string backImg;  // hex digest or "null"
    int width = 0;
    int height = 0;
    int noPicture = -1;
    int result = -1;
};

std::string Field(const std::string& line, const std::string& key) {
    const std::string token = " " + key + "=";
    const auto at = line.find(token);
    if (at == std::string::npos) return "";
    const auto from = at + token.size();
    return line.substr(from, line.find(' ', from) - from);
}

std::vector<BackCall> BackCalls(const std::string& journal) {
    std::vector<BackCall> calls;
    for (const auto& line : TempEnv::ReadLines(journal)) {
        if (line.rfind("background_replace FrameProcessBack ", 0) != 0) continue;
        BackCall call;
        call.backImg = Field(line, "backImg");
        call.width = std::atoi(Field(line, "width").c_str());
        call.height = std::atoi(Field(line, "height").c_str());
        call.noPicture = std::atoi(Field(line, "noPicture").c_str());
        call.result = std::atoi(Field(line, "result").c_str());
        calls.push_back(call);
    }
    return calls;
}

class EffectsEndToEnd : public LoopFixture, public ::testing::Test {
protected:
    void SetUp() override {
        journal_ = env_.Path("journal.txt");
        TempEnv::Set("SMARTCAM_TEST_EFFECT_JOURNAL", journal_);
        unsetenv("SMARTCAM_TEST_EFFECT_FAIL");
        ASSERT_NO_FATAL_FAILURE(MakeHome(env_.Home()));
    }
    void TearDown() override { unsetenv("SMARTCAM_TEST_EFFECT_JOURNAL"); }

    // The stage's installation, except that plugins/ holds the recording
    // libraries with their configuration, and the stage's rate file.
    static void MakeHome(const std::string& home) {
        for (const auto& entry : fs::directory_iterator(STAGE))
            if (entry.path().filename() != "plugins")
                fs::create_symlink(entry.path(), fs::path(home) / entry.path().filename());
        fs::create_directories(fs::path(home) / "plugins");
        for (const char* name :
             {"background_replace.so", "shadow_move.so", "eye_correction.so", "config_backgroud_replace.xml"}) {
            ASSERT_TRUE(fs::exists(fs::path(kEffects) / name)) << name;
            fs::create_symlink(fs::path(kEffects) / name, fs::path(home) / "plugins" / name);
        }
        fs::create_symlink(fs::path(STAGE) / "plugins" / "FPSControl.xml", fs::path(home) / "plugins" / "FPSControl.xml");
    }

    // Driver (640x480 MJPEG), then host; until the journal holds calls
    // FrameProcessBack calls and the trace pictures kept pictures.
    void Run(std::size_t calls, std::size_t pictures) {
        ASSERT_NO_FATAL_FAILURE(StartDriver(
            kMjpeg, {"--size", "640x480", "--trace-pictures", std::to_string(pictures)}));
        ASSERT_NO_FATAL_FAILURE(StartHost(env_.Home()));
        const auto until = SteadyClock::now() + kPatience;
        while (BackCalls(journal_).size() < calls || KeptPictures(trace_.Read()).size() < pictures) {
            if (SteadyClock::now() > until) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NO_FATAL_FAILURE(StopHost());
        ASSERT_NO_FATAL_FAILURE(StopDriver());
    }

    // The returned frames the driver kept, decoded, in the order received.
    std::vector<cv::Mat> KeptPictures(const Lines& lines) const {
        std::vector<cv::Mat> pictures;
        for (const auto& line : lines) {
            if (!IsFrame(line) || !line.contains("pictureFile")) continue;
            const std::string file = trace_.Path() + ".frame" + std::to_string(line["pictureFile"].get<int>());
            std::ifstream in(file, std::ios::binary);
            const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            pictures.push_back(data.empty() ? cv::Mat() : cv::imdecode(data, cv::IMREAD_COLOR));
        }
        return pictures;
    }

    std::string journal_;
};

// Mean absolute difference per channel between a and b over a grid of the
// pixels whose index in the frame is even (odd = false) or odd.
double GridDifference(const cv::Mat& a, const cv::Mat& b, bool odd) {
    double sum = 0;
    std::size_t n = 0;
    for (int y = 4; y < kHeight - 4; y += 6) {
        for (int x = 4 + (odd ? 1 : 0); x < kWidth - 4; x += 6) {
            const auto& pa = a.at<cv::Vec3b>(y, x);
            const auto& pb = b.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) sum += std::abs(pa[c] - pb[c]);
            n += 3;
        }
    }
    return sum / static_cast<double>(n);
}

TEST_F(EffectsEndToEnd, PresetPictureReachesTheLibraryAndTheReturnedFrames) {
    const cv::Mat preset = Resized(cv::imread(STAGE + "/res/drawable/SmartCamera/yuzhi1.jpg", cv::IMREAD_COLOR));
    ASSERT_EQ(preset.type(), CV_8UC3);
    const std::string expected = Hex(Digest(preset));

    ASSERT_NO_FATAL_FAILURE(Set({"background=1"}));
    ASSERT_NO_FATAL_FAILURE(Run(8, 4));

    const auto calls = BackCalls(journal_);
    ASSERT_GE(calls.size(), 8u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.backImg, expected);
        EXPECT_EQ(call.noPicture, 0);
        EXPECT_EQ(call.result, 1);
        EXPECT_EQ(call.width, kWidth);
        EXPECT_EQ(call.height, kHeight);
    }

    const auto pictures = KeptPictures(trace_.Read());
    ASSERT_GE(pictures.size(), 4u);
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        SCOPED_TRACE("returned frame " + std::to_string(k));
        ASSERT_EQ(pictures[k].size(), cv::Size(kWidth, kHeight));
        const double even = GridDifference(pictures[k], preset, false);
        const double odd = GridDifference(pictures[k], preset, true);
        // The copied pixels survive the encoding roughly; the others are the
        // camera frame brightened, far from the picture.
        EXPECT_LT(even, 24.0) << "odd: " << odd;
        EXPECT_GT(odd, even + 20.0) << "even: " << even;
    }
}

TEST_F(EffectsEndToEnd, TenFrameVideoLoopsZeroToNineThenZeroToEight) {
    constexpr int kVideoFrames = 10;
    // Flat, far-apart colours stay distinct through any resize.
    const std::string avi = env_.Path("loop.avi");
    {
        cv::VideoWriter writer(avi, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(160, 120));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < kVideoFrames; ++i)
            writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(20 * i, 255 - 20 * i, (70 * i) % 256)));
    }
    // The reader goes by content, the plug-in by extension.
    const std::string video = env_.Path("loop.mp4");
    fs::rename(avi, video);

    std::map<std::string, int> frameOf;
    {
        cv::VideoCapture reader(video);
        ASSERT_TRUE(reader.isOpened());
        ASSERT_EQ(static_cast<int>(reader.get(cv::CAP_PROP_FRAME_COUNT)), kVideoFrames);
        cv::Mat frame;
        for (int i = 0; i < kVideoFrames; ++i) {
            ASSERT_TRUE(reader.read(frame)) << i;
            frameOf[Hex(Digest(Resized(frame)))] = i;
        }
        ASSERT_EQ(frameOf.size(), static_cast<std::size_t>(kVideoFrames)) << "video frames not distinct";
    }

    // Three rounds after the first and into the next.
    constexpr std::size_t kCalls = kVideoFrames + 3 * (kVideoFrames - 1) + 2;
    ASSERT_NO_FATAL_FAILURE(Set({"background=5", "path=" + video}));
    ASSERT_NO_FATAL_FAILURE(Run(kCalls, 0));

    const auto calls = BackCalls(journal_);
    ASSERT_GE(calls.size(), kCalls);
    // 0-9 on the first round, 0-8 on every later one: -1 marks a picture
    // that is no frame of the video.
    std::vector<int> seen, expected;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto found = frameOf.find(calls[i].backImg);
        seen.push_back(found == frameOf.end() ? -1 : found->second);
        expected.push_back(i < kVideoFrames ? static_cast<int>(i) : static_cast<int>((i - kVideoFrames) % (kVideoFrames - 1)));
    }
    EXPECT_EQ(seen, expected);
    for (const auto& call : calls) {
        EXPECT_EQ(call.result, 1);
        EXPECT_EQ(call.width, kWidth);
        EXPECT_EQ(call.height, kHeight);
    }
}

TEST_F(EffectsEndToEnd, MissingConfigurationStopsTheThreadBeforeInitBack) {
    fs::remove(fs::path(env_.Home()) / "plugins" / "config_backgroud_replace.xml");
    ASSERT_NO_FATAL_FAILURE(Set({"background=1"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(kMjpeg, {"--size", "640x480"}));
    ASSERT_NO_FATAL_FAILURE(StartHost(env_.Home()));
    const std::string line = std::string("ERROR Failed to update algo libs(") + PROCESS_THREAD_CONTEXT_TEXT + ")";
    const auto until = SteadyClock::now() + kPatience;
    auto logged = [&] {
        for (const auto& entry : LogEntries(env_.LogFile()))
            if (entry == line) return true;
        return false;
    };
    while (!logged() && SteadyClock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logged());
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    // The background library was loaded and looked up, never initialised.
    for (const auto& entry : TempEnv::ReadLines(journal_)) EXPECT_EQ(entry.find("InitBack"), std::string::npos) << entry;
}

}  // namespace
}  // namespace e2e
