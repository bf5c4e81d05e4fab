// The switch-off frame: read by the bounded picture reader, stretched to the frame
// size and handed to the frame codec's encoder, the same encoder (and so the
// same YUY2 packer) the camera frames go through.
#include "pipeline/SwitchOffFrame.h"

#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "base/ByteBuffer.h"
#include "base/FrameSize.h"
#include "base/NoThrow.h"
#include "base/OperationLog.h"
#include "pipeline/FrameCodec.h"
#include "pipeline/FrameFormats.h"
#include "pipeline/PictureFile.h"

namespace {

// The preparation itself; OpenCV's exceptions pass through.
bool Prepare(std::uint8_t** outImg, std::uint32_t* outSize, const std::wstring& path,
             std::int32_t width, std::int32_t height, const StreamCodecHint& hint,
             std::int32_t type, const OperationLog& log, const OperationLog& encodeLog) {
    // The installation's picture, its declared size checked before decoding.
    cv::Mat picture = ReadPicture(path);
    if (picture.empty()) {
        log.Error("Failed to load switch off image");
        return false;
    }
    std::size_t bytes = 0;
    if (!BgrFrameBytes(width, height, bytes)) return false;
    // A size the format cannot lay out (an odd YUY2 width: the packer
    // would write past the last row), or no format at all.
    const FrameFormat* format = FindFrameFormat(type);
    if (format == nullptr || width % format->widthMultiple != 0) return false;

    // Stretched, not cropped: every frame of the stream shows the whole picture.
    cv::resize(picture, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    if (picture.cols != width || picture.rows != height || picture.type() != CV_8UC3 ||
        !picture.isContinuous()) {
        log.Error("Failed to scale switch off image");
        return false;
    }
    if (!EncodeCameraFrame(picture.data, outImg, type, width, height, hint, outSize, encodeLog)) {
        // A packed format's encoder fails only for want of memory, and
        // says so itself; a compressed one may fail on the picture.
        if (format->bytesPerPixel == 0) log.Error("Failed to encode switch off image");
        FreeBytes(outImg);
        *outSize = 0;
        return false;
    }
    return true;
}

}  // namespace

bool PrepareSwitchOffFrame(std::uint8_t** outImg, std::uint32_t* outSize, const std::wstring& path,
                           std::int32_t width, std::int32_t height,
                           const StreamCodecHint& hint, std::int32_t type, const OperationLog& log,
                           const OperationLog& encodeLog) noexcept {
    if (outImg == nullptr || outSize == nullptr) return false;
    FreeBytes(outImg);
    bool prepared = false;
    if (NoThrow([&] {
            prepared = Prepare(outImg, outSize, path, width, height, hint, type, log, encodeLog);
        }))
        return prepared;
    // OpenCV reports bad input and lack of memory by throwing; the frame
    // loop only understands false.
    FreeBytes(outImg);
    log.Error("Failed to load switch off image");
    return false;
}
