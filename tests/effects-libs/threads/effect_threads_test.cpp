// The three effect libraries on four effect threads, loaded through the
// layer's loader as the plug-in loads them: once a frame is done the
// library's pool leaves the cores alone, and the pictures are those one
// thread gives, at frame sizes whose guide and crop bands split evenly and
// at sizes whose do not.
#include "effects-libs/EffectLib.h"

#include "support/ProcessCpu.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using effecttest::EffectLib;
using effecttest::Kind;

constexpr Kind KINDS[] = {Kind::Back, Kind::Shadow, Kind::Correct};

// A portrait walking slowly across a textured room, with a little noise:
// the face detector, the mesh and the iris model all run, the person mask
// moves, the framing follows.
std::vector<cv::Mat> Walk(cv::Size size, int frames) {
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + "grace_hopper.jpg", cv::IMREAD_COLOR);
    if (picture.empty()) return {};
    cv::RNG rng(7);
    cv::Mat room(size.height / 16 + 2, size.width / 16 + 2, CV_8UC3);
    rng.fill(room, cv::RNG::UNIFORM, 40, 220);
    cv::resize(room, room, size, 0, 0, cv::INTER_CUBIC);
    const int height = size.height * 4 / 5;
    const int width = picture.cols * height / picture.rows;
    cv::Mat person;
    cv::resize(picture, person, {width, height}, 0, 0, cv::INTER_AREA);
    std::vector<cv::Mat> walk;
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame = room.clone();
        const int x = std::min(size.width - width, (size.width - width) / 3 + i * size.width / 200);
        person.copyTo(frame(cv::Rect(x, size.height - height, width, height)));
        cv::Mat noise(size, CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 2.0);
        cv::add(frame, noise, frame, cv::noArray(), CV_8UC3);
        walk.push_back(frame);
    }
    return walk;
}

cv::Mat Backdrop(cv::Size size) {
    cv::Mat back(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            back.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(x * 255 / size.width), 120,
                                                 static_cast<std::uint8_t>(y * 255 / size.height));
    return back;
}

// Four threads for the libraries whose models load from now on (each reads
// the count then).
void UseThreads(int threads) { ASSERT_EQ(setenv("SMARTCAM_EFFECT_THREADS", std::to_string(threads).c_str(), 1), 0); }

