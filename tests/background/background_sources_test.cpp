// Background sources: the requested picture or video made ready at the frame
// size, the fallback to the last background that worked, turning off when the
// file is gone, the notices and stored settings that go with both, and the
// release of what is no longer wanted.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime knows each allocation's exact size.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#define BG_TEST_EXACT_SIZES 1
#endif

#include "KxFileUtil.h"
#include "base/ByteBuffer.h"
#include "pipeline/JpegEdits.h"
#include "pipeline/PictureFile.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"

namespace {

// Probing a file that is no video walks every reader back end in turn. Two
// of them are no part of what is tested and only add noise: the one for USB
// still cameras scans the bus and leaks inside its USB library, and the media
// framework one synchronises its probe threads inside uninstrumented code,
// which the race detector reports. Set before the first reader is made; the
// test videos are read by the default back end either way.
const bool quietVideoProbe = [] {
    setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 0);
    setenv("OPENCV_VIDEOIO_PRIORITY_GSTREAMER", "0", 0);
    return true;
}();

const std::wstring SID = L"S-1-22-1-4243";
const std::wstring KEY = SID + SETTINGS_KEY;
constexpr const wchar_t* VALUE_MODE = L"smart_camera_background_replacement";
constexpr const wchar_t* VALUE_PATH = L"smart_camera_background_image_path";

const std::string LINE_WRONG_PATH = "ERROR Wrong back image path(SmartCameraPlugin::LoadBackImage)";
const std::string LINE_VIDEO_OPEN = "ERROR Background Video Open Failed!(SmartCameraPlugin::LoadBackImage)";
const std::string LINE_VIDEO_READ = "ERROR Background Video Read Failed!(SmartCameraPlugin::LoadBackImage)";
const std::string LINE_PICTURE = "ERROR Failed to load back image(SmartCameraPlugin::LoadBackImage)";

const cv::Vec3b TOP_LEFT(255, 0, 0);
const cv::Vec3b TOP_RIGHT(0, 0, 255);
const cv::Vec3b BOTTOM_LEFT(0, 255, 0);
const cv::Vec3b BOTTOM_RIGHT(255, 255, 255);

std::wstring Wide(const std::string& utf8) {
    // Test paths are built from UTF-8 literals; wchar_t is UTF-32 here.
    std::wstring out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(static_cast<wchar_t>(cp));
        i += 1 + extra;
    }
    return out;
}

void WriteQuadrantPicture(const std::string& path, int width = 800, int height = 600) {
    cv::Mat picture(height, width, CV_8UC3);
    picture(cv::Rect(0, 0, width / 2, height / 2)).setTo(cv::Scalar(TOP_LEFT));
    picture(cv::Rect(width / 2, 0, width - width / 2, height / 2)).setTo(cv::Scalar(TOP_RIGHT));
    picture(cv::Rect(0, height / 2, width / 2, height - height / 2)).setTo(cv::Scalar(BOTTOM_LEFT));
    picture(cv::Rect(width / 2, height / 2, width - width / 2, height - height / 2)).setTo(cv::Scalar(BOTTOM_RIGHT));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(cv::imwrite(path, picture));
}

// A motion-JPEG video whose frame i is a flat grey of level 20 * i, written as
// AVI under whatever name the test needs: readers probe the content. Frames
// of one grey channel keep a huge video cheap to write.
void WriteVideo(const std::string& path, int frames, cv::Size size = cv::Size(64, 48), bool colour = true) {
    const std::string avi = path + ".avi";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        cv::VideoWriter writer(avi, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, size, colour);
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < frames; ++i)
            writer.write(cv::Mat(size, colour ? CV_8UC3 : CV_8UC1, cv::Scalar::all(20 * i)));
    }
    std::filesystem::rename(avi, path);
}

void ExpectQuadrants(const std::uint8_t* bgr, int width, int height) {
    ASSERT_NE(bgr, nullptr);
    const cv::Mat picture(height, width, CV_8UC3, const_cast<std::uint8_t*>(bgr));
    const int m = 4;
    const struct {
        cv::Point at;
        cv::Vec3b colour;
    } corners[] = {{{m, m}, TOP_LEFT},
                   {{width - 1 - m, m}, TOP_RIGHT},
                   {{m, height - 1 - m}, BOTTOM_LEFT},
                   {{width - 1 - m, height - 1 - m}, BOTTOM_RIGHT}};
    for (const auto& corner : corners) {
        const cv::Vec3b got = picture.at<cv::Vec3b>(corner.at);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], corner.colour[c], 24) << "at " << corner.at << " ch " << c;
    }
}

// The buffer's exact size where the allocator can tell it, else a bound.
void ExpectAllocatedBytes(const std::uint8_t* p, std::size_t expected) {
    ASSERT_NE(p, nullptr);
#ifdef BG_TEST_EXACT_SIZES
    EXPECT_EQ(__sanitizer_get_allocated_size(p), expected);
#else
    const std::size_t usable = malloc_usable_size(const_cast<std::uint8_t*>(p));
    EXPECT_GE(usable, expected);
    EXPECT_LT(usable, expected + 8192);
#endif
}

std::optional<int> StoredMode() {
    int value = 0;
    if (!Registry::GetValue(HKEY_USERS, KEY, VALUE_MODE, value, KEY_ALL_ACCESS)) return std::nullopt;
    return value;
}

std::optional<std::wstring> StoredPath() {
    std::wstring value;
    if (!Registry::GetValue(HKEY_USERS, KEY, VALUE_PATH, value, KEY_ALL_ACCESS)) return std::nullopt;
    return value;
}

class BackgroundSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Started());
        plugin.userSid.Set(SID);
        WriteQuadrantPicture(env.Path("home/res/drawable/SmartCamera/switch.png"), 320, 240);
        FileInfo::GetSelfFullFilePath(plugin.switchOffImgPath, L"res\\drawable\\SmartCamera\\switch.png");
        good = File("pictures/good.jpg");
        WriteQuadrantPicture(env.Path("pictures/good.jpg"));
    }

    std::wstring File(const std::string& relative) const { return Wide(env.Path(relative)); }
    std::vector<std::string> Log() const { return LogEntries(env.LogFile()); }
    std::vector<std::int32_t> NoticeIds() {
        std::vector<std::int32_t> ids;
        for (const auto& m : host.Notices()) ids.push_back(m.msgId);
        return ids;
    }
    // What the settings refresh does when the user picks a background.
    void Request(std::int32_t mode, const std::wstring& path) {
        plugin.settings.backgroundMode = mode;
        if (plugin.backImgPath.SetIfDifferent(path)) plugin.backgroundChanged = 1;
    }
    bool Pass(std::int32_t width = 1280, std::int32_t height = 720, bool changed = false, bool switchOn = true) {
        plugin.frameTypeChanged = changed ? 1u : 0u;
        return plugin.UpdateRes(width, height, FRAME_TYPE_MJPG, switchOn);
    }
    // A background that worked: the fallback for what follows.
    void LoadGood() {
        Request(BACKGROUND_USER_FILE, good);
        ASSERT_TRUE(Pass());
        ASSERT_EQ(plugin.backImgType, BACK_IMG_PICTURE);
        ASSERT_EQ(plugin.lastBackImgPath, good);
        ASSERT_EQ(plugin.lastBackgroundMode, BACKGROUND_USER_FILE);
    }

    TempEnv env;
    HostRouter host;
    SmartCameraPlugin plugin;
    std::wstring good;
};

TEST(BackgroundFileKindTest, LastDotOfTheWholePathDecides) {
    const struct {
        const wchar_t* path;
        bool image, video;
    } cases[] = {
        {L"/p/a.jpg", true, false},        {L"/p/a.JPG", true, false},
        {L"/p/a.JpEg", true, false},       {L"/p/a.png", true, false},
        {L"/p/a.bmp", true, false},        {L"/p/b.mp4", false, true},
        {L"/p/b.MOV", false, true},        {L"/p/noext", false, false},
        {L"C:\\My.Pics\\beach", false, false}, {L"/my.jpg/beach", false, false},
        {L"/p/a.jpg.txt", false, false},   {L"/p/a.mp4.png", true, false},
        {L"/p/a.", false, false},          {L"", false, false},
        {L"/p/a.gif", false, false},       {L"/p/a.mp4 ", false, false},
        // Only ASCII capitals are folded: a fullwidth letter is another letter.
        {L"/p/a.\xFF2Apg", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "path #" << (&c - cases));
        EXPECT_EQ(IsImageFile(c.path), c.image);
        EXPECT_EQ(IsVideoFile(c.path), c.video);
    }
}

TEST_F(BackgroundSourcesTest, PictureIsStretchedToTheFrameAndReloadedOnASizeChange) {
    Request(BACKGROUND_USER_FILE, good);
    ASSERT_TRUE(Pass(1280, 720));
    EXPECT_EQ(plugin.backImgType, BACK_IMG_PICTURE);
    EXPECT_EQ(plugin.backgroundChanged, 0u);
    ExpectAllocatedBytes(plugin.ptrBackReplaceImg, 2764800);
    ExpectQuadrants(plugin.ptrBackReplaceImg, 1280, 720);

    // Nothing changed: the same buffer, not read again.
    const std::uint8_t* kept = plugin.ptrBackReplaceImg;
    ASSERT_TRUE(Pass(1280, 720));
    EXPECT_EQ(plugin.ptrBackReplaceImg, kept);

    ASSERT_TRUE(Pass(640, 480, true));
    ExpectAllocatedBytes(plugin.ptrBackReplaceImg, 921600);
    ExpectQuadrants(plugin.ptrBackReplaceImg, 640, 480);
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(NoticeIds().empty());
}

TEST_F(BackgroundSourcesTest, AnyPictureFormatLoadsAsEightBitBgr) {
    const struct {
        const char* name;
        cv::Mat picture;
        cv::Vec3b expected;
    } cases[] = {
        {"gray.png", cv::Mat(30, 40, CV_8UC1, cv::Scalar(77)), {77, 77, 77}},
        // Transparent pixels keep their colour: the alpha is dropped, not applied.
        {"alpha.png", cv::Mat(30, 40, CV_8UC4, cv::Scalar(10, 200, 30, 0)), {10, 200, 30}},
        {"deep.png", cv::Mat(30, 40, CV_16UC3, cv::Scalar(0x8000, 0xFF00, 0x0100)), {128, 255, 1}},
        {"UPPER.BMP", cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)), {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = env.Path(std::string("formats/") + c.name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(cv::imwrite(path, c.picture));
        ASSERT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(path), 64, 48), 1);
        ExpectAllocatedBytes(plugin.ptrBackReplaceImg, 64 * 48 * 3);
        const cv::Mat bgr(48, 64, CV_8UC3, plugin.ptrBackReplaceImg);
        for (const cv::Point at : {cv::Point(0, 0), cv::Point(63, 47)})
            EXPECT_EQ(bgr.at<cv::Vec3b>(at), c.expected) << at;
    }
    EXPECT_TRUE(Log().empty());
}

