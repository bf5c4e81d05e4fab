// The switch-off frame: prepared from the installation picture in the
// stream's type and size, kept while nothing changes, rebuilt on a change,
// released when the switch goes on and when resources are released.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "KxFileUtil.h"
#include "pipeline/JpegEdits.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/TempEnv.h"

namespace {

constexpr const char* LOAD_FAILED = "ERROR Failed to load switch off image(SmartCameraPlugin::LoadSwitchOffImage)";
const std::string SWITCH_PNG = "res/drawable/SmartCamera/switch.png";

// Quadrants in distinct colours, so a swapped channel order, a crop, a
// letter-box or a wrong pixel layout all show at the corners.
const cv::Vec3b TOP_LEFT(255, 0, 0);       // blue
const cv::Vec3b TOP_RIGHT(0, 0, 255);      // red
const cv::Vec3b BOTTOM_LEFT(0, 255, 0);    // green
const cv::Vec3b BOTTOM_RIGHT(255, 255, 255);

void WriteQuadrantPicture(const std::string& path, int width = 320, int height = 240) {
    cv::Mat picture(height, width, CV_8UC3);
    picture(cv::Rect(0, 0, width / 2, height / 2)).setTo(cv::Scalar(TOP_LEFT));
    picture(cv::Rect(width / 2, 0, width - width / 2, height / 2)).setTo(cv::Scalar(TOP_RIGHT));
    picture(cv::Rect(0, height / 2, width / 2, height - height / 2)).setTo(cv::Scalar(BOTTOM_LEFT));
    picture(cv::Rect(width / 2, height / 2, width - width / 2, height - height / 2)).setTo(cv::Scalar(BOTTOM_RIGHT));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(cv::imwrite(path, picture));
}

void ExpectQuadrants(const cv::Mat& bgr) {
    ASSERT_EQ(bgr.type(), CV_8UC3);
    const int m = 8;  // away from the edges, inside each uniform region
    const struct {
        cv::Point at;
        cv::Vec3b colour;
    } corners[] = {{{m, m}, TOP_LEFT},
                   {{bgr.cols - 1 - m, m}, TOP_RIGHT},
                   {{m, bgr.rows - 1 - m}, BOTTOM_LEFT},
                   {{bgr.cols - 1 - m, bgr.rows - 1 - m}, BOTTOM_RIGHT}};
    for (const auto& corner : corners) {
        const cv::Vec3b got = bgr.at<cv::Vec3b>(corner.at);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], corner.colour[c], 24) << "at " << corner.at << " channel " << c;
    }
}

// The restart interval of a JPEG stream's DRI segment; nullopt without one.
std::optional<int> RestartInterval(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 2;  // after SOI
    while (i + 4 <= size && data[i] == 0xFF) {
        const std::uint8_t marker = data[i + 1];
        const std::size_t length = (static_cast<std::size_t>(data[i + 2]) << 8) | data[i + 3];
        if (marker == 0xDD && length == 4 && i + 6 <= size) return (data[i + 4] << 8) | data[i + 5];
        if (marker == 0xDA) break;  // scan data follows: no more table segments
        i += 2 + length;
    }
    return std::nullopt;
}

bool HasMarker(const std::uint8_t* data, std::size_t size, std::uint8_t marker) {
    for (std::size_t i = 0; i + 1 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] == marker) return true;
    return false;
}

class SwitchOffImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteQuadrantPicture(PicturePath());
        FileInfo::GetSelfFullFilePath(plugin.switchOffImgPath, L"res\\drawable\\SmartCamera\\switch.png");
        plugin.jpegRestartInterval = 40;
    }

    std::string PicturePath() const { return env.Home() + "/" + SWITCH_PNG; }
    std::vector<std::string> Log() const { return LogEntries(env.LogFile()); }
    std::vector<std::uint8_t> Frame() const {
        if (plugin.ptrSwitchOffImg == nullptr) return {};
        return {plugin.ptrSwitchOffImg, plugin.ptrSwitchOffImg + plugin.switchOffImgSize};
    }
    // One pass of the process thread with the switch off.
    bool Pass(std::int32_t width, std::int32_t height, std::int32_t type, bool changed) {
        plugin.frameTypeChanged = changed ? 1u : 0u;
        return plugin.UpdateRes(width, height, type, false);
    }

    TempEnv env;
    SmartCameraPlugin plugin;
};

