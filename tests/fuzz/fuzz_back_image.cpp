// The fuzzer's bytes as the background file, loaded through LoadBackImage at
// a frame size chosen by the input. A picture must come back as a complete
// BGR block of the frame size, equal to OpenCV's own reading of the same
// bytes scaled the same way; a video must have passed the length check.
//
// Input: byte 0 picks the extension, bytes 1-2 the frame size, the rest is
// the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "FuzzSupport.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "pipeline/PictureFile.h"

namespace {

const char* const EXTENSIONS[] = {".jpg", ".png", ".bmp", ".jpeg", ".JPG", ".mp4", ".mov", ".txt"};
constexpr std::size_t EXTENSION_COUNT = sizeof EXTENSIONS / sizeof EXTENSIONS[0];
std::string folder;
// Video files only with SMARTCAM_FUZZ_VIDEO=1 (by hand): the video reader's
// system libraries leak on every refused file (device enumeration in a
// capture back end), which the leak check would report as ours.
bool fuzzVideo = false;

struct Owned {
    std::uint8_t* ptr = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { FreeBytes(&ptr); }
};

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// OpenCV's own reading of the file, where its declared size passes the
// plug-in's check; it throws on sizes it refuses, which is a refusal. Read
// from the file, not from memory: a damaged stream must come out as the
// decoder makes it of a file, whatever the plug-in does to read it in one
// go (a picture that differs from run to run for the same bytes holds
// memory the decoder never wrote).
cv::Mat Read(const std::string& path) {
    try {
        std::vector<std::uint8_t> file;
        if (!ReadPictureFile(std::wstring(path.begin(), path.end()), file)) return cv::Mat();  // an ASCII temp path
        return cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

// OpenCV's decoder given the file's bytes from memory, an end marker
// appended where the stream lacks one. The plug-in reads a picture once, as
// a regular file, and decodes those bytes: where a marker segment runs past
// the end, OpenCV's file reader goes on (it meets the end with end markers
// as often as asked) but its decoder from memory gives up, and so may the
// plug-in.
cv::Mat ReadFromMemory(const std::string& path) {
    try {
        std::vector<std::uint8_t> file;
        if (!ReadPictureFile(std::wstring(path.begin(), path.end()), file)) return cv::Mat();  // an ASCII temp path
        const std::size_t n = file.size();
        if (n >= 2 && file[0] == 0xFF && file[1] == 0xD8 && !(n >= 4 && file[n - 2] == 0xFF && file[n - 1] == 0xD9))
            file.insert(file.end(), {0xFF, 0xD9});
        return cv::imdecode(file, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    folder = fuzz::PrivateHome() + "/backgrounds";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) fuzz::Fail("cannot make the background folder");
    const char* video = std::getenv("SMARTCAM_FUZZ_VIDEO");
    fuzzVideo = video != nullptr && std::strcmp(video, "1") == 0;
    // Videos through the FFmpeg reader alone: the other back ends that
    // CAP_ANY falls through to take a third of a second per refused file
    // and leak inside their own system libraries (device enumeration).
    setenv("OPENCV_VIDEOIO_PRIORITY_LIST", "FFMPEG", 1);
    for (const char* other : {"GSTREAMER", "V4L2", "FIREWIRE", "DC1394", "OBSENSOR", "CV_IMAGES", "CV_MJPEG", "UEYE"})
        setenv((std::string("OPENCV_VIDEOIO_PRIORITY_") + other).c_str(), "0", 1);
    return 0;
}

// The signatures OpenCV's JPEG, PNG and BMP decoders claim.
static bool HasPictureSignature(const std::uint8_t* d, std::size_t n) {
    static const std::uint8_t PNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) || (n >= 8 && std::equal(PNG, PNG + 8, d)) ||
           (n >= 2 && d[0] == 'B' && d[1] == 'M');
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const char* extension = EXTENSIONS[data[0] % EXTENSION_COUNT];
    if (!fuzzVideo && (std::strcmp(extension, ".mp4") == 0 || std::strcmp(extension, ".mov") == 0)) return 0;
    // Frame sizes from 1x1 to 256x256, odd ones included.
    const std::int32_t width = 1 + data[1];
    const std::int32_t height = 1 + data[2];
    const std::string path = folder + "/back" + extension;
    if (!WriteFile(path, data + 3, size - 3)) fuzz::Fail("cannot write the background file");

    SmartCameraPlugin& plugin = fuzz::Plugin();
    Owned picture;
    const std::wstring widePath(path.begin(), path.end());
    const std::int32_t kind = plugin.LoadBackImage(&picture.ptr, widePath, width, height);
    const std::string ext(extension);
    const bool image = ext == ".jpg" || ext == ".png" || ext == ".bmp" || ext == ".jpeg" || ext == ".JPG";

    if (kind == static_cast<std::int32_t>(BACK_IMG_PICTURE)) {
        if (!image) fuzz::Fail("a picture from a file that is no picture");
        if (picture.ptr == nullptr) fuzz::Fail("picture reported without a buffer");
        cv::Mat expected = Read(path);
        if (expected.empty()) fuzz::Fail("a picture OpenCV cannot read");
        cv::resize(expected, expected, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
        // Reads all of it: a short buffer shows under the sanitizer.
        if (std::memcmp(picture.ptr, expected.data, bytes) != 0) fuzz::Fail("picture differs from OpenCV's reading");
    } else if (kind == static_cast<std::int32_t>(BACK_IMG_VIDEO)) {
        if (image || ext == ".txt") fuzz::Fail("a video from a file that is no video");
        if (!plugin.backVideo.isOpened()) fuzz::Fail("video reported but not open");
        if (plugin.backVideoFrameCount < 10) fuzz::Fail("video shorter than ten frames accepted");
    } else if (kind == static_cast<std::int32_t>(BACK_IMG_NONE)) {
        // Only content with the signature of a background format is a picture
        // of ours, whatever OpenCV's other decoders make of it.
        if (image && HasPictureSignature(data + 3, size - 3) && !Read(path).empty() && !ReadFromMemory(path).empty())
            fuzz::Fail("a readable picture was refused");
        if (!image && plugin.backVideo.isOpened()) fuzz::Fail("refused video left open");
    } else {
        fuzz::Fail("unknown background kind");
    }
    plugin.ReleaseRes();
    return 0;
}
