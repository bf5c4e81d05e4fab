// The switch-off frame: read from disk with its declared size checked,
// stretched to the frame size and handed to the frame codec's encoder, the
// same encoder (and so the same YUY2 packer) the camera frames go through.
#include "settings/SwitchOffImage.h"

#include <cstdint>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "base/ByteBuffer.h"
#include "base/FrameSize.h"
#include "base/PluginLog.h"
#include "driver/DriverProtocol.h"
#include "pipeline/FrameCodec.h"
#include "pipeline/PictureFile.h"

namespace {

constexpr const char* LOAD_CONTEXT = "SmartCameraPlugin::LoadSwitchOffImage";

}  // namespace

bool PrepareSwitchOffFrame(std::uint8_t** outImg, std::uint32_t* outSize, const std::wstring& path,
                           std::int32_t width, std::int32_t height, std::uint32_t restartInterval,
                           std::int32_t type) noexcept {
    if (outImg == nullptr || outSize == nullptr) return false;
    FreeBytes(outImg);
    try {
        // Read once and its declared size checked before decoding, like a
        // background picture: the decoder allocates whatever the header says.
        // Opened by its wide path and decoded from memory: an installation
        // folder outside the ANSI code page has no narrow name on Windows.
        cv::Mat picture;
        {
            std::vector<std::uint8_t> file;
            if (ReadPictureFile(path, file)) picture = DecodePictureFile(file);
        }
        if (picture.empty()) {
            PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to load switch off image");
            return false;
        }
        std::size_t bytes = 0;
        if (!BgrFrameBytes(width, height, bytes)) return false;
        // Packed YUY2 carries pixels in pairs; an odd width has no such layout
        // (and the packer would write past the last row).
        if (type == FRAME_TYPE_YUY2 && !IsYuy2Width(width)) return false;
        if (type != FRAME_TYPE_MJPG && type != FRAME_TYPE_YUY2) return false;

        // Stretched, not cropped: every frame of the stream shows the whole picture.
        cv::resize(picture, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        if (picture.cols != width || picture.rows != height || picture.type() != CV_8UC3 ||
            !picture.isContinuous()) {
            PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to scale switch off image");
            return false;
        }
        if (!EncodeCameraFrame(picture.data, outImg, type, width, height, restartInterval, outSize)) {
            if (type == FRAME_TYPE_MJPG) PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to encode switch off image");
            FreeBytes(outImg);
            *outSize = 0;
            return false;
        }
        return true;
    } catch (...) {
        // OpenCV reports bad input and lack of memory by throwing; the frame
        // loop only understands false.
        FreeBytes(outImg);
        PluginLog(LOG_ERROR, LOAD_CONTEXT, "Failed to load switch off image");
        return false;
    }
}
