// Raw camera frames (packed YUY2 or MJPEG) to BGR pictures and back. Every
// buffer handed out comes from AllocBytes, so the process thread releases the
// picture and the encoded frame the same way whatever the frame type.
#include <libyuv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/FrameCodec.h"

#include "base/ByteBuffer.h"
#include "base/FrameSize.h"
#include "base/OperationLog.h"
#include "pipeline/FormatCodecs.h"
#include "pipeline/FrameFormats.h"
#include "pipeline/JpegCodec.h"

namespace {

constexpr std::int32_t JPEG_QUALITY = 90;
// Tried in turn when a frame at JPEG_QUALITY would not fit the driver's
// buffer. A step that fails stops as soon as the buffer is full, but a
// frame just over it costs nearly a whole encoding: a detailed 1080p stream
// that fits at 45 pays four encodings a frame when every frame starts at 90,
// one when it starts at the step the last frame needed. So a stream starts
// there and tries 90 again every JPEG_FULL_QUALITY_RETRY frames (once a
// second at 30 frames a second).
constexpr std::int32_t JPEG_QUALITY_STEPS[] = {JPEG_QUALITY, 75, 60, 45, 30, 15};
constexpr std::int32_t BGR_COMPONENTS = 3;

bool DecodeChecked(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t type, std::int32_t width,
                   std::int32_t height, std::uint32_t dataUsed, StreamCodecHint* hint, const OperationLog& log) {
    if (frameData == nullptr) {
        log.Error("buffer for decode is null");
        return false;
    }
    if (outPicture == nullptr) {
        log.Error("picture for decode is null");
        return false;
    }
    const FrameFormat* format = FindFrameFormat(type);
    const FormatCodec* codec = FindFormatCodec(type);
    if (format == nullptr || codec == nullptr) {
        log.Error("Wrong type for decode");
        return false;
    }
    FrameByteCounts bytes;
    if (!CodecFrameBytes(width, height, bytes) || width % format->widthMultiple != 0) {
        log.Error("invalid frame size for decode: ", width, "x", height);
        return false;
    }
    return codec->decode(frameData, outPicture, width, height, dataUsed, bytes, hint, log);
}

bool EncodeChecked(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t type, std::int32_t width,
                   std::int32_t height, const StreamCodecHint& hint, std::uint32_t* outSize,
                   EncoderScratch* scratch, const OperationLog& log) {
    if (picture == nullptr) {
        log.Error("EncodeFrame Input is NULL");
        return false;
    }
    if (outFrame == nullptr || outSize == nullptr) {
        log.Error("EncodeFrame Output is NULL");
        return false;
    }
    *outSize = 0;
    const FrameFormat* format = FindFrameFormat(type);
    const FormatCodec* codec = FindFormatCodec(type);
    if (format == nullptr || codec == nullptr) return false;
    FrameByteCounts bytes;
    if (!CodecFrameBytes(width, height, bytes) || width % format->widthMultiple != 0) {
        log.Error("invalid frame size for encode: ", width, "x", height);
        return false;
    }
    return codec->encode(picture, outFrame, width, height, bytes, hint, scratch, outSize, log);
}

}  // namespace

bool DecodeYuy2Frame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t width,
                     std::int32_t height, std::uint32_t dataUsed, const FrameByteCounts& bytes,
                     StreamCodecHint* /*hint: YUY2 tells the encoder nothing*/, const OperationLog& log) {
    if (dataUsed > bytes.yuy2) {
        log.Error("failed to memcpy when decoding");
        return false;
    }
    // The driver's buffer is only read, so a complete frame is converted where
    // it lies; the private copy exists to pad a short one.
    OwnedBytes padded;
    const std::uint8_t* source = frameData;
    if (dataUsed < bytes.yuy2) {
        if (!AllocBytes(padded.Out(), bytes.yuy2)) {
            log.Error("Failed to new buffer");
            return false;
        }
        if (!BoundedCopy(padded.Get(), bytes.yuy2, frameData, dataUsed)) {
            log.Error("failed to memcpy when decoding");
            return false;
        }
        // The rows the camera did not deliver decode from zero bytes, so a
        // short frame always gives the same, defined picture.
        std::memset(padded.Get() + dataUsed, 0, bytes.yuy2 - dataUsed);
        source = padded.Get();
    }

    OwnedBytes picture;
    if (!AllocBytes(picture.Out(), bytes.bgr)) {
        log.Error("Failed to new buffer");
        return false;
    }
    // Converted straight into the picture handed out: no intermediate matrix.
    const cv::Mat yuy2(height, width, CV_8UC2, const_cast<std::uint8_t*>(source));
    cv::Mat bgr(height, width, CV_8UC3, picture.Get());
    cv::cvtColor(yuy2, bgr, cv::COLOR_YUV2BGR_YUY2);
    if (bgr.data != picture.Get()) {
        // OpenCV allocated a matrix of its own: our buffer was never written.
        log.Error("failed to convert when decoding");
        return false;
    }
    *outPicture = picture.Take();
    return true;
}