TEST_F(BackgroundSourcesTest, NonAsciiPathsLoadPictureAndVideo) {
    const std::string folder = "Bilder/\xE6\x97\xA5\xE6\x9C\xAC j\xC3\xB6rg";
    WriteQuadrantPicture(env.Path(folder + "/Hintergr\xC3\xBCnd.png"), 160, 120);
    ASSERT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, File(folder + "/Hintergr\xC3\xBCnd.png"), 320, 240),
              1);
    ExpectQuadrants(plugin.ptrBackReplaceImg, 320, 240);

    WriteVideo(env.Path(folder + "/\xF0\x9F\x93\xB7.mov"), 10);
    EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, File(folder + "/\xF0\x9F\x93\xB7.mov"), 320, 240), 2);
    EXPECT_TRUE(plugin.backVideo.isOpened());
    EXPECT_TRUE(Log().empty());
}

TEST_F(BackgroundSourcesTest, VideoNeedsTenFramesAndOpensAtTheFirst) {
    WriteVideo(env.Path("videos/nine.mp4"), 9);
    WriteVideo(env.Path("videos/ten.MOV"), 10);
    // A picture held from before goes, whatever the outcome.
    ASSERT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, good, 32, 24), 1);

    EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, File("videos/nine.mp4"), 320, 240), 0);
    EXPECT_FALSE(plugin.backVideo.isOpened());
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
    EXPECT_EQ(Log(), std::vector<std::string>{LINE_VIDEO_READ});

    plugin.backVideoFrameIndex = 7;
    EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, File("videos/ten.MOV"), 320, 240), 2);
    EXPECT_TRUE(plugin.backVideo.isOpened());
    EXPECT_EQ(plugin.backVideoFrameCount, 10u);
    EXPECT_EQ(plugin.backVideoFrameIndex, 0);
    EXPECT_EQ(plugin.backVideo.get(cv::CAP_PROP_POS_FRAMES), 0.0);
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);  // the chain fills it frame by frame
    // The probe frame was put back: the first read is frame 0.
    cv::Mat first;
    ASSERT_TRUE(plugin.backVideo.read(first));
    EXPECT_NEAR(first.at<cv::Vec3b>(24, 32)[0], 0, 6);
    EXPECT_EQ(Log().size(), 1u);

    // A picture after a video closes the video.
    EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, good, 32, 24), 1);
    EXPECT_FALSE(plugin.backVideo.isOpened());
}

TEST_F(BackgroundSourcesTest, PictureAtASizeThatHasNoneFailsWithItsLine) {
    for (const auto& [width, height] : {std::pair{0, 720}, std::pair{1280, -1}, std::pair{65536, 65536}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, good, width, height), 0);
        EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
        const auto log = Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), LINE_PICTURE);
    }
}

TEST_F(BackgroundSourcesTest, MissingFileTurnsTheBackgroundOff) {
    LoadGood();
    // The file goes while it is shown: nothing happens until the next reload.
    std::filesystem::remove(env.Path("pictures/good.jpg"));
    ASSERT_TRUE(Pass());
    EXPECT_NE(plugin.ptrBackReplaceImg, nullptr);
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_USER_FILE);
    EXPECT_TRUE(NoticeIds().empty());

    ASSERT_TRUE(Pass(640, 480, true));
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_OFF);
    EXPECT_EQ(plugin.backImgPath.Get(), L"");
    EXPECT_EQ(StoredMode(), 0);
    EXPECT_EQ(StoredPath(), L"");
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
    ASSERT_TRUE(host.Log().WaitFor(2));
    EXPECT_EQ(NoticeIds(), (std::vector<std::int32_t>{MSG_SETTINGS_CHANGED, MSG_BACKGROUND_MISSING}));
    EXPECT_TRUE(Log().empty());

    // An empty path names no file either.
    Request(BACKGROUND_USER_FILE, L"");
    ASSERT_TRUE(Pass());
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_OFF);
    ASSERT_TRUE(host.Log().WaitFor(4));
    EXPECT_EQ(NoticeIds().back(), MSG_BACKGROUND_MISSING);
}

TEST_F(BackgroundSourcesTest, FileThatCannotBeUsedFallsBackToTheLastOneThatWorked) {
    std::filesystem::create_directories(env.Path("My.Pics"));
    TempEnv::WriteFile(env.Path("My.Pics/beach"), "no extension");
    TempEnv::WriteFile(env.Path("bad/notes.txt"), "text");
    TempEnv::WriteFile(env.Path("bad/broken.jpg"), "not a JPEG at all");
    TempEnv::WriteFile(env.Path("bad/broken.mp4"), "not a video at all");
    WriteVideo(env.Path("bad/short.mov"), 9);
    const struct {
        std::string file;
        std::string line;
    } cases[] = {
        {"My.Pics/beach", LINE_WRONG_PATH}, {"bad/notes.txt", LINE_WRONG_PATH}, {"bad/broken.jpg", LINE_PICTURE},
        {"bad/broken.mp4", LINE_VIDEO_OPEN}, {"bad/short.mov", LINE_VIDEO_READ},
    };
    LoadGood();
    std::size_t notices = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::size_t lines = Log().size();
        Request(BACKGROUND_USER_FILE, File(c.file));
        ASSERT_TRUE(Pass());

        const auto log = Log();
        ASSERT_EQ(log.size(), lines + 1);
        EXPECT_EQ(log.back(), c.line);
        EXPECT_EQ(plugin.backImgType, BACK_IMG_NONE);
        EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
        EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_USER_FILE);
        EXPECT_EQ(plugin.backImgPath.Get(), good);
        EXPECT_EQ(StoredMode(), BACKGROUND_USER_FILE);
        EXPECT_EQ(StoredPath(), good);
        notices += 2;
        ASSERT_TRUE(host.Log().WaitFor(notices));
        const auto ids = NoticeIds();
        ASSERT_EQ(ids.size(), notices);
        EXPECT_EQ(ids[notices - 2], MSG_SETTINGS_CHANGED);
        EXPECT_EQ(ids[notices - 1], MSG_BACKGROUND_LOAD_FAILED);

        // The next pass finds the picture missing and loads the fallback.
        ASSERT_TRUE(Pass());
        EXPECT_EQ(plugin.backImgType, BACK_IMG_PICTURE);
        ExpectQuadrants(plugin.ptrBackReplaceImg, 1280, 720);
    }
}

