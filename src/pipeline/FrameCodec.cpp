// Raw camera frames (packed YUY2 or MJPEG) to BGR pictures and back. Every
// buffer handed out comes from AllocBytes, so the process thread releases the
// picture and the encoded frame the same way whatever the frame type.
#include <libyuv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/JpegCodec.h"
#include "base/ByteBuffer.h"
#include "base/PluginLog.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

constexpr const char* DECODE_CONTEXT = "SmartCameraPlugin::DecodeFrame";
constexpr const char* ENCODE_CONTEXT = "SmartCameraPlugin::EncodeFrame";
constexpr std::int32_t JPEG_QUALITY = 90;
constexpr std::int32_t BGR_COMPONENTS = 3;
constexpr std::size_t BGR_BYTES_PER_PIXEL = 3;
constexpr std::size_t YUY2_BYTES_PER_PIXEL = 2;
constexpr std::size_t BGRA_BYTES_PER_PIXEL = 4;

// The line is a diagnostic; failing to build it must not turn a false into
// an exception.
template <class... Parts>
void LogError(const char* context, const Parts&... parts) noexcept {
    try {
        PluginLog(LOG_ERROR, context, parts...);
    } catch (...) {
    }
}

// Byte counts of one frame size. OpenCV addresses matrices and libyuv strides
// with int, so the largest of them (the BGRA intermediate) must fit an int;
// that also keeps every count within the 32-bit size words.
struct FrameBytes {
    std::size_t bgr = 0;
    std::size_t yuy2 = 0;
};

bool SizeFrame(std::int32_t width, std::int32_t height, FrameBytes& bytes) {
    if (width <= 0 || height <= 0) return false;
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels * BGRA_BYTES_PER_PIXEL > static_cast<std::uint64_t>(INT32_MAX)) return false;
    bytes.bgr = static_cast<std::size_t>(pixels) * BGR_BYTES_PER_PIXEL;
    bytes.yuy2 = static_cast<std::size_t>(pixels) * YUY2_BYTES_PER_PIXEL;
    return true;
}

// Packed YUY2 carries pixels in pairs; an odd width has no such layout.
bool IsYuy2Width(std::int32_t width) { return width % 2 == 0; }

bool DecodeYuy2(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t width, std::int32_t height,
                std::uint32_t dataUsed, const FrameBytes& bytes) {
    if (dataUsed > bytes.yuy2) {
        LogError(DECODE_CONTEXT, "failed to memcpy when decoding");
        return false;
    }
    // The driver's buffer is only read, so a complete frame is converted where
    // it lies; the private copy exists to pad a short one.
    OwnedBytes padded;
    const std::uint8_t* source = frameData;
    if (dataUsed < bytes.yuy2) {
        if (!AllocBytes(padded.Out(), bytes.yuy2)) {
            LogError(DECODE_CONTEXT, "Failed to new buffer");
            return false;
        }
        if (!BoundedCopy(padded.Get(), bytes.yuy2, frameData, dataUsed)) {
            LogError(DECODE_CONTEXT, "failed to memcpy when decoding");
            return false;
        }
        // The rows the camera did not deliver decode from zero bytes, so a
        // short frame always gives the same, defined picture.
        std::memset(padded.Get() + dataUsed, 0, bytes.yuy2 - dataUsed);
        source = padded.Get();
    }

    OwnedBytes picture;
    if (!AllocBytes(picture.Out(), bytes.bgr)) {
        LogError(DECODE_CONTEXT, "Failed to new buffer");
        return false;
    }
    // Converted straight into the picture handed out: no intermediate matrix.
    const cv::Mat yuy2(height, width, CV_8UC2, const_cast<std::uint8_t*>(source));
    cv::Mat bgr(height, width, CV_8UC3, picture.Get());
    cv::cvtColor(yuy2, bgr, cv::COLOR_YUV2BGR_YUY2);
    if (bgr.data != picture.Get()) {
        // OpenCV allocated a matrix of its own: our buffer was never written.
        LogError(DECODE_CONTEXT, "failed to convert when decoding");
        return false;
    }
    *outPicture = picture.Take();
    return true;
}

bool DecodeMjpeg(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t width, std::int32_t height,
                 std::uint32_t dataUsed, std::uint32_t* outRestartInterval) {
    OwnedBytes picture;
    std::uint32_t pictureSize = 0;
    std::int32_t jpegWidth = 0;
    std::int32_t jpegHeight = 0;
    std::int32_t components = 0;
    std::int32_t colorSpace = 0;
    std::uint32_t restartInterval = 0;
    // A small frame may declare a huge picture: the decoder refuses a size
    // other than the frame's, as it reads the header, before it allocates or
    // decodes anything, and reports the size it read.
    if (!DecodeJpeg(frameData, dataUsed, width, height, picture.Out(), &pictureSize, &jpegWidth, &jpegHeight,
                    &components, &colorSpace, &restartInterval)) {
        const bool headerRead = jpegWidth != 0 || jpegHeight != 0;
        if (headerRead && (jpegWidth != width || jpegHeight != height)) {
            LogError(DECODE_CONTEXT, "jpeg size differs from frame size: ", jpegWidth, "x", jpegHeight);
        } else {
            LogError(DECODE_CONTEXT, "failed to decode jpeg");
        }
        return false;
    }
    // The effects and the encoder take the picture to be of the frame's size;
    // another size would have them read past the buffer.
    if (jpegWidth != width || jpegHeight != height) {
        LogError(DECODE_CONTEXT, "jpeg size differs from frame size: ", jpegWidth, "x", jpegHeight);
        return false;
    }
    if (outRestartInterval != nullptr) *outRestartInterval = restartInterval;
    *outPicture = picture.Take();
    return true;
}

