// Background paths that name something other than a regular file: a FIFO, a
// socket, a device or a folder under a picture's or a video's name. Each is a
// file that cannot be loaded (its line, the fallback, the notices), and none
// may hold the process thread: a FIFO's open would wait for a writer, and
// Stop joins that thread. Every wait here is bounded; a reader stuck on a
// FIFO is released by opening its write end, so a fault fails the test
// instead of hanging the suite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "KxFileUtil.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/HostRouter.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"
#include "test_hooks.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// As in the other background suites: two reader back ends that only add
// noise to a probe are left out; set before the first reader is made.
const bool quietVideoProbe = [] {
    setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 0);
    setenv("OPENCV_VIDEOIO_PRIORITY_GSTREAMER", "0", 0);
    return true;
}();

// Far beyond what a pass that does not wait needs; only a wait runs into it.
constexpr auto kPatience = 10s;

const std::string LINE_PICTURE = "ERROR Failed to load back image(SmartCameraPlugin::LoadBackImage)";
const std::string LINE_VIDEO_OPEN = "ERROR Background Video Open Failed!(SmartCameraPlugin::LoadBackImage)";

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Lets a reader blocked in the FIFO's open go on and ends a read that waits:
// the write end opened and closed again. Only works while a reader is there.
void ReleaseFifo(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// Runs fn on its own thread; false when it did not return within the
// patience. The FIFOs are then released until it has returned (a reader may
// try more than once).
bool ReturnsInTime(const std::function<void()>& fn, const std::vector<std::string>& fifos) {
    auto future = std::async(std::launch::async, fn);
    if (future.wait_for(kPatience) == std::future_status::ready) {
        future.get();
        return true;
    }
    while (future.wait_for(50ms) != std::future_status::ready)
        for (const auto& fifo : fifos) ReleaseFifo(fifo);
    future.get();
    return false;
}

void MakeFifo(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void MakeSocketFile(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    ASSERT_EQ(bound, 0) << path;
}

void WritePicture(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(30, 40, CV_8UC3, cv::Scalar(99, 50, 10))));
}

class BackgroundFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Started());
        plugin.userSid.Set(L"S-1-22-1-4244");
        good = Wide(env.Path("pictures/good.png"));
        WritePicture(env.Path("pictures/good.png"));
    }

    std::vector<std::int32_t> NoticeIds() {
        std::vector<std::int32_t> ids;
        for (const auto& m : host.Notices()) ids.push_back(m.msgId);
        return ids;
    }
    void Request(std::int32_t mode, const std::wstring& path) {
        plugin.settings.backgroundMode = mode;
        if (plugin.backImgPath.SetIfDifferent(path)) plugin.backgroundChanged = 1;
    }
    // One resource pass of the process thread, with the switch on.
    bool Pass() {
        plugin.frameTypeChanged = 0;
        return plugin.UpdateRes(64, 48, FRAME_TYPE_MJPG, true);
    }

    TempEnv env;
    HostRouter host;
    SmartCameraPlugin plugin;
    std::wstring good;
};

TEST_F(BackgroundFilesTest, AnythingButARegularFileIsAFileThatCannotBeLoaded) {
    const std::string feed = env.Path("odd/feed.png");
    const std::string video = env.Path("odd/x.mp4");
    MakeFifo(feed);
    MakeFifo(video);
    fs::create_directories(env.Path("odd/dir.jpg"));
    fs::create_directories(env.Path("odd/dir.mov"));
    MakeSocketFile(env.Path("odd/s.png"));
    fs::create_symlink("/dev/zero", env.Path("odd/z.png"));
    fs::create_symlink("/dev/zero", env.Path("odd/z.mp4"));
    const struct {
        const char* name;
        const std::string& line;
    } cases[] = {
        {"feed.png", LINE_PICTURE}, {"x.mp4", LINE_VIDEO_OPEN}, {"dir.jpg", LINE_PICTURE},
        {"dir.mov", LINE_VIDEO_OPEN}, {"s.png", LINE_PICTURE},  {"z.png", LINE_PICTURE},
        {"z.mp4", LINE_VIDEO_OPEN},
    };

    Request(BACKGROUND_USER_FILE, good);
    ASSERT_TRUE(Pass());
    ASSERT_EQ(plugin.backImgType, BACK_IMG_PICTURE);
    std::size_t notices = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lines = LogEntries(env.LogFile()).size();
        Request(BACKGROUND_USER_FILE, Wide(env.Path(std::string("odd/") + c.name)));
        bool result = false;
        EXPECT_TRUE(ReturnsInTime([&] { result = Pass(); }, {feed, video})) << "the pass waited on the file";
        EXPECT_TRUE(result);

        const auto log = LogEntries(env.LogFile());
        ASSERT_EQ(log.size(), lines + 1);
        EXPECT_EQ(log.back(), c.line);
        EXPECT_EQ(plugin.backImgType, BACK_IMG_NONE);
        EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
        EXPECT_FALSE(plugin.backVideo.isOpened());
        // Back to the background that worked, stored and announced.
        EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_USER_FILE);
        EXPECT_EQ(plugin.backImgPath.Get(), good);
        std::wstring stored;
        EXPECT_TRUE(Registry::GetValue(HKEY_USERS, plugin.userSid.Get() + SETTINGS_KEY,
                                       L"smart_camera_background_image_path", stored, KEY_ALL_ACCESS));
        EXPECT_EQ(stored, good);
        notices += 2;
        ASSERT_TRUE(host.Log().WaitFor(notices));
        const auto ids = NoticeIds();
        ASSERT_EQ(ids.size(), notices);
        EXPECT_EQ(ids[notices - 2], MSG_SETTINGS_CHANGED);
        EXPECT_EQ(ids[notices - 1], MSG_BACKGROUND_LOAD_FAILED);

        // The next pass loads the fallback.
        ASSERT_TRUE(Pass());
        EXPECT_EQ(plugin.backImgType, BACK_IMG_PICTURE);
        EXPECT_NE(plugin.ptrBackReplaceImg, nullptr);
    }
}