TEST_F(BackgroundSourcesTest, FailureRightAfterStartTurnsTheBackgroundOff) {
    TempEnv::WriteFile(env.Path("bad/notes.txt"), "text");
    Request(BACKGROUND_USER_FILE, File("bad/notes.txt"));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_OFF);
    EXPECT_EQ(plugin.backImgPath.Get(), L"");
    EXPECT_EQ(StoredMode(), 0);
    EXPECT_EQ(StoredPath(), L"");
    ASSERT_TRUE(host.Log().WaitFor(2));
    EXPECT_EQ(NoticeIds(), (std::vector<std::int32_t>{MSG_SETTINGS_CHANGED, MSG_BACKGROUND_LOAD_FAILED}));
}

TEST_F(BackgroundSourcesTest, NoPictureModeReleasesEverythingAndClearsTheFallback) {
    WriteVideo(env.Path("videos/ten.mp4"), 10);
    Request(BACKGROUND_USER_FILE, File("videos/ten.mp4"));
    ASSERT_TRUE(Pass());
    ASSERT_EQ(plugin.backImgType, BACK_IMG_VIDEO);
    ASSERT_TRUE(plugin.backVideo.isOpened());
    ASSERT_TRUE(AllocBytes(&plugin.ptrBackReplaceImg, 1280 * 720 * 3));  // as the chain leaves it

    Request(BACKGROUND_NO_PICTURE, File("videos/ten.mp4"));
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(Pass());
        EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
        EXPECT_FALSE(plugin.backVideo.isOpened());
        EXPECT_EQ(plugin.lastBackgroundMode, BACKGROUND_NO_PICTURE);
        EXPECT_EQ(plugin.lastBackImgPath, L"");
    }

    // A later failure returns to "no picture", with no file.
    TempEnv::WriteFile(env.Path("bad/notes.txt"), "text");
    Request(BACKGROUND_USER_FILE, File("bad/notes.txt"));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_NO_PICTURE);
    EXPECT_EQ(plugin.backImgPath.Get(), L"");
    EXPECT_EQ(StoredMode(), BACKGROUND_NO_PICTURE);
    EXPECT_EQ(StoredPath(), L"");
    ASSERT_TRUE(host.Log().WaitFor(2));
    EXPECT_EQ(NoticeIds(), (std::vector<std::int32_t>{MSG_SETTINGS_CHANGED, MSG_BACKGROUND_LOAD_FAILED}));
}

TEST_F(BackgroundSourcesTest, SwitchOffReleasesTheBackgroundAndSwitchOnReloadsIt) {
    WriteVideo(env.Path("videos/ten.mp4"), 10);
    for (const std::wstring& file : {good, File("videos/ten.mp4")}) {
        Request(BACKGROUND_USER_FILE, file);
        ASSERT_TRUE(Pass());
        ASSERT_NE(plugin.backImgType, BACK_IMG_NONE);
        if (plugin.backImgType == BACK_IMG_VIDEO) {
            ASSERT_TRUE(AllocBytes(&plugin.ptrBackReplaceImg, 16));  // as the chain leaves it
        }

        // Off: the switch-off frame is prepared and the background goes.
        ASSERT_TRUE(Pass(1280, 720, false, false));
        EXPECT_NE(plugin.ptrSwitchOffImg, nullptr);
        EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
        EXPECT_FALSE(plugin.backVideo.isOpened());
        EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_USER_FILE);

        // On again: reloaded because the picture is missing.
        ASSERT_TRUE(Pass());
        EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);
        if (file == good) {
            ExpectQuadrants(plugin.ptrBackReplaceImg, 1280, 720);
        } else {
            EXPECT_TRUE(plugin.backVideo.isOpened());
        }
    }
    EXPECT_TRUE(NoticeIds().empty());

    // With the switch off the result is the switch-off frame's.
    std::filesystem::remove(env.Path("home/res/drawable/SmartCamera/switch.png"));
    EXPECT_FALSE(Pass(640, 480, true, false));
}

TEST_F(BackgroundSourcesTest, OffModeReleasesAndAChangedRequestReloads) {
    LoadGood();
    const std::string other = "pictures/other.png";
    WriteQuadrantPicture(env.Path(other), 40, 30);
    Request(BACKGROUND_USER_FILE, File(other));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(plugin.lastBackImgPath, File(other));
    EXPECT_EQ(plugin.backgroundChanged, 0u);

    Request(BACKGROUND_OFF, File(other));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
    // The fallback survives an off period.
    EXPECT_EQ(plugin.lastBackImgPath, File(other));
    EXPECT_EQ(plugin.lastBackgroundMode, BACKGROUND_USER_FILE);
}

}  // namespace