TEST_F(SwitchOffImageTest, MjpegFrameIsABaselineJpegOfTheFrameSizeWithTheRestartInterval) {
    for (const std::uint32_t interval : {40u, 0u}) {
        SCOPED_TRACE(interval);
        plugin.jpegRestartInterval = interval;
        ASSERT_TRUE(Pass(1280, 720, FRAME_TYPE_MJPG, true));
        const std::vector<std::uint8_t> jpeg = Frame();
        ASSERT_GT(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        EXPECT_TRUE(HasMarker(jpeg.data(), jpeg.size(), 0xC0));  // baseline frame header
        EXPECT_EQ(RestartInterval(jpeg.data(), jpeg.size()),
                  interval == 0 ? std::nullopt : std::optional<int>(static_cast<int>(interval)));

        const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(decoded.cols, 1280);
        EXPECT_EQ(decoded.rows, 720);
        // A 4:3 picture stretched to 16:9: every quadrant reaches its corner.
        ExpectQuadrants(decoded);
    }
    EXPECT_TRUE(Log().empty());
}

TEST_F(SwitchOffImageTest, Yuy2FrameIsPackedPixelPairsOfTheFrameSize) {
    ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_YUY2, true));
    ASSERT_EQ(plugin.switchOffImgSize, 640u * 480u * 2u);
    std::vector<std::uint8_t> yuy2 = Frame();
    const cv::Mat packed(480, 640, CV_8UC2, yuy2.data());
    cv::Mat bgr;
    cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_YUY2);
    ExpectQuadrants(bgr);
    EXPECT_TRUE(Log().empty());
}

TEST_F(SwitchOffImageTest, KeptWhileTypeAndSizeStayRebuiltOnAChange) {
    ASSERT_TRUE(Pass(1280, 720, FRAME_TYPE_MJPG, true));
    const std::vector<std::uint8_t> first = Frame();

    // Kept: the picture is not read again, so its loss goes unnoticed.
    std::filesystem::remove(PicturePath());
    ASSERT_TRUE(Pass(1280, 720, FRAME_TYPE_MJPG, false));
    EXPECT_EQ(Frame(), first);

    // A change of type and size prepares the frame again at the new size.
    WriteQuadrantPicture(PicturePath());
    ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_YUY2, true));
    EXPECT_EQ(plugin.switchOffImgSize, 614400u);

    // No frame held: prepared again even without a change.
    plugin.ReleaseRes();
    ASSERT_TRUE(Pass(320, 240, FRAME_TYPE_YUY2, false));
    EXPECT_EQ(plugin.switchOffImgSize, 320u * 240u * 2u);
    ASSERT_NE(plugin.ptrSwitchOffImg, nullptr);
    EXPECT_TRUE(Log().empty());
}

TEST_F(SwitchOffImageTest, SwitchOnAndReleaseResReleaseTheFrameButKeepItsSize) {
    ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_YUY2, true));
    plugin.frameTypeChanged = 1;
    EXPECT_TRUE(plugin.UpdateRes(640, 480, FRAME_TYPE_YUY2, true));
    EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);
    EXPECT_EQ(plugin.switchOffImgSize, 614400u);
    // With the switch on nothing is prepared, whatever the picture's state.
    std::filesystem::remove(PicturePath());
    EXPECT_TRUE(plugin.UpdateRes(640, 480, 2, true));
    EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);

    WriteQuadrantPicture(PicturePath());
    ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_YUY2, true));
    ASSERT_TRUE(AllocBytes(&plugin.ptrBackReplaceImg, 640 * 480 * 3));
    // A background video, when this OpenCV can write one.
    const std::string video = env.Path("back.avi");
    {
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
        for (int i = 0; writer.isOpened() && i < 12; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 20)));
    }
    const bool videoOpen = plugin.backVideo.open(video) && plugin.backVideo.isOpened();

    plugin.ReleaseRes();
    EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);
    EXPECT_EQ(plugin.ptrBackReplaceImg, nullptr);
    EXPECT_EQ(plugin.switchOffImgSize, 614400u);
    if (videoOpen) {
        EXPECT_FALSE(plugin.backVideo.isOpened());
    }
    plugin.ReleaseRes();  // nothing left: harmless
    EXPECT_TRUE(Log().empty());
}