bool DecodeMjpegFrame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t width,
                      std::int32_t height, std::uint32_t dataUsed, const FrameByteCounts& /*bytes*/,
                      StreamCodecHint* hint, const OperationLog& log) {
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
            log.Error("jpeg size differs from frame size: ", jpegWidth, "x", jpegHeight);
        } else {
            log.Error("failed to decode jpeg");
        }
        return false;
    }
    // The effects and the encoder take the picture to be of the frame's size;
    // another size would have them read past the buffer.
    if (jpegWidth != width || jpegHeight != height) {
        log.Error("jpeg size differs from frame size: ", jpegWidth, "x", jpegHeight);
        return false;
    }
    if (hint != nullptr) hint->restartInterval = restartInterval;
    *outPicture = picture.Take();
    return true;
}

bool EncodeYuy2Frame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t width, std::int32_t height,
                     const FrameByteCounts& bytes, const StreamCodecHint& /*hint*/, EncoderScratch* scratch,
                     std::uint32_t* outSize, const OperationLog& log) {
    // Working memory: the BGRA form, then the 4:2:2 planes (Y of width x
    // height, U and V of half the width each, together the YUY2 frame's
    // size). It comes from the caller's kept buffer when there is one, else
    // from a buffer of this call alone; either way through AllocBytes.
    // Packing through the planes with the caller's memory gives the bytes
    // libyuv's ARGBToYUY2 gives, without the row buffers it allocates itself.
    const std::size_t workBytes = bytes.bgra + bytes.yuy2;
    OwnedBytes ownWork;
    std::uint8_t* work = nullptr;
    if (scratch != nullptr) {
        work = scratch->Get(workBytes);
    } else if (AllocBytes(ownWork.Out(), workBytes)) {
        work = ownWork.Get();
    }
    if (work == nullptr) return false;
    std::uint8_t* const bgraData = work;
    std::uint8_t* const planeY = work + bytes.bgra;
    std::uint8_t* const planeU = planeY + bytes.yuy2 / 2;
    std::uint8_t* const planeV = planeU + bytes.yuy2 / 4;
    {
        // The wrapper is only read.
        const cv::Mat bgr(height, width, CV_8UC3, const_cast<std::uint8_t*>(picture));
        cv::Mat bgra(height, width, CV_8UC4, bgraData);
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        if (bgra.data != bgraData) {
            // OpenCV made a matrix of its own: the buffer was never written.
            log.Error("failed to convert when encoding");
            return false;
        }
    }
    // Packed straight into the frame handed out.
    OwnedBytes frame;
    if (!AllocBytes(frame.Out(), bytes.yuy2)) return false;
    // libyuv's "ARGB" is one little-endian word per pixel, i.e. B, G, R, A in
    // memory: the BGRA buffer as it is. Strides fit an int (CodecFrameBytes).
    const int halfWidth = width / 2;
    int result = libyuv::ARGBToI422(bgraData, width * 4, planeY, width, planeU, halfWidth, planeV, halfWidth, width,
                                    height);
    if (result == 0)
        result = libyuv::I422ToYUY2(planeY, width, planeU, halfWidth, planeV, halfWidth, frame.Get(), width * 2,
                                    width, height);
    if (result != 0) {
        log.Error("Failed to Convert BGRA to YUYV!", result);
        return false;
    }
    *outFrame = frame.Take();
    *outSize = static_cast<std::uint32_t>(bytes.yuy2);
    return true;
}