namespace {

// A picture file's header as a decoder would read it: these bytes alone
// declare width x height.
std::vector<std::uint8_t> BmpHeader(std::int32_t width, std::int32_t height) {
    std::vector<std::uint8_t> file(54, 0);
    file[0] = 'B';
    file[1] = 'M';
    file[10] = 54;  // pixel data offset
    file[14] = 40;  // info header size
    for (int i = 0; i < 4; ++i) {
        file[18 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (8 * i));
        file[22 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (8 * i));
    }
    file[26] = 1;   // planes
    file[28] = 24;  // bits per pixel
    return file;
}

std::vector<std::uint8_t> PngHeader(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    file.insert(file.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
    return file;
}

}  // namespace

TEST(PictureFileTest, DeclaredSizeComesFromTheHeaderOfEachFormat) {
    const cv::Mat picture(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
    for (const char* ext : {".png", ".bmp", ".jpg"}) {
        SCOPED_TRACE(ext);
        std::vector<std::uint8_t> file;
        ASSERT_TRUE(cv::imencode(ext, picture, file));
        std::uint32_t width = 0, height = 0;
        ASSERT_TRUE(DeclaredPictureSize(file, width, height));
        EXPECT_EQ(width, 40u);
        EXPECT_EQ(height, 30u);
    }
    std::uint32_t width = 0, height = 0;
    EXPECT_TRUE(DeclaredPictureSize(BmpHeader(7, -5), width, height));  // rows stored top down
    EXPECT_EQ(height, 5u);
    std::vector<std::uint8_t> shortPng = PngHeader(1, 1);
    shortPng.resize(20);
    const std::vector<std::uint8_t> refused[] = {
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, shortPng, BmpHeader(0, 5), BmpHeader(-3, 5),
        {0xFF, 0xD8, 0xFF, 0xD9}, {}};
    for (const auto& file : refused) EXPECT_FALSE(DeclaredPictureSize(file, width, height)) << file.size();
}

TEST_F(BackgroundSourcesTest, PictureDeclaringTooManyPixelsIsRefusedBeforeDecoding) {
    // A few bytes may declare a picture the decoder would allocate gigabytes
    // for; they are refused like any picture that cannot be loaded.
    const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
        {"huge.bmp", BmpHeader(20000, 20000)},
        {"huge.png", PngHeader(100000, 1000)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = env.Path(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(path), 64, 48), 0);
        EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
        const auto log = Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), LINE_PICTURE);
    }
}

TEST_F(BackgroundSourcesTest, VideoOfMorePixelsThanAPictureMayHaveFallsBack) {
    // A few megabytes on disk, but every frame would be decoded and scaled
    // at this size on each pass of the frame loop: refused like a picture of
    // that size, on the path of a video that does not open.
    const struct {
        const char* file;
        cv::Size size;
    } cases[] = {
        {"videos/square.mov", {7072, 7072}},
        {"videos/wide.mp4", {63000, 800}},
    };
    for (const auto& c : cases)
        ASSERT_GT(std::uint64_t(c.size.width) * std::uint64_t(c.size.height), MAX_BACKGROUND_PIXELS) << c.file;
    LoadGood();
    std::size_t notices = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteVideo(env.Path(c.file), 10, c.size, false);
        if (HasFatalFailure()) return;
        const std::size_t lines = Log().size();
        Request(BACKGROUND_USER_FILE, File(c.file));
        ASSERT_TRUE(Pass());

        const auto log = Log();
        ASSERT_EQ(log.size(), lines + 1);
        EXPECT_EQ(log.back(), LINE_VIDEO_OPEN);
        EXPECT_EQ(plugin.backImgType, BACK_IMG_NONE);
        EXPECT_FALSE(plugin.backVideo.isOpened());
        EXPECT_EQ(plugin.backImgPath.Get(), good);
        EXPECT_EQ(StoredMode(), BACKGROUND_USER_FILE);
        EXPECT_EQ(StoredPath(), good);
        notices += 2;
        ASSERT_TRUE(host.Log().WaitFor(notices));
        const auto ids = NoticeIds();
        ASSERT_EQ(ids.size(), notices);
        EXPECT_EQ(ids[notices - 2], MSG_SETTINGS_CHANGED);
        EXPECT_EQ(ids[notices - 1], MSG_BACKGROUND_LOAD_FAILED);

        ASSERT_TRUE(Pass());
        EXPECT_EQ(plugin.backImgType, BACK_IMG_PICTURE);
        ExpectQuadrants(plugin.ptrBackReplaceImg, 1280, 720);
        std::filesystem::remove(env.Path(c.file));
    }

    // A video of an ordinary size still opens and plays from its first frame.
    WriteVideo(env.Path("videos/ordinary.mov"), 10, cv::Size(1920, 1080));
    const std::size_t lines = Log().size();
    Request(BACKGROUND_USER_FILE, File("videos/ordinary.mov"));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(Log().size(), lines);
    ASSERT_EQ(plugin.backImgType, BACK_IMG_VIDEO);
    EXPECT_EQ(plugin.lastBackImgPath, File("videos/ordinary.mov"));
    for (int i = 0; i < 10; ++i) {
        cv::Mat frame;
        ASSERT_TRUE(plugin.backVideo.read(frame)) << i;
        EXPECT_EQ(frame.size(), cv::Size(1920, 1080));
        EXPECT_NEAR(frame.at<cv::Vec3b>(540, 960)[0], 20 * i, 6) << i;
    }
}