// The process thread running against a driver played by the test, with a
// FIFO as the user's background: the thread must go on, and Stop return.
class BackgroundFifoStopTest : public ::testing::Test {
protected:
    static constexpr const wchar_t* SID = L"S-1-22-1-1";

    void SetUp() override {
        // An installation whose plug-ins folder holds the test effect
        // libraries, so the background stage is activated without models.
        const fs::path home = env.Path("fxhome");
        fs::create_directories(home / "plugins");
        for (const auto& entry : fs::directory_iterator(SMARTCAM_STAGE_DIR))
            if (entry.path().filename() != "plugins") fs::create_symlink(entry.path(), home / entry.path().filename());
        const fs::path fixtures = fs::path(SMARTCAM_FIXTURES_DIR) / "effects" / "plugins";
        for (const char* name :
             {"background_replace.so", "shadow_move.so", "eye_correction.so", "config_backgroud_replace.xml"})
            fs::create_symlink(fixtures / name, home / "plugins" / name);
        fs::create_symlink(fs::path(SMARTCAM_STAGE_DIR) / "plugins" / "FPSControl.xml",
                           home / "plugins" / "FPSControl.xml");
        TempEnv::Set("SMARTCAM_HOME", home.string());
        compat::SetSessionSourceForTesting(
            [] { return std::vector<compat::SessionRecord>{{1, L"Console", WTSActive, true, 1, true}}; });
        compat::SetTokenPrivilegeForTesting(1);
    }
    void TearDown() override {
        compat::SetSessionSourceForTesting({});
        compat::SetTokenPrivilegeForTesting(-1);
    }

    TempEnv env;
};

TEST_F(BackgroundFifoStopTest, StopReturnsWhileTheBackgroundIsAFifo) {
    const std::string fifo = env.Path("pictures/feed.png");
    ASSERT_NO_FATAL_FAILURE(MakeFifo(fifo));
    const std::wstring key = std::wstring(SID) + SETTINGS_KEY;
    for (auto [name, value] : {std::pair{L"smart_camera_switch", 1}, {L"smart_camera_person_track", 0},
                               {L"smart_camera_eye_correction", 0},
                               {L"smart_camera_background_replacement", static_cast<int>(BACKGROUND_USER_FILE)}})
        Registry::SetValue(HKEY_USERS, key, name, value, KEY_ALL_ACCESS);
    Registry::SetValue(HKEY_USERS, key, L"smart_camera_background_image_path", Wide(fifo), KEY_ALL_ACCESS);

    const ScriptedDriver::Bytes yuy2(640 * 480 * 2, 0x60);
    ScriptedDriver driver(env.Path("run"), [&](const ScriptedDriver::Request& r) {
        if (r.code != ScriptedDriver::FRAME) return ScriptedDriver::Ok(ScriptedDriver::U32(1));
        const FrameProps header{FRAME_TYPE_YUY2, static_cast<std::uint32_t>(yuy2.size()), 640, 480};
        ScriptedDriver::Bytes out(sizeof header + yuy2.size());
        std::memcpy(out.data(), &header, sizeof header);
        std::memcpy(out.data() + sizeof header, yuy2.data(), yuy2.size());
        return ScriptedDriver::Ok(out);
    });

    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    // The first frame's resource pass tries the FIFO and falls back.
    bool tried = false;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !tried && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        for (const auto& line : LogEntries(env.LogFile())) tried = tried || line == LINE_PICTURE;
    }
    EXPECT_TRUE(tried) << "the process thread never got past the FIFO";
    EXPECT_TRUE(plugin.isRunning);
    bool stopped = false;
    EXPECT_TRUE(ReturnsInTime([&] { stopped = plugin.Stop(); }, {fifo})) << "Stop waited for the process thread";
    EXPECT_TRUE(stopped);
}

}  // namespace