bool EncodeMjpegFrame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t width, std::int32_t height,
                      const FrameByteCounts& /*bytes*/, const StreamCodecHint& hint, EncoderScratch* scratch,
                      std::uint32_t* outSize, const OperationLog& log) {
    // One buffer serves every attempt: what is encoded in it fits the
    // request by construction (the byte beyond the request's capacity is the
    // one the encoder never fills).
    constexpr std::size_t JPEG_CAPACITY = std::size_t{FRAME_DATA_CAPACITY} + 1;
    OwnedBytes jpeg;
    if (!AllocBytes(jpeg.Out(), JPEG_CAPACITY)) {
        log.Error("Failed to new buffer");
        return false;
    }
    EncoderScratch::JpegStep unkept;
    EncoderScratch::JpegStep& kept = scratch != nullptr ? scratch->Jpeg() : unkept;
    const bool tryFull = kept.step == 0 || kept.framesSinceFull + 1 >= JPEG_FULL_QUALITY_RETRY;
    for (std::size_t step = tryFull ? 0 : kept.step; step < std::size(JPEG_QUALITY_STEPS); ++step) {
        const std::int32_t quality = JPEG_QUALITY_STEPS[step];
        std::uint32_t jpegSize = 0;
        const JpegFit fit = EncodeJpegWithin(picture, width, height, BGR_COMPONENTS, JPEG_COLOR_SPACE_BGR, quality,
                                             hint.restartInterval, jpeg.Get(), JPEG_CAPACITY, &jpegSize);
        if (fit == JpegFit::Failed) {
            log.Error("failed to encode jpeg");
            return false;
        }
        if (fit == JpegFit::TooLarge) continue;
        if (step != 0 && kept.step == 0)
            log.Info("Frame over the buffer at quality ", JPEG_QUALITY, ", re-encoded at quality ", quality);
        kept.framesSinceFull = tryFull ? 0 : kept.framesSinceFull + 1;
        kept.step = step;
        *outFrame = jpeg.Take();
        *outSize = jpegSize;
        return true;
    }
    // Too large at every step: handed out whole, so that the frame exchange
    // refuses it as it refuses any frame over the buffer.
    FreeBytes(jpeg.Out());
    std::uint32_t jpegSize = 0;
    constexpr std::int32_t LOWEST = JPEG_QUALITY_STEPS[std::size(JPEG_QUALITY_STEPS) - 1];
    if (!EncodeJpeg(picture, width, height, BGR_COMPONENTS, JPEG_COLOR_SPACE_BGR, LOWEST, hint.restartInterval,
                    jpeg.Out(), &jpegSize)) {
        log.Error("failed to encode jpeg");
        return false;
    }
    log.Error("Frame over the buffer at every quality, ", jpegSize, " bytes at quality ", LOWEST);
    *outFrame = jpeg.Take();
    *outSize = jpegSize;
    return true;
}

std::uint8_t* EncoderScratch::Get(std::size_t bytes) {
    if (buffer_ != nullptr && bytes_ == bytes) return buffer_;
    Release();
    if (!AllocBytes(&buffer_, bytes)) return nullptr;
    bytes_ = bytes;
    return buffer_;
}

void EncoderScratch::Release() {
    FreeBytes(&buffer_);
    bytes_ = 0;
    jpeg_ = JpegStep{};
}

bool DecodeCameraFrame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t type,
                       std::int32_t width, std::int32_t height, std::uint32_t dataUsed,
                       StreamCodecHint* hint, const OperationLog& log) noexcept {
    try {
        return DecodeChecked(frameData, outPicture, type, width, height, dataUsed, hint, log);
    } catch (const cv::Exception& e) {
        log.Error("failed to convert when decoding, error ", e.code);
    } catch (...) {
        log.Error("failed to convert when decoding");
    }
    return false;
}

bool EncodeCameraFrame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t type, std::int32_t width,
                       std::int32_t height, const StreamCodecHint& hint, std::uint32_t* outSize,
                       const OperationLog& log, EncoderScratch* scratch) noexcept {
    try {
        return EncodeChecked(picture, outFrame, type, width, height, hint, outSize, scratch, log);
    } catch (const cv::Exception& e) {
        log.Error("failed to convert when encoding, error ", e.code);
    } catch (...) {
        log.Error("failed to convert when encoding");
    }
    if (outSize != nullptr) *outSize = 0;
    return false;
}