namespace {

std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The JPEG size checked is the one the decoder reads: past junk between two
// segments, which the decoder skips, to the frame header behind it.
TEST(PictureFileTest, DeclaredJpegSizeIsReadPastJunkBetweenSegments) {
    std::vector<std::uint8_t> clean;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)), clean));
    const std::vector<std::uint8_t> lying = jpegedit::WithDeclaredSize(clean, 20000, 20000);
    for (const auto& [name, junk] : jpegedit::JunkKinds()) {
        SCOPED_TRACE(name);
        std::uint32_t width = 0, height = 0;
        ASSERT_TRUE(DeclaredPictureSize(jpegedit::WithJunkBeforeFrameHeader(clean, junk), width, height));
        EXPECT_EQ(width, 40u);
        EXPECT_EQ(height, 30u);
        ASSERT_TRUE(DeclaredPictureSize(jpegedit::WithJunkBeforeFrameHeader(lying, junk), width, height));
        EXPECT_EQ(width, 20000u);
        EXPECT_EQ(height, 20000u);
        // Junk right behind the start marker too: unless it starts with 0xFF
        // that is no JPEG to OpenCV's JPEG decoder, so no size is read, and
        // the file is refused.
        EXPECT_EQ(DeclaredPictureSize(jpegedit::WithJunkBeforeEverySegment(lying, junk), width, height),
                  junk.front() == 0xFF);
    }
}

// An honest JPEG picture with junk between its segments loads as it decodes;
// one that declares more pixels than a background may have behind the same
// junk is refused before it is decoded (decoded, a few hundred bytes would be
// a picture of 150 MB, as a decoder fills in what the stream lacks).
TEST_F(BackgroundSourcesTest, JpegPictureWithJunkBetweenSegmentsLoadsUnlessItDeclaresTooMuch) {
    WriteQuadrantPicture(env.Path("clean.jpg"));
    const std::vector<std::uint8_t> clean = FileBytes(env.Path("clean.jpg"));
    ASSERT_FALSE(clean.empty());
    const std::vector<std::uint8_t> lying = jpegedit::WithDeclaredSize(clean, 8000, 6400);  // 51.2 megapixels
    for (const auto& [name, junk] : jpegedit::JunkKinds()) {
        SCOPED_TRACE(name);
        const std::size_t before = Log().size();
        const std::string honestPath = env.Path("honest.jpg");
        WriteBytes(honestPath, jpegedit::WithJunkBeforeFrameHeader(clean, junk));
        ASSERT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(honestPath), 64, 48),
                  static_cast<std::int32_t>(BACK_IMG_PICTURE));
        ExpectQuadrants(plugin.ptrBackReplaceImg, 64, 48);
        EXPECT_EQ(Log().size(), before);

        const std::string lyingPath = env.Path("lying.jpg");
        WriteBytes(lyingPath, jpegedit::WithJunkBeforeFrameHeader(lying, junk));
        EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(lyingPath), 64, 48),
                  static_cast<std::int32_t>(BACK_IMG_NONE));
        EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
        const auto log = Log();
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_EQ(log.back(), LINE_PICTURE);
    }
}