TEST_F(SwitchOffImageTest, MissingOrUnreadablePictureFailsWithItsLine) {
    const struct {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
    } cases[] = {
        {"missing", std::nullopt},
        {"empty", std::string()},
        {"not a picture", std::string("this is not a PNG file")},
        {"truncated PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteQuadrantPicture(PicturePath());
        ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_MJPG, true));
        std::filesystem::remove(PicturePath());
        if (c.content) TempEnv::WriteFile(PicturePath(), *c.content);
        const std::size_t before = Log().size();

        // A failed preparation leaves no frame behind, not even the old one.
        EXPECT_FALSE(Pass(640, 480, FRAME_TYPE_MJPG, true));
        EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);
        const auto log = Log();
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_EQ(log.back(), LOAD_FAILED);
    }
}

TEST_F(SwitchOffImageTest, FramesThatCannotBePreparedFailWithoutALine) {
    const struct {
        const char* name;
        std::int32_t width, height, type;
    } cases[] = {
        {"type 2", 640, 480, 2},
        {"type 0", 640, 480, 0},
        {"negative type", 640, 480, -1},
        {"zero width", 0, 480, FRAME_TYPE_MJPG},
        {"negative height", 640, -480, FRAME_TYPE_YUY2},
        {"w*h*3 beyond 32 bits", 65536, 65536, FRAME_TYPE_MJPG},
        {"w*h*3 beyond int", 40000, 20000, FRAME_TYPE_YUY2},
        {"odd YUY2 width", 641, 480, FRAME_TYPE_YUY2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_MJPG, true));
        EXPECT_FALSE(Pass(c.width, c.height, c.type, true));
        EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);
    }
    // An odd width is fine for JPEG.
    EXPECT_TRUE(Pass(641, 479, FRAME_TYPE_MJPG, true));
    EXPECT_EQ(cv::imdecode(Frame(), cv::IMREAD_COLOR).size(), cv::Size(641, 479));
    EXPECT_TRUE(Log().empty());
}

TEST_F(SwitchOffImageTest, OutParametersAreTheCallersOwn) {
    std::uint8_t* frame = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(plugin.LoadSwitchOffImage(&frame, &size, plugin.switchOffImgPath, 64, 32, 0, FRAME_TYPE_YUY2));
    EXPECT_EQ(size, 64u * 32u * 2u);
    // A frame already held is released before the new one is made.
    ASSERT_TRUE(plugin.LoadSwitchOffImage(&frame, &size, plugin.switchOffImgPath, 32, 16, 0, FRAME_TYPE_YUY2));
    EXPECT_EQ(size, 32u * 16u * 2u);
    EXPECT_FALSE(plugin.LoadSwitchOffImage(nullptr, &size, plugin.switchOffImgPath, 32, 16, 0, FRAME_TYPE_YUY2));
    EXPECT_FALSE(plugin.LoadSwitchOffImage(&frame, nullptr, plugin.switchOffImgPath, 32, 16, 0, FRAME_TYPE_YUY2));
    FreeBytes(&frame);
    EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);
}

TEST_F(SwitchOffImageTest, PictureUnderANonAsciiFolderIsFound) {
    const std::wstring folder = L"Bilder \u2013 Gr\u00F6\u00DFe/\u65E5\u672C";
    // The same folder as the file system sees it (UTF-8 bytes).
    const std::string folderBytes = "Bilder \xE2\x80\x93 Gr\xC3\xB6\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC";
    WriteQuadrantPicture(env.Home() + "/" + folderBytes + "/switch.png");
    FileInfo::GetSelfFullFilePath(plugin.switchOffImgPath, folder + L"\\switch.png");
    std::filesystem::remove(PicturePath());  // only the non-ASCII copy exists
    ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_MJPG, true));
    ExpectQuadrants(cv::imdecode(Frame(), cv::IMREAD_COLOR));
}

