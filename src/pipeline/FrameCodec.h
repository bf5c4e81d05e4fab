// Raw camera frames (packed YUY2 or MJPEG) to BGR pictures and back. Every
// buffer handed out comes from AllocBytes, so whoever holds the picture or the
// encoded frame releases it the same way whatever the frame type. Neither call
// lets an exception out: a failure is false and one log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/OperationLog.h"

// What the encoder keeps from one frame of a stream to the next: the YUY2
// packer's working memory (the BGRA form and the 4:2:2 planes it packs
// from), made again only when the frame size changes, and the quality step
// the stream's MJPEG frames last fitted the driver's buffer at (so that the
// next frame starts there and a run of them is reported once). Release
// forgets both: the next stream starts afresh. Used by one thread at a time.
class EncoderScratch {
public:
    EncoderScratch() = default;
    EncoderScratch(const EncoderScratch&) = delete;
    EncoderScratch& operator=(const EncoderScratch&) = delete;
    ~EncoderScratch() { Release(); }

    // A buffer of exactly bytes bytes, the kept one when it has that size;
    // null when none could be made.
    std::uint8_t* Get(std::size_t bytes);
    void Release();

    // MJPEG: the step of the last frame (0: full quality) and how many
    // frames since it last tried full quality.
    struct JpegStep {
        std::size_t step = 0;
        std::uint32_t framesSinceFull = 0;
    };
    JpegStep& Jpeg() { return jpeg_; }

private:
    std::uint8_t* buffer_ = nullptr;
    std::size_t bytes_ = 0;
    JpegStep jpeg_;
};

// What a decoder learns from a stream's frames that its encoder needs to give
// them back alike. Each format's decoder writes what it has (MJPEG: the
// restart interval) and leaves the rest as it was; the encoder of the same
// stream reads it.
struct StreamCodecHint {
    // MCUs between JPEG restart markers; 0 = none.
    std::uint32_t restartInterval = 0;
};

// On true *outPicture holds width x height x 3 BGR bytes and, when hint is
// given, the hint what this frame told (see StreamCodecHint). On false
// *outPicture and the hint are left as they were and nothing stays allocated.
bool DecodeCameraFrame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t type,
                       std::int32_t width, std::int32_t height, std::uint32_t dataUsed,
                       StreamCodecHint* hint, const OperationLog& log) noexcept;

// Frames of a stream over the driver's buffer between two tries at full
// MJPEG quality (see EncodeCameraFrame).
inline constexpr std::uint32_t JPEG_FULL_QUALITY_RETRY = 30;

// On true *outFrame holds the encoded frame of *outSize bytes. On false
// *outFrame is left as it was, *outSize is 0 and nothing stays allocated.
// scratch, when given, is the stream's (see EncoderScratch).
// An MJPEG frame is encoded at quality 90; one that would not fit the
// driver's buffer (FRAME_DATA_CAPACITY) is encoded again at the lower steps
// until it does, and the first frame of such a run logs the quality it took.
// With scratch, the next frames start at the step that fitted and try 90
// again every JPEG_FULL_QUALITY_RETRY frames.
// Only a frame that fits at no step comes out larger than the buffer (at the
// lowest step), for the frame exchange to refuse.
// Both write their lines to log, the operation that called them.
bool EncodeCameraFrame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t type, std::int32_t width,
                       std::int32_t height, const StreamCodecHint& hint, std::uint32_t* outSize,
                       const OperationLog& log, EncoderScratch* scratch = nullptr) noexcept;