bool DecodeChecked(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t type, std::int32_t width,
                   std::int32_t height, std::uint32_t dataUsed, std::uint32_t* outRestartInterval) {
    if (frameData == nullptr) {
        LogError(DECODE_CONTEXT, "buffer for decode is null");
        return false;
    }
    if (outPicture == nullptr) {
        LogError(DECODE_CONTEXT, "picture for decode is null");
        return false;
    }
    if (type != FRAME_TYPE_YUY2 && type != FRAME_TYPE_MJPG) {
        LogError(DECODE_CONTEXT, "Wrong type for decode");
        return false;
    }
    FrameBytes bytes;
    if (!SizeFrame(width, height, bytes) || (type == FRAME_TYPE_YUY2 && !IsYuy2Width(width))) {
        LogError(DECODE_CONTEXT, "invalid frame size for decode: ", width, "x", height);
        return false;
    }
    if (type == FRAME_TYPE_YUY2) return DecodeYuy2(frameData, outPicture, width, height, dataUsed, bytes);
    return DecodeMjpeg(frameData, outPicture, width, height, dataUsed, outRestartInterval);
}

bool EncodeYuy2(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t width, std::int32_t height,
                std::uint32_t* outSize, const FrameBytes& bytes) {
    cv::Mat bgra;
    {
        // The wrapper is only read.
        const cv::Mat bgr(height, width, CV_8UC3, const_cast<std::uint8_t*>(picture));
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    }
    if (bgra.rows != height || bgra.cols != width || bgra.type() != CV_8UC4 || !bgra.isContinuous()) {
        LogError(ENCODE_CONTEXT, "failed to convert when encoding");
        return false;
    }
    // Packed straight into the frame handed out: no intermediate matrix.
    OwnedBytes frame;
    if (!AllocBytes(frame.Out(), bytes.yuy2)) return false;
    // libyuv's "ARGB" is one little-endian word per pixel, i.e. B, G, R, A in
    // memory: the BGRA matrix as it is. Strides fit an int (SizeFrame).
    const int result = libyuv::ARGBToYUY2(bgra.data, width * 4, frame.Get(), width * 2, width, height);
    if (result != 0) {
        LogError(ENCODE_CONTEXT, "Failed to Convert BGRA to YUYV!", result);
        return false;
    }
    *outFrame = frame.Take();
    *outSize = static_cast<std::uint32_t>(bytes.yuy2);
    return true;
}

bool EncodeMjpeg(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t width, std::int32_t height,
                 std::uint32_t restartInterval, std::uint32_t* outSize) {
    OwnedBytes jpeg;
    std::uint32_t jpegSize = 0;
    if (!EncodeJpeg(picture, width, height, BGR_COMPONENTS, JPEG_COLOR_SPACE_BGR, JPEG_QUALITY, restartInterval,
                    jpeg.Out(), &jpegSize)) {
        LogError(ENCODE_CONTEXT, "failed to encode jpeg");
        return false;
    }
    *outFrame = jpeg.Take();
    *outSize = jpegSize;
    return true;
}

bool EncodeChecked(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t type, std::int32_t width,
                   std::int32_t height, std::uint32_t restartInterval, std::uint32_t* outSize) {
    if (picture == nullptr) {
        LogError(ENCODE_CONTEXT, "EncodeFrame Input is NULL");
        return false;
    }
    if (outFrame == nullptr || outSize == nullptr) {
        LogError(ENCODE_CONTEXT, "EncodeFrame Output is NULL");
        return false;
    }
    *outSize = 0;
    if (type != FRAME_TYPE_YUY2 && type != FRAME_TYPE_MJPG) return false;
    FrameBytes bytes;
    if (!SizeFrame(width, height, bytes) || (type == FRAME_TYPE_YUY2 && !IsYuy2Width(width))) {
        LogError(ENCODE_CONTEXT, "invalid frame size for encode: ", width, "x", height);
        return false;
    }
    if (type == FRAME_TYPE_YUY2) return EncodeYuy2(picture, outFrame, width, height, outSize, bytes);
    return EncodeMjpeg(picture, outFrame, width, height, restartInterval, outSize);
}

}  // namespace

// On false *outPicture is left as it was (the process thread passes null)
// and nothing stays allocated.
bool SmartCameraPlugin::DecodeFrame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t type,
                                    std::int32_t width, std::int32_t height, std::uint32_t dataUsed,
                                    std::uint32_t* outRestartInterval) {
    try {
        return DecodeChecked(frameData, outPicture, type, width, height, dataUsed, outRestartInterval);
    } catch (const cv::Exception& e) {
        LogError(DECODE_CONTEXT, "failed to convert when decoding, error ", e.code);
    } catch (...) {
        LogError(DECODE_CONTEXT, "failed to convert when decoding");
    }
    return false;
}

// On false *outFrame is left as it was (the process thread passes null),
// *outSize is 0 and nothing stays allocated.
bool SmartCameraPlugin::EncodeFrame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t type,
                                    std::int32_t width, std::int32_t height, std::uint32_t restartInterval,
                                    std::uint32_t* outSize) {
    try {
        return EncodeChecked(picture, outFrame, type, width, height, restartInterval, outSize);
    } catch (const cv::Exception& e) {
        LogError(ENCODE_CONTEXT, "failed to convert when encoding, error ", e.code);
    } catch (...) {
        LogError(ENCODE_CONTEXT, "failed to convert when encoding");
    }
    if (outSize != nullptr) *outSize = 0;
    return false;
}