// The picture is read like a background picture: its declared size is
// checked before it is decoded, with the JPEG header read as the decoder
// reads it. An honest JPEG with junk between its segments is prepared; one
// declaring more pixels than a picture may have, behind the same junk, is
// refused before it is decoded (decoded, its few hundred bytes would be a
// picture of 150 MB, as a decoder fills in what the stream lacks).
TEST_F(SwitchOffImageTest, JpegPictureIsCheckedBeforeItIsDecoded) {
    const std::string jpegPath = env.Path("switch.jpg");
    WriteQuadrantPicture(jpegPath);
    std::ifstream in(jpegPath, std::ios::binary);
    const std::vector<std::uint8_t> clean{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(clean.empty());
    const auto write = [this](const std::vector<std::uint8_t>& bytes) {
        std::ofstream(PicturePath(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    for (const auto& [name, junk] : jpegedit::JunkKinds()) {
        SCOPED_TRACE(name);
        write(jpegedit::WithJunkBeforeFrameHeader(clean, junk));
        ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_YUY2, true));
        const cv::Mat packed(480, 640, CV_8UC2, plugin.ptrSwitchOffImg);
        cv::Mat bgr;
        cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_YUY2);
        ExpectQuadrants(bgr);
        EXPECT_TRUE(Log().empty());
    }

    write(jpegedit::WithJunkBeforeFrameHeader(jpegedit::WithDeclaredSize(clean, 8000, 6400), {0x5A}));
    EXPECT_FALSE(Pass(640, 480, FRAME_TYPE_YUY2, true));
    EXPECT_EQ(plugin.ptrSwitchOffImg, nullptr);
    EXPECT_EQ(Log(), std::vector<std::string>{LOAD_FAILED});
}

// A JPEG picture cut short gives the frame the decoder makes of such a file:
// what the stream lacks is filled in as at the end of a file, never rows
// repeated from above or taken from memory the decoder never wrote. Each cut
// is compared with the same picture saved without loss.
TEST_F(SwitchOffImageTest, JpegPictureCutShortIsFilledInAsAtTheEndOfAFile) {
    const std::string jpegPath = env.Path("whole.jpg");
    WriteQuadrantPicture(jpegPath);
    std::ifstream in(jpegPath, std::ios::binary);
    const std::vector<std::uint8_t> whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto sos = jpegedit::FindSegment(whole, 0xDA);
    ASSERT_TRUE(sos.has_value());
    const std::size_t scanData = sos->at + sos->length;
    for (const std::size_t cut : {scanData + 16, scanData + (whole.size() - scanData) / 2}) {
        SCOPED_TRACE(cut);
        const std::string cutPath = env.Path("cut.jpg");
        std::ofstream(cutPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(cut));
        const cv::Mat filled = cv::imread(cutPath, cv::IMREAD_COLOR);
        ASSERT_FALSE(filled.empty());

        ASSERT_TRUE(cv::imwrite(PicturePath(), filled));  // PNG: without loss
        ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_YUY2, true));
        const std::vector<std::uint8_t> expected = Frame();
        std::filesystem::copy_file(cutPath, PicturePath(), std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(Pass(640, 480, FRAME_TYPE_YUY2, true));
        EXPECT_TRUE(Frame() == expected);
    }
    EXPECT_TRUE(Log().empty());
}

// What the build stages: the switch-off picture, the three preset pictures
// and a frame-rate file that drops nothing.
TEST(InstallationAssetsTest, StageHoldsUsablePicturesAndNoDropping) {
    TempEnv env;
    TempEnv::Set("SMARTCAM_HOME", SMARTCAM_STAGE_DIR);
    SmartCameraPlugin plugin;
    const std::string pictures = std::string(SMARTCAM_STAGE_DIR) + "/res/drawable/SmartCamera/";
    for (const char* name : {"switch.png", "yuzhi1.jpg", "yuzhi2.jpg", "yuzhi3.jpg"}) {
        SCOPED_TRACE(name);
        const cv::Mat picture = cv::imread(pictures + name, cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        EXPECT_EQ(picture.size(), cv::Size(1280, 720));
        cv::Scalar mean, deviation;
        cv::meanStdDev(picture, mean, deviation);
        EXPECT_GT(deviation[0] + deviation[1] + deviation[2], 10.0);  // a picture, not a plain fill
    }

    FileInfo::GetSelfFullFilePath(plugin.switchOffImgPath, L"res\\drawable\\SmartCamera\\switch.png");
    plugin.frameTypeChanged = 1;
    ASSERT_TRUE(plugin.UpdateRes(1280, 720, FRAME_TYPE_MJPG, false));
    EXPECT_LE(plugin.switchOffImgSize, FRAME_DATA_CAPACITY);  // fits a frame request
    ASSERT_TRUE(plugin.UpdateRes(640, 480, FRAME_TYPE_YUY2, false));
    EXPECT_EQ(plugin.switchOffImgSize, 614400u);

    EXPECT_EQ(plugin.getDropFrameRate(), 0);
    EXPECT_TRUE(LogEntries(env.LogFile()).empty());
}

}  // namespace