// Damaged JPEGs the background fuzzer found. In the first (64x53) a
// frame header comes after junk and the stream ends inside its scan: it
// loads exactly as OpenCV reads the file (more end markers than the one
// appended made it differ). In the second (64x48) the last Huffman table
// declares more bytes than the file has: OpenCV's file reader meets the end
// with end markers as often as asked and shows a picture, its decoder from
// memory gives up; the plug-in reads a picture from memory once, so it
// refuses it cleanly, with its line.
const std::uint8_t SCAN_CUT_SHORT[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x41, 0x03, 0x02, 0x02, 0x03,
    0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07,
    0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d,
    0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f,
    0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x00, 0x20,
    0x10, 0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x3a, 0x2f, 0x2f, 0x02, 0x07, 0x03,
    0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00,
    0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03, 0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08,
    0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07, 0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a,
    0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d, 0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11,
    0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f, 0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14,
    0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x35, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00,
    0x1f, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0xff, 0xc4,
    0x00, 0xb5, 0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00,
    0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
    0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x4c, 0x42, 0xb1, 0xc1, 0x15,
    0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46,
    0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66,
    0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4,
    0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2,
    0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9,
    0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5,
    0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0xfc,
    0xcd, 0xf0, 0xdf, 0x55, 0xaf, 0x55, 0xf0, 0xd7, 0xf0, 0x57, 0xaa, 0xf8, 0x6b, 0xf8, 0x2b, 0xd5,
    0x7c, 0x35, 0xfc, 0x15, 0xea, 0xde, 0x1a, 0xfe, 0x0a, 0xf5, 0x25, 0x5f, 0x0d, 0x7f, 0x05, 0x7a,
    0xaf, 0x86, 0xf5, 0x5f, 0x0d, 0x7f, 0x05, 0x7a, 0xb7, 0x86, 0xbf, 0x82, 0xbd, 0x57, 0xc3, 0x5f,
    0xc1, 0x5e, 0xab, 0xe1, 0xaf, 0xe0, 0xaf, 0x56, 0xf0, 0x42, 0x4d, 0xd7, 0x46, 0x00, 0x00, 0xff,
    0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x55, 0xe1, 0xbe, 0xab, 0x3a, 0xab, 0xe1, 0xaf, 0xe0,
    0xaf, 0x55, 0xf0, 0xd7, 0xf0, 0x57, 0xa8, 0xf8, 0x6b, 0xf8, 0x2b, 0xd5, 0xbc, 0x07, 0x03, 0x42,
    0x4d, 0x46, 0x0e,
};
const std::uint8_t SEGMENT_PAST_THE_END[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,
    0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07,
    0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d,
    0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f,
    0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x03, 0x04,
    0x04, 0x05, 0x04, 0x05, 0x09, 0x05, 0x05, 0x09, 0x14, 0x0d, 0x0b, 0x0d, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0xff, 0xc0,
    0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x40, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11,
    0x01, 0xff, 0xc4, 0x00, 0x1f, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
    0x0a, 0x0b, 0xff, 0xc4, 0x00, 0xb5, 0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05,
    0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21,
    0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23,
    0x42, 0xb1, 0xc1, 0x15, 0x50, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17,
    0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0x00,
    0x2f, 0x23, 0xff, 0xd8, 0x00, 0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x18, 0xca,
    0xc6, 0xff, 0xc4, 0x00, 0x1e, 0x11, 0x00, 0x00, 0x04, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x11, 0x12, 0x13, 0x16, 0x51, 0x63, 0x82,
    0x91, 0xff, 0xda, 0x00, 0x08, 0x01, 0x02, 0x01, 0x01, 0x3f, 0x01, 0x3a, 0x8a, 0x9f, 0x1c, 0xbd,
    0x9e, 0x2e, 0x58, 0x1d, 0x45, 0x4f, 0x8e, 0x5e, 0xcf, 0x17, 0x2c, 0x0e, 0xa2, 0xa7, 0xc7, 0x2f,
    0x67, 0x8b, 0x96, 0x07, 0x51, 0x53, 0xe3, 0x97, 0xb3, 0xc5, 0xcb, 0x03, 0xa8, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x31, 0x81, 0x08, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
    0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4,
    0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
    0xff, 0xc4, 0x00, 0x1f, 0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
    0x0b, 0xff, 0xc4, 0x00, 0xb5, 0x11, 0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05,
    0x04, 0x04, 0x00, 0x01, 0x02, 0x77, 0x00, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00, 0x0c,
    0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0xf8, 0x4e, 0xd3, 0x43, 0xe9, 0xf2,
    0xd7, 0x3f, 0x69, 0xa1, 0xf4, 0xf9, 0x7f, 0x4a, 0xea, 0x6d,
};

// A third (64x48): the stream ends in its end marker, but a marker inside the
// scan's data has the decoder read past it, where OpenCV's file reader
// supplies another end marker and its reader from memory stops short.
const std::uint8_t READ_PAST_ITS_END_MARKER[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x09, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,
    0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07,
    0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0a, 0x0b, 0x0b, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a,
    0x1a, 0x0a, 0x0d, 0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x11, 0x16, 0x10, 0x10, 0x15, 0x13, 0x14, 0x15,
    0x15, 0x0c, 0x0f, 0x17, 0x18, 0x16, 0x14, 0x18, 0x1c, 0x14, 0x15, 0x14, 0xff, 0xc0, 0x00, 0x0b,
    0x08, 0x00, 0x30, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00, 0xe3, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00,
    0x00, 0x01, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
    0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0xaf, 0xff, 0xd9,
};

// A fourth (64x48): cut inside its scan header, where one end marker behind
// it is too few for it to read as the file does.
const std::uint8_t CUT_IN_THE_SCAN_HEADER[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x4b, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,
    0x03, 0x03, 0x03, 0x04, 0x03, 0x02, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07,
    0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d,
    0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f,
    0x17, 0x18, 0x16, 0x14, 0x1a, 0x12, 0x14, 0x15, 0x14, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x30,
    0x00, 0x40, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x1f, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x03, 0x04,
    0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0xff, 0xc4, 0x00, 0xb5, 0x10, 0x00, 0x02, 0x01, 0x03,
    0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00,
    0xfc, 0xee, 0xf8, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
    0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x7c, 0x00, 0x33,
    0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a,
    0x34, 0x35, 0x36, 0x37, 0x38, 0xe6, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a,
    0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a,
    0x73, 0x74, 0x00, 0x00, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
    0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xb8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
    0xc8, 0xff, 0x7f, 0xe9, 0xca, 0xd2, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0x01, 0x09, 0x09, 0x89, 0x50,
    0x4e, 0x47, 0xfa, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x40,
};

TEST_F(BackgroundSourcesTest, DamagedJpegPicturesTheFuzzerFoundLoadAsFromAFileOrAreRefused) {
    for (const auto& [name, bytes, size] :
         {std::tuple{"cut.jpg", std::vector<std::uint8_t>(std::begin(SCAN_CUT_SHORT), std::end(SCAN_CUT_SHORT)),
                     cv::Size(64, 53)},
          std::tuple{"past-marker.jpg",
                     std::vector<std::uint8_t>(std::begin(READ_PAST_ITS_END_MARKER), std::end(READ_PAST_ITS_END_MARKER)),
                     cv::Size(64, 48)},
          std::tuple{"cut-in-scan-header.jpg",
                     std::vector<std::uint8_t>(std::begin(CUT_IN_THE_SCAN_HEADER), std::end(CUT_IN_THE_SCAN_HEADER)),
                     cv::Size(64, 48)}}) {
        SCOPED_TRACE(name);
        const std::string path = env.Path(name);
        WriteBytes(path, bytes);
        const cv::Mat fromFile = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_EQ(fromFile.size(), size);
        ASSERT_TRUE(fromFile.isContinuous());
        ASSERT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(path), size.width, size.height),
                  static_cast<std::int32_t>(BACK_IMG_PICTURE));
        EXPECT_TRUE(std::equal(fromFile.data, fromFile.data + fromFile.total() * 3, plugin.ptrBackReplaceImg));
    }


    const std::string past = env.Path("past.jpg");
    WriteBytes(past, std::vector<std::uint8_t>(std::begin(SEGMENT_PAST_THE_END), std::end(SEGMENT_PAST_THE_END)));
    const std::size_t before = Log().size();
    EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(past), 64, 48),
              static_cast<std::int32_t>(BACK_IMG_NONE));
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
    const auto log = Log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), LINE_PICTURE);
}