// Every library stays loaded for the whole run, the staged ones (on four
// threads) and their copies (on one): each load makes an instance table and
// the processor tables of the libraries under XNNPACK, never freed, which an
// unload would strand.
class KeepLibrariesLoaded : public ::testing::Environment {
public:
    void SetUp() override {
        UseThreads(4);
        for (Kind kind : KINDS) {
            const std::wstring path = compat::ToWide(effecttest::PLUGINS_DIR + effecttest::LibraryFile(kind));
            ASSERT_NE(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
        }
    }
};
const auto* const keepLoaded = ::testing::AddGlobalTestEnvironment(new KeepLibrariesLoaded);

// A private folder for the copies, removed at exit.
class CopyFolder {
public:
    CopyFolder() {
        // In the build tree: the loader refuses a library in a folder such as
        // /tmp that others may write to.
        std::string name = std::string(SMARTCAM_FIXTURES_DIR) + "/effect-threads-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~CopyFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    CopyFolder(const CopyFolder&) = delete;
    CopyFolder& operator=(const CopyFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A copy of the library in that folder, loaded for the run and started once
// with its models on one thread: loaded from another path, it is a module of
// its own, whose pool is made at the count its first models load with.
// Empty when it cannot be made.
std::string OneThreadCopy(Kind kind) {
    static const CopyFolder folder;
    static std::string copies[std::size(KINDS)];
    std::string& copy = copies[static_cast<int>(kind)];
    if (!copy.empty() || folder.Path().empty()) return copy;
    const std::string path = folder.Path() + "/" + effecttest::LibraryFile(kind);
    std::error_code error;
    if (!std::filesystem::copy_file(effecttest::PLUGINS_DIR + effecttest::LibraryFile(kind), path, error)) return {};
    UseThreads(1);
    if (LoadLibraryExW(compat::ToWide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) return {};
    EffectLib first(kind, path);
    if (first.Start(640, 480)) copy = path;
    return copy;
}

// A worker left spinning once a frame is done takes a core from what runs
// next (the other libraries, the plug-in's encode): idle between frames, the
// process must use next to no processor time. Spinning, a pool's three
// workers use over 100 ms of it in that time here.
TEST(FourEffectThreads, EveryLibrarysWorkersSleepOnceAFrameIsDone) {
    UseThreads(4);
    const cv::Size size(1280, 720);
    const std::vector<cv::Mat> walk = Walk(size, 6);
    ASSERT_FALSE(walk.empty());
    const cv::Mat back = Backdrop(size);
    for (Kind kind : KINDS) {
        EffectLib lib(kind);
        ASSERT_TRUE(lib.Start(size.width, size.height)) << effecttest::LibraryFile(kind);
        cv::Mat out;
        for (std::size_t i = 0; i < walk.size(); ++i) {
            ASSERT_EQ(lib.Process(walk[i], out, back), 1) << effecttest::LibraryFile(kind);
            const double before = ProcessCpuMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_LT(ProcessCpuMs() - before, 30.0)
                << effecttest::LibraryFile(kind) << ", frame " << i << ": the pool's workers kept running after the frame";
        }
    }
}

// The library's pictures on four threads against a copy of it loaded on one
// (a copy from another path is a module of its own: its pool is made at the
// count its models loaded with). The bands over the threads must not show:
// at most a level of difference, from the models' own float rounding where
// the pool splits their sums otherwise, on a few pixels.
TEST(FourEffectThreads, GiveTheOneThreadPictures) {
    struct Case {
        Kind kind;
        cv::Size size;
        bool noPicture;
    };
    // 1280x720, 640x480 and 1920x1080 divide into the background's guide;
    // 800x600 and 1278x718 do not.
    const Case cases[] = {
        {Kind::Back, {1280, 720}, false},   {Kind::Back, {640, 480}, false},  {Kind::Back, {1920, 1080}, false},
        {Kind::Back, {800, 600}, false},    {Kind::Back, {1278, 718}, false}, {Kind::Back, {1280, 720}, true},
        {Kind::Shadow, {1280, 720}, false}, {Kind::Shadow, {800, 600}, false}, {Kind::Correct, {1280, 720}, false},
        {Kind::Correct, {640, 480}, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(effecttest::LibraryFile(c.kind)) + " at " + std::to_string(c.size.width) + "x" +
                                 std::to_string(c.size.height) + (c.noPicture ? " (blur)" : "");
        const std::string copy = OneThreadCopy(c.kind);
        ASSERT_FALSE(copy.empty()) << name << ": no copy of the library";

        UseThreads(1);
        EffectLib one(c.kind, copy);
        ASSERT_TRUE(one.Start(c.size.width, c.size.height)) << name;
        UseThreads(4);
        EffectLib four(c.kind);
        ASSERT_TRUE(four.Start(c.size.width, c.size.height)) << name;

        const std::vector<cv::Mat> walk = Walk(c.size, 8);
        ASSERT_FALSE(walk.empty());
        const cv::Mat back = Backdrop(c.size);
        const cv::Mat none;
        cv::Mat outOne, outFour, diff;
        for (std::size_t i = 0; i < walk.size(); ++i) {
            ASSERT_EQ(one.Process(walk[i], outOne, c.noPicture ? none : back, c.noPicture), 1) << name;
            ASSERT_EQ(four.Process(walk[i], outFour, c.noPicture ? none : back, c.noPicture), 1) << name;
            cv::absdiff(outOne, outFour, diff);
            double largest = 0;
            cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
            const double changed = static_cast<double>(cv::countNonZero(diff.reshape(1))) / diff.total();
            std::printf("%s, frame %zu: largest difference %.0f, %.4f %% of the values differ\n", name.c_str(), i,
                        largest, 100 * changed);
            EXPECT_LE(largest, 1.0) << name << ", frame " << i;
            EXPECT_LE(changed, 0.001) << name << ", frame " << i;
        }
    }
    unsetenv("SMARTCAM_EFFECT_THREADS");
}

}  // namespace
