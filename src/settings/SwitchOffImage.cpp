// The switch-off picture: the installation's "camera off" picture, read from
// disk, stretched to the frame size and encoded in the stream's own frame
// type, ready to be handed to the driver unchanged for every frame.
#include <libyuv/convert_from_argb.h>

#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "pipeline/JpegCodec.h"
#include "base/ByteBuffer.h"
#include "base/PluginLog.h"
#include "plugin/SmartCameraPlugin.h"
#include "settings/PictureFile.h"
#include "settings/TextConvert.h"

namespace {

constexpr const char* LOAD_CONTEXT = "SmartCameraPlugin::LoadSwitchOffImage";
constexpr std::int32_t SWITCH_OFF_JPEG_QUALITY = 90;
constexpr std::int32_t BGR_COMPONENTS = 3;
constexpr std::uint64_t YUY2_BYTES_PER_PIXEL = 2;

// A BGR picture of this size must be addressable by OpenCV (int sizes) and
// its YUY2 form must fit the 32-bit byte count.
bool IsUsableSize(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return false;
    const std::uint64_t bgrBytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                                   static_cast<std::uint64_t>(BGR_COMPONENTS);
    return bgrBytes <= static_cast<std::uint64_t>(INT32_MAX);
}

}  // namespace

bool SmartCameraPlugin::LoadSwitchOffImage(std::uint8_t** outImg, std::uint32_t* outSize, std::wstring path,
                                           std::int32_t width, std::int32_t height, std::uint32_t restartInterval,
                                           std::int32_t type) {
    if (outImg == nullptr || outSize == nullptr) return false;
    FreeBytes(outImg);
    try {
        // Read once and its declared size checked before decoding, like a
        // background picture: the decoder allocates whatever the header says.
        cv::Mat picture;
        {
            std::vector<std::uint8_t> file;
            if (ReadPictureFile(WideToUtf8(path), file)) picture = DecodePictureFile(file);
        }
        if (picture.empty()) {
            PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to load switch off image");
            return false;
        }
        if (!IsUsableSize(width, height)) return false;
        // Packed YUY2 carries pixels in pairs; an odd width has no such layout
        // (and the packer would write past the last row).
        if (type == FRAME_TYPE_YUY2 && (width % 2) != 0) return false;
        if (type != FRAME_TYPE_MJPG && type != FRAME_TYPE_YUY2) return false;

        // Stretched, not cropped: every frame of the stream shows the whole picture.
        cv::resize(picture, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        if (picture.cols != width || picture.rows != height || picture.type() != CV_8UC3 ||
            !picture.isContinuous()) {
            PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to scale switch off image");
            return false;
        }

        if (type == FRAME_TYPE_MJPG) {
            if (!EncodeJpeg(picture.data, width, height, BGR_COMPONENTS, JPEG_COLOR_SPACE_BGR, SWITCH_OFF_JPEG_QUALITY,
                            restartInterval, outImg, outSize)) {
                PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to encode switch off image");
                FreeBytes(outImg);
                *outSize = 0;
                return false;
            }
            return true;
        }

        cv::Mat bgra;
        cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
        cv::Mat yuy2(height, width, CV_8UC2);
        // libyuv's "ARGB" is B, G, R, A in memory: the BGRA picture as it is.
        const int converted = libyuv::ARGBToYUY2(bgra.data, bgra.cols * 4, yuy2.data, yuy2.cols * 2, bgra.cols,
                                                 bgra.rows);
        if (converted != 0) {
            *outSize = 0;
            return false;
        }
        const std::uint64_t frameBytes =
            static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * YUY2_BYTES_PER_PIXEL;
        *outSize = static_cast<std::uint32_t>(frameBytes);
        if (!AllocBytes(outImg, *outSize)) return false;
        if (!BoundedCopy(*outImg, *outSize, yuy2.data, yuy2.total() * yuy2.elemSize())) {
            PluginLog(LOG_ERROR, LOAD_CONTEXT, "YUY2 memecpy failed");
            FreeBytes(outImg);
            *outSize = 0;
            return false;
        }
        return true;
    } catch (...) {
        // OpenCV reports bad input and lack of memory by throwing; the frame
        // loop only understands false.
        FreeBytes(outImg);
        try {
            PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to load switch off image");
        } catch (...) {
            // Not even the line could be built; the false result still stands.
        }
        return false;
    }
}