// Found by fuzzing too: a .jpg whose start marker is not followed by another
// marker is no JPEG to OpenCV's JPEG decoder, and handed to OpenCV's decoders
// at large, its medical-image reader claims it and allocates 185 MB for it.
// It is refused before anything decodes it.
const std::uint8_t START_MARKER_ALONE[] = {
    0xff, 0xd8, 0x00, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00,
    0x2f, 0x23, 0x01, 0x27, 0xff, 0xd9, 0x14, 0xbd, 0x91, 0xc5, 0x10, 0x9b, 0xad, 0x09, 0xb8, 0xe0,
    0x62, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x05, 0x04, 0x11, 0x12, 0x21, 0x31,
    0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
    0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x75, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x00, 0x01, 0x00, 0x01, 0x00,
    0x00, 0x3e, 0x2f, 0x2f, 0x05, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f, 0x17, 0x18, 0x16,
    0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x03, 0x04, 0x04, 0x05,
    0x44, 0x49, 0x43, 0x4d, 0x04, 0x05, 0x09, 0x05, 0x53, 0x56, 0x14, 0x0d, 0x0b, 0x0d, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x89, 0x50,
    0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0xf6, 0xeb, 0x14, 0x39, 0x14, 0x14, 0x14, 0x00, 0xff, 0xc2,
    0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x40, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11,
    0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x02, 0x06, 0x04, 0x03, 0x08, 0x05, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00,
    0x02, 0x10, 0x03, 0x10, 0x00, 0x00, 0x53, 0x0a, 0xb8, 0x73, 0xa9, 0xdb, 0x43, 0x01, 0x03, 0x04,
    0x04, 0x05, 0x44, 0x49, 0x43, 0x4d, 0x04, 0x05, 0x09, 0x05, 0x05, 0x09, 0x14, 0x0d, 0x0b, 0x0d,
    0x14, 0x64, 0xff, 0xd9,
};

TEST_F(BackgroundSourcesTest, PictureWithoutTheSignatureOfItsFormatIsRefusedUndecoded) {
    const std::string path = env.Path("start-alone.jpg");
    WriteBytes(path, std::vector<std::uint8_t>(std::begin(START_MARKER_ALONE), std::end(START_MARKER_ALONE)));
    std::vector<std::uint8_t> bytes(std::begin(START_MARKER_ALONE), std::end(START_MARKER_ALONE));
    std::uint32_t width = 0, height = 0;
    EXPECT_FALSE(DeclaredPictureSize(bytes, width, height));
    EXPECT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(path), 64, 48),
              static_cast<std::int32_t>(BACK_IMG_NONE));
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
    ASSERT_FALSE(Log().empty());
    EXPECT_EQ(Log().back(), LINE_PICTURE);
}

// A JPEG picture cut short loads as the decoder makes such a file into a
// picture: what the stream lacks is filled in as at the end of a file, never
// rows repeated from above or taken from memory the decoder never wrote (the
// host's own memory would then show as the background). Each cut is
// compared with the same picture saved without loss.
TEST_F(BackgroundSourcesTest, JpegPictureCutShortLoadsAsTheDecoderFillsItIn) {
    WriteQuadrantPicture(env.Path("whole.jpg"));
    const std::vector<std::uint8_t> whole = FileBytes(env.Path("whole.jpg"));
    const auto sos = jpegedit::FindSegment(whole, 0xDA);
    ASSERT_TRUE(sos.has_value());
    const std::size_t scanData = sos->at + sos->length;
    const std::pair<const char*, std::size_t> cuts[] = {
        {"before the first row is complete", scanData + 16},
        {"half way through the scan", scanData + (whole.size() - scanData) / 2},
    };
    const std::size_t bytes = 320 * 240 * 3;
    for (const auto& [name, cut] : cuts) {
        SCOPED_TRACE(name);
        const std::string cutPath = env.Path("cut.jpg");
        WriteBytes(cutPath, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        const cv::Mat filled = cv::imread(cutPath, cv::IMREAD_COLOR);
        ASSERT_FALSE(filled.empty());
        const std::string losslessPath = env.Path("filled.png");
        ASSERT_TRUE(cv::imwrite(losslessPath, filled));

        ASSERT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(losslessPath), 320, 240),
                  static_cast<std::int32_t>(BACK_IMG_PICTURE));
        const std::vector<std::uint8_t> expected(plugin.ptrBackReplaceImg, plugin.ptrBackReplaceImg + bytes);
        ASSERT_EQ(plugin.LoadBackImage(&plugin.ptrBackReplaceImg, Wide(cutPath), 320, 240),
                  static_cast<std::int32_t>(BACK_IMG_PICTURE));
        EXPECT_TRUE(std::vector<std::uint8_t>(plugin.ptrBackReplaceImg, plugin.ptrBackReplaceImg + bytes) == expected);
    }
}
